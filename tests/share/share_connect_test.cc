// The connect assistant's host side. The script itself needs Windows; here a
// stand-in "powershell.exe" on PATH plays its part so that the host's
// handling of every outcome runs for real.
#include "share/share_connect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "share_test_util.h"

namespace korvo {
namespace {

using namespace korvo::testing;

// Expected both when the output is more than the JSON object and when the exit status is not zero.
const char kUnreadable[] =
    "无法自动填写，请让 Chrome 的 ChatGPT 插件页面保持在前台后重试。Mac 需由你批准系统辅助功能及自动化权限";

// The stand-in answers as FAKE_PS_MODE says, and records its arguments and
// process id in the folder named by FAKE_PS_LOG.
constexpr const char* kFakePowerShell = R"SH(#!/bin/sh
printf '%s\n' "$@" > "$FAKE_PS_LOG/args"
echo $$ > "$FAKE_PS_LOG/pid"
case "$FAKE_PS_MODE" in
  ready) printf '%s\n' '{"stage":"form_ready","message":"填好了"}' ;;
  attention) printf '%s' '{"stage":"needs_attention","message":"添加窗口已经关闭，请重试。"}' ;;
  silent-attention) printf '%s' '{"stage":"needs_attention","message":""}' ;;
  chatty) echo 'WARNING: something'; printf '%s\n' '{"stage":"form_ready","message":"x"}' ;;
  failing) printf '%s\n' '{"stage":"form_ready","message":"x"}'; exit 3 ;;
  hang) exec sleep 600 ;;
esac
)SH";

class ShareConnectTest : public ::testing::Test {
 protected:
  ShareConnectTest()
      : bin_((fs::create_directories(user_.root() / "bin"), user_.root() / "bin")),
        path_("PATH", bin_.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")),
        log_("FAKE_PS_LOG", (user_.root()).string()),
        programFiles_("ProgramFiles", (user_.root() / "pf").string()),
        programFilesX86_("ProgramFiles(x86)", ""),
        localAppData_("LOCALAPPDATA", (user_.root() / "local").string()) {
    spit(bin_ / "powershell.exe", kFakePowerShell, fs::perms::owner_all);
    fs::create_directories(dataDir());
  }

  fs::path dataDir() const { return user_.root() / "data"; }
  void installChrome(const fs::path& base) {
    spit(base / "Google" / "Chrome" / "Application" / "chrome.exe", "");
  }
  // The mode is set for this one call, and the limit travels in the context, which is how the hang
  // test cuts the wait to one second.
  Result<ShareConnectResult> run(const char* mode, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    ScopedEnv m("FAKE_PS_MODE", mode);
    Context ctx = Context::background().withTimeout(limit);
    return runShareConnect(ctx, {"https://chatgpt.com", "devices.korvo.example"}, dataDir().string(),
                           "https://pc-0123456789abcdef01234567.devices.korvo.example/mcp");
  }

  PrivateUser user_;
  fs::path bin_;
  ScopedEnv path_, log_, programFiles_, programFilesX86_, localAppData_;
};

TEST_F(ShareConnectTest, OutcomesOfTheScript) {
  EXPECT_EQ(run("ready").error().message(),
            "自动填写目前需要 Google Chrome。请安装或打开 Chrome 后重试；也可使用备用复制入口");
  // Chrome installed for the user only is found after the program folders.
  installChrome(user_.root() / "local");

  Result<ShareConnectResult> ready = run("ready");
  ASSERT_TRUE(ready.ok()) << ready.error().message();
  EXPECT_EQ(ready->stage, "form_ready");
  EXPECT_EQ(ready->message, "填好了");
  const std::string script = slurp(dataDir() / "share-connect.ps1");
  // rfind with position 0 is a starts-with test. Windows PowerShell needs the byte order mark to
  // read a script as UTF-8; the C# file must not start with one.
  EXPECT_EQ(script.rfind("\xEF\xBB\xBF", 0), 0u);
  EXPECT_NE(script.find("$DeviceDomain = 'devices.korvo.example'"), std::string::npos);
  EXPECT_EQ(script.find("__KORVO_"), std::string::npos);
  EXPECT_NE(slurp(dataDir() / "share-msaa.cs").rfind("\xEF\xBB\xBF", 0), 0u);
  EXPECT_EQ(fs::status(dataDir() / "share-connect.ps1").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(slurp(user_.root() / "args"),
            "-NoProfile\n-NonInteractive\n-STA\n-ExecutionPolicy\nBypass\n-File\n" +
                (dataDir() / "share-connect.ps1").string() +
                "\n-Endpoint\nhttps://pc-0123456789abcdef01234567.devices.korvo.example/mcp\n-ChromePath\n" +
                (user_.root() / "local" / "Google" / "Chrome" / "Application" / "chrome.exe").string() + "\n");

  // Both copies exist now, and the one in the program folder wins over the user's own.
  installChrome(user_.root() / "pf");
  ASSERT_TRUE(run("ready").ok());
  EXPECT_THAT(slurp(user_.root() / "args"), ::testing::HasSubstr((user_.root() / "pf").string()));

  // The script's own message becomes the error text; when it is empty, a fixed text takes its
  // place.
  EXPECT_EQ(run("attention").error().message(), "添加窗口已经关闭，请重试。");
  EXPECT_EQ(run("silent-attention").error().message(), "页面尚未准备好，请登录 ChatGPT 后重试");
  // Both modes print a form_ready object, yet the extra line before it or exit status 3 is enough
  // to reject the run.
  EXPECT_EQ(run("chatty").error().message(), kUnreadable);
  EXPECT_EQ(run("failing").error().message(), kUnreadable);
}

TEST_F(ShareConnectTest, TheLimitEndsTheScript) {
  installChrome(user_.root() / "pf");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run("hang", std::chrono::seconds(1)).error().message(),
            "添加助手已停止等待。登录 ChatGPT 后点击重试即可；远程连接和原有授权不受影响");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  const int64_t pid = std::stoll(slurp(user_.root() / "pid"));
  EXPECT_TRUE(waitFor(std::chrono::seconds(5), [pid] { return !processRunning(pid); }));
}

// Without the assistant on this platform, the route refuses and starts
// nothing; other methods and paths are told apart.
TEST_F(ShareConnectTest, RouteOnAPlatformWithoutTheAssistant) {
  // Everything below expects a refusal, so the test stops here where the assistant is available.
  ASSERT_FALSE(shareConnectAvailable());
  int readinessAsked = 0;
  ShareConnectHooks hooks;
  hooks.dataDir = dataDir().string();
  hooks.sites = {"https://chatgpt.com", "devices.korvo.example"};
  // Both hooks would report success, so the refusal can't come from them, and the counter shows
  // that readiness was not even asked.
  hooks.endpoint = [](const std::string&, const std::string&) -> Result<std::string> { return std::string("x"); };
  hooks.connectionReady = [&readinessAsked] {
    ++readinessAsked;
    return true;
  };
  ShareConnectAssistant assistant(hooks);

  HttpRequest post;
  post.method = "POST";
  post.path = "/api/share/connect";
  post.body = R"({"consent":true})";
  HttpResponse res;
  // The return value says whether the route belongs to the assistant, not whether the request
  // succeeded: a refused POST still returns true.
  ASSERT_TRUE(assistant.handle(post, res));
  EXPECT_EQ(res.status, 400);
  Result<json::object> body = parseJsonObject(res.body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->at("error").as_string(), kShareConnectUnavailable);
  EXPECT_FALSE(assistant.state().running);
  EXPECT_EQ(readinessAsked, 0);
  EXPECT_TRUE(fs::is_empty(dataDir()));

  // Same path and body, so only the method can cause the 405.
  HttpRequest get = post;
  get.method = "GET";
  HttpResponse got;
  ASSERT_TRUE(assistant.handle(get, got));
  EXPECT_EQ(got.status, 405);
  EXPECT_EQ(got.body, "");

  HttpRequest other = post;
  other.path = "/api/share/status";
  HttpResponse untouched;
  EXPECT_FALSE(assistant.handle(other, untouched));
}

}  // namespace
}  // namespace korvo
