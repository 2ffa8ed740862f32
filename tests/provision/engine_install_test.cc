/*
 * Tests the engine installation from two sides. One group swaps the child runs for a recorder, so
 * no program starts, and checks the files written, the commands with their environments, the stage
 * texts and the error of each failing step. There the ready marker has to exist after four
 * successful runs and be gone after a failed one. The other group hands the check arguments to a
 * real Node.js in a temp folder and looks at the output and the exit status; it is skipped when no
 * cached Node.js is present.
 */
#include "provision/engine_install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/json.h"
#include "base/web_assets.h"
#include "engine/engine_config.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/run_logged.h"
#include "platform/test_util.h"
#include "support/cached_node.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Holds copies, because the runner receives references that need not outlive the call.
struct RecordedRun {
  std::string workDir;
  std::vector<std::string> env;
  std::string program;
  std::vector<std::string> args;
};

// Stands in for the child runs: records each and fails the one numbered
// failAt (0 npm, 1 patch, 2 ripgrep check, 3 image check).
struct RecordingRunner {
  // -1 matches no run, so by default every run succeeds.
  int failAt = -1;
  std::vector<RecordedRun> runs;

  ChildRunner runner() {
    // Captures this, so the recorder has to stay in place and outlive the options that hold the
    // runner.
    return [this](const Context&, const std::string& workDir, const std::vector<std::string>& env,
                  const std::string& program, const std::vector<std::string>& args) {
      runs.push_back({workDir, env, program, args});
      // The run is already recorded, so size() - 1 is its index from zero: with failAt 2 the third
      // run fails and runs holds three entries. The cast keeps the comparison with -1 signed.
      if (static_cast<int>(runs.size()) - 1 == failAt) return Error::make("exit status 1");
      return Error();
    };
  }
};

EngineInstallOptions optionsFor(const std::string& dataDir, RecordingRunner& rec, std::vector<std::string>* stages) {
  EngineInstallOptions o;
  o.dataDir = dataDir;
  o.node = NodePaths{"/opt/node/bin/node", "/opt/node/lib/node_modules/npm/bin/npm-cli.js"};
  o.env = {"ENGINE=1"};
  // Differs from env by one entry, so a test can tell which of the two a run was given.
  o.npmEnv = {"ENGINE=1", "NPM_CONFIG_CACHE=/cache"};
  o.run = rec.runner();
  o.setStage = [stages](std::string s) { stages->push_back(std::move(s)); };
  return o;
}

// Returns the error text in angle brackets instead of failing, so a missing file shows up as a
// readable difference in the comparison.
std::string fileText(const std::string& path) {
  Result<std::string> t = readFile(path);
  return t.ok() ? *t : "<" + t.error().message() + ">";
}

// perms::all covers the nine read, write and execute bits. Masking with it drops set-ID and sticky
// bits, such as a set-group-ID bit inherited from the parent folder.
fs::perms permsOf(const std::string& path) { return fs::status(path).permissions() & fs::perms::all; }

TEST(EngineInstall, WritesTheProjectRunsEveryStepAndMarksReady) {
  TempDir tmp;
  RecordingRunner rec;
  std::vector<std::string> stages;
  const EnginePaths paths = enginePaths(tmp.path());
  ASSERT_TRUE(installEnginePackage(Context::background(), optionsFor(tmp.path(), rec, &stages)).ok());

  EXPECT_EQ(permsOf(paths.engineDir), fs::perms::owner_all);
  // Pairs each embedded asset with its name on disk. The first two must be called package.json and
  // package-lock.json, because npm ci looks for those names.
  for (const auto& [asset, name] : {std::pair{"runtime-package.json", "package.json"},
                                    std::pair{"runtime-lock.json", "package-lock.json"},
                                    std::pair{"patch-engine.cjs", "patch-engine.cjs"}}) {
    const std::string path = paths.engineDir + "/" + name;
    // An asset that is not embedded gives a text no installed file should hold, so the check fails
    // instead of passing with nothing to compare.
    EXPECT_EQ(fileText(path), webAsset(asset).value_or("<not embedded>")) << name;
    EXPECT_EQ(permsOf(path), fs::perms::owner_read | fs::perms::owner_write) << name;
  }
  EXPECT_EQ(fileText(paths.readyMarker), "0.3.5\n");
  EXPECT_EQ(permsOf(paths.readyMarker), fs::perms::owner_read | fs::perms::owner_write);

  // Fatal on purpose, since the lines below index four entries.
  ASSERT_EQ(rec.runs.size(), 4u);
  for (const RecordedRun& r : rec.runs) {
    EXPECT_EQ(r.workDir, paths.engineDir);
    EXPECT_EQ(r.program, "/opt/node/bin/node");
  }
  // npm is started as a script under the given Node.js, not through a launcher found on the
  // system. ci installs what the lock file lists, and --ignore-scripts keeps the packages' install
  // scripts from running.
  EXPECT_EQ(rec.runs[0].args,
            (std::vector<std::string>{"/opt/node/lib/node_modules/npm/bin/npm-cli.js", "ci", "--ignore-scripts",
                                      "--no-audit", "--no-fund", "--omit=dev", "--include=optional"}));
  EXPECT_EQ(rec.runs[0].env, (std::vector<std::string>{"ENGINE=1", "NPM_CONFIG_CACHE=/cache"}));
  EXPECT_EQ(rec.runs[1].args,
            (std::vector<std::string>{paths.patchScript, tmp.path() + "/engine/node_modules/@wonderwhy-er/desktop-commander",
                                      tmp.path() + "/engine-config"}));
  EXPECT_EQ(rec.runs[2].args, ripgrepCheckArgs());
  EXPECT_EQ(rec.runs[3].args, imageCheckArgs());
  // The npm cache setting belongs to the first run only; the other three get the plain
  // environment.
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(rec.runs[i].env, std::vector<std::string>{"ENGINE=1"}) << i;
  EXPECT_EQ(stages, (std::vector<std::string>{"安装已锁定的开源组件（首次需要联网；无付费账户）",
                                              "校验并隔离引擎配置，关闭遥测和自动浏览器下载"}));
}

TEST(EngineInstall, AFailedStepNamesItselfAndLeavesTheEngineNotInstalled) {
  struct Case {
    int failAt;
    std::string message;
  } cases[] = {
      {0, "npm 安装失败：exit status 1；可查看日志后重试"},
      {1, "引擎完整性检查失败：exit status 1"},
      {2, "ripgrep 初始化失败：exit status 1"},
      {3, "图像组件初始化失败：exit status 1"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const EnginePaths paths = enginePaths(tmp.path());
    // A marker from an earlier, finished installation.
    ASSERT_TRUE(atomicWrite(paths.readyMarker, "0.3.5\n").ok());
    RecordingRunner rec;
    rec.failAt = c.failAt;
    std::vector<std::string> stages;
    Error err = installEnginePackage(Context::background(), optionsFor(tmp.path(), rec, &stages));
    EXPECT_EQ(err.message(), c.message);
    EXPECT_NE(err.cause(), nullptr) << c.message;
    // The failing run is the last one: failAt 1 gives two runs, so the ripgrep and image checks
    // are never started.
    EXPECT_EQ(rec.runs.size(), static_cast<size_t>(c.failAt + 1)) << c.message;
    EXPECT_FALSE(fs::exists(paths.readyMarker)) << c.message;
  }
}

TEST(EngineInstall, AnEngineFolderThatCannotBeMadeFailsBeforeAnyRun) {
  TempDir tmp;
  // A plain file already takes the name "engine", so the folder cannot be created.
  ASSERT_TRUE(atomicWrite(tmp.path() + "/engine", "a file where the folder belongs").ok());
  RecordingRunner rec;
  std::vector<std::string> stages;
  Error err = installEnginePackage(Context::background(), optionsFor(tmp.path(), rec, &stages));
  EXPECT_FALSE(err.ok());
  // The step errors tested above all contain this word, so its absence shows that the folder error
  // is not wrapped as a failed step.
  EXPECT_EQ(err.message().find("失败"), std::string::npos) << "returned as it is: " << err.message();
  EXPECT_TRUE(rec.runs.empty());
  EXPECT_TRUE(stages.empty());
}

// The check scripts run by a real Node.js against package folders made here.
class EngineChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = testing::cachedNode();
    if (!node_.present()) GTEST_SKIP() << testing::kNoCachedNode;
  }

  // Builds a minimal ES module package where Node.js looks when it resolves an import from the
  // temp folder. Its only export is the path that the check script should examine.
  void writeRipgrepPackage(const std::string& rgPath) {
    const std::string dir = tmp_.path() + "/node_modules/@vscode/ripgrep";
    ASSERT_TRUE(atomicWrite(dir + "/package.json",
                            R"({"name":"@vscode/ripgrep","type":"module","exports":{".":"./index.js"}})")
                    .ok());
    // Written as a JSON string, so quotes or backslashes in the path still give a valid JavaScript
    // literal.
    ASSERT_TRUE(atomicWrite(dir + "/index.js", "export const rgPath = " + compactJsonString(rgPath) + ";\n").ok());
  }

  static std::string compactJsonString(const std::string& s) {
    std::string out;
    appendJsonString(out, s);
    return out;
  }

  // Runs node with args in the temp folder; the output lines go to lines_.
  Error check(const std::vector<std::string>& args) {
    // Cleared so that output() shows the latest run only. The time limit below turns a hanging
    // script into an error.
    lines_.clear();
    return runLogged(Context::background().withTimeout(std::chrono::seconds(60)), tmp_.path(), std::nullopt,
                     node_.node, args, [this](std::string_view, std::string_view line) {
                       std::lock_guard<std::mutex> lock(mu_);
                       lines_ += std::string(line) + "\n";
                     });
  }

  std::string output() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  testing::CachedNode node_;
  TempDir tmp_;
  std::mutex mu_;
  std::string lines_;
};

TEST_F(EngineChecks, RipgrepCheckNeedsTheExecutable) {
  const std::string rg = tmp_.path() + "/rg";
  writeRipgrepPackage(rg);

  // A shell script with no commands is enough to pass, so this check does not prove that a working
  // ripgrep is installed.
  ASSERT_TRUE(atomicWrite(rg, "#!/bin/sh\n", 0700).ok());
  Error err = check(ripgrepCheckArgs());
  EXPECT_TRUE(err.ok()) << err.message() << "\n" << output();
  EXPECT_EQ(output(), "ripgrep ready\n");

  fs::remove(rg);
  err = check(ripgrepCheckArgs());
  EXPECT_TRUE(is(err, childExitError())) << err.message();
  EXPECT_EQ(output(), "ripgrep binary missing\n");

  // 1.18 finds its executable through a per-platform package when loaded, so
  // a missing one already fails the import.
  fs::remove_all(tmp_.path() + "/node_modules");
  err = check(ripgrepCheckArgs());
  EXPECT_TRUE(is(err, childExitError())) << err.message();
  // rfind from position 0 can match only at the start, so this is a prefix test. The opening
  // bracket sets a failed import apart from the plain message for a missing file above.
  EXPECT_EQ(output().rfind("ripgrep binary missing (", 0), 0u) << output();
}

TEST_F(EngineChecks, ImageCheckReportsAMissingLibrary) {
  // No package has been written to the temp folder, so loading the image library has to fail. Only
  // its quoted name is searched for, which leaves the rest of the wording free to change.
  Error err = check(imageCheckArgs());
  EXPECT_EQ(err.message(), "exit status 1");
  EXPECT_NE(output().find("'sharp'"), std::string::npos) << output();
  EXPECT_EQ(output().find("image runtime ready"), std::string::npos);
}

}  // namespace
}  // namespace korvo
