// The tunnel stand-in: takes cloudflared's place in tests. It accepts only
// the command line, working directory, standard input and environment that
// the host's tunnel runner gives cloudflared, and refuses anything else with
// one "tunnel-standin: refused: ..." line on standard error and exit status
// 2. It prints the kinds of output the runner reads (plain lines, JSON log
// lines, the quick tunnel's box with a random https://<words>.trycloudflare.com
// address, "Registered tunnel connection" for a named tunnel, the token once)
// and does the edge's job on loopback: it terminates TLS for the public
// hostname (SNI checked, a certificate from the test CA) and forwards every
// request, streamed both ways and with keep-alive, to the --url origin
// (quick) or to the MCP listener (named), with Host set to the public name.
//
// Test-only environment (the host passes its own environment through):
//   KORVO_STANDIN_STATE     required; {"pid","port","hostname"} is written
//                           there once the TLS port listens
//   KORVO_STANDIN_CA_DIR    required; ca.pem and ca-key.pem of the test CA
//   KORVO_STANDIN_HOSTNAME  named: the public hostname of the tunnel
//   KORVO_STANDIN_ORIGIN    named: host:port of the local MCP listener
//   KORVO_STANDIN_REGISTRY  named, instead of the two above: the folder where
//                           the reference share gateway records each tunnel's
//                           route (<tunnel id>.json with hostname and origin),
//                           looked up by the token's tunnel id as the
//                           provider's edge would
//   KORVO_STANDIN_BEHAVIOR  exit-early | hang | long-line (2 MiB line before
//                           the address)
//   KORVO_STANDIN_DIE_FILE  ends (status 1) once this file appears; the file
//                           is removed first, so a restarted stand-in lives
//   KORVO_STANDIN_FORMAT    json: the address box line as a JSON log line
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "base/json.h"
#include "support/test_ca.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

[[noreturn]] void refuse(const std::string& why) {
  std::fprintf(stderr, "tunnel-standin: refused: %s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

std::string envOr(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Whole lines, written at once and flushed: the runner reads them as they
// come.
void say(FILE* stream, const std::string& line) {
  std::fputs((line + "\n").c_str(), stream);
  std::fflush(stream);
}

std::string stamp() {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  char buf[32];
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string info(const std::string& text) { return stamp() + " INF " + text; }

std::string jsonLine(const std::string& level, const std::string& message) {
  korvo::json::object o;
  o["level"] = level;
  o["time"] = stamp();
  o["message"] = message;
  return korvo::compactJson(o);
}

std::string randomWords() {
  static const char* kWords[] = {"amber", "basin", "cedar", "delta", "ember", "fjord", "grove", "harbor",
                                 "inlet", "juniper", "kelp", "lagoon", "meadow", "nectar", "orbit", "prairie",
                                 "quartz", "ridge", "summit", "tundra", "umber", "valley", "willow", "zephyr"};
  std::random_device rd;
  std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '-';
    out += kWords[pick(rd)];
  }
  return out;
}

struct Setup {
  bool named = false;
  std::string configPath;
  std::string originHost;  // where requests go
  std::string originPort;
  std::string publicHost;
  std::string token;  // named only
};

// Every check of what the runner hands cloudflared.
Setup checkInvocation(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::vector<std::string> fixed = {"tunnel",      "--config",  "",          "--no-autoupdate", "--protocol",
                                          "http2",       "--metrics", "127.0.0.1:0", "--loglevel",    "info"};
  std::string joined;
  for (const auto& a : args) joined += " " + a;
  if (args.size() < fixed.size() + 1) refuse("unexpected command line:" + joined);
  for (size_t i = 0; i < fixed.size(); ++i) {
    if (i != 2 && args[i] != fixed[i]) refuse("unexpected command line:" + joined);
  }
  Setup s;
  s.configPath = args[2];
  const std::vector<std::string> rest(args.begin() + static_cast<long>(fixed.size()), args.end());
  if (rest == std::vector<std::string>{"run"}) {
    s.named = true;
  } else if (rest.size() == 2 && rest[0] == "--url") {
    constexpr std::string_view kPrefix = "http://127.0.0.1:";
    const std::string& url = rest[1];
    const std::string port = url.substr(std::min(url.size(), kPrefix.size()));
    if (!url.starts_with(kPrefix) || port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
      refuse("--url must be http://127.0.0.1:<port>, got " + url);
    }
    s.originHost = "127.0.0.1";
    s.originPort = port;
  } else {
    refuse("unexpected command line:" + joined);
  }

  // The configuration: an empty YAML map, private, in the working directory.
  const fs::path config(s.configPath);
  std::error_code ec;
  if (!config.is_absolute() || config.filename() != "cloudflared-empty.yml") {
    refuse("--config must be the absolute path of cloudflared-empty.yml: " + s.configPath);
  }
  std::ifstream in(config, std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), {});
  if (body != "{}\n") refuse("cloudflared-empty.yml must hold exactly \"{}\\n\"");
  if ((fs::status(config, ec).permissions() & fs::perms::mask) != (fs::perms::owner_read | fs::perms::owner_write)) {
    refuse("cloudflared-empty.yml must have mode 0600");
  }
  if (fs::current_path(ec) != config.parent_path()) refuse("working directory is not the data directory");

  // No standard input: the null device.
  struct stat st {};
  if (::fstat(0, &st) != 0 || !S_ISCHR(st.st_mode)) refuse("standard input must be the null device");

  // The environment: the host's, without TUNNEL_TOKEN_FILE and TUNNEL_URL in
  // any letter case, TUNNEL_TOKEN exactly once for a named tunnel only.
  int tokens = 0;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    const std::string up = upper(name);
    if (up == "TUNNEL_TOKEN_FILE" || up == "TUNNEL_URL") refuse(name + " must not be passed");
    if (up == "TUNNEL_TOKEN") {
      if (name != "TUNNEL_TOKEN" || !s.named) refuse(name + " must be passed for a named tunnel only");
      ++tokens;
      s.token = entry.substr(name.size() + 1);
    }
  }
  if (envOr("KORVO_STANDIN_STATE").empty()) refuse("the host's environment was not passed on");
  if (s.named) {
    if (tokens != 1) refuse("a named tunnel needs TUNNEL_TOKEN");
    // A Tunnel Token: base64 of a JSON object with the account tag, the
    // tunnel id and the secret.
    korvo::Result<std::string> decoded = korvo::base64Decode(s.token, korvo::Base64::kStdPadded);
    korvo::Result<korvo::json::object> doc =
        decoded.ok() ? korvo::parseJsonObject(*decoded) : korvo::Result<korvo::json::object>(decoded.error());
    if (!doc.ok() || !doc->contains("a") || !doc->contains("t") || !doc->contains("s") || !doc->at("a").is_string() ||
        !doc->at("t").is_string() || !doc->at("s").is_string()) {
      refuse("TUNNEL_TOKEN is not a tunnel token");
    }
    s.publicHost = envOr("KORVO_STANDIN_HOSTNAME");
    std::string origin = envOr("KORVO_STANDIN_ORIGIN");
    if (const std::string registry = envOr("KORVO_STANDIN_REGISTRY"); !registry.empty() && s.publicHost.empty()) {
      const std::string tunnel(doc->at("t").get_string());
      std::ifstream in(fs::path(registry) / (tunnel + ".json"), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      korvo::Result<korvo::json::object> route = korvo::parseJsonObject(text);
      if (!in || !route.ok() || !route->contains("hostname") || !route->contains("origin") ||
          !route->at("hostname").is_string() || !route->at("origin").is_string()) {
        refuse("no route is registered for tunnel " + tunnel);
      }
      s.publicHost = std::string(route->at("hostname").get_string());
      origin = std::string(route->at("origin").get_string());
    }
    const size_t colon = origin.rfind(':');
    if (s.publicHost.empty() || colon == std::string::npos) {
      refuse("a named tunnel needs KORVO_STANDIN_HOSTNAME and KORVO_STANDIN_ORIGIN (host:port)");
    }
    s.originHost = origin.substr(0, colon);
    s.originPort = origin.substr(colon + 1);
  } else {
    s.publicHost = randomWords() + ".trycloudflare.com";
  }
  return s;
}

// True when the idle upstream connection was closed by the origin (or sent
// something unasked).
bool staleConnection(tcp::socket& sock) {
  if (!sock.is_open()) return true;
  pollfd p{sock.native_handle(), POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) != 0;
}

// Streams one message from `in` to `out`: the header the parser has read
// (already edited by the caller), then the body piece by piece as it
// arrives, whatever its size or framing.
template <bool isRequest, class In, class Out>
void relay(In& in, beast::flat_buffer& inBuf, http::parser<isRequest, http::buffer_body>& p, Out& out,
           beast::error_code& ec) {
  http::serializer<isRequest, http::buffer_body> sr{p.get()};
  http::write_header(out, sr, ec);
  if (ec) return;
  char buf[64 * 1024];
  for (;;) {
    if (!p.is_done()) {
      p.get().body().data = buf;
      p.get().body().size = sizeof buf;
      http::read_some(in, inBuf, p, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return;
      const size_t got = sizeof buf - p.get().body().size;
      // Framing only (a chunk header): nothing to pass on yet. An empty
      // chunk would end a chunked body.
      if (got == 0 && !p.is_done()) continue;
      // Likewise the end of the body comes as no piece at all, never as an
      // empty one: the serializer writes the last chunk for it once.
      p.get().body().data = got == 0 ? nullptr : buf;
      p.get().body().size = got;
      p.get().body().more = !p.is_done();
    } else {
      p.get().body().data = nullptr;
      p.get().body().size = 0;
      p.get().body().more = false;
    }
    http::write(out, sr, ec);
    if (ec == http::error::need_buffer) ec = {};
    // The piece written last carried more == false: the message is out.
    if (ec || sr.is_done() || p.is_done()) return;
  }
}

void logFailure(const char* step, const beast::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return;
  say(stderr, stamp() + " ERR forward " + step + ": " + ec.message());
}

void serveConnection(tcp::socket sock, ssl::context& tls, const Setup& setup) {
  beast::error_code ec;
  // Header and body go out in separate writes; without this the second
  // waits for the peer's delayed acknowledgement of the first.
  sock.set_option(tcp::no_delay(true), ec);
  ssl::stream<tcp::socket> down(std::move(sock), tls);
  down.handshake(ssl::stream_base::server, ec);
  if (ec) return;
  beast::flat_buffer downBuf;
  asio::io_context ioc;
  tcp::socket up(ioc);
  beast::flat_buffer upBuf;
  tcp::resolver resolver(ioc);
  for (;;) {
    http::request_parser<http::buffer_body> req;
    req.body_limit(boost::none);
    http::read_header(down, downBuf, req, ec);
    if (ec) {
      logFailure("read request", ec);
      break;
    }
    const bool head = req.get().method() == http::verb::head;
    req.get().set(http::field::host, setup.publicHost);
    req.get().set("X-Forwarded-Proto", "https");
    req.get().set("X-Forwarded-For", "127.0.0.1");
    if (staleConnection(up)) {
      up.close(ec);
      upBuf.clear();
      asio::connect(up, resolver.resolve(setup.originHost, setup.originPort, ec), ec);
      if (!ec) up.set_option(tcp::no_delay(true), ec);
      if (ec) {
        http::response<http::string_body> bad{http::status::bad_gateway, 11};
        bad.body() = "origin unreachable\n";
        bad.prepare_payload();
        bad.keep_alive(false);
        http::write(down, bad, ec);
        break;
      }
    }
    relay(down, downBuf, req, up, ec);
    if (ec) {
      logFailure("request", ec);
      break;
    }
    http::response_parser<http::buffer_body> res;
    res.body_limit(boost::none);
    if (head) res.skip(true);
    http::read_header(up, upBuf, res, ec);
    if (ec) {
      logFailure("read response", ec);
      break;
    }
    relay(up, upBuf, res, down, ec);
    if (ec) {
      logFailure("response", ec);
      break;
    }
    if (!req.keep_alive() || !res.keep_alive()) break;
  }
  down.shutdown(ec);
}

void writeState(const std::string& path, int port, const std::string& host) {
  korvo::json::object o;
  o["pid"] = static_cast<int64_t>(::getpid());
  o["port"] = port;
  o["hostname"] = host;
  const std::string tmp = path + ".tmp";
  std::ofstream(tmp, std::ios::binary) << korvo::compactJson(o);
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) refuse("cannot write " + path);
}

// Ends the process once the die file appears.
void watchDieFile(const std::string& path) {
  for (;;) {
    std::error_code ec;
    if (fs::exists(path, ec)) {
      fs::remove(path, ec);
      say(stderr, stamp() + " ERR Connection terminated error=\"stand-in told to die\"");
      std::_Exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Setup setup = checkInvocation(argc, argv);
  const std::string behavior = envOr("KORVO_STANDIN_BEHAVIOR");

  say(stdout, "cloudflared version 2026.10.1 (stand-in)");
  say(stderr, info("Starting tunnel tunnelID=stand-in version=2026.10.1"));
  say(stderr, jsonLine("info", "Generated Connector ID: 7c1f0d9e-stand-in"));
  if (setup.named) {
    // The token appears twice on one line; the host must blank both.
    say(stdout, info("Using tunnel token " + setup.token + " (checksum of " + setup.token + ")"));
  }
  if (behavior == "exit-early") {
    say(stderr, stamp() + " ERR Failed to dial the edge: stand-in told to exit early");
    return 1;
  }

  // The TLS side, before the address is announced.
  const std::string caDir = envOr("KORVO_STANDIN_CA_DIR");
  std::ifstream caCert(fs::path(caDir) / "ca.pem"), caKey(fs::path(caDir) / "ca-key.pem");
  const korvo::testing::PemPair ca{std::string((std::istreambuf_iterator<char>(caCert)), {}),
                                   std::string((std::istreambuf_iterator<char>(caKey)), {})};
  if (!ca.ok()) refuse("KORVO_STANDIN_CA_DIR has no ca.pem and ca-key.pem");
  const korvo::testing::PemPair leaf = korvo::testing::issueServerCert(ca, setup.publicHost);
  if (!leaf.ok()) refuse("cannot issue a certificate for " + setup.publicHost);
  ssl::context tls(ssl::context::tls_server);
  tls.set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  tls.use_certificate_chain(asio::buffer(leaf.cert));
  tls.use_private_key(asio::buffer(leaf.key), ssl::context::pem);
  // Only the public hostname is served, as at the edge.
  static std::string servedName;
  servedName = setup.publicHost;
  SSL_CTX_set_tlsext_servername_callback(tls.native_handle(), +[](SSL* ssl, int*, void*) -> int {
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    return name != nullptr && servedName == name ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_ALERT_FATAL;
  });

  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int port = acceptor.local_endpoint().port();
  writeState(envOr("KORVO_STANDIN_STATE"), port, setup.publicHost);
  if (const std::string die = envOr("KORVO_STANDIN_DIE_FILE"); !die.empty()) {
    std::thread(watchDieFile, die).detach();
  }

  if (behavior == "long-line") say(stderr, std::string(2 * 1024 * 1024, 'x'));
  if (behavior == "hang") {
    say(stderr, info("Waiting for the edge (stand-in told to hang)"));
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (setup.named) {
    korvo::json::object o;
    o["level"] = "info";
    o["connIndex"] = 0;
    o["location"] = "loopback";
    o["protocol"] = "http2";
    o["message"] = "Registered tunnel connection connIndex=0 location=loopback protocol=http2";
    say(stderr, korvo::compactJson(o));
  } else {
    const std::string url = "https://" + setup.publicHost;
    const std::string boxLine = "|  " + url + std::string(url.size() < 88 ? 88 - url.size() : 1, ' ') + "|";
    say(stderr, info("+" + std::string(boxLine.size() - 2, '-') + "+"));
    say(stderr, info("|  Your quick Tunnel has been created! Visit it at (it may take some time to be reachable):  |"));
    say(stderr, envOr("KORVO_STANDIN_FORMAT") == "json" ? jsonLine("info", boxLine) : info(boxLine));
    say(stderr, info("+" + std::string(boxLine.size() - 2, '-') + "+"));
  }

  for (;;) {
    beast::error_code ec;
    tcp::socket sock(ioc);
    acceptor.accept(sock, ec);
    if (ec) continue;
    std::thread(serveConnection, std::move(sock), std::ref(tls), std::cref(setup)).detach();
  }
}
