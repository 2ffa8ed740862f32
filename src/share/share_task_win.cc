// The logon task through the Task Scheduler: the embedded share-task.ps1 and
// share-upgrade.ps1 run by Windows PowerShell, and schtasks.exe to start a
// registered task now.
#include <string>
#include <vector>

#include "base/context.h"
#include "base/utf8.h"
#include "base/web_assets.h"
#include "platform/files.h"
#include "platform/run_captured.h"
#include "share/share_task.h"
#include "share/share_task_internal.h"

namespace korvo {

namespace {

constexpr std::string_view kTaskScript = "share-task.ps1";
constexpr std::string_view kUpgradeScript = "share-upgrade.ps1";
constexpr size_t kOutputLimit = 64 * 1024;
// Windows PowerShell 5.1 reads a script without a byte-order mark in the
// ANSI code page, which would mangle the Chinese shortcut names.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string scriptPath(const std::string& dir, std::string_view name) {
  return utf8Path(fsPath(dir) / fsPath(name));
}

Error writeScript(const std::string& dir, std::string_view name) {
  std::optional<std::string_view> script = webAsset(name);
  if (!script) return errorf("missing built-in file %s", name);
  std::string bytes(kUtf8Bom);
  bytes += *script;
  return atomicWrite(scriptPath(dir, name), bytes, 0600);
}

// Runs a script with PowerShell to its end: the exit code and output, or
// the start error.
Result<CapturedRun> runScript(const std::string& script, const std::string& infoPath,
                              const std::vector<std::string>& extra) {
  ChildOptions options;
  options.program = "powershell.exe";
  options.args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", script,
                  "-InstallInfo", infoPath};
  options.args.insert(options.args.end(), extra.begin(), extra.end());
  return runCaptured(Context::background(), options, kOutputLimit);
}

}  // namespace

std::string shareHostExecutable(const std::string& folder) {
  return utf8Path(fsPath(folder) / "KorvoShareHost.exe");
}

Error writeShareTaskFiles(const std::string& folder) { return writeScript(folder, kTaskScript); }

Error applyShareStartup(const ShareInstallInfo& info, const std::string& infoPath, bool enable) {
  Result<CapturedRun> run = runScript(scriptPath(info.directory, kTaskScript), infoPath,
                                      {"-Mode", enable ? "Enable" : "Disable"});
  if (!run.ok()) return errorf("开机启动设置失败：%s", run.error().message());
  if (run->exitCode != 0) return errorf("开机启动设置失败：%s", std::string(trimSpace(run->output)));
  return Error();
}

Error startShareTask(const ShareInstallInfo& info) {
  ChildOptions options;
  options.program = "schtasks.exe";
  options.args = {"/Run", "/TN", info.taskName};
  Result<CapturedRun> run = runCaptured(Context::background(), options, kOutputLimit);
  if (!run.ok()) return errorf("Windows 无法启动此安装的任务：%s", run.error().message());
  if (run->exitCode != 0) return errorf("Windows 无法启动此安装的任务：%s", std::string(trimSpace(run->output)));
  return Error();
}

Error stopShareInstallation(const ShareInstallInfo& info) {
  const char kFailed[] = "无法停止此安装自己的启动任务；未终止其他进程";
  if (Error err = writeScript(info.directory, kUpgradeScript); !err.ok()) return err;
  const std::string infoPath = utf8Path(fsPath(info.directory) / fsPath(kShareInstallFile));
  Result<CapturedRun> run = runScript(scriptPath(info.directory, kUpgradeScript), infoPath, {});
  if (!run.ok() || run->exitCode != 0) return Error::make(kFailed);
  return Error();
}

}  // namespace korvo
