/*
 * Exercises the application record on a throwaway data folder: its activity log, its single
 * background operation, the saved permissions and the status document. Each test creates a
 * TempDir, builds an App on it and then checks both the App's answers and the files it leaves.
 * Operations run in the background, so the tests hold them with an atomic flag or a cancellable
 * sleep and then poll until the App is idle before reading the final stage and error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "core/app.h"
#include "platform/files.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;

// Owns a folder for one test and deletes it at scope end. It is declared before the App, so the
// App is destroyed first and its folder outlives it.
class TempDir {
 public:
  TempDir() {
    // The counter keeps names distinct within one process even if the other two parts repeat.
    path_ = fs::temp_directory_path() / ("korvo-app-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                         "-" + std::to_string(counter_++) + "-" + std::to_string(std::rand()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload does not throw on a failed removal; an exception leaving a
    // destructor would end the process.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string str() const { return path_.string(); }
  fs::path path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// Gives null after recording a failure, because EXPECT_TRUE does not stop the test.
std::unique_ptr<App> makeApp(const TempDir& dir) {
  Result<std::unique_ptr<App>> app = App::create(defaultBuildSettings(), dir.str());
  EXPECT_TRUE(app.ok()) << app.error().message();
  return app.ok() ? std::move(app).value() : nullptr;
}

// Binary mode keeps line ends as stored. A file that cannot be opened reads as an empty string.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls up to 500 times at 5 ms, about 2.5 s. The ASSERT returns only from this helper, so a
// calling test records the failure and goes on.
void waitIdle(App& app) {
  for (int i = 0; i < 500 && app.setupState().running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(app.setupState().running);
}

TEST(AppLog, TrimsCutsAndKeepsNewest300) {
  TempDir dir;
  auto app = makeApp(dir);
  // Nothing is left after trimming, so no entry is added.
  app->log("info", "   \n ");
  EXPECT_TRUE(app->logs().empty());
  // One character over the limit: 1500 are kept and an ellipsis is appended. The 1500-character
  // message below passes uncut.
  app->log("info", std::string(1501, 'x'));
  std::vector<LogEntry> logs = app->logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].message, std::string(1500, 'x') + "…");
  app->log("info", std::string(1500, 'y'));
  EXPECT_EQ(app->logs().back().message, std::string(1500, 'y'));
  for (int i = 0; i < 300; ++i) app->log("setup", "  line " + std::to_string(i) + "\r\n");
  logs = app->logs();
  ASSERT_EQ(logs.size(), 300u);
  EXPECT_EQ(logs.front().message, "line 0");
  EXPECT_EQ(logs.back().message, "line 299");
  EXPECT_EQ(logs.back().level, "setup");
  // Local time with whole seconds and an offset: 2026-12-15T03:19:08Z or +hh:mm.
  const std::string& t = logs.back().time;
  EXPECT_TRUE(t.size() == 20 || t.size() == 25) << t;
  EXPECT_EQ(t[10], 'T');
}

TEST(AppOperation, StatesAndRefusal) {
  TempDir dir;
  auto app = makeApp(dir);
  EXPECT_EQ(app->setupState().stage, "");
  std::atomic<bool> release{false};
  // The work spins until released, which guarantees that the running state and the second call are
  // observed while it is active.
  ASSERT_TRUE(app->beginOperation("启动引擎", [&](const Context&) {
                   while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                   return Error();
                 }).ok());
  EXPECT_TRUE(app->setupState().running);
  EXPECT_EQ(app->setupState().stage, "启动引擎");
  // The refusal comes back at once rather than waiting for the first operation, which is still
  // held here.
  Error refused = app->beginOperation("准备开源引擎", [](const Context&) { return Error(); });
  EXPECT_EQ(refused.message(), "上一项操作仍在进行，请等待或停止");
  // Has to precede waitIdle, since the work cannot return before it.
  release = true;
  waitIdle(*app);
  EXPECT_EQ(app->setupState().stage, "就绪");

  // A returned error shows up in three places: a fixed stage, the error text and a log entry at
  // level "error".
  ASSERT_TRUE(app->beginOperation("x", [](const Context&) { return Error::make("npm 安装失败"); }).ok());
  waitIdle(*app);
  EXPECT_EQ(app->setupState().stage, "操作未完成");
  EXPECT_EQ(app->setupState().error, "npm 安装失败");
  EXPECT_EQ(app->logs().back().level, "error");
  EXPECT_EQ(app->logs().back().message, "npm 安装失败");

  // A persistence failure does not make the operation look failed.
  ASSERT_TRUE(app->beginOperation("y", [](const Context&) {
                   // %w wraps the sentinel, so the failure can be recognised by identity whatever
                   // text surrounds it.
                   return errorf("%w：%v", persistenceFailureSentinel(), "disk");
                 }).ok());
  waitIdle(*app);
  EXPECT_EQ(app->setupState().stage, "就绪");
  EXPECT_EQ(app->setupState().error, "");
}

TEST(AppOperation, StopAllCancelsAndWaits) {
  TempDir dir;
  auto app = makeApp(dir);
  std::atomic<bool> sawCancel{false};
  ASSERT_TRUE(app->beginOperation("long", [&](const Context& ctx) {
                   // Nothing but cancellation can end this 30-second sleep early. Returning its
                   // error makes "context canceled" the operation's error below.
                   Error e = ctx.sleepFor(std::chrono::seconds(30));
                   sawCancel = is(e, canceledError());
                   return e;
                 }).ok());
  app->stopAll();
  // stopAll returns only after the work has returned.
  EXPECT_TRUE(sawCancel);
  waitIdle(*app);
  EXPECT_EQ(app->setupState().stage, "操作未完成");
  EXPECT_EQ(app->setupState().error, "context canceled");
  std::vector<std::string> messages;
  for (const LogEntry& e : app->logs()) messages.push_back(e.message);
  EXPECT_NE(std::find(messages.begin(), messages.end(), "已停止本程序的引擎及其子进程。"), messages.end());
}

TEST(AppConfig, ValidationMessagesLeaveSettingsUnchanged) {
  TempDir dir;
  auto app = makeApp(dir);
  fs::path settings = dir.path() / "settings.json";
  // A first successful save gives a file to compare with. All its switches are off, so the refused
  // calls below, which ask for file writes, would show if they took effect.
  ASSERT_TRUE(app->updateConfig({dir.str()}, false, false, false, false).ok());
  const std::string before = readText(settings);
  fs::create_directories(dir.path() / "plain");
  std::ofstream(dir.path() / "file.txt") << "x";

  // The same folder 65 times: the count is checked before duplicates are dropped, otherwise this
  // would shrink to one entry and pass.
  std::vector<std::string> many(65, dir.str());
  // Messages quote the cleaned path, not the input: spaces around "relative/dir" are gone, and
  // "/plain/../missing/" is reported as "/missing".
  struct Case {
    std::vector<std::string> dirs;
    std::string error;
  } cases[] = {
      {{}, "请至少指定一个允许的目录"},
      {many, "目录数量超过 64"},
      {{"  relative/dir  "}, "请使用绝对目录路径：relative/dir"},
      {{(dir.path() / "missing").string()}, "目录不存在或无法访问：" + (dir.path() / "missing").string()},
      {{(dir.path() / "file.txt").string()}, "目录不存在或无法访问：" + (dir.path() / "file.txt").string()},
      {{dir.str() + "/plain/../missing/"}, "目录不存在或无法访问：" + dir.str() + "/missing"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app->updateConfig(c.dirs, true, true, false, false).message(), c.error);
    EXPECT_EQ(readText(settings), before);
    EXPECT_FALSE(app->cfg().fileWritesEnabled);
  }
  // Exactly at the limit, so accepted, then saved as a single folder.
  std::vector<std::string> sixtyFour(64, dir.str());
  EXPECT_TRUE(app->updateConfig(sixtyFour, false, false, false, false).ok());
  EXPECT_EQ(app->cfg().allowedDirectories.size(), 1u);
}

TEST(AppConfig, SavesCleanedDeduplicatedListInOrder) {
  TempDir dir;
  auto app = makeApp(dir);
  fs::create_directories(dir.path() / "b");
  const std::string a = dir.str();
  const std::string b = (dir.path() / "b").string();
  // After trimming and cleaning the input reads b, a, b, a. The first occurrence of each is kept,
  // giving b, a.
  ASSERT_TRUE(app->updateConfig({" " + b + "/ ", a, b, a + "/./"}, true, false, true, false).ok());
  Config c = app->cfg();
  EXPECT_EQ(c.allowedDirectories, (std::vector<std::string>{b, a}));
  EXPECT_TRUE(c.fileWritesEnabled);
  EXPECT_TRUE(c.connectionNoExpiry);
  // Pins the exact file text: member order, two-space indent and no newline at the end.
  const std::string want = "{\n  \"allowedDirectories\": [\n    \"" + b + "\",\n    \"" + a +
                           "\"\n  ],\n  \"fileWritesEnabled\": true,\n  \"shellEnabled\": false,\n"
                           "  \"connectionNoExpiry\": true,\n  \"keepConnected\": false\n}";
  EXPECT_EQ(readText(dir.path() / "settings.json"), want);
  EXPECT_EQ(app->logs().back().message, "已保存权限。请启动引擎；在 ChatGPT 刷新工具列表后开始新对话。");
  // Readable and writable by the owner alone.
  EXPECT_EQ(fs::status(dir.path() / "settings.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A reload sees the same settings.
  auto again = makeApp(dir);
  EXPECT_EQ(again->cfg().allowedDirectories, (std::vector<std::string>{b, a}));
}

TEST(AppConfig, RefusedWhileAnOperationRuns) {
  TempDir dir;
  auto app = makeApp(dir);
  std::atomic<bool> release{false};
  ASSERT_TRUE(app->beginOperation("op", [&](const Context&) {
                   while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                   return Error();
                 }).ok());
  EXPECT_EQ(app->updateConfig({dir.str()}, false, false, false, false).message(),
            "请等待当前启动或安装操作完成后再保存权限");
  release = true;
  waitIdle(*app);
}

// A null or empty folder list falls back to the workspace, unknown members are ignored and member
// names match in any letter case. A second JSON value, a wrong type or broken JSON makes
// App::create fail.
TEST(AppSettings, LoadRules) {
  struct Case {
    std::string text;
    bool ok;
    std::string error;
    bool workspaceOnly;
  } cases[] = {
      {R"({"allowedDirectories": null, "shellEnabled": true})", true, "", true},
      {R"({"allowedDirectories": [], "Extra": 1})", true, "", true},
      {R"({"ALLOWEDDIRECTORIES": ["/srv/x"]})", true, "", false},
      {R"({"allowedDirectories": ["/srv/x"]} {})", false, "settings.json: request must contain one JSON value", false},
      {R"({"allowedDirectories": "/srv"})", false, "settings.json: ", false},
      {"{", false, "settings.json: ", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // App::create reads it.
    std::ofstream(dir.path() / "settings.json") << c.text;
    Result<std::unique_ptr<App>> app = App::create(defaultBuildSettings(), dir.str());
    ASSERT_EQ(app.ok(), c.ok) << c.text;
    if (!c.ok) {
      // rfind from position 0 tests for a prefix, which leaves the wording after "settings.json: "
      // open.
      EXPECT_EQ(app.error().message().rfind(c.error, 0), 0u) << app.error().message();
      continue;
    }
    Config cfg = (*app)->cfg();
    if (c.workspaceOnly) {
      EXPECT_EQ(cfg.allowedDirectories, std::vector<std::string>{(*app)->workspaceDir()});
    } else {
      EXPECT_EQ(cfg.allowedDirectories, std::vector<std::string>{"/srv/x"});
    }
  }
}

// Keys are collected in document order, so a reordered member fails as well as a missing or extra
// one.
TEST(AppStatus, HasExactlyTheThirteenMembers) {
  TempDir dir;
  auto app = makeApp(dir);
  app->setAddresses("127.0.0.1:1", "127.0.0.1:2");
  json::object doc = app->status();
  std::vector<std::string> keys;
  for (const auto& kv : doc) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "platform", "machine", "dataDir", "workspaceDir", "engine",
                                            "setup", "connection", "tunnelConfig", "config", "oauthRequests", "logs",
                                            "authorizedClients"}));
  // With no entries logs is null, while oauthRequests is an empty array. Readers of the document
  // have to accept both forms.
  EXPECT_TRUE(doc["logs"].is_null());
  EXPECT_TRUE(doc["oauthRequests"].as_array().empty());
  EXPECT_EQ(doc["engine"].as_object().at("tools").as_array().size(), 0u);
  EXPECT_EQ(doc["tunnelConfig"].as_object().at("localService").as_string(), "http://127.0.0.1:2");
  EXPECT_EQ(doc["tunnelConfig"].as_object().at("mode").as_string(), "quick");
  EXPECT_EQ(doc["platform"].as_string(), kBuildPlatform);
  app->log("info", "x");
  EXPECT_EQ(app->status()["logs"].as_array().size(), 1u);
}

}  // namespace
}  // namespace korvo
