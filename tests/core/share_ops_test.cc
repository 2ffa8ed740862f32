/*
 * Runs a device enrollment against a gateway process and checks what saving the result does to an
 * application and its data directory. An application is built on a temporary directory, its key
 * claims a configuration, and the save is judged by the application's state, the files on disk and
 * the admin API's answers. The same directory then carries a second application instance, which
 * later has to refuse a configuration claimed by another installation. The order matters: each
 * stage relies on files left by the one before.
 */
#include "core/share_ops.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/codec.h"
#include "core/admin_api.h"
#include "oauth/oauth_snapshot.h"
#include "platform/files.h"
#include "support/share_gateway_process.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;
using testing::ShareGatewayProcess;

class TempDir {
 public:
  TempDir() {
    // Six random bytes give 12 hex digits, so the two directories of one test, or of parallel
    // runs, do not collide.
    path_ = fs::temp_directory_path() / ("korvo-share-ops-" + hexEncode(randomBytes(6)));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal instead of throwing, which inside a
    // destructor would end the test program.
    fs::remove_all(path_, ec);
  }
  std::string str() const { return path_.string(); }
  fs::path path() const { return path_; }

 private:
  fs::path path_;
};

// Binary mode keeps encrypted content byte for byte on every platform. A file that cannot be
// opened reads as an empty string.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Maps each regular file's path relative to dir to its content, so comparing two snapshots reveals
// an added, removed or altered file. Directories themselves are not recorded.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = readText(e.path());
  }
  return files;
}

std::unique_ptr<App> makeApp(const BuildSettings& settings, const TempDir& dir) {
  Result<std::unique_ptr<App>> app = App::create(settings, dir.str());
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void; callers get null
  // and must check it.
  EXPECT_TRUE(app.ok()) << app.error().message();
  if (!app.ok()) return nullptr;
  (*app)->setAddresses("127.0.0.1:1", "127.0.0.1:17322");
  return std::move(*app);
}

HttpResponse get(App& app, const std::string& path) {
  HttpRequest req;
  req.method = "GET";
  req.target = path;
  // target and path get the same text, so callers pass a path without a query string.
  req.path = path;
  req.host = app.uiAddr();
  req.headers.set("Host", app.uiAddr());
  req.headers.set("X-Korvo-Token", app.adminToken());
  std::optional<HttpResponse> res = runHandler(adminHandler(app), req);
  EXPECT_TRUE(res.has_value());
  return res ? std::move(*res) : HttpResponse();
}

ShareConfiguration enroll(ShareGatewayProcess& gw, const App& app, const std::string& code) {
  gw.invite(code);
  Result<PrivateKey> key = shareIdentity(app.dataDir());
  EXPECT_TRUE(key.ok()) << key.error().message();
  ShareGateway gateway = shareGateway(app);
  gateway.caFile = gw.caFile();
  // Recovery comes first and must give 404, showing that the gateway does not know this key before
  // the invitation code is used.
  ShareClaim recovered = claimShareConfiguration(Context::background(), gateway, *key, "recover", "");
  EXPECT_EQ(recovered.status, 404);
  ShareClaim claim = claimShareConfiguration(Context::background(), gateway, *key, "enroll", code);
  EXPECT_TRUE(claim.err.ok()) << claim.err.message();
  return claim.config;
}

// The save on a real application record: files, tunnel state, OAuth bound to
// the enrolled hostname, and the plugin export that follows from it. The
// host has no logon-task switch, so the save ends with that error, after
// share-device.json and before keep-connected.
TEST(ShareOps, EnrollmentSavedIntoTheApplication) {
  ShareGatewayProcess gw;
  ASSERT_TRUE(gw.ok());
  BuildSettings settings = defaultBuildSettings();
  settings.shareGatewayURL = gw.url();
  settings.shareDeviceDomain = "devices.test";
  // Declared before the applications that use it, so they are destroyed before the directory is
  // removed.
  TempDir dir;
  auto app = makeApp(settings, dir);
  ASSERT_TRUE(app);
  EXPECT_EQ(get(*app, "/api/plugin/export").status, 400);

  const ShareConfiguration config = enroll(gw, *app, "APP-CODE");
  // enroll only records its failures and still returns a configuration, so the test stops here if
  // no hostname came back.
  ASSERT_FALSE(config.hostname.empty());
  Error saved = saveShareConfiguration(*app, true, config);
  EXPECT_EQ(saved.message(), "此版本的主机没有开机启动任务功能");
  EXPECT_FALSE(app->cfg().keepConnected);

  EXPECT_EQ(app->tunnelConfig().mode, "named");
  EXPECT_EQ(app->tunnelConfig().hostname, config.hostname);
  EXPECT_EQ(app->baseURL(), "https://" + config.hostname);
  for (const char* name : {"share-device-key.enc", "token.enc", "tunnel-settings.json", "share-device.json",
                           "oauth-state.enc"}) {
    EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
  }
  // Decrypting the file itself shows that the new base address reached the disk and not just
  // memory.
  Result<SecretBytes> state = unprotectLocalSecret(app->dataDir(), readText(dir.path() / "oauth-state.enc"));
  ASSERT_TRUE(state.ok()) << state.error().message();
  Result<OAuthSavedState> saved_state = oauthDecodeSavedState(state->view(), settings.chatgptOrigin);
  ASSERT_TRUE(saved_state.ok()) << saved_state.error().message();
  EXPECT_EQ(saved_state->base, "https://" + config.hostname);

  // A restart loads what was saved.
  app.reset();
  app = makeApp(settings, dir);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->baseURL(), "https://" + config.hostname);

  // The named tunnel is configured (not running): the package can be exported.
  HttpResponse exported = get(*app, "/api/plugin/export");
  EXPECT_EQ(exported.status, 200);
  EXPECT_EQ(exported.headers.get("Content-Type"), "application/zip");
  // A zip archive stores entry names uncompressed, so the raw body can be searched without
  // unpacking.
  EXPECT_NE(exported.body.find("plugin.json"), std::string::npos);

  // Another computer's configuration cannot take this installation over.
  TempDir otherDir;
  auto other = makeApp(settings, otherDir);
  ASSERT_TRUE(other);
  const ShareConfiguration foreign = enroll(gw, *other, "OTHER-CODE");
  // With equal hostnames the refusal below would prove nothing about a foreign device.
  ASSERT_NE(foreign.hostname, config.hostname);
  const auto before = snapshot(dir.path());
  EXPECT_EQ(saveShareConfiguration(*app, true, foreign).message(), "此安装已属于另一台设备；不能覆盖现有连接");
  // The refusal has to come before any write: even one changed byte would make the snapshots
  // differ.
  EXPECT_EQ(snapshot(dir.path()), before);
  EXPECT_EQ(app->tunnelConfig().hostname, config.hostname);

  // Neither the token nor the answer reached the log or a file in clear.
  for (const App* a : {app.get(), other.get()}) {
    for (const LogEntry& e : a->logs()) {
      EXPECT_EQ(e.message.find(config.tunnelToken), std::string::npos) << e.message;
      EXPECT_EQ(e.message.find(foreign.tunnelToken), std::string::npos) << e.message;
      EXPECT_EQ(e.message.find("ciphertext"), std::string::npos) << e.message;
    }
  }
  for (const auto& [name, bytes] : snapshot(dir.path())) {
    EXPECT_EQ(bytes.find(config.tunnelToken), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace korvo
