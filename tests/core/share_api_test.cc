// The /api/share/ routes of the control panel over real loopback HTTP, on a
// real application record, with the reference share gateway.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "core/admin_api.h"
#include "core/app.h"
#include "share/enrollment.h"
#include "share/share_install.h"
#include "share/share_test_util.h"
#include "support/share_gateway_process.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;
using testing::PrivateUser;
using testing::ShareGatewayProcess;
using testing::slurp;
using testing::Snapshot;
using testing::spit;

// Shape of a usable code: "KORVO-" and 32 characters from letters, digits, "_" and "-". Here 26
// letters, 2 signs and 4 digits make 32.
constexpr char kValidCode[] = "KORVO-abcdefghijklmnopqrstuvwxyz_-0123";
// Equally well formed, but no test registers it with the gateway, so its refusal has to come from
// there.
constexpr char kOtherValidCode[] = "KORVO-ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
// The text updateConfig gives while an operation runs; a second activation is expected to answer
// with the same words.
constexpr char kBusy[] = "请等待当前启动或安装操作完成后再保存权限";

// Status stays 0 when no HTTP answer arrived, which no expected status matches.
struct Reply {
  int status = 0;
  std::string body;
};

// A host's control panel on loopback: the application record for a private
// data folder, served by a real HTTP server.
class Panel {
 public:
  // dataDir_ is computed from user_, so user_ must stay declared before it. A failed step returns
  // early and leaves app_ or server_ null; tests therefore assert ok() before using the panel.
  explicit Panel(const ShareGatewayProcess& gw) : dataDir_(user_.root() / "data") {
    fs::create_directories(dataDir_);
    BuildSettings settings = defaultBuildSettings();
    settings.shareGatewayURL = gw.url();
    settings.shareGatewayCaFile = gw.caFile();
    settings.shareDeviceDomain = "devices.test";
    // Nothing may be fetched from outside: a download fails at once.
    settings.nodeDistSite = "http://127.0.0.1:9";
    Result<std::unique_ptr<App>> app = App::create(settings, dataDir_.string());
    EXPECT_TRUE(app.ok()) << app.error().message();
    if (!app.ok()) return;
    app_ = std::move(*app);
    HttpServerOptions options;
    // Port 0 lets the system choose a free port, so panels do not collide. The real address is
    // known only after listening.
    Result<std::unique_ptr<HttpServer>> server = HttpServer::listen("127.0.0.1", 0, options);
    EXPECT_TRUE(server.ok()) << server.error().message();
    if (!server.ok()) return;
    server_ = std::move(*server);
    // Set before the server starts, so no request is handled while the addresses are missing. The
    // second one is only recorded; the panel opens no listener for it.
    app_->setAddresses(server_->address(), "127.0.0.1:17322");
    server_->start(adminHandler(*app_));
  }
  // The server goes down first, within three seconds, so that no late request can begin an
  // operation while stopAll is ending the current one. Both pointers are checked because
  // construction may have stopped early.
  ~Panel() {
    if (server_) server_->shutdown(Context::background().withTimeout(std::chrono::seconds(3))).discard();
    if (app_) app_->stopAll();
  }

  bool ok() const { return app_ && server_; }
  App& app() { return *app_; }
  const fs::path& dataDir() const { return dataDir_; }
  const PrivateUser& user() const { return user_; }

  // Sends one request with the panel's token. An answer such as 400 or 404 is an ordinary Reply
  // for the test to judge; only a failed exchange is recorded as a test failure and gives an empty
  // Reply. server_ and app_ must be set.
  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    HttpClientRequest req;
    req.method = method;
    req.url = "http://" + server_->address() + path;
    req.headers.set("X-Korvo-Token", app_->adminToken());
    if (method == "POST") req.headers.set("Content-Type", "application/json");
    req.body = body;
    req.timeout = std::chrono::seconds(10);
    Result<HttpClientResponse> res = httpRequest(Context::background(), req);
    EXPECT_TRUE(res.ok()) << method << " " << path << ": " << res.error().message();
    if (!res.ok()) return {};
    return {res->status, res->body};
  }

  // Waits for the background operation to end and gives its state.
  SetupState settle() {
    // The state is read again after the wait, so the stage and error returned are those left at
    // the end and not those of the last poll. Sixty seconds is a ceiling, not a delay.
    testing::waitFor(std::chrono::seconds(60), [&] { return !app_->setupState().running; });
    return app_->setupState();
  }

  // Makes the data folder an installation of its own, as the installer
  // leaves it, so the logon-task switch accepts it.
  void install() {
    // Executable path and task name are both derived from this same string, so the record agrees
    // with the folder it lies in.
    const std::string dir = dataDir_.string();
    ShareInstallInfo info{std::string(kShareApplication), "0.2.1", dir, shareHostExecutable(dir),
                          shareTaskName(dir), 17322};
    spit(dataDir_ / "share-install.json", indentJson(toJson(info)));
    // A stub script stands in for the host program; owner_all gives it the execute bit.
    spit(info.executable, "#!/bin/sh\n", fs::perms::owner_all);
  }

  // Covers the data folder and the autostart folder together, so comparing two snapshots catches a
  // changed setting as well as an added or removed logon entry.
  Snapshot files() const { return testing::snapshot({dataDir_, user_.autostart()}); }

 private:
  // Members are destroyed in reverse: server_ before the app_ its handler refers to, and user_
  // last, after both are gone.
  PrivateUser user_;
  fs::path dataDir_;
  std::unique_ptr<App> app_;
  std::unique_ptr<HttpServer> server_;
};

// Gives "" when the body is not a JSON object or has no readable "error" text. A check that the
// result is not empty therefore also proves that the answer was JSON.
std::string errorOf(const Reply& r) {
  Result<json::object> obj = parseJsonObject(r.body);
  std::string text;
  if (obj.ok()) JsonReader(*obj).str("error", &text).discard();
  return text;
}

// Both texts are pasted into the JSON unescaped: a backslash and n in the code reach the server as
// a newline, and dirsJson must itself be valid JSON. File writes and startup are on in every body
// built here, which the later checks of the saved settings rely on.
std::string activation(const std::string& code, const std::string& dirsJson = "[]", bool consent = true) {
  return R"({"inviteCode":")" + code + R"(","allowedDirectories":)" + dirsJson +
         R"(,"fileWrites":true,"shell":false,"startup":true,"consent":)" + (consent ? "true" : "false") + "}";
}

// A wrong method or a trailing slash is answered like an unknown path, with the plain 404 text.
// GET on connect is the exception: 405 with an empty body.
TEST(ShareApi, RoutesOutsideTheTableAnswerNotFound) {
  ShareGatewayProcess gw;
  ASSERT_TRUE(gw.ok());
  Panel panel(gw);
  ASSERT_TRUE(panel.ok());
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/api/share/startup", 404, "404 page not found\n"},
      {"POST", "/api/share/status", 404, "404 page not found\n"},
      {"GET", "/api/share/activate", 404, "404 page not found\n"},
      {"POST", "/api/share/", 404, "404 page not found\n"},
      {"GET", "/api/share/status/", 404, "404 page not found\n"},
      {"POST", "/api/share/unknown", 404, "404 page not found\n"},
      {"GET", "/api/share/connect", 405, ""},
  };
  // Taken before the loop and compared once after it, so a file written by any of the requests
  // fails the test.
  const Snapshot before = panel.files();
  for (const Case& c : cases) {
    const Reply r = panel.call(c.method, c.path, std::string(c.method) == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
  }
  EXPECT_EQ(panel.files(), before);
}

TEST(ShareApi, StatusBeforeAnyActivation) {
  ShareGatewayProcess gw;
  ASSERT_TRUE(gw.ok());
  Panel panel(gw);
  ASSERT_TRUE(panel.ok());
  // The device's fields are empty before enrollment, yet the top-level gateway already shows the
  // configured one.
  const Reply r = panel.call("GET", "/api/share/status");
  EXPECT_EQ(r.status, 200);
  // Member order is part of the answer.
  EXPECT_EQ(r.body, R"({"connectUrl":"https://chatgpt.com/plugins","device":{"deviceId":"","hostname":"","gateway":"",)"
                    R"("startup":false},"gateway":")" +
                        gw.url() +
                        R"(","onboarding":{"running":false,"stage":"","message":"","error":""},)"
                        R"("pluginUrl":"/api/plugin/export"})"
                        "\n");

  // A device file that does not decode counts as none.
  spit(panel.dataDir() / "share-device.json", R"({"deviceId": 7})");
  // The number in deviceId has the wrong type, so the answer falls back to an empty device and not
  // to an error.
  EXPECT_NE(panel.call("GET", "/api/share/status").body.find(R"("device":{"deviceId":"","hostname":"")"),
            std::string::npos);
}

// Every malformed body is answered 400 before anything is saved or begun.
TEST(ShareApi, BadBodiesChangeNothing) {
  ShareGatewayProcess gw;
  ASSERT_TRUE(gw.ok());
  Panel panel(gw);
  ASSERT_TRUE(panel.ok());
  // With an installation in place, the startup route's refusals below must come from the body and
  // not from a missing installation.
  panel.install();
  const fs::path dir = panel.dataDir();
  // Absolute but never created, so it passes the path-form check and fails the existence check.
  const std::string outside = (panel.user().root() / "missing").string();
  struct Case {
    const char* path;
    std::string body;
    std::string error;  // exact text when not empty
  };
  // Covers two values in one body, an empty body, wrong top-level types and wrong member types. A
  // missing consent counts as a refused one, and that answer comes before the malformed code
  // "KORVO-x" is mentioned.
  const std::vector<Case> cases = {
      {"/api/share/activate", activation(kValidCode) + activation(kValidCode), ""},
      {"/api/share/activate", "", ""},
      {"/api/share/activate", "[]", ""},
      {"/api/share/activate", R"({"consent":"yes"})", ""},
      {"/api/share/activate", R"({"consent":true,"allowedDirectories":"/tmp"})", ""},
      {"/api/share/activate", R"({"consent":true,"allowedDirectories":[1]})", ""},
      {"/api/share/activate", R"({"consent":true,"inviteCode":5})", ""},
      {"/api/share/activate", R"({"consent":true,"startup":"on"})", ""},
      {"/api/share/activate", activation(kValidCode, "[]", false), "请先确认本机目录、终端及后台连接权限"},
      {"/api/share/activate", R"({"inviteCode":"KORVO-x"})", "请先确认本机目录、终端及后台连接权限"},
      {"/api/share/activate", activation(kValidCode, R"(["relative/dir"])"), "请使用绝对目录路径：relative/dir"},
      {"/api/share/activate", activation(kValidCode, "[\"" + outside + "\"]"), "目录不存在或无法访问：" + outside},
      {"/api/share/startup", R"({"enabled":true} {"enabled":false})", ""},
      {"/api/share/startup", R"({"enabled":"false"})", ""},
      {"/api/share/startup", R"({"enabled":0})", ""},
      {"/api/share/startup", "null", ""},
      {"/api/share/connect", R"({"consent":true}{"consent":true})", ""},
      {"/api/share/connect", R"({"consent":"true"})", ""},
  };
  // Taken after install, so the installation's own files belong to the baseline.
  const Snapshot before = panel.files();
  const Config config = panel.app().cfg();
  for (const Case& c : cases) {
    const Reply r = panel.call("POST", c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body << ": " << r.body;
    EXPECT_FALSE(errorOf(r).empty()) << c.path << " " << c.body << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(r), c.error) << c.body;
    }
    // A refusal must come from the request itself; a background operation would show as running
    // here.
    EXPECT_FALSE(panel.app().setupState().running) << c.body;
  }
  EXPECT_EQ(panel.files(), before);
  EXPECT_EQ(panel.app().cfg().allowedDirectories, config.allowedDirectories);
  // The stage is still empty, so none of the requests began an operation, not even one that had
  // already ended by the check above.
  EXPECT_EQ(panel.app().setupState().stage, "");
}

// Without a usable code an unknown computer is refused; a well-formed code
// the gateway does not know gives the gateway's own words. Neither saves a
// configuration; the permissions and the device key stay.
TEST(ShareApi, UnknownComputerNeedsAValidInvitation) {
  ShareGatewayProcess gw;
  ASSERT_TRUE(gw.ok());
  Panel panel(gw);
  ASSERT_TRUE(panel.ok());
  panel.install();
  const fs::path dir = panel.dataDir();

  struct Case {
    std::string code;
    std::string error;
  };
  // The length rows sit on both sides of the required 32 characters, with 31 and 33. The last row
  // has the right shape once trimmed, so it gets past the local check and receives the gateway's
  // answer.
  const Case cases[] = {
      {"", "请输入管理员提供的有效邀请码"},
      {"KORVO-abc", "请输入管理员提供的有效邀请码"},
      {"KORVO-abcdefghijklmnopqrstuvwxyz_-012", "请输入管理员提供的有效邀请码"},     // 31
      {"KORVO-abcdefghijklmnopqrstuvwxyz_-01234", "请输入管理员提供的有效邀请码"},   // 33
      {"korvo-abcdefghijklmnopqrstuvwxyz_-0123", "请输入管理员提供的有效邀请码"},    // prefix case
      {"KORVO-abcdefghijklmnopqrstuvwxyz_.0123", "请输入管理员提供的有效邀请码"},    // "."
      {"  " + std::string(kOtherValidCode) + "\\n", "邀请码无效"},                      // trimmed, unknown
  };
  for (const Case& c : cases) {
    const Reply r = panel.call("POST", "/api/share/activate", activation(c.code));
    // Even a malformed code is accepted with 202, because the code is examined in the background.
    // Its error therefore appears in the setup state after settle, not in this reply.
    ASSERT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
    const SetupState done = panel.settle();
    EXPECT_EQ(done.error, c.error) << c.code;
    EXPECT_EQ(done.stage, "操作未完成");
  }
  // The empty folder list saved the workspace as the only folder.
  EXPECT_EQ(panel.app().cfg().allowedDirectories, std::vector<std::string>{panel.app().workspaceDir()});
  EXPECT_TRUE(panel.app().cfg().fileWritesEnabled);
  // Expected on although the request has no member for it.
  EXPECT_TRUE(panel.app().cfg().connectionNoExpiry);
  EXPECT_TRUE(fs::exists(dir / "share-device-key.enc"));
  // These hold the outcome of an enrollment, so none may exist after refused codes.
  for (const char* name : {"share-device.json", "token.enc", "tunnel-settings.json"}) {
    EXPECT_FALSE(fs::exists(dir / name)) << name;
  }
  // The codes never reach the activity log.
  for (const LogEntry& e : panel.app().logs()) EXPECT_EQ(e.message.find("KORVO-"), std::string::npos) << e.message;
}

// A valid code enrolls and saves; the next activation recovers the same
// computer with no code at all (a malformed one is never looked at).
TEST(ShareApi, EnrolledComputerIsRecoveredWithoutItsCode) {
  ShareGatewayProcess gw;
  ASSERT_TRUE(gw.ok());
  Panel panel(gw);
  ASSERT_TRUE(panel.ok());
  panel.install();
  const fs::path dir = panel.dataDir();
  // Makes the code known to the gateway. Without this the same text would be refused as unknown.
  gw.invite(kValidCode);

  ASSERT_EQ(panel.call("POST", "/api/share/activate", activation(kValidCode)).status, 202);
  const SetupState first = panel.settle();
  // The engine cannot be installed here (no download site): the operation
  // ends there, after the enrollment was saved.
  EXPECT_EQ(first.stage, "操作未完成");
  // Only the start of the message is fixed; what follows depends on how the download failed.
  EXPECT_TRUE(first.error.starts_with("下载失败")) << first.error;
  // Reads the saved record into a struct. If the file is missing or does not decode, the fields
  // keep their defaults, and the assertion below stops the test and prints the file.
  const ShareDeviceInfo device = [&] {
    Result<json::object> obj = parseJsonObject(slurp(dir / "share-device.json"));
    ShareDeviceInfo d;
    if (obj.ok()) {
      JsonReader r(*obj);
      r.str("deviceId", &d.deviceId).discard();
      r.str("hostname", &d.hostname).discard();
      r.boolean("startup", &d.startup).discard();
    }
    return d;
  }();
  ASSERT_TRUE(isShareDeviceId(device.deviceId)) << slurp(dir / "share-device.json");
  // The domain is the one the Panel constructor set, so the name is built from the device id and
  // the local settings.
  EXPECT_EQ(device.hostname, "pc-" + device.deviceId + ".devices.test");
  // The request asked for startup. The choice shows in the record, in keepConnected and as an
  // entry in the private user's autostart folder, although the operation itself ended with an
  // error.
  EXPECT_TRUE(device.startup);
  EXPECT_EQ(panel.app().tunnelConfig().hostname, device.hostname);
  EXPECT_TRUE(panel.app().cfg().keepConnected);
  EXPECT_TRUE(fs::exists(panel.user().autostart() / (shareTaskName(dir.string()) + ".desktop")));
  // The operation stopped at the download, so no plugin archive is expected.
  EXPECT_FALSE(fs::exists(dir / "KorvoShare-my-computer-plugin.zip"));

  const Reply status = panel.call("GET", "/api/share/status");
  EXPECT_NE(status.body.find("\"deviceId\":\"" + device.deviceId + "\""), std::string::npos) << status.body;

  // Run again after the partial failure: the code is used up and malformed,
  // yet the computer is recovered, and nothing is revoked or replaced.
  const std::string tokenFile = slurp(dir / "token.enc");
  ASSERT_EQ(panel.call("POST", "/api/share/activate", activation("not a code")).status, 202);
  const SetupState second = panel.settle();
  EXPECT_TRUE(second.error.starts_with("下载失败")) << second.error;
  EXPECT_EQ(panel.app().tunnelConfig().hostname, device.hostname);
  // The same id is still on record: the second run recovered this computer and did not enroll
  // another.
  EXPECT_NE(slurp(dir / "share-device.json").find(device.deviceId), std::string::npos);
  for (const LogEntry& e : panel.app().logs()) {
    EXPECT_EQ(e.message.find(kValidCode), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("已撤销"), std::string::npos) << e.message;
  }
}

TEST(ShareApi, SecondActivationWhileTheFirstRunsIsRefused) {
  ShareGatewayProcess gw;
  ASSERT_TRUE(gw.ok());
  Panel panel(gw);
  ASSERT_TRUE(panel.ok());
  panel.install();
  // Keeps the gateway from answering, so the first activation stays in its claim while the second
  // is sent.
  gw.mode("hang");
  ASSERT_EQ(panel.call("POST", "/api/share/activate", activation(kValidCode)).status, 202);
  ASSERT_TRUE(panel.app().setupState().running);
  const Snapshot before = panel.files();
  const Reply second = panel.call("POST", "/api/share/activate", activation(kValidCode, "[]"));
  EXPECT_EQ(second.status, 400);
  // Refused in the reply itself, unlike a bad code, because the permissions cannot be saved while
  // an operation runs.
  EXPECT_EQ(errorOf(second), kBusy);
  EXPECT_EQ(panel.files(), before);
  // The refused request has not disturbed the first operation, which still shows its own stage.
  EXPECT_EQ(panel.app().setupState().stage, "领取独立电脑连接");

  // Stopping cancels the claim in flight; the gateway is then let go.
  panel.app().stopAll();
  EXPECT_FALSE(panel.app().setupState().running);
  // The cancelled claim is reported in the words for an unreachable gateway, not as "context
  // canceled". The text tells the user that trying again does not use up the code.
  EXPECT_EQ(panel.app().setupState().error,
            "邀请码服务暂时无法连接。可以重试；同一电脑会先恢复已领取的配置，不会重复使用邀请码");
  gw.mode("none");
}

TEST(ShareApi, StartupRouteSwitchesTheTaskAndTheDeviceRecord) {
  ShareGatewayProcess gw;
  ASSERT_TRUE(gw.ok());
  Panel panel(gw);
  ASSERT_TRUE(panel.ok());
  const fs::path dir = panel.dataDir();
  // The entry's name is derived from the data folder, so the test computes it the same way.
  const fs::path entry = panel.user().autostart() / (shareTaskName(dir.string()) + ".desktop");

  // No installation: the switch refuses and the record is not written.
  const Reply refused = panel.call("POST", "/api/share/startup", R"({"enabled":true})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_FALSE(errorOf(refused).empty());
  // The switch is tried before the record is written, so a refusal leaves no record claiming
  // startup.
  EXPECT_FALSE(fs::exists(dir / "share-device.json"));
  EXPECT_FALSE(fs::exists(entry));

  panel.install();
  // Written compactly and with startup off. The route must change that one member, keep the other
  // three and store the result indented, as the exact text below shows.
  spit(dir / "share-device.json",
       R"({"deviceId":"0123456789abcdef01234567","hostname":"pc-0123456789abcdef01234567.devices.test",)"
       R"("gateway":")" + gw.url() + R"(","startup":false})");
  EXPECT_EQ(panel.call("POST", "/api/share/startup", R"({"enabled":true})").status, 200);
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_EQ(slurp(dir / "share-device.json"),
            "{\n  \"deviceId\": \"0123456789abcdef01234567\",\n"
            "  \"hostname\": \"pc-0123456789abcdef01234567.devices.test\",\n  \"gateway\": \"" +
                gw.url() + "\",\n  \"startup\": true\n}");
  // Other accounts get no access to the record.
  EXPECT_EQ(fs::status(dir / "share-device.json").permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);

  // Switching off removes the entry and keeps the record, with startup set to false.
  EXPECT_EQ(panel.call("POST", "/api/share/startup", R"({"enabled":false})").body, "{\"ok\":true}\n");
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_NE(slurp(dir / "share-device.json").find("\"startup\": false"), std::string::npos);

  // A record that cannot be written is a 500 after the switch.
  fs::remove(dir / "share-device.json");
  // A folder in the record's place makes the file write fail while the switch itself still works.
  // That separates 500, for a failed save, from 400, for a switch that refuses.
  fs::create_directory(dir / "share-device.json");
  const Reply unwritable = panel.call("POST", "/api/share/startup", R"({"enabled":true})");
  EXPECT_EQ(unwritable.status, 500);
  EXPECT_FALSE(errorOf(unwritable).empty());
}

}  // namespace
}  // namespace korvo
