// The tunnel runner against the tunnel stand-in: the stand-in is fetched
// through the real verified download from a loopback server, started with
// the runner's command line and environment (it refuses anything else), and
// its TLS side is reached with a real HTTPS request.
#include "tunnel/tunnel_runner.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/build_settings.h"
#include "base/codec.h"
#include "base/crypto.h"
#include "base/http.h"
#include "base/json.h"
#include "platform/child_process.h"
#include "provision/download.h"
#include "support/test_ca.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The address parser tests and the runner's quickTunnelDomain hook share this value, so the
// address a running tunnel publishes can be fed back to the parser under the same rule.
constexpr char kDomain[] = "trycloudflare.com";
constexpr char kNamedHost[] = "mcp.example.com";
// Shaped like a real Tunnel Token: base64 of the account, tunnel and secret.
const std::string kToken =
    base64Encode("{\"a\":\"acct-7f3e\",\"t\":\"5d1c9a40-tunnel\",\"s\":\"c2VjcmV0LXRoYXQtbXVzdC1ub3QtbGVhaw==\"}",
                 Base64::kStd);

// An empty want means that no address was found. Text is allowed before the opening bar, as in the
// case with a timestamp, and blanks or tabs after the closing one, but nothing else may follow.
// The name itself must be a single lower-case label directly under the domain. The labels api and
// www are refused as whole words only, so api-1 still passes.
TEST(QuickTunnelAddress, FindsTheAddressInABoxLineOnly) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"|  https://amber-basin-cedar.trycloudflare.com  |", "https://amber-basin-cedar.trycloudflare.com"},
      {"2026-01-02T03:04:05Z INF |  https://a1-b2.trycloudflare.com                |  \t",
       "https://a1-b2.trycloudflare.com"},
      {"|\thttps://x.trycloudflare.com\t|", "https://x.trycloudflare.com"},
      {"| https://0.trycloudflare.com |", "https://0.trycloudflare.com"},
      {"|  https://Amber-basin.trycloudflare.com  |", ""},        // upper case
      {"|  https://amber-basin.trycloudflare.com/mcp  |", ""},    // a path
      {"|  https://amber-basin.trycloudflare.com  ", ""},         // no closing bar
      {"|  https://amber-basin.trycloudflare.com  | x", ""},      // text after the bar
      {"|https://amber-basin.trycloudflare.com  |", ""},          // no blank after the bar
      {"|  https://amber-basin.trycloudflare.com|", ""},          // no blank before the bar
      {"  https://amber-basin.trycloudflare.com  |", ""},         // no opening bar
      {"|  http://amber-basin.trycloudflare.com  |", ""},         // not https
      {"|  https://amber--basin.trycloudflare.com  |", ""},       // double hyphen
      {"|  https://-amber.trycloudflare.com  |", ""},             // leading hyphen
      {"|  https://amber-.trycloudflare.com  |", ""},             // trailing hyphen
      {"|  https://a.b.trycloudflare.com  |", ""},                // a dot in the name
      {"|  https://amber.trycloudflare.com.evil.example  |", ""}, // another domain
      {"|  https://amber.xtrycloudflare.com  |", ""},
      {"|  https://.trycloudflare.com  |", ""},
      {"|  https://trycloudflare.com  |", ""},
      {"|  https://api.trycloudflare.com  |", ""},
      {"|  https://www.trycloudflare.com  |", ""},
      {"|  https://api-1.trycloudflare.com  |", "https://api-1.trycloudflare.com"},
      {"|  https://am_ber.trycloudflare.com  |", ""},
      {"", ""},
      {"|", ""},
      {"| |", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(quickTunnelAddress(c.line, kDomain), c.want) << c.line;
}

// The result is either the text of a string member or the input line unchanged. An empty message,
// a number, null, an array, or an object followed by more text all give back the whole line, so a
// log line is never lost because its JSON is unusual.
TEST(CloudflaredLogMessage, TakesAStringMessageMemberOrKeepsTheLine) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {R"({"level":"info","message":"Registered tunnel connection connIndex=0"})",
       "Registered tunnel connection connIndex=0"},
      {R"({"message":"|  https://a.trycloudflare.com  |","time":"x"})", "|  https://a.trycloudflare.com  |"},
      {R"({"Message":"member names match in any case"})", "member names match in any case"},
      {R"({"message":""})", R"({"message":""})"},
      {R"({"message":42})", R"({"message":42})"},
      {R"({"message":null})", R"({"message":null})"},
      {R"({"level":"info"})", R"({"level":"info"})"},
      {R"(["message"])", R"(["message"])"},
      {R"({"message":"a"} trailing)", R"({"message":"a"} trailing)"},
      {"2026-01-02T03:04:05Z INF plain text", "2026-01-02T03:04:05Z INF plain text"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cloudflaredLogMessage(c.line), c.want) << c.line;
  // The address arrives inside a JSON log line.
  EXPECT_EQ(quickTunnelAddress(cloudflaredLogMessage(R"({"message":"|  https://ab-cd.trycloudflare.com  |"})"),
                               kDomain),
            "https://ab-cd.trycloudflare.com");
}

TEST(CloudflaredRelease, PinsTheReleaseFileOfThisPlatform) {
  const CloudflaredRelease r = pinnedCloudflaredRelease("https://github.com", "ab");
  EXPECT_EQ(r.fileName, "cloudflared-linux-amd64");
  EXPECT_EQ(r.url, "https://github.com/cloudflare/cloudflared/releases/download/2026.10.1/cloudflared-linux-amd64");
  EXPECT_EQ(defaultBuildSettings().cloudflaredSha256,
            "3bfc539f45d2620c71debb7a86be0efa737ed5ccbad9eb85c787116900e5c586");
}

// Sets variables of this process until destroyed; the runner passes this
// process's environment on to the stand-in.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value) : ScopedEnv({{name, value}}) {}
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::string>>& vars) {
    // Names in one list must differ. The destructor restores from front to back, so for a repeated
    // name the later entry, which holds the value set by the earlier one, would win.
    for (auto& [name, value] : vars) {
      // The old value is copied into a string before setenv runs, because the pointer from getenv
      // may no longer be valid once the variable changes.
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      // A variable that was absent is removed again, not set to an empty text, since a child
      // process can tell the two apart.
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // Names with their earlier values; nullopt marks a variable that did not exist before.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A file that is missing or cannot be opened reads as an empty string. standinState relies on
// this: the empty text fails to parse and becomes an empty object.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One HTTPS request to 127.0.0.1:port for `host` (SNI and Host), trusting
// only the test CA and checking the certificate's name. The whole answer,
// or "" when TLS or the exchange failed.
std::string httpsGet(int port, const std::string& host, const std::string& caPem, const std::string& path) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  BIO* caBio = BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size()));
  X509* ca = PEM_read_bio_X509(caBio, nullptr, nullptr, nullptr);
  // The store takes its own reference to the certificate, so the local one can be freed right
  // after.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
  X509_free(ca);
  BIO_free(caBio);
  // An OpenSSL client does not fail on an untrusted chain by default. With this setting the
  // handshake itself ends when the chain does not lead to the test CA.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  BIO* bio = BIO_new_ssl_connect(ctx);
  SSL* ssl = nullptr;
  BIO_get_ssl(bio, &ssl);
  SSL_set_tlsext_host_name(ssl, host.c_str());
  SSL_set1_host(ssl, host.c_str());
  BIO_set_conn_hostname(bio, ("127.0.0.1:" + std::to_string(port)).c_str());
  std::string out;
  if (BIO_do_connect(bio) == 1 && BIO_do_handshake(bio) == 1 && SSL_get_verify_result(ssl) == X509_V_OK) {
    // The close header makes the server end the connection after its answer, which is what ends
    // the read loop below.
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    BIO_write(bio, req.data(), static_cast<int>(req.size()));
    char buf[4096];
    // Reads until the peer closes or an error occurs; both give a result of 0 or less, and what
    // arrived before is kept.
    for (int n; (n = BIO_read(bio, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  // Frees the whole chain, including the SSL object, so ssl must not be used or freed after this.
  BIO_free_all(bio);
  SSL_CTX_free(ctx);
  // A refused handshake leaves entries in this thread's OpenSSL error queue, where they could
  // confuse a later TLS call in the same test.
  ERR_clear_error();
  return out;
}

// A runner with recording hooks, the stand-in served by a loopback download
// server, and a loopback origin that answers with the Host it saw.
class TunnelRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Six random bytes give twelve hex digits, so test processes running side by side do not share
    // a directory.
    dir_ = fs::temp_directory_path() / ("korvo-runner-" + hexEncode(randomBytes(6)));
    fs::create_directories(dir_ / "data");
    ASSERT_TRUE(testing::makeTestCa(dir_ / "ca"));
    standin_ = readAll(KORVO_TEST_SUPPORT_DIR "/tunnel_standin");
    ASSERT_FALSE(standin_.empty());

    // Port 0 lets the system pick a free port; address() supplies the chosen one when the release
    // address is built.
    auto downloads = HttpServer::listen("127.0.0.1", 0, {});
    ASSERT_TRUE(downloads.ok());
    downloads_ = std::move(downloads).value();
    downloads_->start([this](const HttpRequest& req, HttpResponse& res) {
      // Only the exact pinned path is served. A wrongly built download address gets a 404 and is
      // not counted in fetches_.
      if (req.path != "/cloudflare/cloudflared/releases/download/2026.10.1/cloudflared-linux-amd64") {
        return writeNotFound(res);
      }
      ++fetches_;
      res.body = standin_;
    });
    auto origin = HttpServer::listen("127.0.0.1", 0, {});
    ASSERT_TRUE(origin.ok());
    origin_ = std::move(origin).value();
    // Echoing the host and path lets a test prove both that a request passed through the tunnel
    // and which Host header it carried.
    origin_->start([](const HttpRequest& req, HttpResponse& res) { res.body = "origin saw " + req.host + req.path; });

    env_.emplace(std::vector<std::pair<std::string, std::string>>{
        {"KORVO_STANDIN_STATE", (dir_ / "standin.json").string()},
        {"KORVO_STANDIN_CA_DIR", (dir_ / "ca").string()},
        {"KORVO_STANDIN_HOSTNAME", kNamedHost},
        {"KORVO_STANDIN_ORIGIN", origin_->address()},
        // What the host may carry in its own environment never reaches
        // cloudflared: the stand-in refuses these.
        {"TUNNEL_URL", "http://127.0.0.1:1"},
        {"Tunnel_Token_File", "/nonexistent"},
        {"TUNNEL_TOKEN", "host-environment-token"},
    });
    // The digest is taken from the very bytes the server hands out, so the download check passes
    // unless a test changes sha256_ before it first calls runner().
    sha256_ = hexEncode(sha256(standin_));
  }

  // The runner goes first: its threads call hooks that use this fixture, and its process works
  // with files in dir_. The error_code form of remove_all reports a failed removal without
  // throwing.
  void TearDown() override {
    runner_.reset();
    env_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Builds the runner on first use, so a test can still change sha256_ or addressWait_ beforehand.
  // Those two are copied here and later changes need a runner_.reset(). The settings, the
  // persistence error and onStage_ are read anew on each hook call.
  TunnelRunner& runner() {
    if (runner_) return *runner_;
    TunnelRunnerHooks h;
    h.dataDir = (dir_ / "data").string();
    h.quickTunnelDomain = kDomain;
    h.release = pinnedCloudflaredRelease("http://" + downloads_->address(), sha256_);
    h.mcpAddr = [this] { return origin_->address(); };
    h.settings = [this] {
      MutexLock lock(&mu_);
      return settings_.copy();
    };
    // Lines can arrive from the runner's reader threads while the test thread looks at the log,
    // hence the lock. The notification wakes waitLogged.
    h.log = [this](std::string_view level, std::string_view message) {
      MutexLock lock(&mu_);
      logs_.emplace_back(std::string(level), std::string(message));
      logged_.notifyAll();
    };
    // onStage_ is read without a lock, so a test has to set it before the start.
    h.setStage = [this](std::string stage) {
      if (onStage_) onStage_(stage);
    };
    h.startEngine = [this](const Context&) {
      ++engineStarts_;
      return Error();
    };
    h.oauthPersistenceError = [this] {
      MutexLock lock(&mu_);
      return persistence_;
    };
    h.revokeAll = [this] {
      ++revokes_;
      return Error();
    };
    // This is the production download with its digest and size checks, not a fake; only the
    // address and the digest are the test's own.
    h.download = [](const Context& ctx, const CloudflaredRelease& release, const std::string& path) {
      DownloadRequest req;
      req.url = release.url;
      req.path = path;
      req.sha256 = release.sha256;
      req.maxBytes = kCloudflaredMaxBytes;
      return download(ctx, req);
    };
    h.addressWait = addressWait_;
    runner_ = std::make_unique<TunnelRunner>(std::move(h));
    return *runner_;
  }

  // Call this before the start. The runner fetches its settings through the hook, so it works
  // whether or not the runner has been built.
  void useNamed() {
    MutexLock lock(&mu_);
    settings_ = TunnelSettings{TunnelConfig{"named", kNamedHost}, kToken};
  }

  // The stand-in's {"pid","port","hostname"} once it listens.
  json::object standinState() {
    Result<json::object> o = parseJsonObject(readAll(dir_ / "standin.json"));
    return o.ok() ? *o : json::object();
  }
  int64_t standinPid() {
    json::object s = standinState();
    return s.contains("pid") ? s.at("pid").as_int64() : 0;
  }

  // Returns a copy made under the lock, so callers can walk it while the runner goes on logging.
  std::vector<std::pair<std::string, std::string>> logs() {
    MutexLock lock(&mu_);
    return logs_;
  }
  // Each message is cut to 300 bytes for failure output; the long-line test would otherwise print
  // a mebibyte.
  std::string logText() {
    std::string out;
    for (const auto& [level, message] : logs()) out += level + " " + message.substr(0, 300) + "\n";
    return out;
  }
  // Compares level and message for equality, unlike waitLogged, which accepts a part of the
  // message.
  size_t count(std::string_view level, std::string_view message) {
    size_t n = 0;
    for (const auto& [l, m] : logs()) n += l == level && m == message ? 1 : 0;
    return n;
  }
  // Waits (bounded) until an entry of this level containing `part` is
  // logged.
  bool waitLogged(std::string_view level, std::string_view part) {
    // After 20 seconds the wait gives up and the function returns false, so a missing line fails
    // the test and does not hang it.
    const Context limit = Context::background().withTimeout(20s);
    MutexLock lock(&mu_);
    return limit
        .wait(&mu_, &logged_,
              [&]() NO_THREAD_SAFETY_ANALYSIS {
                // The whole log is scanned, not just its newest entry, so lines may be awaited in
                // a different order from the one in which they came.
                for (const auto& [l, m] : logs_) {
                  if (l == level && m.find(part) != std::string::npos) return true;
                }
                return false;
              })
        .ok();
  }

  fs::path dir_;
  std::string standin_;
  std::string sha256_;
  std::unique_ptr<HttpServer> downloads_;
  std::unique_ptr<HttpServer> origin_;
  std::optional<ScopedEnv> env_;
  // The counters are atomic because a server or runner thread may raise them while the test thread
  // reads them.
  std::atomic<int> fetches_{0};
  std::atomic<int> engineStarts_{0};
  std::atomic<int> revokes_{0};
  // Long enough not to matter in most tests; the timeout test lowers it before the runner is
  // built.
  std::chrono::milliseconds addressWait_ = 50s;
  std::function<void(const std::string&)> onStage_;

  Mutex mu_;
  CondVar logged_;
  TunnelSettings settings_ GUARDED_BY(mu_);
  Error persistence_ GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::string>> logs_ GUARDED_BY(mu_);

  // Declared last and so destroyed first: the hooks refer to the mutex, the log and the servers
  // above, which must outlive the runner.
  std::unique_ptr<TunnelRunner> runner_;
};

TEST_F(TunnelRunnerTest, QuickTunnelPublishesTheAddressAndForwardsHttps) {
  Error err = runner().start(Context::background());
  ASSERT_TRUE(err.ok()) << err.message() << "\n" << logText();

  const ConnectionState c = runner().connection();
  const json::object state = standinState();
  const std::string host(state.at("hostname").as_string());
  EXPECT_TRUE(c.running);
  EXPECT_EQ(c.url, "https://" + host);
  EXPECT_EQ(c.endpoint, c.url + "/mcp");
  // Puts the published address back between bars and parses it again, so it must satisfy the same
  // rules as an address found in the log.
  EXPECT_EQ(quickTunnelAddress("| " + c.url + " |", kDomain), c.url);
  EXPECT_EQ(c.error, "");
  EXPECT_EQ(engineStarts_.load(), 1);
  EXPECT_EQ(revokes_.load(), 1) << "a new quick address ends the grants made for the last one";
  EXPECT_EQ(count("info", "远程连接已启动。请在 ChatGPT 添加此 MCP 地址，并核对配对码。"), 1u);
  EXPECT_EQ(count("tunnel", "cloudflared version 2026.10.1 (stand-in)"), 1u) << "standard output is read";

  // The executable came through the verified download and may run.
  const fs::path exe = dir_ / "data" / "runtime" / "cloudflared-linux-amd64";
  EXPECT_EQ(fetches_.load(), 1);
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::mask, fs::perms::owner_all);
  EXPECT_EQ(readAll(dir_ / "data" / "cloudflared-empty.yml"), "{}\n");

  // The public name, over TLS, reaches the origin with Host set to it.
  const int port = static_cast<int>(state.at("port").as_int64());
  const std::string answer = httpsGet(port, host, readAll(dir_ / "ca" / "ca.pem"), "/health");
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. The same idiom is used on log lines further down.
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("origin saw " + host + "/health"), std::string::npos) << answer;
  // httpsGet reports a failed handshake as an empty string, and that is the result expected here.
  EXPECT_EQ(httpsGet(port, "other.trycloudflare.com", readAll(dir_ / "ca" / "ca.pem"), "/"), "")
      << "a name other than the public one is refused";

  // A second start while the process runs starts nothing.
  const int64_t pid = standinPid();
  ASSERT_TRUE(runner().start(Context::background()).ok());
  EXPECT_EQ(standinPid(), pid);
  EXPECT_EQ(engineStarts_.load(), 1);

  runner().stop();
  EXPECT_FALSE(runner().connection().running);
  EXPECT_EQ(revokes_.load(), 2) << "stopping a quick tunnel revokes every grant";
  EXPECT_EQ(count("info", "远程连接已停止。"), 1u);
  runner_.reset();  // joins the readers and the waiter
  // This check and the next come after the reset: with the waiter joined, no later log line can
  // arrive and make the count of zero premature.
  EXPECT_FALSE(processRunning(pid));
  EXPECT_EQ(count("error", "远程连接进程已结束。"), 0u) << "an exit after a stop is not reported";

  // A new start gives a new address; the verified file is not fetched again.
  ASSERT_TRUE(runner().start(Context::background()).ok()) << logText();
  EXPECT_NE(runner().connection().url, c.url);
  // The new runner uses the same data directory, so a count still at 1 shows that the file on disk
  // was accepted again by its digest.
  EXPECT_EQ(fetches_.load(), 1);
}

TEST_F(TunnelRunnerTest, AddressInAJsonLogLineIsFoundAndTheRawLineLogged) {
  // Set before the start because the child takes over the environment at launch. The destructor
  // restores it before TearDown runs.
  ScopedEnv json("KORVO_STANDIN_FORMAT", "json");
  ASSERT_TRUE(runner().start(Context::background()).ok()) << logText();
  const std::string url = runner().connection().url;
  // Waiting makes the check independent of whether the line is logged before or after the start
  // returns.
  ASSERT_TRUE(waitLogged("tunnel", url)) << logText();
  bool raw = false;
  for (const auto& [level, message] : logs()) {
    raw = raw || (level == "tunnel" && message.rfind("{\"level\":\"info\"", 0) == 0 &&
                  message.find(url) != std::string::npos);
  }
  EXPECT_TRUE(raw) << logText();
}

// The address of a named tunnel comes from the saved host name, not from a log line, so the start
// waits for the registration message instead. Every message logged so far is then searched for the
// token.
TEST_F(TunnelRunnerTest, NamedTunnelWaitsForRegistrationAndNeverLogsTheToken) {
  useNamed();
  Error err = runner().start(Context::background());
  ASSERT_TRUE(err.ok()) << err.message() << "\n" << logText();
  EXPECT_EQ(runner().connection().url, "https://mcp.example.com");
  EXPECT_EQ(runner().connection().endpoint, "https://mcp.example.com/mcp");
  EXPECT_EQ(revokes_.load(), 0);

  // The stand-in echoed the token twice on one line: both are blanked.
  ASSERT_TRUE(waitLogged("tunnel", "Registered tunnel connection"));
  ASSERT_TRUE(waitLogged("tunnel", "Using tunnel token"));
  bool echoed = false;
  for (const auto& [level, message] : logs()) {
    EXPECT_EQ(message.find(kToken), std::string::npos) << message;
    if (message.find("Using tunnel token [redacted tunnel token] (checksum of [redacted tunnel token])") !=
        std::string::npos) {
      echoed = level == "tunnel";
    }
  }
  EXPECT_TRUE(echoed) << logText();

  const int port = static_cast<int>(standinState().at("port").as_int64());
  const std::string answer = httpsGet(port, kNamedHost, readAll(dir_ / "ca" / "ca.pem"), "/mcp");
  EXPECT_NE(answer.find("origin saw mcp.example.com/mcp"), std::string::npos) << answer;

  runner().stop();
  EXPECT_EQ(revokes_.load(), 0) << "a named tunnel keeps its grants";
}

TEST_F(TunnelRunnerTest, NamedTunnelNeedsHostnameAndToken) {
  {
    MutexLock lock(&mu_);
    settings_ = TunnelSettings{TunnelConfig{"named", kNamedHost}, ""};
  }
  Error err = runner().start(Context::background());
  EXPECT_EQ(err.message(), "请先保存固定域名和 Cloudflare Tunnel token");
  EXPECT_FALSE(fs::exists(dir_ / "standin.json"));
}

// Both counters at zero fix the order: the OAuth store is checked before the engine is started and
// before anything is downloaded.
TEST_F(TunnelRunnerTest, UnusableOAuthStoreStartsNothing) {
  {
    MutexLock lock(&mu_);
    persistence_ = Error::make("远程授权存档不可用");
  }
  EXPECT_EQ(runner().start(Context::background()).message(), "远程授权存档不可用");
  EXPECT_EQ(engineStarts_.load(), 0);
  EXPECT_EQ(fetches_.load(), 0);
}

TEST_F(TunnelRunnerTest, WrongDigestRunsNothing) {
  sha256_ = std::string(64, '0');
  Error err = runner().start(Context::background());
  EXPECT_EQ(err.message(), "SHA-256 校验失败，已拒绝运行下载文件");
  EXPECT_FALSE(fs::exists(dir_ / "data" / "runtime" / "cloudflared-linux-amd64"));
  EXPECT_FALSE(fs::exists(dir_ / "standin.json"));
}

// The start reports the exit status, while the log lines come from the waiter and the reader
// threads. They may finish after the start returns, so they are awaited and not counted at once.
TEST_F(TunnelRunnerTest, ProcessThatEndsBeforeAnAddressFailsTheStart) {
  ScopedEnv early("KORVO_STANDIN_BEHAVIOR", "exit-early");
  Error err = runner().start(Context::background());
  EXPECT_EQ(err.message(), "连接建立失败：exit status 1") << logText();
  EXPECT_FALSE(runner().connection().running);
  EXPECT_TRUE(waitLogged("error", "远程连接进程已结束。"));
  EXPECT_TRUE(waitLogged("tunnel", "stand-in told to exit early")) << "standard error is read to its end";
}

TEST_F(TunnelRunnerTest, ARefusedCommandLineShowsInTheLog) {
  // The stand-in refuses a named tunnel without the test's origin setting;
  // its reason reaches the log and the start fails with its exit.
  useNamed();
  // Overrides the fixture's value for this test only; the origin address is back in place before
  // TearDown.
  ScopedEnv noOrigin("KORVO_STANDIN_ORIGIN", "");
  Error err = runner().start(Context::background());
  EXPECT_EQ(err.message(), "连接建立失败：exit status 2");
  // The log is read here without waiting, so the runner must have logged the reason for the
  // refusal by the time the start returns.
  EXPECT_NE(logText().find("tunnel-standin: refused: a named tunnel needs"), std::string::npos) << logText();
  EXPECT_EQ(err.message().find(kToken), std::string::npos);
}

TEST_F(TunnelRunnerTest, StopDuringTheWaitEndsTheStartAndTheProcess) {
  ScopedEnv hang("KORVO_STANDIN_BEHAVIOR", "hang");
  Error result;
  // The start blocks until an address, an exit or a stop, so it runs on its own thread. That
  // thread also builds the runner; waiting for the log line below makes sure runner_ exists before
  // the test thread uses it.
  std::thread start([&] { result = runner().start(Context::background()); });
  // The stand-in's "waiting" line has been read: the start is in its wait.
  ASSERT_TRUE(waitLogged("tunnel", "stand-in told to hang")) << logText();
  const int64_t pid = standinPid();
  ASSERT_GT(pid, 0);
  runner().stop();
  start.join();
  // The result is read only after the join, since the other thread writes it. A stop has to show
  // up as a cancellation, not as a failed connection.
  EXPECT_TRUE(is(result, canceledError())) << result.message();
  EXPECT_FALSE(processRunning(pid)) << "the stand-in outlived the stop";
  EXPECT_FALSE(runner().connection().running);
  EXPECT_EQ(count("info", "远程连接已停止。"), 1u);
}

TEST_F(TunnelRunnerTest, NoAddressInTimeKillsTheProcess) {
  ScopedEnv hang("KORVO_STANDIN_BEHAVIOR", "hang");
  addressWait_ = 1500ms;
  Error err = runner().start(Context::background());
  EXPECT_EQ(err.message(), "等待 Cloudflare 连接超时；请检查网络、隧道配置并查看连接日志");
  const int64_t pid = standinPid();
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(processRunning(pid));
  EXPECT_FALSE(runner().connection().running);
}

TEST_F(TunnelRunnerTest, StopBetweenDownloadAndRegistrationLeavesNothingRunning) {
  // The stop lands after the epoch was read and before the process is
  // registered: the start kills the process it made.
  onStage_ = [this](const std::string& stage) {
    // The stop runs inside the start, from the runner's own hook. A runner that called setStage
    // while holding a lock that stop also takes would deadlock here.
    if (stage == "连接 Cloudflare，等待 HTTPS 地址") runner_->stop();
  };
  Error err = runner().start(Context::background());
  EXPECT_TRUE(is(err, canceledError())) << err.message();
  EXPECT_FALSE(runner().connection().running);
  runner_.reset();
  // The process may be killed before it writes its state file; then the pid is 0 and there is
  // nothing to check.
  if (const int64_t pid = standinPid(); pid > 0) {
    EXPECT_FALSE(processRunning(pid));
  }
}

TEST_F(TunnelRunnerTest, TwoMebibyteLineDoesNotStopTheReading) {
  ScopedEnv longLine("KORVO_STANDIN_BEHAVIOR", "long-line");
  Error err = runner().start(Context::background());
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(runner().connection().running);
  // The lines of x are found by their prefix and the longest is kept. Of the two mebibytes sent,
  // exactly the first kTunnelMaxLineBytes must remain in one message.
  size_t longest = 0;
  for (const auto& [level, message] : logs()) {
    if (level == "tunnel" && message.rfind("xxxx", 0) == 0) longest = std::max(longest, message.size());
  }
  EXPECT_EQ(longest, kTunnelMaxLineBytes) << "the line is cut at 1 MiB and the rest dropped";
  EXPECT_EQ(count("tunnel", "x"), 0u);
}

TEST_F(TunnelRunnerTest, ProcessThatDiesLaterResetsTheConnection) {
  const fs::path die = dir_ / "die";
  ScopedEnv later({{"KORVO_STANDIN_DIE_FILE", die.string()}});
  ASSERT_TRUE(runner().start(Context::background()).ok()) << logText();
  const int64_t pid = standinPid();
  ASSERT_EQ(revokes_.load(), 1);
  std::ofstream(die) << "now";
  // The checks after this do not wait, so the runner must have cleared the connection and revoked
  // the grants before it logs this line.
  ASSERT_TRUE(waitLogged("error", "远程连接进程已结束。")) << logText();
  EXPECT_FALSE(runner().connection().running);
  EXPECT_EQ(revokes_.load(), 2) << "a quick tunnel's grants end with its process";
  EXPECT_FALSE(processRunning(pid));

  // The dead process is no longer registered: a start runs a new one.
  ASSERT_TRUE(runner().start(Context::background()).ok()) << logText();
  EXPECT_NE(standinPid(), pid);
  EXPECT_TRUE(runner().connection().running);
}

}  // namespace
}  // namespace korvo
