// The installer against real processes: the installed host is this build's
// program started for real from the installation folder through the
// autostart entry; the installation of the previous version is a small
// stand-in that serves its folder's status and quits on request.
#include "share/share_install.h"

#include <chrono>
#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/host.h"
#include "platform/loopback_port.h"
#include "platform/run_captured.h"
#include "share/desktop_entry.h"
#include "share/share_task.h"
#include "share_test_util.h"

namespace korvo {
namespace {

using namespace korvo::testing;
using ::testing::HasSubstr;

// Expected when the new host doesn't answer within hostWait and the upgrade is rolled back.
const char kHostSilent[] = "后台启动未完成。请检查系统的启动任务，或重新打开安装包；未改动现有服务";
// One text for each mismatch with the old record, whether installShare or validateShareUpgrade
// reports it.
const char kMismatch[] = "旧安装身份或版本不匹配，未改动。请保留原安装并联系管理员";

// Gives each test a private user, a free installer port and an installer that starts real hosts.
// Those hosts keep running after installShare returns, so folders have to come from folder(),
// which registers them for TearDown to stop.
class ShareInstallTest : public ::testing::Test {
 protected:
  // Takes the first of the two permitted ports that is free, trying the pilot port first. Other
  // ports won't do, because the installer refuses them. If both are taken, port_ stays 0 and the
  // test is skipped.
  void SetUp() override {
    for (int64_t p : {kSharePilotPort, kShareOrdinaryPort}) {
      if (probeLoopbackPort(static_cast<int>(p)).ok()) {
        port_ = p;
        break;
      }
    }
    if (port_ == 0) GTEST_SKIP() << "both installer ports are taken by another program";
  }

  // Runs even after a failed ASSERT in the test body, and before the fixture's members are
  // destroyed, so the hosts are told to quit while their folders still exist. It also visits
  // folders in which no host was ever started.
  void TearDown() override {
    for (const fs::path& dir : folders_) quitHost(dir);
  }

  // Registers the path but doesn't create it; the tests for missing folders depend on that.
  fs::path folder(const std::string& name) {
    fs::path dir = user_.root() / name;
    folders_.push_back(dir);
    return dir;
  }

  // The version has to match what KORVO_BINARY reports once it runs, because the tests compare
  // servingVersion with the same number. hostWait limits how long an install waits for the new
  // host to answer.
  ShareInstaller installer(std::chrono::milliseconds hostWait = std::chrono::seconds(20)) {
    ShareInstaller i;
    i.version = "0.2.1";
    // Ignores the flag it is handed and passes true on every reopen.
    i.reopen = [](const std::string& dir, bool) { return reopenExisting(dir, true); };
    i.sourceExecutable = KORVO_BINARY;
    i.timings.hostWait = hostWait;
    return i;
  }

  // The file name comes from the task name, which is derived from the folder, so each folder has
  // its own logon entry.
  fs::path entryOf(const fs::path& dir) const {
    return user_.autostart() / (shareTaskName(dir.string()) + ".desktop");
  }

  // A running installation of the previous version in dir.
  ShareInstallInfo installOld(const fs::path& dir, std::optional<bool> startup) {
    fs::create_directories(dir);
    // A consistent record: the executable and task name are derived from the same folder and the
    // port is the one under test. Any difference here would make the upgrade refuse.
    const ShareInstallInfo old{"KorvoShare", "0.2.0", dir.string(), shareHostExecutable(dir.string()),
                               shareTaskName(dir.string()), port_};
    spit(old.executable, kOldHostScript, fs::perms::owner_all);
    spit(dir / "share-install.json", indentJson(toJson(old)));
    // Without a value no device record is written, which the installer treats as startup being on.
    if (startup) {
      spit(dir / "share-device.json",
           std::string(R"({"deviceId": "", "hostname": "", "gateway": "", "startup": )") +
               (*startup ? "true" : "false") + "}");
    }
    // The entry is created even when startup is recorded as false. An upgrade that ends without an
    // entry therefore shows that the installer removed it.
    EXPECT_TRUE(setShareStartup(dir.string(), true).ok());
    EXPECT_TRUE(startShareTask(old).ok());
    // Starting the task doesn't mean the host answers yet, so callers get the record only after
    // the old version is serving or ten seconds have passed.
    EXPECT_TRUE(waitFor(std::chrono::seconds(10), [&] { return servingVersion(dir) == "0.2.0"; }));
    return old;
  }

  // Needs desktop-file-validate on PATH. An ASSERT that fails in here leaves only this helper, and
  // the calling test goes on.
  static void expectValidDesktopFile(const fs::path& file) {
    ASSERT_TRUE(fs::exists(file)) << file;
    Context ctx = Context::background().withTimeout(std::chrono::seconds(20));
    ChildOptions o;
    o.program = "desktop-file-validate";
    o.args = {file.string()};
    Result<CapturedRun> run = runCaptured(ctx, o, 65536);
    ASSERT_TRUE(run.ok()) << run.error().message();
    EXPECT_EQ(run->exitCode, 0) << file << ": " << run->output;
    // The tool can print warnings and still exit with 0, so its output has to be empty too.
    EXPECT_EQ(run->output, "") << file;
  }

  // Declared first, so it is constructed before the ports are probed and destroyed last, after the
  // private user.
  InstallerPortLock lock_;
  PrivateUser user_;
  int64_t port_ = 0;
  std::vector<fs::path> folders_;
};

// A fresh install into a missing folder whose name needs every kind of
// quoting; then the same version again while it runs (nothing written), and
// again after it stopped (written again, started, logon entry restored).
TEST_F(ShareInstallTest, FreshInstallThenReopenThenRestart) {
  // Quotes, the dollar sign, backticks and the backslash need escaping inside a quoted Exec
  // argument, and a percent sign has to be doubled there. The spaces force the quoting itself.
  const fs::path dir = folder("new \"Korvo\" 100% $HOME `id` \\ share");
  const auto started = std::chrono::steady_clock::now();
  Error err = installShare(installer(), dir.string(), port_, true);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(err.ok()) << err.message();
  // The time is only reported; no limit is checked against it.
  std::printf("install time from start to the host answering: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  EXPECT_EQ(servingVersion(dir), "0.2.1");
  const std::string exe = shareHostExecutable(dir.string());
  EXPECT_EQ(slurp(exe), slurp(KORVO_BINARY));
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  // The record is compared as text, so its key order and indentation are checked along with its
  // values.
  const std::string expectedRecord = indentJson(toJson(ShareInstallInfo{
      "KorvoShare", "0.2.1", dir.string(), exe, shareTaskName(dir.string()), port_}));
  EXPECT_EQ(slurp(dir / "share-install.json"), expectedRecord);
  for (const char* name : {"LICENSE", "THIRD_PARTY_NOTICES.md", "licenses/Boost-LICENSE_1_0.txt",
                           "licenses/Apache-2.0.txt", "licenses/zlib-LICENSE.txt"}) {
    // The size floor catches a licence file that was created but left empty or nearly so.
    EXPECT_GT(fs::file_size(dir / name), 100u) << name;
    EXPECT_EQ(fs::status(dir / name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write) << name;
  }
  // The host serves the MCP port the record names.
  EXPECT_FALSE(probeLoopbackPort(static_cast<int>(port_)).ok());

  // The logon entry and both launchers: valid, and their commands read back
  // as exactly the installed program with the task's arguments.
  const fs::path entry = entryOf(dir);
  expectValidDesktopFile(entry);
  expectValidDesktopFile(dir / "管理 Korvo Share.desktop");
  expectValidDesktopFile(user_.desktop() / "Korvo Share 管理.desktop");
  Result<std::map<std::string, std::string>> keys = parseDesktopEntry(slurp(entry));
  ASSERT_TRUE(keys.ok());
  Result<std::vector<std::string>> argv = parseDesktopExec(keys->at("Exec"));
  ASSERT_TRUE(argv.ok()) << argv.error().message();
  // The folder name holds the special characters, so getting it back unchanged as a single
  // argument proves that escaping and parsing agree.
  EXPECT_EQ(*argv, (std::vector<std::string>{exe, "--host", "--data-dir", dir.string(), "--mcp-port",
                                             std::to_string(port_), "--ui-port", "0", "--no-browser"}));
  Result<std::map<std::string, std::string>> launcher = parseDesktopEntry(slurp(dir / "管理 Korvo Share.desktop"));
  ASSERT_TRUE(launcher.ok());
  Result<std::vector<std::string>> launcherArgv = parseDesktopExec(launcher->at("Exec"));
  ASSERT_TRUE(launcherArgv.ok());
  // The logon entry ends with the plain flag, while the launcher a user clicks turns it off.
  EXPECT_EQ(launcherArgv->back(), "--no-browser=false");

  // Running: reopened, nothing written anywhere.
  const Snapshot before = snapshot({dir, user_.autostart(), user_.desktop()});
  err = installShare(installer(), dir.string(), port_, true);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(snapshot({dir, user_.autostart(), user_.desktop()}), before);

  // Stopped, with the logon entry gone and startup recorded as off: written
  // again, started, and the entry is back.
  quitHost(dir);
  // If the old process still answered, the next install would merely reopen it and the checks
  // below would prove nothing.
  ASSERT_EQ(servingVersion(dir), "");
  ASSERT_TRUE(setShareStartup(dir.string(), false).ok());
  ASSERT_FALSE(fs::exists(entry));
  spit(dir / "share-device.json", R"({"deviceId": "", "hostname": "", "gateway": "", "startup": false})");
  // With the program gone, the install has to write it again before anything can start. The entry
  // also returns although startup is recorded as false, unlike in an upgrade, which keeps the
  // recorded setting.
  fs::remove(exe);
  err = installShare(installer(), dir.string(), port_, true);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(servingVersion(dir), "0.2.1");
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_EQ(slurp(exe), slurp(KORVO_BINARY));
}

TEST_F(ShareInstallTest, FreshInstallIntoEmptyExistingFolder) {
  const fs::path dir = folder("empty");
  // An existing folder is accepted when it is empty; one foreign file is enough for a refusal, as
  // RefusalsChangeNothing shows.
  fs::create_directories(dir);
  Error err = installShare(installer(), dir.string(), port_, true);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(servingVersion(dir), "0.2.1");
  EXPECT_TRUE(fs::exists(entryOf(dir)));
}

// Refusals that must leave everything as it was: the folder, the logon
// entries and the desktop.
TEST_F(ShareInstallTest, RefusalsChangeNothing) {
  const fs::path foreign = folder("foreign");
  spit(foreign / "notes.txt", "mine");
  const fs::path missing = folder("missing");
  const fs::path other = folder("other-record");
  // The record decodes and agrees with itself, but it describes another folder, so it doesn't make
  // this one an installation.
  spit(other / "share-install.json",
       indentJson(toJson(ShareInstallInfo{"KorvoShare", "0.2.1", "/somewhere/else", "/somewhere/else/KorvoShareHost",
                                          shareTaskName("/somewhere/else"), port_})));
  const fs::path broken = folder("broken-record");
  spit(broken / "share-install.json", "{not json");

  struct Case {
    const char* name;
    fs::path dir;
    int64_t port;
    std::string message;
  };
  // 17343 is neither of the two permitted ports. "/tmp/..//" cleans to "/", so the root check has
  // to work on the cleaned path and not on the text as given.
  const std::vector<Case> cases = {
      {"wrong port", missing, 17343, "服务端口必须与邀请码对应（普通电脑 17322，隔离测试 17342）"},
      {"volume root", "/", port_, "请使用独立安装文件夹"},
      {"volume root written loosely", "/tmp/..//", port_, "请使用独立安装文件夹"},
      {"foreign files", foreign, port_, "安装目录已有其他文件；请使用空文件夹，避免覆盖现有服务"},
      {"record of another folder", other, port_, "安装目录不是有效的 Korvo Share 安装"},
      {"record that does not decode", broken, port_, "安装目录不是有效的 Korvo Share 安装"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so a change is reported under the case that made it.
    const Snapshot before = snapshot({user_.root()});
    Error err = installShare(installer(), c.dir.string(), c.port, true);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(snapshot({user_.root()}), before);
  }
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(ShareInstallTest, PortTakenBeforeWritingChangesNothing) {
  // The listener lives until the end of the test and so holds the port during the whole install.
  Result<std::unique_ptr<HttpServer>> holder = HttpServer::listen("127.0.0.1", static_cast<int>(port_), {});
  ASSERT_TRUE(holder.ok()) << holder.error().message();
  const fs::path dir = folder("port-taken");
  Error err = installShare(installer(), dir.string(), port_, true);
  EXPECT_EQ(err.message(), "本机服务端口 " + std::to_string(port_) + " 已被占用；未改动现有连接");
  // Not even the target folder or the autostart folder has been created, so the port check comes
  // before the first write.
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(user_.autostart()));
}

// An upgrade of the previous version whose startup is off: backed up, the
// old host stopped through its own panel, its port freed, the new host
// answering, and no logon entry left.
TEST_F(ShareInstallTest, UpgradeFromPreviousVersion) {
  const fs::path dir = folder("upgrade");
  const ShareInstallInfo old = installOld(dir, false);
  const std::string oldRecord = slurp(dir / "share-install.json");
  // Read before the upgrade, because afterwards the folder leads to the new host's panel.
  // installOld has already waited for the old host to answer.
  const PanelAddress oldPanel = *panelOf(dir);

  Error err = installShare(installer(), dir.string(), port_, true);
  ASSERT_TRUE(err.ok()) << err.message();

  EXPECT_EQ(servingVersion(dir), "0.2.1");
  EXPECT_FALSE(callPanel(oldPanel, "GET", "/api/status").ok());  // the old host is gone
  // The backup folder is named after the version being replaced, and it holds both the program and
  // its record as they were.
  EXPECT_EQ(slurp(dir / "update-backups" / "0.2.0" / "KorvoShareHost"), kOldHostScript);
  EXPECT_EQ(slurp(dir / "update-backups" / "0.2.0" / "share-install.json"), oldRecord);
  // The backup keeps its execute permission, so it could be run again as it is.
  EXPECT_EQ(fs::status(dir / "update-backups" / "0.2.0" / "KorvoShareHost").permissions() & fs::perms::all,
            fs::perms::owner_all);
  // The new program replaces the old one at the same path, so the path in the record stays valid.
  EXPECT_EQ(slurp(old.executable), slurp(KORVO_BINARY));
  Result<ShareInstallInfo> now = decodeShareInstallInfo(slurp(dir / "share-install.json"));
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->version, "0.2.1");
  EXPECT_FALSE(fs::exists(entryOf(dir)));  // the old startup setting (off) is kept
}

// The new host never answers (its settings file is damaged, so it ends at
// start): everything the upgrade replaced is restored byte for byte and the
// old host runs again.
TEST_F(ShareInstallTest, UpgradeRollsBackWhenTheNewHostNeverAnswers) {
  const fs::path dir = folder("rollback");
  const ShareInstallInfo old = installOld(dir, std::nullopt);
  spit(dir / "settings.json", "{damaged");
  const std::string oldRecord = slurp(dir / "share-install.json");

  // The new host will never answer, so a short wait keeps the test quick without changing the
  // outcome.
  Error err = installShare(installer(std::chrono::seconds(3)), dir.string(), port_, true);
  EXPECT_EQ(err.message(), kHostSilent);

  EXPECT_EQ(slurp(old.executable), kOldHostScript);
  EXPECT_EQ(fs::status(old.executable).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(slurp(dir / "share-install.json"), oldRecord);
  // The restored host may need a moment after installShare returns, hence the wait instead of a
  // single check.
  EXPECT_TRUE(waitFor(std::chrono::seconds(10), [&] { return servingVersion(dir) == "0.2.0"; }));
  EXPECT_TRUE(fs::exists(entryOf(dir)));  // startup was on (no device record)
}

// Checks on the old installation happen before anything is stopped.
TEST_F(ShareInstallTest, UpgradeRefusalsLeaveTheOldHostRunning) {
  const fs::path dir = folder("refused-upgrade");
  installOld(dir, true);
  // The other permitted port, so the request passes the general port check and is refused because
  // it differs from the port in the old record.
  const int64_t otherPort = port_ == kSharePilotPort ? kShareOrdinaryPort : kSharePilotPort;

  Error err = installShare(installer(), dir.string(), otherPort, true);
  EXPECT_EQ(err.message(), kMismatch);
  EXPECT_EQ(servingVersion(dir), "0.2.0");

  // Valid JSON, but startup is a string and not a boolean. The installer refuses instead of
  // assuming a setting.
  spit(dir / "share-device.json", "{\"startup\": \"yes\"}");
  const Snapshot before = snapshot({dir, user_.autostart()});
  err = installShare(installer(), dir.string(), port_, true);
  EXPECT_EQ(err.message(), "旧安装的启动设置无法读取；未改动");
  EXPECT_EQ(servingVersion(dir), "0.2.0");
  EXPECT_EQ(snapshot({dir, user_.autostart()}), before);
}

// Works on records alone, with no host or folder behind them, so it needs neither the fixture nor
// a free port.
TEST(ShareUpgradeCheck, AcceptsOnlyAConsistentPreviousInstallation) {
  const std::string dir = "/home/u/Documents/KorvoShare";
  const ShareInstallInfo good{"KorvoShare", "0.2.0", dir, shareHostExecutable(dir), shareTaskName(dir), 17322};
  EXPECT_TRUE(validateShareUpgrade(17322, good).ok());
  struct Case {
    const char* name;
    std::function<void(ShareInstallInfo&)> change;
    int64_t port;
  };
  // Each case changes one thing, so the refusal can be traced to it. In the last one the requested
  // and recorded ports agree on 17343, so comparing them isn't enough: the port itself must be a
  // permitted one.
  const std::vector<Case> cases = {
      {"application", [](ShareInstallInfo& i) { i.application = "korvoshare"; }, 17322},
      {"same version", [](ShareInstallInfo& i) { i.version = "0.2.1"; }, 17322},
      {"older version", [](ShareInstallInfo& i) { i.version = "0.1.9"; }, 17322},
      {"executable elsewhere", [](ShareInstallInfo& i) { i.executable = "/tmp/KorvoShareHost"; }, 17322},
      {"task name of another folder", [](ShareInstallInfo& i) { i.taskName = shareTaskName("/other"); }, 17322},
      {"other port requested", [](ShareInstallInfo&) {}, 17342},
      {"recorded port not allowed", [](ShareInstallInfo& i) { i.mcpPort = 17343; }, 17343},
  };
  for (const Case& c : cases) {
    // A fresh copy, so changes don't add up from case to case.
    ShareInstallInfo info = good;
    c.change(info);
    EXPECT_EQ(validateShareUpgrade(c.port, info).message(), kMismatch) << c.name;
  }
}

TEST(ShareTaskName, CleanedLowerCasedDigest) {
  // Expected values: SHA-256 of the lower-cased path, computed independently.
  EXPECT_EQ(shareTaskName("/home/User/Documents/KorvoShare"), "KorvoShare-4854628677cd");
  // A trailing slash and the case of letters make no difference to the name.
  EXPECT_EQ(shareTaskName("/home/user/Documents/KorvoShare/"), shareTaskName("/home/User/Documents/KorvoShare"));
  // Doubled slashes, "." and "x/.." are resolved before hashing, so both spellings give
  // /home/user/Documents/KorvoShare.
  EXPECT_EQ(shareTaskName("/home//user/./Documents/x/../KorvoShare"),
            shareTaskName("/home/user/Documents/KorvoShare"));
  // Lower-casing has to cover letters beyond ASCII, here German and Greek.
  EXPECT_EQ(shareTaskName("/home/ÄNNA/ΣΟΦΙΑ"), shareTaskName("/home/änna/σοφια"));
  // The whole path is hashed, so equal last folder names don't collide.
  EXPECT_NE(shareTaskName("/home/a/KorvoShare"), shareTaskName("/home/b/KorvoShare"));
}

// The installer mode of the program itself: its flags, exit statuses and
// error output, and one real install on a fresh private user.
TEST_F(ShareInstallTest, ProgramInstallerMode) {
  // Uses EXPECT because ASSERT can't be used in a function that returns a value. If the program
  // can't be run, the exit code -1 makes the caller's checks fail.
  auto run = [](std::vector<std::string> args) {
    ChildOptions o;
    o.program = KORVO_BINARY;
    o.args = std::move(args);
    Result<CapturedRun> r = runCaptured(Context::background().withTimeout(std::chrono::seconds(60)), o, 65536);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : CapturedRun{-1, "", false};
  };
  // A flag value that doesn't parse ends with status 2 and the flag descriptions, as does an
  // unknown flag; asking for help prints them with status 0.
  CapturedRun bad = run({"--mcp-port=abc"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_THAT(bad.output, HasSubstr("Dedicated MCP listener; pilot invitations use 17342"));
  EXPECT_THAT(bad.output, HasSubstr("Install without opening the local setup page"));
  EXPECT_EQ(run({"--bogus"}).exitCode, 2);
  CapturedRun help = run({"-h"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_THAT(help.output, HasSubstr("Dedicated Korvo Share installation directory"));
  const fs::path refused = folder("refused");
  CapturedRun wrongPort = run({"--install-dir", refused.string(), "--mcp-port", "17343", "--no-browser"});
  EXPECT_EQ(wrongPort.exitCode, 1);
  // A refused install is status 1, and the output is the message alone, without the flag
  // descriptions.
  EXPECT_EQ(wrongPort.output, "服务端口必须与邀请码对应（普通电脑 17322，隔离测试 17342）\n");

  const fs::path dir = folder("program");
  CapturedRun ok = run({"--install-dir", dir.string(), "--mcp-port", std::to_string(port_), "--no-browser"});
  EXPECT_EQ(ok.exitCode, 0) << ok.output;
  // This version comes from the program itself and not from installer(), so the two have to be
  // raised together.
  EXPECT_EQ(servingVersion(dir), "0.2.1");
  expectValidDesktopFile(entryOf(dir));
  // Run again from the installed copy itself: reopens, nothing written.
  const Snapshot before = snapshot({dir, user_.autostart()});
  ChildOptions again;
  // Source and target are now the same file, and the equal snapshots show that it wasn't copied
  // over itself.
  again.program = shareHostExecutable(dir.string());
  again.args = {"--install-dir", dir.string(), "--mcp-port", std::to_string(port_), "--no-browser"};
  Result<CapturedRun> second = runCaptured(Context::background().withTimeout(std::chrono::seconds(60)), again, 65536);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->exitCode, 0) << second->output;
  EXPECT_EQ(snapshot({dir, user_.autostart()}), before);
}

}  // namespace
}  // namespace korvo
