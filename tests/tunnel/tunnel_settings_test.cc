/*
 * Checks which tunnel host names, modes and tokens are accepted, how a settings file is read
 * within a size limit, and how a save turns into two files: the plain tunnel-settings.json and the
 * sealed token.enc. The table tests keep the expected value or the expected error text in one
 * field and tell them apart by a flag. The save tests call updateTunnelSettings with the hooks of
 * FakeApp, which count the calls and hold the current settings, and then read the files back
 * through loadTunnelSettings. Saving and loading must use the same secret primitive and data
 * directory, or the token cannot be opened again.
 */
#include "tunnel/tunnel_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "base/codec.h"
#include "base/crypto.h"
#include "oauth/oauth_files.h"
#include "platform/files.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;

// Handed to the normaliser as the sample name; it reappears in the error for a name without a dot,
// as the "example" case shows.
constexpr char kExample[] = "mcp.example.com";
// Shaped like a real Tunnel Token: base64 of a small JSON document.
const std::string kTokenA = base64Encode("{\"a\":\"acct-1\",\"t\":\"tunnel-1\",\"s\":\"c2VjcmV0LW9uZQ==\"}", Base64::kStd);
// Differs from kTokenA in its tunnel and secret, so a test can tell which of the two was stored or
// leaked.
const std::string kTokenB = base64Encode("{\"a\":\"acct-1\",\"t\":\"tunnel-2\",\"s\":\"c2VjcmV0LXR3bw==\"}", Base64::kStd);

class TempDir {
 public:
  TempDir() {
    path_ = (fs::temp_directory_path() / ("korvo-tunnel-" + hexEncode(randomBytes(6)))).string();
    fs::create_directories(path_);
  }
  // Uses the error_code form because an exception leaving a destructor would end the test program.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails plainly.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces earlier content. The temporary stream closes at the end of the statement, so the next
// read sees all the bytes.
void writeAll(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The result is trimmed, lower-cased and stripped of the scheme, one final dot and the path. An
// empty input is valid here and stays empty; whether a host is required depends on the mode and is
// decided by normalizedTunnelConfig.
TEST(TunnelHostname, NormalisesOrRefuses) {
  const std::string label63(63, 'a');
  // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253 characters. With
  // a final dot the name still passes, since the dot is dropped before counting. With a "c" in
  // front it has 254 characters and also a label of 64, and the expected error shows that the
  // total length is checked first.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  struct Case {
    std::string in;
    std::string want;  // the result, or the error text
    bool ok;
  } cases[] = {
      {"  HTTPS://Mcp.Example.COM./mcp  ", "mcp.example.com", true},
      {"mcp.example.com/", "mcp.example.com", true},
      {"https://mcp.example.com", "mcp.example.com", true},
      {"", "", true},
      {" \t ", "", true},
      {name253, name253, true},
      {name253 + ".", name253, true},
      {"c" + name253, "请输入有效的 DNS 域名，不能使用 IP 地址", false},
      {"HTTPS://Mcp.Example.COM./MCP", "固定域名的 URL 路径只能为空或 /mcp", false},
      {"mcp.example.com/other", "固定域名的 URL 路径只能为空或 /mcp", false},
      {"münchen.example", "域名暂只支持 ASCII；国际化域名请先转换为 Punycode", false},
      {"mcp example.com", "域名不能包含空白或控制字符", false},
      {"mcp.example.com\x7f", "域名不能包含空白或控制字符", false},
      {"mcp.example.com?x=1", "域名不能包含查询参数、片段、转义字符或反斜杠", false},
      {"mcp.example.com#top", "域名不能包含查询参数、片段、转义字符或反斜杠", false},
      {"mcp%2eexample.com", "域名不能包含查询参数、片段、转义字符或反斜杠", false},
      {"mcp.example.com\\x", "域名不能包含查询参数、片段、转义字符或反斜杠", false},
      {"http://mcp.example.com", "请输入域名或 https://域名/mcp", false},
      {"https:mcp.example.com", "请输入域名或 https://域名/mcp", false},
      {"https://", "请输入域名或 https://域名/mcp", false},
      {"mcp.example.com:8443", "固定域名不能包含登录信息、IP 地址或端口", false},
      {"mcp.example.com:", "固定域名不能包含登录信息、IP 地址或端口", false},
      {"user@mcp.example.com", "固定域名不能包含登录信息、IP 地址或端口", false},
      {"[2001:db8::1]", "固定域名不能包含登录信息、IP 地址或端口", false},
      {"192.0.2.10", "请输入有效的 DNS 域名，不能使用 IP 地址", false},
      {"localhost", "固定连接不能使用 localhost", false},
      {"api.LocalHost.", "固定连接不能使用 localhost", false},
      {"example", "请输入完整域名，例如 mcp.example.com", false},
      {"a..example.com", "域名标签无效", false},
      {"-a.example.com", "域名标签无效", false},
      {"a-.example.com", "域名标签无效", false},
      {std::string(64, 'a') + ".example.com", "域名标签无效", false},
      {"a_b.example.com", "域名只能包含 ASCII 字母、数字、连字符和点", false},
      {"a!b.example.com", "域名只能包含 ASCII 字母、数字、连字符和点", false},
      {"mcp.example.123", "顶级域名不能仅由数字组成", false},
  };
  for (const Case& c : cases) {
    Result<std::string> r = normalizeTunnelHostname(c.in, kExample);
    // Stops at the first case whose outcome is of the wrong kind and prints what came back
    // instead.
    ASSERT_EQ(r.ok(), c.ok) << c.in << " -> " << (r.ok() ? *r : r.error().message());
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.want) << c.in;
  }
}

// A blank mode means quick, and the mode is trimmed and lower-cased, so " Named " becomes "named".
// Quick mode keeps a given host name, while named mode refuses one that is empty after trimming.
TEST(TunnelConfigRules, ModeAndHostname) {
  Result<TunnelConfig> blank = normalizedTunnelConfig("", "", kExample);
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(blank->mode, "quick");
  EXPECT_EQ(blank->hostname, "");
  Result<TunnelConfig> named = normalizedTunnelConfig(" Named ", "MCP.example.com", kExample);
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->mode, "named");
  EXPECT_EQ(named->hostname, "mcp.example.com");
  Result<TunnelConfig> quickWithHost = normalizedTunnelConfig("quick", "mcp.example.com", kExample);
  EXPECT_EQ(quickWithHost->hostname, "mcp.example.com");
  EXPECT_EQ(normalizedTunnelConfig("named", " ", kExample).error().message(), "固定连接需要填写 Cloudflare 中配置的域名");
  EXPECT_EQ(normalizedTunnelConfig("tcp", "", kExample).error().message(), "连接模式只能是 quick 或 named");
  EXPECT_EQ(normalizedTunnelConfig("named", "localhost", kExample).error().message(), "固定连接不能使用 localhost");
}

// Blanks and line ends around a token are removed, and an empty result is valid. Texts of 31 and
// 16385 characters fail on length. A blank or line break inside gets the single-line error, which
// also catches a pasted install command. One character added to the 72 of kTokenA leaves an
// incomplete base64 group and is refused.
TEST(TunnelTokenRules, OneLineOfBase64) {
  // 40 random bytes become 54 characters without padding, which clears the length check and covers
  // the URL-safe alphabet.
  const std::string urlRaw = base64Encode(randomBytes(40), Base64::kURLRaw);
  struct Case {
    std::string in;
    std::string want;
    bool ok;
  } cases[] = {
      {"", "", true},
      {"  \n", "", true},
      {"  " + kTokenA + "\r\n", kTokenA, true},
      {urlRaw, urlRaw, true},
      {std::string(31, 'A'), "Tunnel Token 长度无效；请仅粘贴 Cloudflare 提供的 token", false},
      {std::string(16385, 'A'), "Tunnel Token 长度无效；请仅粘贴 Cloudflare 提供的 token", false},
      {kTokenA.substr(0, 20) + "\n" + kTokenA.substr(20), "Tunnel Token 必须为单行；不要粘贴整条安装命令", false},
      {"cloudflared service install " + kTokenA, "Tunnel Token 必须为单行；不要粘贴整条安装命令", false},
      {std::string(40, '!'), "Tunnel Token 不是有效的 Base64；请仅粘贴 token，不要粘贴整条安装命令", false},
      {kTokenA + "A", "Tunnel Token 不是有效的 Base64；请仅粘贴 token，不要粘贴整条安装命令", false},
  };
  for (const Case& c : cases) {
    Result<SecretBytes> r = normalizedTunnelToken(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in.substr(0, 40);
    EXPECT_EQ(r.ok() ? std::string(r->view()) : r.error().message(), c.want) << c.in.substr(0, 40);
    if (!r.ok()) {
      // Some refused inputs contain the real token, and the error text must not repeat it.
      EXPECT_EQ(r.error().message().find(kTokenA), std::string::npos);
    }
  }
}

// With a limit of 16, a file of 2 bytes is read and one of 17 is refused. The link is refused
// although its target is the valid file. An absent file gives a separate not-found error, so a
// caller can tell "nothing saved" from "unusable".
TEST(TunnelFiles, OnlyBoundedRegularFiles) {
  TempDir d;
  writeAll(d.file("ok"), "{}");
  EXPECT_EQ(*readTunnelFile(d.file("ok"), 16), "{}");
  writeAll(d.file("big"), std::string(17, 'x'));
  EXPECT_EQ(readTunnelFile(d.file("big"), 16).error().message(), "连接配置必须是大小合理的普通文件");
  fs::create_directory(d.file("dir"));
  EXPECT_EQ(readTunnelFile(d.file("dir"), 16).error().message(), "连接配置必须是大小合理的普通文件");
  fs::create_symlink(d.file("ok"), d.file("link"));
  EXPECT_EQ(readTunnelFile(d.file("link"), 16).error().message(), "连接配置必须是大小合理的普通文件");
  Result<std::string> missing = readTunnelFile(d.file("absent"), 16);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(isNotFound(missing.error()));
}

// The application record as the save sees it, with counters.
class FakeApp {
 public:
  // Only the path of the key directory is used. Two fakes made from the same directory can
  // therefore share keys, as the restore test does.
  explicit FakeApp(const TempDir& keys) : primitive(newUserSecretPrimitive(keys.path())) {}

  TunnelSettingsHooks hooks() {
    TunnelSettingsHooks h;
    // Lends out the operation lock itself, so a test can hold it and make the save find an
    // operation in progress.
    h.opMu = &opMu;
    h.operationRunning = [this] {
      MutexLock lock(&mu);
      return running;
    };
    h.current = [this] {
      MutexLock lock(&mu);
      return settings.copy();
    };
    h.commit = [this](TunnelSettings s) {
      MutexLock lock(&mu);
      settings = std::move(s);
      ++commits;
    };
    // The plain counters need no lock: the save runs on the test thread, which reads them after it
    // returns.
    h.stopTunnel = [this] { ++stops; };
    h.revokeAll = [this] {
      ++revokes;
      return revokeError;
    };
    // The arguments and the count are recorded even when the hook is set to fail, so a test can
    // see that the step was reached.
    h.setPersistence = [this](const std::string& dir, const std::string& base) {
      persistedDir = dir;
      persistedBase = base;
      ++persists;
      return persistError;
    };
    h.log = [this](std::string_view level, std::string_view message) {
      logs.push_back(std::string(level) + ": " + std::string(message));
    };
    return h;
  }

  TunnelSettings current() {
    MutexLock lock(&mu);
    return settings.copy();
  }
  void setRunning(bool r) {
    MutexLock lock(&mu);
    running = r;
  }

  std::shared_ptr<const LocalSecretPrimitive> primitive;
  // opMu stands for a running operation and is taken by the code under test; mu only guards the
  // two fields below and is held for single reads and writes.
  Mutex opMu;
  Mutex mu;
  TunnelSettings settings GUARDED_BY(mu);
  bool running GUARDED_BY(mu) = false;
  int commits = 0, stops = 0, revokes = 0, persists = 0;
  // A default Error means success, so a hook fails only after a test has assigned something here.
  Error revokeError, persistError;
  std::string persistedDir, persistedBase;
  std::vector<std::string> logs;
};

class TunnelSave : public ::testing::Test {
 protected:
  TunnelSettingsEnv env() { return TunnelSettingsEnv{data.path(), kExample, app.primitive}; }
  Error save(std::string mode, std::string host, std::string token) {
    return updateTunnelSettings(env(), app.hooks(), TunnelConfigInput{std::move(mode), std::move(host), SecretBytes(token)});
  }
  // Maps each file name to its content, so comparing two snapshots shows a file that was added,
  // removed or changed.
  std::map<std::string, std::string> files() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(data.path())) out[e.path().filename().string()] = readAll(e.path().string());
    return out;
  }

  // Must stay above app, whose initialiser uses it. The keys have a directory of their own, so
  // files() lists only what lies in the data directory.
  TempDir keys;
  TempDir data;
  FakeApp app{keys};
};

TEST_F(TunnelSave, SavesSealedTokenAndLoadsItBack) {
  ASSERT_TRUE(save("named", "https://MCP.Example.com/mcp", " " + kTokenA + " ").ok());
  // Compares the exact bytes, which fixes the two-space layout, the member order and the missing
  // final line break.
  EXPECT_EQ(readAll(data.file("tunnel-settings.json")), "{\n  \"mode\": \"named\",\n  \"hostname\": \"mcp.example.com\"\n}");
  for (const auto& [name, content] : files()) {
    EXPECT_EQ(content.find(kTokenA), std::string::npos) << name << " holds the token in clear";
    // Each file must be readable and writable by its owner alone, mode 0600, whether or not it
    // holds a secret.
    EXPECT_EQ(fs::status(data.file(name)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
  EXPECT_EQ(app.stops, 1);
  EXPECT_EQ(app.revokes, 1);
  EXPECT_EQ(app.persistedDir, data.path());
  EXPECT_EQ(app.persistedBase, "https://mcp.example.com");
  EXPECT_EQ(app.logs, std::vector<std::string>{"info: 连接设置已保存，旧远程授权已撤销。请启动远程连接。"});
  EXPECT_EQ(app.current().token.view(), kTokenA);

  Result<TunnelSettings> loaded = loadTunnelSettings(env());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->config.mode, "named");
  EXPECT_EQ(loaded->config.hostname, "mcp.example.com");
  EXPECT_EQ(loaded->token.view(), kTokenA);
  // The envelope inside is the compact document in its declared order.
  Result<SecretBytes> plain = unprotectLocalSecret(data.path(), readAll(data.file("token.enc")), *app.primitive);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->view(), "{\"version\":1,\"mode\":\"named\",\"hostname\":\"mcp.example.com\",\"token\":\"" + kTokenA + "\"}");
}

// The second save differs only in spelling: the upper-case mode and the final dot normalise away,
// and the empty token stands for the saved one. The comparison is made on the normalised settings,
// so neither repeat stops the tunnel, revokes grants or rewrites a file.
TEST_F(TunnelSave, SameSettingsAgainChangeNothing) {
  ASSERT_TRUE(save("named", "mcp.example.com", kTokenA).ok());
  const auto before = files();
  ASSERT_TRUE(save("NAMED", "mcp.example.com.", "").ok());
  ASSERT_TRUE(save("named", "mcp.example.com", kTokenA).ok());
  EXPECT_EQ(files(), before);
  EXPECT_EQ(app.revokes, 1);
  EXPECT_EQ(app.stops, 1);
  EXPECT_EQ(app.logs.size(), 1u);
}

// The sealed envelope holds the mode and host name beside the token, so a new host needs a new
// envelope even when the token stays. Without it the load would report that the two files do not
// match.
TEST_F(TunnelSave, EmptyTokenKeepsTheSavedOneAndResealsIt) {
  ASSERT_TRUE(save("named", "a.example.com", kTokenA).ok());
  ASSERT_TRUE(save("named", "b.example.com", "").ok());
  Result<TunnelSettings> loaded = loadTunnelSettings(env());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->config.hostname, "b.example.com");
  EXPECT_EQ(loaded->token.view(), kTokenA);
  // Quick keeps the token too, sealed with the quick settings.
  ASSERT_TRUE(save("quick", "", "").ok());
  loaded = loadTunnelSettings(env());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->config.mode, "quick");
  EXPECT_EQ(loaded->token.view(), kTokenA);
  // A quick tunnel has no fixed address, so the OAuth store is set up with an empty base.
  EXPECT_EQ(app.persistedBase, "");
}

// The first case has neither a host name nor a usable token, and the error names the host, which
// fixes the order of the checks. Input is judged before the first side effect, so the directory
// stays empty and the counters stay at zero.
TEST_F(TunnelSave, RefusalsBeforeAnythingHappens) {
  struct Case {
    std::string mode, host, token, error;
  } cases[] = {
      {"named", "", "not a token at all", "固定连接需要填写 Cloudflare 中配置的域名"},
      {"named", "mcp.example.com", "short", "Tunnel Token 长度无效；请仅粘贴 Cloudflare 提供的 token"},
      {"named", "mcp.example.com", "", "固定连接需要 Cloudflare Tunnel Token"},
      {"bridge", "", "", "连接模式只能是 quick 或 named"},
  };
  for (const Case& c : cases) EXPECT_EQ(save(c.mode, c.host, c.token).message(), c.error) << c.mode << c.host;
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(app.stops + app.revokes + app.commits + app.persists, 0);
}

// Two separate conditions count as busy: the running flag, and the operation lock held by someone
// else.
TEST_F(TunnelSave, BusyOperationRefusesWithoutWaiting) {
  const std::string busy = "上一项操作仍在进行，请等待完成或停止后再保存连接设置";
  app.setRunning(true);
  EXPECT_EQ(save("named", "mcp.example.com", kTokenA).message(), busy);
  app.setRunning(false);
  std::promise<void> locked, release;
  // The lock is held by a second thread so that the save on this one meets it as taken. The first
  // promise reports that it is held, the second lets it go.
  std::thread holder([&] {
    MutexLock op(&app.opMu);
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  // The holder is released only after this call, so a save that waited for the lock would never
  // return.
  EXPECT_EQ(save("named", "mcp.example.com", kTokenA).message(), busy);
  release.set_value();
  holder.join();
  EXPECT_TRUE(files().empty());
  // Succeeds now, which also shows that the refused attempts left nothing locked.
  EXPECT_TRUE(save("named", "mcp.example.com", kTokenA).ok());
}

// Revoking comes before the first write. When it fails, the old files and the old settings in
// memory stay a matching pair.
TEST_F(TunnelSave, RevokeFailureWritesNothing) {
  ASSERT_TRUE(save("named", "a.example.com", kTokenA).ok());
  const auto before = files();
  app.revokeError = Error::make("disk full");
  EXPECT_EQ(save("named", "b.example.com", kTokenB).message(), "撤销旧连接授权失败，尚未保存新配置: disk full");
  EXPECT_EQ(files(), before);
  EXPECT_EQ(app.current().config.hostname, "a.example.com");
}

TEST_F(TunnelSave, FailedSettingsWriteRestoresTheTokenFile) {
  // With a previous token file: its exact bytes come back.
  ASSERT_TRUE(save("named", "a.example.com", kTokenA).ok());
  const std::string previous = readAll(data.file("token.enc"));
  fs::remove(data.file("tunnel-settings.json"));
  // A directory that is not empty stands where the settings file should go, so putting the new
  // file there fails. The token file has been replaced by then, and this is the state the rollback
  // must undo.
  fs::create_directories(data.file("tunnel-settings.json") + "/blocker");
  const Error err = save("named", "b.example.com", kTokenB);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message().rfind("保存连接配置失败: ", 0), 0u) << err.message();
  EXPECT_EQ(err.message().find(kTokenB), std::string::npos);
  // The old envelope must return byte for byte; one sealed with the new host would no longer match
  // the settings still in use.
  EXPECT_EQ(readAll(data.file("token.enc")), previous);
  EXPECT_EQ(app.current().config.hostname, "a.example.com");
  EXPECT_EQ(app.current().token.view(), kTokenA);
  // Still the count from the first save: settings are committed only once both files are written.
  EXPECT_EQ(app.commits, 1);

  // Without one: it is absent again.
  TempDir fresh;
  fs::create_directories(fresh.file("tunnel-settings.json") + "/blocker");
  // Shares the key directory but has its own counters, so the check for no commits concerns the
  // second save alone.
  FakeApp other{keys};
  const Error err2 = updateTunnelSettings(TunnelSettingsEnv{fresh.path(), kExample, other.primitive}, other.hooks(),
                                          TunnelConfigInput{"named", "mcp.example.com", SecretBytes(kTokenA)});
  ASSERT_FALSE(err2.ok());
  EXPECT_FALSE(fs::exists(fresh.file("token.enc")));
  EXPECT_EQ(other.commits, 0);
}

// The OAuth store is set up after the files are written and the settings committed. A failure
// there is reported but not rolled back, and the line announcing success is not logged.
TEST_F(TunnelSave, PersistenceFailureKeepsTheSavedSettings) {
  app.persistError = Error::make("broken");
  EXPECT_EQ(save("named", "mcp.example.com", kTokenA).message(),
            "连接配置已保存，但 OAuth 持久化初始化失败；连接保持停止: broken");
  EXPECT_EQ(app.current().config.mode, "named");
  EXPECT_TRUE(loadTunnelSettings(env()).ok());
  EXPECT_TRUE(app.logs.empty());
}

TEST_F(TunnelSave, LoadRefusesInconsistentOrDamagedFiles) {
  EXPECT_EQ(loadTunnelSettings(env())->config.mode, "quick") << "defaults when nothing is saved";

  ASSERT_TRUE(save("named", "a.example.com", kTokenA).ok());
  // Mimics a save cut off between its two files: the plain file names host b while the envelope
  // still names host a. The load refuses such a pair and does not choose one of them.
  writeAll(data.file("tunnel-settings.json"), "{\"mode\":\"named\",\"hostname\":\"b.example.com\"}");
  EXPECT_EQ(loadTunnelSettings(env()).error().message(),
            "连接配置与加密 token 不一致，上次保存可能被中断；请恢复匹配的配置，或删除 tunnel-settings.json 和 token.enc "
            "后重新设置");
  // Without an envelope there is nothing to compare, so the missing token is reported, because
  // named mode cannot do without one.
  fs::remove(data.file("token.enc"));
  EXPECT_EQ(loadTunnelSettings(env()).error().message(), "固定连接缺少本机 Tunnel Token");
  // With both files gone the load succeeds with the defaults, quick mode and no token, just as
  // before the first save.
  fs::remove(data.file("tunnel-settings.json"));
  Result<TunnelSettings> defaults = loadTunnelSettings(env());
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->config.mode, "quick");
  EXPECT_EQ(defaults->token.view(), "");

  struct Case {
    std::function<void()> damage;
    std::string error;
  } cases[] = {
      {[&] { writeAll(data.file("tunnel-settings.json"), std::string(16385, ' ')); },
       "读取连接配置失败: 连接配置必须是大小合理的普通文件"},
      {[&] { fs::create_directory(data.file("tunnel-settings.json")); },
       "读取连接配置失败: 连接配置必须是大小合理的普通文件"},
      {[&] { writeAll(data.file("tunnel-settings.json"), "{\"mode\":1}"); }, "无法解析 tunnel-settings.json"},
      {[&] { writeAll(data.file("tunnel-settings.json"), "{} {}"); }, "无法解析 tunnel-settings.json"},
      {[&] { writeAll(data.file("tunnel-settings.json"), "{\"mode\":\"ssh\"}"); }, "连接模式只能是 quick 或 named"},
      {[&] { writeAll(data.file("token.enc"), "not sealed"); }, "无法解密本机 Tunnel Token: "},
      {[&] {
         // Sealed with the right key, so decryption succeeds and the refusal can only come from
         // the version number inside.
         writeAll(data.file("token.enc"),
                  *protectLocalSecret(data.path(), "{\"version\":2,\"mode\":\"quick\",\"hostname\":\"\",\"token\":\"\"}",
                                      *app.primitive));
       },
       "本机加密 Tunnel Token 格式无效或版本不兼容"},
      {[&] {
         // The envelope is valid here too, but its token holds a blank, so a stored token has to
         // pass a format check again when loaded.
         writeAll(data.file("token.enc"),
                  *protectLocalSecret(data.path(), "{\"version\":1,\"mode\":\"quick\",\"hostname\":\"\",\"token\":\"x y\"}",
                                      *app.primitive));
       },
       "本机保存的 Tunnel Token 格式无效"},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty state with just its own damage. remove_all also clears the
    // directory that one case puts in place of a file.
    for (const char* name : {"tunnel-settings.json", "token.enc"}) fs::remove_all(data.file(name));
    c.damage();
    Result<TunnelSettings> r = loadTunnelSettings(env());
    ASSERT_FALSE(r.ok()) << c.error;
    // Only the start of the message is compared, since some errors end with a detail from the
    // layer below, as the decryption case does.
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
  }
}

}  // namespace
}  // namespace korvo
