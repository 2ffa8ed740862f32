/*
 * Installs the host program into a folder, or reopens, repairs or upgrades what is already there.
 * installShare reads the folder's record to pick the case, and for an older version
 * prepareShareUpgrade first backs up and stops the old host and hands back a rollback closure. A
 * common final step then writes licences, program and record, registers and starts the task, and
 * polls until the host answers. The record must be on disk before setShareStartup, which reads it
 * back, and the task must be registered before it is started. A failure after the old host has
 * stopped runs the rollback.
 */
#include "share/share_install.h"

#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include "base/codec.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/unicode_case.h"
#include "base/web_assets.h"
#include "platform/files.h"
#include "platform/loopback_port.h"
#include "platform/native_error.h"
#include "platform/process_env.h"
#include "platform/system_info.h"
#include "share/share_task.h"

namespace korvo {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDeviceFile = "share-device.json";

const char kPortMessage[] = "服务端口必须与邀请码对应（普通电脑 17322，隔离测试 17342）";
const char kVolumeRootMessage[] = "请使用独立安装文件夹";
const char kForeignFilesMessage[] = "安装目录已有其他文件；请使用空文件夹，避免覆盖现有服务";
const char kNotInstallationMessage[] = "安装目录不是有效的 Korvo Share 安装";
const char kOldStartupUnreadable[] = "旧安装的启动设置无法读取；未改动";
const char kUpgradeMismatchMessage[] = "旧安装身份或版本不匹配，未改动。请保留原安装并联系管理员";
const char kOldStartupInvalid[] = "旧安装启动设置无效；未改动";
const char kOldPortBusyMessage[] = "旧安装的端口尚未释放；未终止占用端口的其他进程";
const char kPortTakenFormat[] = "本机服务端口 %d 已被占用；未改动现有连接";
const char kHostSilentMessage[] = "后台启动未完成。请检查系统的启动任务，或重新打开安装包；未改动现有服务";

// The licence texts built into the program and where they go in the folder
// ("/" separates folders).
struct LicenseFile {
  // Key looked up with webAsset; a name that is not built in makes writeLicenses fail.
  std::string_view asset;
  std::string_view target;
};
constexpr LicenseFile kLicenseFiles[] = {
    {"license-korvo-share.txt", "LICENSE"},
    {"third-party-notices.md", "THIRD_PARTY_NOTICES.md"},
    {"license-boost.txt", "licenses/Boost-LICENSE_1_0.txt"},
    {"license-apache-2.0.txt", "licenses/Apache-2.0.txt"},
    {"license-curl.txt", "licenses/curl-COPYING.txt"},
    {"license-libarchive.txt", "licenses/libarchive-COPYING.txt"},
    {"license-libzip.txt", "licenses/libzip-LICENSE.txt"},
    {"license-zlib.txt", "licenses/zlib-LICENSE.txt"},
};

std::string pathIn(const std::string& dir, std::string_view name) { return utf8Path(fsPath(dir) / fsPath(name)); }

// The startup choice recorded in share-device.json: nullopt for a missing
// file, an error for another read failure or a record that does not decode.
Result<std::optional<bool>> readDeviceStartup(const std::string& dir, const char* undecodable) {
  Result<std::string> text = readFile(pathIn(dir, kDeviceFile));
  if (!text.ok()) {
    if (isNotFound(text.error())) return std::optional<bool>();
    return text.error();
  }
  Result<json::object> obj = parseJsonObject(*text);
  // The message comes from the caller, so the same broken record reads as "unreadable" during
  // installShare and as "invalid" during prepareShareUpgrade.
  if (!obj.ok()) return Error::make(undecodable);
  JsonReader r(*obj);
  std::string deviceId, hostname, gateway;
  bool startup = false;
  // The three strings are read just to prove that the record decodes; their values are dropped.
  if (!r.str("deviceId", &deviceId).ok() || !r.str("hostname", &hostname).ok() ||
      !r.str("gateway", &gateway).ok() || !r.boolean("startup", &startup).ok()) {
    return Error::make(undecodable);
  }
  return std::optional<bool>(startup);
}

// Polls `ready` every poll interval until it holds or `limit` has passed
// since the call.
bool pollUntil(const ShareInstallTimings& t, std::chrono::milliseconds limit, const std::function<bool()>& ready) {
  const Clock::time_point until = Clock::now() + limit;
  for (;;) {
    // Checked before the clock, so the condition is tested at least once even with a zero limit.
    // With the default 20000 ms limit and 250 ms poll that gives about 80 tries, fewer when the
    // check itself is slow.
    if (ready()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(t.poll);
  }
}

Error writeLicenses(const std::string& folder) {
  RETURN_IF_ERROR(makeDirs(pathIn(folder, "licenses")));
  for (const LicenseFile& f : kLicenseFiles) {
    std::optional<std::string_view> text = webAsset(f.asset);
    if (!text) return errorf("missing built-in file %s", f.asset);
    std::string name(f.target);
    for (char& c : name) {
      // Turns "licenses/zlib-LICENSE.txt" into "licenses\zlib-LICENSE.txt" on Windows. The cast is
      // needed because the separator is a wide character there.
      if (c == '/') c = static_cast<char>(fs::path::preferred_separator);
    }
    RETURN_IF_ERROR(atomicWrite(pathIn(folder, name), *text, 0600));
  }
  return Error();
}

Error copyProgram(const ShareInstaller& installer, const std::string& target) {
  std::string source = installer.sourceExecutable;
  if (source.empty()) {
    ASSIGN_OR_RETURN(source, programPath());
  }
  std::error_code ec;
  // Skips the copy when the installer already runs from the target path, also when the two
  // spellings differ. If the target does not exist yet, equivalent reports through ec and yields
  // false, so the copy goes ahead.
  if (source == target || fs::equivalent(fsPath(source), fsPath(target), ec)) return Error();
  ASSIGN_OR_RETURN(std::string bytes, readFile(source));
  return atomicWrite(target, bytes, 0700);
}

// The result is an error even when the undo succeeds, since the installation still failed. If the
// undo fails too, its message follows on a second line and the first error stays wrapped. An empty
// rollback means there is nothing to undo.
Error joinRollback(const Error& err, const ShareRollback& rollback) {
  if (!rollback) return err;
  Error undo = rollback();
  if (undo.ok()) return err;
  return errorf("%w\n%s", err, undo.message());
}

}  // namespace

json::value toJson(const ShareInstallInfo& info) {
  json::object o;
  o["application"] = info.application;
  o["version"] = info.version;
  o["directory"] = info.directory;
  o["executable"] = info.executable;
  o["taskName"] = info.taskName;
  o["mcpPort"] = info.mcpPort;
  return o;
}

Result<ShareInstallInfo> decodeShareInstallInfo(std::string_view text) {
  ASSIGN_OR_RETURN(json::object obj, parseJsonObject(text));
  ShareInstallInfo info;
  JsonReader r(obj);
  RETURN_IF_ERROR(r.str("application", &info.application));
  RETURN_IF_ERROR(r.str("version", &info.version));
  RETURN_IF_ERROR(r.str("directory", &info.directory));
  RETURN_IF_ERROR(r.str("executable", &info.executable));
  RETURN_IF_ERROR(r.str("taskName", &info.taskName));
  RETURN_IF_ERROR(r.int64("mcpPort", &info.mcpPort));
  return info;
}

bool isShareMcpPort(int64_t port) { return port == kShareOrdinaryPort || port == kSharePilotPort; }

std::string shareDefaultDirectory() {
  const std::string home = userHomeDir();
  if (!home.empty()) return utf8Path(fsPath(home) / "Documents" / "KorvoShare");
  std::error_code ec;
  return utf8Path(fs::temp_directory_path(ec) / "KorvoShare");
}

std::string shareTaskName(const std::string& folder) {
  // Lower-casing gives two spellings of a folder that differ in case the same task.
  // setShareStartup and validateShareUpgrade recompute this name and compare it with the record,
  // so a changed derivation would make them refuse existing installations.
  const std::string digest = sha256(toLowerUnicode(cleanPath(folder)));
  return "KorvoShare-" + hexEncode(std::string_view(digest).substr(0, 6));
}

Error validateShareUpgrade(int64_t port, const ShareInstallInfo& old) {
  // Executable and task name are recomputed from the recorded folder, not taken on faith from the
  // record. The port cannot change in an upgrade: a record with 17322 is refused when 17342 is
  // requested.
  if (old.application != kShareApplication || old.version != kShareUpgradableVersion ||
      old.executable != shareHostExecutable(old.directory) || old.taskName != shareTaskName(old.directory) ||
      port != old.mcpPort || !isShareMcpPort(port)) {
    return Error::make(kUpgradeMismatchMessage);
  }
  return Error();
}

Error prepareShareUpgrade(const ShareInstaller& installer, int64_t port, const ShareInstallInfo& old,
                          ShareRollback* rollback) {
  *rollback = nullptr;
  RETURN_IF_ERROR(validateShareUpgrade(port, old));
  const std::string recordPath = pathIn(old.directory, kShareInstallFile);
  // Program and record are held in memory because the rollback restores from these bytes, not from
  // the backup folder. Reading them before the stop means that a read failure leaves the old host
  // running.
  ASSIGN_OR_RETURN(std::string oldProgram, readFile(old.executable));
  ASSIGN_OR_RETURN(std::string oldRecord, readFile(recordPath));
  ASSIGN_OR_RETURN(std::optional<bool> recorded, readDeviceStartup(old.directory, kOldStartupInvalid));
  // Without a device record the startup choice counts as on.
  const bool oldStartup = recorded.value_or(true);

  const std::string backup = utf8Path(fsPath(old.directory) / fsPath(kShareBackupFolder) / fsPath(old.version));
  RETURN_IF_ERROR(makeDirs(backup));
  RETURN_IF_ERROR(atomicWrite(pathIn(backup, utf8Path(fsPath(old.executable).filename())), oldProgram, 0700));
  RETURN_IF_ERROR(atomicWrite(pathIn(backup, kShareInstallFile), oldRecord, 0600));

  // Captures by value, since the closure outlives this call. The byte strings are moved in, so the
  // backup writes above have to come first.
  ShareRollback undo = [old, recordPath, oldProgram = std::move(oldProgram), oldRecord = std::move(oldRecord),
                        oldStartup]() -> Error {
    // The failed installation may already have started the new host from the same path, so it is
    // stopped before its program is replaced.
    RETURN_IF_ERROR(stopShareInstallation(old));
    RETURN_IF_ERROR(atomicWrite(old.executable, oldProgram, 0700));
    RETURN_IF_ERROR(atomicWrite(recordPath, oldRecord, 0600));
    // Needs the restored record, and the task has to be registered for startShareTask to work. A
    // startup choice of off is therefore put back only after the start.
    RETURN_IF_ERROR(setShareStartup(old.directory, true));
    RETURN_IF_ERROR(startShareTask(old));
    if (!oldStartup) RETURN_IF_ERROR(setShareStartup(old.directory, false));
    return Error();
  };

  // Until this succeeds *rollback stays empty, so an earlier failure gives the caller nothing to
  // undo. From here on, including a port timeout, the caller receives the closure.
  RETURN_IF_ERROR(stopShareInstallation(old));
  *rollback = std::move(undo);
  const bool freed = pollUntil(installer.timings, installer.timings.portWait,
                               [port] { return probeLoopbackPort(static_cast<int>(port)).ok(); });
  if (!freed) return Error::make(kOldPortBusyMessage);
  return Error();
}

Error installShare(const ShareInstaller& installer, const std::string& folderArg, int64_t port, bool noBrowser) {
  if (!isShareMcpPort(port)) return Error::make(kPortMessage);
  std::error_code ec;
  fs::path absolute = fs::absolute(fsPath(folderArg), ec);
  if (ec) return nativeError("absolute " + folderArg, ec.value());
  // The absolute, cleaned form is what gets recorded, hashed into the task name and compared with
  // old->directory, so relative spellings of one folder match.
  const std::string folder = cleanPath(utf8Path(absolute));
  if (fsPath(folder) == fsPath(folder).root_path()) return Error::make(kVolumeRootMessage);

  const std::string recordPath = pathIn(folder, kShareInstallFile);
  bool wantStartup = true;
  ShareRollback rollback;
  Result<std::string> existing = readFile(recordPath);
  if (!existing.ok()) {
    if (!isNotFound(existing.error())) return existing.error();
    fs::directory_iterator it(fsPath(folder), ec);
    // A missing folder sets ec and counts as fresh, as does an empty one; a folder with entries
    // but no record is refused.
    if (!ec && it != fs::directory_iterator()) return Error::make(kForeignFilesMessage);
  } else {
    Result<ShareInstallInfo> old = decodeShareInstallInfo(*existing);
    if (!old.ok() || old->application != kShareApplication || old->directory != folder) {
      return Error::make(kNotInstallationMessage);
    }
    if (old->version == installer.version) {
      // A host that answers ends the call with nothing written. Otherwise control falls through to
      // the common step, which installs the same version again with an empty rollback.
      if (installer.reopen(folder, noBrowser)) return Error();
    } else {
      ASSIGN_OR_RETURN(std::optional<bool> recorded, readDeviceStartup(folder, kOldStartupUnreadable));
      wantStartup = recorded.value_or(true);
      Error prepared = prepareShareUpgrade(installer, port, *old, &rollback);
      if (!prepared.ok()) return joinRollback(prepared, rollback);
    }
  }

  // Everything from here on is undone by the rollback of an upgrade.
  auto finish = [&]() -> Error {
    // Comes before the first write, so a fresh folder stays untouched when the port is taken.
    if (!probeLoopbackPort(static_cast<int>(port)).ok()) return errorf(kPortTakenFormat, port);
    RETURN_IF_ERROR(makeDirs(folder));
    RETURN_IF_ERROR(writeLicenses(folder));
    const std::string executable = shareHostExecutable(folder);
    RETURN_IF_ERROR(copyProgram(installer, executable));
    const ShareInstallInfo info{std::string(kShareApplication), installer.version, folder, executable,
                                shareTaskName(folder), port};
    RETURN_IF_ERROR(atomicWrite(recordPath, indentJson(toJson(info)), 0600));
    RETURN_IF_ERROR(writeShareTaskFiles(folder));
    // Registered even when startup was off, because startShareTask starts the registered task. The
    // recorded choice is applied at the end, once the host has answered.
    RETURN_IF_ERROR(setShareStartup(folder, true));
    RETURN_IF_ERROR(startShareTask(info));
    // Polling stops at the first answer, so the probe that finds the host is also the one that
    // opens the page.
    const bool answered = pollUntil(installer.timings, installer.timings.hostWait,
                                    [&] { return installer.reopen(folder, noBrowser); });
    if (!answered) return Error::make(kHostSilentMessage);
    if (!wantStartup) return setShareStartup(folder, false);
    return Error();
  };
  Error err = finish();
  if (err.ok()) return err;
  return joinRollback(err, rollback);
}

}  // namespace korvo
