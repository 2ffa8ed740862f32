// The share edition's installer: the installation folder and its record
// share-install.json, the task name, the four folder states (fresh, running,
// stopped, an installation of the previous version) and the upgrade with its
// rollback. Runs on the installer's one thread; no lock, no thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace korvo {

inline constexpr std::string_view kShareApplication = "KorvoShare";
inline constexpr std::string_view kShareInstallFile = "share-install.json";
inline constexpr std::string_view kShareUpgradableVersion = "0.2.0";
inline constexpr std::string_view kShareBackupFolder = "update-backups";
inline constexpr int64_t kShareOrdinaryPort = 17322;
inline constexpr int64_t kSharePilotPort = 17342;

// share-install.json.
struct ShareInstallInfo {
  std::string application;
  std::string version;
  std::string directory;   // absolute installation folder
  std::string executable;  // the installed host program inside it
  std::string taskName;
  int64_t mcpPort = 0;
};
// {"application", "version", "directory", "executable", "taskName", "mcpPort"}.
json::value toJson(const ShareInstallInfo& info);
// Lenient reading of the record (members matched without regard to case).
Result<ShareInstallInfo> decodeShareInstallInfo(std::string_view text);

// 17322 (ordinary computers) or 17342 (pilot invitations).
bool isShareMcpPort(int64_t port);

// The home folder, "Documents", "KorvoShare"; the temporary folder and
// "KorvoShare" when the home folder is unknown.
std::string shareDefaultDirectory();

// "KorvoShare-" and 12 lower-case hex digits: the first 6 bytes of SHA-256
// over the cleaned, Unicode-lower-cased folder path.
std::string shareTaskName(const std::string& folder);

// The installed host program of a folder: KorvoShareHost.exe on Windows,
// KorvoShareHost elsewhere.
std::string shareHostExecutable(const std::string& folder);

// Accepts only an installation of the upgradable version whose record is
// consistent with its folder and whose port is the requested one.
Error validateShareUpgrade(int64_t port, const ShareInstallInfo& old);

// Waits of the installer. The defaults are the product's; only tests shorten
// them.
struct ShareInstallTimings {
  std::chrono::milliseconds hostWait{20000};  // for the started host to answer
  std::chrono::milliseconds portWait{20000};  // for the stopped host's port to close
  std::chrono::milliseconds poll{250};
};

// What the installer needs from the rest of the program.
struct ShareInstaller {
  std::string version;  // written into share-install.json
  // The single-instance probe of the host: true when a host serving `dir`
  // answers (its page opened unless noBrowser).
  std::function<bool(const std::string& dir, bool noBrowser)> reopen;
  // The program copied into the folder; empty means this running program.
  std::string sourceExecutable;
  ShareInstallTimings timings;
};

// Undoes an upgrade that failed after the old installation was stopped.
using ShareRollback = std::function<Error()>;

// Backs the old installation up, stops it and waits for its port. On error
// the rollback (possibly empty) must still be run by the caller.
Error prepareShareUpgrade(const ShareInstaller& installer, int64_t port, const ShareInstallInfo& old,
                          ShareRollback* rollback);

// Installs, restarts, reopens or upgrades the installation in `folder`.
Error installShare(const ShareInstaller& installer, const std::string& folder, int64_t port, bool noBrowser);

}  // namespace korvo
