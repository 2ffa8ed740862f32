// A reference share gateway for tests: POST /api/enroll and /api/recover over
// HTTPS on 127.0.0.1, with a certificate from a test authority made at start.
// It checks each claim as the real gateway must (version, action, the
// X-Korvo-Signature over the exact body against the public key in it, a
// five-minute timestamp window, nonce reuse, single-use invitation codes bound
// to the first key that claims them) and answers a configuration sealed to
// the device key with RSA-OAEP-SHA256 + AES-256-GCM. Crypto here is OpenSSL
// used directly, not the host's wrappers, so a fault there cannot hide.
//
//   share_gateway --ca-out FILE [--device-domain D] [--mcp-port N]
//                 [--tunnel-registry DIR]
//
// Each new device gets a tunnel token shaped as the tunnel provider issues
// them (base64 of {"a": account, "t": tunnel id, "s": secret}). With
// --tunnel-registry the gateway also records, as it would at the provider,
// where that tunnel leads: DIR/<tunnel id>.json holds {"hostname", "origin"}
// (the device's public name and 127.0.0.1:<mcp port>). The tunnel stand-in
// reads it when it is started with that token.
//
// Writes the authority's PEM to FILE, then prints one line "https://127.0.0.1:PORT"
// on standard output. Standard input takes commands, one a line, each
// answered "ok" (or "error ...") on standard output:
//   invite CODE   adds an invitation code
//   mode NAME     how later answers misbehave (see Mode below); "none" is honest
//   down          new connections are closed unanswered, as when the service
//                 cannot be reached
//   up            connections are served again, with every device kept
// The program ends at the end of its standard input.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/codec.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace json = boost::json;
using tcp = asio::ip::tcp;

constexpr int64_t kWindowSeconds = 300;

// Misbehaviours a test can switch on; each changes every later answer.
const std::set<std::string> kModes = {
    "none",
    "wrong-algorithm",     // algorithm "RSA-OAEP-SHA1+A256GCM"
    "padded-key",          // key with a trailing "="
    "padded-iv",           // iv with a trailing "="
    "foreign-key",         // content key sealed to some other RSA key
    "short-content-key",   // a 16-byte content key
    "short-iv",            // an 11-byte nonce
    "ciphertext-32768",    // plaintext padded so ciphertext and tag are 32,768 bytes
    "ciphertext-32769",    // one byte more
    "tampered-tag",        // last byte of the tag flipped
    "not-config",          // the plaintext is a JSON array
    "wrong-hostname",      // hostname under another domain
    "upper-hostname",      // hostname with capital letters
    "gateway-slash",       // gateway URL with a trailing slash
    "bad-device-id",       // 23-digit device id
    "bad-port",            // mcpPort 8080
    "wrong-port",          // the other valid port
    "empty-token",         // tunnelToken ""
    "bad-token",           // tunnelToken that is not base64
    "not-sealed",          // 200 whose body is not a sealed response
    "description-299",     // 400 with an error_description of 299 bytes
    "description-300",     // 400 with one of 300 bytes
    "no-description",      // 503 with an empty object
    "redirect",            // 302 to /api/elsewhere, no description
    "huge-body",           // 200 with a 70 KB body
    "body-65536",          // a good answer padded to exactly 65,536 bytes
    "body-65537",          // one byte more
    "hang",                // no answer until the mode changes
};

struct Device {
  std::string id;
  std::string token;
};

struct State {
  std::mutex mu;
  std::condition_variable changed;
  std::string mode = "none";
  std::map<std::string, std::string> invites;  // code -> SPKI that claimed it ("" while free)
  std::map<std::string, Device> devices;       // SPKI -> device
  std::set<std::string> nonces;
  std::string url;
  std::string deviceDomain = "devices.test";
  int mcpPort = 17322;
  std::string registry;  // folder of the tunnels' routes, or ""
  bool down = false;
};

State g;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "share_gateway: %s\n", what);
  std::exit(2);
}

std::string b64url(std::string_view bytes) { return korvo::base64Encode(bytes, korvo::Base64::kURLRaw); }

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) die("RAND_bytes");
  return out;
}

std::string hexLower(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// --- Certificates -----------------------------------------------------------

EVP_PKEY* newEcKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) die("EC key generation");
  return k;
}

X509* newCert(EVP_PKEY* key, EVP_PKEY* issuerKey, X509* issuer, const char* cn, bool ca) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ca ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (ext == nullptr) die("certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
    add(NID_subject_key_identifier, "hash");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
    add(NID_key_usage, "critical,digitalSignature");
    add(NID_ext_key_usage, "serverAuth");
    add(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  if (X509_sign(cert, issuerKey, EVP_sha256()) == 0) die("certificate signature");
  return cert;
}

// --- Sealing ------------------------------------------------------------------

std::string oaepEncrypt(EVP_PKEY* pub, std::string_view plain) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr);
  size_t len = 0;
  std::string out;
  if (ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1 &&
      EVP_PKEY_encrypt(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(plain.data()), plain.size()) == 1) {
    out.resize(len);
    if (EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                         reinterpret_cast<const unsigned char*>(plain.data()), plain.size()) != 1) {
      die("RSA-OAEP encryption");
    }
    out.resize(len);
  } else {
    die("RSA-OAEP setup");
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// ciphertext || 16-byte tag
std::string gcmSeal(std::string_view key, std::string_view iv, std::string_view plain) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::string out(plain.size() + 16, '\0');
  int len = 0, fin = 0;
  if (EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(c, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()) != 1) {
    die("AES-GCM");
  }
  EVP_CIPHER_CTX_free(c);
  return out;
}

EVP_PKEY* foreignKey() {
  static EVP_PKEY* k = [] {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    if (key == nullptr) die("RSA key generation");
    return key;
  }();
  return k;
}

std::string tunnelId() {
  const std::string b = hexLower(randomBytes(16));
  return b.substr(0, 8) + "-" + b.substr(8, 4) + "-" + b.substr(12, 4) + "-" + b.substr(16, 4) + "-" + b.substr(20);
}

// A device with its own tunnel; its route is recorded in the registry.
// Called with g.mu held.
Device newDevice() {
  Device dev;
  dev.id = hexLower(randomBytes(12));
  const std::string tunnel = tunnelId();
  json::object token;
  token["a"] = hexLower(randomBytes(16));
  token["t"] = tunnel;
  token["s"] = korvo::base64Encode(randomBytes(32), korvo::Base64::kStd);
  dev.token = korvo::base64Encode(json::serialize(token), korvo::Base64::kStd);
  if (!g.registry.empty()) {
    json::object route;
    route["hostname"] = "pc-" + dev.id + "." + g.deviceDomain;
    route["origin"] = "127.0.0.1:" + std::to_string(g.mcpPort);
    const std::string path = g.registry + "/" + tunnel + ".json";
    std::ofstream out(path + ".tmp", std::ios::binary);
    out << json::serialize(route);
    out.close();
    if (!out || std::rename((path + ".tmp").c_str(), path.c_str()) != 0) die("writing the tunnel registry");
  }
  return dev;
}

// The sealed answer for a device, shaped by the mode.
std::string sealedAnswer(EVP_PKEY* devicePub, const Device& dev, const std::string& mode) {
  std::string id = dev.id;
  if (mode == "bad-device-id") id.pop_back();
  json::object config;
  config["deviceId"] = id;
  std::string host = "pc-" + id + "." + g.deviceDomain;
  if (mode == "wrong-hostname") host = "pc-" + id + ".elsewhere.test";
  if (mode == "upper-hostname") host = "PC-" + id + "." + g.deviceDomain;
  config["hostname"] = host;
  config["tunnelToken"] = mode == "empty-token" ? std::string() : mode == "bad-token" ? std::string(40, '!') : dev.token;
  config["mcpPort"] = mode == "bad-port" ? 8080 : mode == "wrong-port" ? (g.mcpPort == 17322 ? 17342 : 17322) : g.mcpPort;
  config["gateway"] = mode == "gateway-slash" ? g.url + "/" : g.url;
  std::string plain = mode == "not-config" ? std::string("[\"not\",\"a\",\"configuration\"]") : json::serialize(config);
  if (mode == "ciphertext-32768" || mode == "ciphertext-32769") {
    const size_t target = (mode == "ciphertext-32768" ? 32768 : 32769) - 16;
    plain.append(target - plain.size(), ' ');
  }

  std::string contentKey = randomBytes(mode == "short-content-key" ? 16 : 32);
  std::string iv = randomBytes(12);
  std::string sealedKey = oaepEncrypt(mode == "foreign-key" ? foreignKey() : devicePub, contentKey);
  if (contentKey.size() != 32) contentKey += randomBytes(32 - contentKey.size());
  std::string ciphertext = gcmSeal(contentKey, iv, plain);
  if (mode == "tampered-tag") ciphertext.back() = static_cast<char>(ciphertext.back() ^ 1);
  if (mode == "short-iv") iv.pop_back();

  json::object answer;
  answer["algorithm"] = mode == "wrong-algorithm" ? "RSA-OAEP-SHA1+A256GCM" : "RSA-OAEP-SHA256+A256GCM";
  answer["key"] = b64url(sealedKey) + (mode == "padded-key" ? "=" : "");
  answer["iv"] = b64url(iv) + (mode == "padded-iv" ? "=" : "");
  answer["ciphertext"] = b64url(ciphertext);
  std::string body = json::serialize(answer);
  if (mode == "body-65536" || mode == "body-65537") body.append((mode == "body-65536" ? 65536 : 65537) - body.size(), ' ');
  return body;
}

// --- Claims -------------------------------------------------------------------

struct Answer {
  int status = 200;
  std::string body;
  std::string location;
};

Answer fail(int status, const std::string& description) {
  json::object o;
  o["error"] = status == 404 ? "not_found" : "invalid_request";
  o["error_description"] = description;
  return Answer{status, json::serialize(o), ""};
}

bool verifySignature(EVP_PKEY* pub, std::string_view body, std::string_view sig) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(md, &pctx, EVP_sha256(), nullptr, pub) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(body.data()), body.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

Answer claim(const std::string& path, const std::string& body, const std::string& signatureHeader) {
  const std::string wantAction = path == "/api/enroll" ? "enroll" : "recover";
  json::value doc;
  try {
    doc = json::parse(body);
  } catch (const std::exception&) {
    return fail(400, "请求格式无效");
  }
  if (!doc.is_object()) return fail(400, "请求格式无效");
  const json::object& o = doc.get_object();
  auto str = [&](const char* k) -> const json::string* {
    const json::value* v = o.if_contains(k);
    return v != nullptr && v->is_string() ? &v->get_string() : nullptr;
  };
  const json::value* version = o.if_contains("version");
  const json::value* timestamp = o.if_contains("timestamp");
  if (version == nullptr || !version->is_int64() || version->get_int64() != 1) return fail(400, "不支持的请求版本");
  if (str("action") == nullptr || *str("action") != wantAction) return fail(400, "请求动作与地址不一致");
  if (str("publicKey") == nullptr || str("nonce") == nullptr || timestamp == nullptr || !timestamp->is_int64()) {
    return fail(400, "请求缺少必要字段");
  }
  if (wantAction == "recover" && o.contains("inviteCode")) return fail(400, "恢复请求不能携带邀请码");

  korvo::Result<std::string> spki = korvo::base64Decode(std::string(*str("publicKey")), korvo::Base64::kURLRaw);
  if (!spki.ok()) return fail(400, "设备公钥无效");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(spki->data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pub(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki->size())),
                                                        &EVP_PKEY_free);
  if (!pub || p != reinterpret_cast<const unsigned char*>(spki->data()) + spki->size() ||
      EVP_PKEY_is_a(pub.get(), "RSA") != 1 || EVP_PKEY_get_bits(pub.get()) < 2048) {
    return fail(400, "设备公钥无效");
  }
  korvo::Result<std::string> sig = korvo::base64Decode(signatureHeader, korvo::Base64::kURLRaw);
  if (!sig.ok() || !verifySignature(pub.get(), body, *sig)) return fail(401, "请求签名无效");
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (timestamp->get_int64() < now - kWindowSeconds || timestamp->get_int64() > now + kWindowSeconds) {
    return fail(401, "请求时间超出允许范围，请校准电脑时间");
  }
  korvo::Result<std::string> nonce = korvo::base64Decode(std::string(*str("nonce")), korvo::Base64::kURLRaw);
  if (!nonce.ok() || nonce->size() != 32) return fail(400, "请求随机数无效");

  std::unique_lock<std::mutex> lock(g.mu);
  if (!g.nonces.insert(std::string(*str("nonce"))).second) return fail(401, "请求已被使用");
  Device dev;
  auto known = g.devices.find(*spki);
  if (wantAction == "recover") {
    if (known == g.devices.end()) return fail(404, "这台电脑尚未领取配置");
    dev = known->second;
  } else {
    const json::string* code = str("inviteCode");
    if (code == nullptr || code->empty()) return fail(400, "请填写邀请码");
    auto invite = g.invites.find(std::string(*code));
    if (invite == g.invites.end()) return fail(403, "邀请码无效");
    if (!invite->second.empty() && invite->second != *spki) return fail(409, "邀请码已被其他电脑使用");
    if (known == g.devices.end()) {
      dev = newDevice();
      g.devices[*spki] = dev;
    } else {
      dev = known->second;
    }
    invite->second = *spki;
  }
  std::string mode = g.mode;
  if (mode == "hang") {
    g.changed.wait(lock, [] { return g.mode != "hang"; });
    mode = "none";
  }
  lock.unlock();

  if (mode == "not-sealed") return Answer{200, "{\"algorithm\":[]}", ""};
  if (mode == "description-299" || mode == "description-300") {
    std::string text;
    while (text.size() + 3 <= 297) text += "错";  // 99 characters, 297 bytes
    text += mode == "description-299" ? "xy" : "xyz";
    return fail(400, text);
  }
  if (mode == "no-description") return Answer{503, "{}", ""};
  if (mode == "redirect") return Answer{302, "{}", g.url + path};
  if (mode == "huge-body") return Answer{200, std::string(70 * 1024, ' '), ""};
  return Answer{200, sealedAnswer(pub.get(), dev, mode), ""};
}

// --- Server -------------------------------------------------------------------

void serve(tcp::socket socket, ssl::context& tls) {
  beast::error_code ec;
  beast::ssl_stream<tcp::socket> stream(std::move(socket), tls);
  stream.handshake(ssl::stream_base::server, ec);
  if (ec) return;
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    http::read(stream, buffer, parser, ec);
    if (ec) break;
    http::request<http::string_body> req = parser.release();
    Answer answer;
    if (req.method() != http::verb::post) {
      answer = fail(405, "只接受 POST");
    } else if (req.target() != "/api/enroll" && req.target() != "/api/recover") {
      answer = fail(404, "没有这个地址");
    } else if (req[http::field::content_type] != "application/json") {
      answer = fail(415, "请求类型必须是 application/json");
    } else {
      answer = claim(std::string(req.target()), req.body(), std::string(req["X-Korvo-Signature"]));
    }
    http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
    res.set(http::field::content_type, "application/json");
    if (!answer.location.empty()) res.set(http::field::location, answer.location);
    res.body() = std::move(answer.body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(stream, res, ec);
    if (ec || !req.keep_alive()) break;
  }
  stream.shutdown(ec);
}

}  // namespace

int main(int argc, char** argv) {
  std::string caOut;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--ca-out") caOut = argv[i + 1];
    else if (flag == "--device-domain") g.deviceDomain = argv[i + 1];
    else if (flag == "--mcp-port") g.mcpPort = std::stoi(argv[i + 1]);
    else if (flag == "--tunnel-registry") g.registry = argv[i + 1];
    else die("unknown flag");
  }
  if (caOut.empty()) die("--ca-out is required");

  EVP_PKEY* caKey = newEcKey();
  X509* caCert = newCert(caKey, caKey, nullptr, "Korvo test authority", true);
  EVP_PKEY* serverKey = newEcKey();
  X509* serverCert = newCert(serverKey, caKey, caCert, "127.0.0.1", false);
  {
    FILE* f = std::fopen(caOut.c_str(), "w");
    if (f == nullptr || PEM_write_X509(f, caCert) != 1) die("writing the authority's certificate");
    std::fclose(f);
  }

  ssl::context tls(ssl::context::tls_server);
  if (SSL_CTX_use_certificate(tls.native_handle(), serverCert) != 1 ||
      SSL_CTX_use_PrivateKey(tls.native_handle(), serverKey) != 1) {
    die("TLS setup");
  }

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  g.url = "https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  std::thread([&] {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec) continue;
      {
        std::lock_guard<std::mutex> lock(g.mu);
        if (g.down) {
          socket.close(ec);
          continue;
        }
      }
      std::thread(serve, std::move(socket), std::ref(tls)).detach();
    }
  }).detach();

  std::cout << g.url << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    const size_t space = line.find(' ');
    const std::string cmd = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    std::lock_guard<std::mutex> lock(g.mu);
    if (cmd == "invite" && !arg.empty()) {
      g.invites.emplace(arg, "");
    } else if (cmd == "down" || cmd == "up") {
      g.down = cmd == "down";
    } else if (cmd == "mode" && kModes.count(arg) != 0) {
      g.mode = arg;
      g.changed.notify_all();
    } else {
      std::cout << "error unknown command" << std::endl;
      continue;
    }
    std::cout << "ok" << std::endl;
  }
  std::_Exit(0);
}
