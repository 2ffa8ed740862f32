/*
 * Gives a computer its RSA identity, exchanges a signed claim for a sealed configuration, and
 * stores that configuration. The key from shareIdentity both signs the claim and unwraps the
 * content key of the answer, so one key has to serve the whole exchange. claimShareConfiguration
 * builds and sends the body, then hands the answer to openShareConfiguration, which decrypts and
 * checks it. saveShareConfiguration takes the result and updates files and application state
 * through its hooks in a fixed order. Buffers that hold keys, tokens or the invitation code are
 * overwritten along the way.
 */
#include "share/enrollment.h"

#include <charconv>
#include <chrono>
#include <filesystem>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/crypto_aead.h"
#include "base/http.h"
#include "base/url.h"
#include "platform/files.h"
#include "platform/system_info.h"

namespace korvo {

namespace {

constexpr char kKeyDamaged[] = "本机设备密钥损坏；请保留原文件并联系管理员";
constexpr char kKeyInvalid[] = "本机设备密钥无效";
constexpr char kNoAnswer[] =
    "邀请码服务暂时无法连接。可以重试；同一电脑会先恢复已领取的配置，不会重复使用邀请码";
constexpr char kAnswerInvalid[] = "邀请码服务返回内容无效";
constexpr char kSealedInvalid[] = "领取服务返回配置无效";
constexpr char kUnavailable[] = "领取服务暂时不可用";
constexpr char kUnknownAlgorithm[] = "领取服务返回了未知加密方式";
constexpr char kCannotDecrypt[] = "领取配置无法由此电脑解密";
constexpr char kKeyLength[] = "领取配置密钥长度无效";
constexpr char kCiphertextInvalid[] = "领取配置无效";
constexpr char kNonceInvalid[] = "领取配置加密参数无效";
constexpr char kIntegrity[] = "领取配置完整性验证失败";
constexpr char kShapeInvalid[] = "领取配置格式无效";
constexpr char kIdentityInvalid[] = "领取配置的电脑身份或服务地址无效";
constexpr char kTokenInvalid[] = "领取服务返回了无效的隧道运行凭据";
constexpr char kPortMismatch[] =
    "邀请码对应的服务端口与此安装不一致。请使用对应的安装方式；未启动其他电脑的服务";
constexpr char kOtherDevice[] = "此安装已属于另一台设备；不能覆盖现有连接";
constexpr char kNotEnrolled[] = "请先用邀请码完成这台电脑的独立连接";

// Counted in bytes, not characters: a message of three-byte UTF-8 characters fits up to 99 of
// them. Anything longer is replaced by the general text, not cut.
constexpr size_t kMaxDescriptionBytes = 299;

std::string pathIn(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::string(name)).string();
}

bool isSharePort(int64_t port) { return port == 17322 || port == 17342; }

// The host name follows entirely from the device id and the domain. openShareConfiguration and
// shareConnectEndpoint both recompute it and compare, so a record whose name and id disagree is
// refused.
std::string deviceHostname(std::string_view deviceId, std::string_view domain) {
  return "pc-" + std::string(deviceId) + "." + std::string(domain);
}

// Overwrites every string (keys included) of a parsed document, so a
// decrypted configuration leaves nothing behind when the tree is freed.
void wipeStrings(json::value& v) {
  if (v.is_string()) {
    json::string& s = v.get_string();
    secureZero(s.data(), s.size());
  } else if (v.is_array()) {
    for (json::value& item : v.get_array()) wipeStrings(item);
  } else if (v.is_object()) {
    for (auto& member : v.get_object()) wipeStrings(member.value());
  }
}

void wipe(std::string& s) {
  // Zeroes the capacity, not just the size, so bytes left over from longer earlier content in the
  // same buffer go as well. It has to run before clear(), which only resets the length.
  secureZero(s.data(), s.capacity());
  s.clear();
}

Result<ShareSealedResponse> decodeSealedResponse(std::string_view body) {
  Result<json::value> doc = parseJson(body);
  // A JSON null passes as an object without members. The algorithm then stays empty, and
  // openShareConfiguration refuses it as unknown.
  if (!doc.ok() || !(doc->is_object() || doc->is_null())) return Error::make(kSealedInvalid);
  ShareSealedResponse sealed;
  if (doc->is_object()) {
    JsonReader r(doc->get_object());
    if (!r.str("algorithm", &sealed.algorithm).ok() || !r.str("key", &sealed.key).ok() ||
        !r.str("iv", &sealed.iv).ok() || !r.str("ciphertext", &sealed.ciphertext).ok()) {
      return Error::make(kSealedInvalid);
    }
  }
  return sealed;
}

// The gateway's own message for a non-200 answer, or the general one.
std::string describeFailure(std::string_view body) {
  std::string description;
  if (Result<json::value> doc = parseJson(body); doc.ok() && doc->is_object()) {
    JsonReader r(doc->get_object());
    if (!r.str("error_description", &description).ok()) description.clear();
  }
  if (description.empty() || description.size() > kMaxDescriptionBytes) return kUnavailable;
  return description;
}

Result<ShareConfiguration> decodeConfiguration(std::string_view plaintext) {
  Result<json::value> doc = parseJson(plaintext);
  if (!doc.ok()) return Error::make(kShapeInvalid);
  ShareConfiguration config;
  bool decoded = doc->is_object() || doc->is_null();
  if (decoded && doc->is_object()) {
    JsonReader r(doc->get_object());
    // The chain stops at the first member of the wrong type. A bad mcpPort is found after
    // tunnelToken has been copied, which is why the failure branch below wipes the token.
    decoded = r.str("deviceId", &config.deviceId).ok() && r.str("hostname", &config.hostname).ok() &&
              r.str("tunnelToken", &config.tunnelToken).ok() && r.int64("mcpPort", &config.mcpPort).ok() &&
              r.str("gateway", &config.gateway).ok();
  }
  // Runs before the result is looked at, so the parsed tree is overwritten on success and on
  // failure alike.
  wipeStrings(*doc);
  if (!decoded) {
    wipe(config.tunnelToken);
    return Error::make(kShapeInvalid);
  }
  return config;
}

}  // namespace

json::value toJson(const ShareDeviceInfo& info) {
  json::object o;
  o["deviceId"] = info.deviceId;
  o["hostname"] = info.hostname;
  o["gateway"] = info.gateway;
  o["startup"] = info.startup;
  return o;
}

bool isShareDeviceId(std::string_view id) {
  if (id.size() != 24) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<PrivateKey> shareIdentity(const std::string& dataDir, const LocalSecretPrimitive* primitive) {
  const std::string path = pathIn(dataDir, kShareDeviceKeyFile);
  Result<std::string> sealed = readFile(path);
  // Only a missing file leads to a new key. Any other read error is returned, because generating a
  // key then would overwrite an identity that may still exist on disk.
  if (!sealed.ok() && !isNotFound(sealed.error())) return sealed.error();
  if (!sealed.ok()) {
    ASSIGN_OR_RETURN(PrivateKey key, generateRsaKey(kShareNewKeyBits));
    ASSIGN_OR_RETURN(SecretBytes der, privateKeyToPkcs8(key));
    Result<std::string> blob = primitive != nullptr ? protectLocalSecret(dataDir, der.view(), *primitive)
                                                    : protectLocalSecret(dataDir, der.view());
    der.wipe();
    if (!blob.ok()) return blob.error();
    // The key is returned only once its sealed form is stored. If the write fails the caller gets
    // no key, so it can't claim a configuration sealed to a key that the next start would not
    // have.
    RETURN_IF_ERROR(atomicWrite(path, *blob, 0600));
    return key;
  }
  Result<SecretBytes> der = primitive != nullptr ? unprotectLocalSecret(dataDir, *sealed, *primitive)
                                                 : unprotectLocalSecret(dataDir, *sealed);
  if (!der.ok()) return der.error();
  Result<PrivateKey> key = privateKeyFromPkcs8(der->view());
  der->wipe();
  // The file is left in place when its content does not decode, and no replacement is generated;
  // the message asks the user to keep it.
  if (!key.ok()) return Error::make(kKeyDamaged);
  // Stored keys may be shorter than new ones: 2048 bits is accepted although new keys have 3072.
  if (!key->isRsa() || key->rsaBits() < kShareMinKeyBits) return Error::make(kKeyInvalid);
  return key;
}

// The signature covers exactly the bytes returned here, so a change in member order or spacing
// changes what is signed. In the reservation, member names, punctuation, the quotes of five
// strings and a timestamp of up to 20 characters come to 117 bytes, which fits in the 128. The
// public key is counted once because its base64url text needs no escaping.
std::string shareClaimBody(std::string_view action, std::string_view publicKey, int64_t timestamp,
                           std::string_view nonce, std::string_view inviteCode, std::string_view deviceLabel) {
  std::string body;
  // Reserved once so the body never moves (and leaves no copy behind):
  // escaping grows a byte to at most six.
  body.reserve(128 + publicKey.size() + nonce.size() + 6 * (action.size() + inviteCode.size() + deviceLabel.size()));
  body += "{\"version\":1,\"action\":";
  appendJsonString(body, action);
  body += ",\"publicKey\":";
  appendJsonString(body, publicKey);
  body += ",\"timestamp\":";
  body += std::to_string(timestamp);
  body += ",\"nonce\":";
  appendJsonString(body, nonce);
  if (!inviteCode.empty()) {
    body += ",\"inviteCode\":";
    appendJsonString(body, inviteCode);
  }
  if (!deviceLabel.empty()) {
    body += ",\"deviceLabel\":";
    appendJsonString(body, deviceLabel);
  }
  body += '}';
  return body;
}

ShareClaim claimShareConfiguration(const Context& ctx, const ShareGateway& gateway, const PrivateKey& key,
                                   std::string_view action, std::string_view inviteCode) {
  ShareClaim claim;
  Result<std::string> spki = publicKeySpki(key);
  if (!spki.ok()) {
    claim.err = spki.error();
    return claim;
  }
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

  HttpClientRequest req;
  req.method = "POST";
  // Any action other than "recover" goes to the enroll path, while the body still carries the
  // action as given.
  req.url = gateway.url + (action == "recover" ? "/api/recover" : "/api/enroll");
  req.body = shareClaimBody(action, base64Encode(*spki, Base64::kURLRaw), now, randomSecret(), inviteCode, hostName());
  // Signs the finished body, so nothing may alter req.body between here and the request.
  Result<std::string> signature = rsaSignSha256(key, req.body);
  if (!signature.ok()) {
    wipe(req.body);
    claim.err = signature.error();
    return claim;
  }
  req.headers.set("Content-Type", "application/json");
  req.headers.set("X-Korvo-Signature", base64Encode(*signature, Base64::kURLRaw));
  req.timeout = std::chrono::seconds(30);
  // A redirect would pass the signed body, with its invitation code, on to another address.
  req.followRedirects = false;
  req.caFile = gateway.caFile;
  // One byte past the limit tells a body of exactly the limit from a longer one.
  req.maxBodyBytes = kShareAnswerLimit + 1;
  SecretBytes answer;
  // Reserved up front for the same reason as the body: growing would move the answer and leave a
  // copy in the old buffer.
  answer.reserve(kShareAnswerLimit + 1);
  req.onBody = [&answer](std::string_view chunk) {
    answer.append(chunk);
    return true;
  };

  Result<HttpClientResponse> res = httpRequest(ctx, req);
  // Wiped before the result is examined, so that the invitation code is gone on each path below.
  wipe(req.body);
  if (!res.ok()) {
    claim.err = Error::make(kNoAnswer);
    return claim;
  }
  // Set before the checks that follow, so a caller sees the HTTP status of a refused answer too.
  // It stays 0 when the request itself failed.
  claim.status = res->status;
  // A body of 65536 bytes is accepted. One of 65537 or more is refused before any parsing,
  // whatever its status.
  if (answer.size() > kShareAnswerLimit) {
    claim.err = Error::make(kAnswerInvalid);
    return claim;
  }
  if (res->status != 200) {
    claim.err = Error::make(describeFailure(answer.view()));
    return claim;
  }
  Result<ShareSealedResponse> sealed = decodeSealedResponse(answer.view());
  answer.wipe();
  if (!sealed.ok()) {
    claim.err = sealed.error();
    return claim;
  }
  Result<ShareConfiguration> config = openShareConfiguration(gateway, key, *sealed);
  if (!config.ok()) {
    claim.err = config.error();
    return claim;
  }
  claim.config = std::move(*config);
  return claim;
}

// The checks run from the outside in: algorithm, content key, sizes, decryption, then the meaning
// of the plaintext. Nothing of the configuration is looked at until aesGcmOpen has verified the
// tag.
Result<ShareConfiguration> openShareConfiguration(const ShareGateway& gateway, const PrivateKey& key,
                                                  const ShareSealedResponse& sealed) {
  if (sealed.algorithm != kShareSealAlgorithm) return Error::make(kUnknownAlgorithm);
  ASSIGN_OR_RETURN(std::string wrappedKey, base64Decode(sealed.key, Base64::kURLRaw));
  Result<SecretBytes> contentKey = rsaOaepSha256Decrypt(key, wrappedKey);
  if (!contentKey.ok()) return Error::make(kCannotDecrypt);
  if (contentKey->size() != kAesGcmKeySize) return Error::make(kKeyLength);
  ASSIGN_OR_RETURN(std::string iv, base64Decode(sealed.iv, Base64::kURLRaw));
  Result<std::string> ciphertext = base64Decode(sealed.ciphertext, Base64::kURLRaw);
  // The limit applies to the decoded bytes, which include the authentication tag.
  if (!ciphertext.ok() || ciphertext->size() > kShareCiphertextLimit) return Error::make(kCiphertextInvalid);
  if (iv.size() != kAesGcmNonceSize) return Error::make(kNonceInvalid);
  Result<SecretBytes> plaintext = aesGcmOpen(contentKey->view(), iv, *ciphertext);
  // The content key is needed for this one call, so it is wiped before the outcome is tested.
  contentKey->wipe();
  if (!plaintext.ok()) return Error::make(kIntegrity);
  Result<ShareConfiguration> config = decodeConfiguration(plaintext->view());
  plaintext->wipe();
  if (!config.ok()) return config.error();

  // Ties the configuration to this gateway: the id must be well formed, the host name must derive
  // from it, the gateway must equal the one that was asked, and the port must be one of the two
  // known ones.
  const bool identityOk = isShareDeviceId(config->deviceId) &&
                          config->hostname == deviceHostname(config->deviceId, gateway.deviceDomain) &&
                          config->gateway == gateway.url && isSharePort(config->mcpPort);
  if (!identityOk) {
    wipe(config->tunnelToken);
    return Error::make(kIdentityInvalid);
  }
  // The check only validates: the token is kept exactly as received.
  if (config->tunnelToken.empty() || !normalizedTunnelToken(config->tunnelToken).ok()) {
    wipe(config->tunnelToken);
    return Error::make(kTokenInvalid);
  }
  return config;
}

// The order of steps matters because the first error ends the save without undoing earlier steps.
// The port and host name are checked before anything is written.
Error saveShareConfiguration(const ShareSaveHooks& hooks, bool startup, const ShareConfiguration& config) {
  Result<HostPort> listener = netSplitAddress(hooks.mcpAddr);
  if (!listener.ok() || listener->port != config.mcpPort) return Error::make(kPortMismatch);
  // Taken before commitTunnel replaces the state. The token comparison further down needs the
  // former token; a snapshot read after the commit would hold the new one.
  const TunnelSettings current = hooks.currentTunnel();
  // An empty host name means no tunnel is configured by name yet. The same host name passes, so a
  // recovered configuration can be saved over itself.
  if (!current.config.hostname.empty() && current.config.hostname != config.hostname) {
    return Error::make(kOtherDevice);
  }

  const TunnelConfig named{"named", config.hostname};
  {
    SecretBytes envelope = tunnelSecretEnvelope(named, config.tunnelToken);
    Result<std::string> sealed = hooks.secretPrimitive
                                     ? protectLocalSecret(hooks.dataDir, envelope.view(), *hooks.secretPrimitive)
                                     : protectLocalSecret(hooks.dataDir, envelope.view());
    envelope.wipe();
    if (!sealed.ok()) return sealed.error();
    // The token goes to disk before the settings that name the tunnel, so a failed write here
    // leaves the old settings file untouched.
    RETURN_IF_ERROR(atomicWrite(pathIn(hooks.dataDir, kTunnelTokenFile), *sealed, 0600));
  }
  RETURN_IF_ERROR(atomicWrite(pathIn(hooks.dataDir, kTunnelSettingsFile), tunnelSettingsJson(named), 0600));
  // The running application switches over only after both files are written, so it does not use a
  // tunnel that a restart could not restore.
  hooks.commitTunnel(TunnelSettings{named, config.tunnelToken});

  RETURN_IF_ERROR(hooks.setPersistence(hooks.dataDir, "https://" + config.hostname));
  RETURN_IF_ERROR(hooks.setNoExpiry(true));
  // Grants are revoked only when an earlier token existed and differs. A first enrollment, or a
  // recovery that returns the same token, keeps them.
  if (!current.token.empty() && !constantTimeEqual(current.token.view(), config.tunnelToken)) {
    RETURN_IF_ERROR(hooks.revokeAll());
  }

  const ShareDeviceInfo info{config.deviceId, config.hostname, config.gateway, startup};
  // The device record comes after the tunnel and OAuth steps, so a failure in those leaves
  // share-device.json as it was.
  RETURN_IF_ERROR(atomicWrite(pathIn(hooks.dataDir, kShareDeviceFile), indentJson(toJson(info)), 0600));
  RETURN_IF_ERROR(hooks.setShareStartup(startup));
  return hooks.setKeepConnected(true);
}

Result<std::string> shareConnectEndpoint(const ShareGateway& gateway, const ShareDeviceInfo& info) {
  // The empty record that stands for a missing file fails at the id check, so it gives the "not
  // enrolled" error and not a malformed address.
  if (!isShareDeviceId(info.deviceId) || info.hostname != deviceHostname(info.deviceId, gateway.deviceDomain) ||
      info.gateway != gateway.url) {
    return Error::make(kNotEnrolled);
  }
  return "https://" + info.hostname + "/mcp";
}

Result<HostPort> netSplitAddress(std::string_view address) {
  Result<ParsedUrl> url = parseUrl("http://" + std::string(address));
  if (!url.ok()) return url.error();
  const std::string& port = url->port;
  int value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The number must use up the whole port text: "17322" passes, while "17322x" stops early and is
  // refused, as is an address without a port.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
    return errorf("address %s: missing or invalid port", address);
  }
  return HostPort{url->host, value};
}

}  // namespace korvo
