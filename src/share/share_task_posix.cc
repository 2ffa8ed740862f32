// The logon task as an XDG autostart entry: <config>/autostart/<taskName>.desktop
// runs the installed host with the task's arguments at the start of the
// user's desktop session. Starting the task starts that same command detached
// in a session of its own; stopping an installation asks the host recorded
// in its instance.json to quit through its own control panel.
#include <filesystem>
#include <thread>

#include "base/context.h"
#include "base/http.h"
#include "base/json.h"
#include "base/utf8.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/process_env.h"
#include "platform/run_captured.h"
#include "share/desktop_entry.h"
#include "share/share_task.h"
#include "share/share_task_internal.h"

namespace korvo {

namespace {

constexpr std::string_view kShortcutName = "管理 Korvo Share.desktop";
constexpr std::string_view kDesktopShortcutName = "Korvo Share 管理.desktop";
constexpr auto kStopWait = std::chrono::seconds(20);
constexpr auto kStopPoll = std::chrono::milliseconds(250);
const char kStopFailed[] = "无法停止此安装自己的启动任务；未终止其他进程";

Result<std::string> autostartEntryPath(const ShareInstallInfo& info) {
  const std::string config = userConfigDir();
  if (config.empty()) return Error::make("no configuration folder (neither XDG_CONFIG_HOME nor HOME is set)");
  return utf8Path(fsPath(config) / "autostart" / fsPath(info.taskName + ".desktop"));
}

std::vector<std::string> commandOf(const ShareInstallInfo& info, const std::vector<std::string>& args) {
  std::vector<std::string> argv{info.executable};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string desktopFile(std::string_view name, const ShareInstallInfo& info, const std::vector<std::string>& args,
                        bool autostart) {
  std::string f = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  f += "Name=" + desktopStringValue(name) + "\n";
  f += autostart ? "Comment=Starts the Korvo Share host of this installation at logon\n"
                 : "Comment=Opens the Korvo Share page of this installation\n";
  f += "Exec=" + desktopExecValue(commandOf(info, args)) + "\n";
  f += "Path=" + desktopStringValue(info.directory) + "\n";
  f += "Terminal=false\n";
  if (autostart) f += "X-GNOME-Autostart-enabled=true\n";
  return f;
}

// The command of an existing entry: nullopt when there is none, an empty
// vector when it cannot be read as an entry with an Exec key.
Result<std::optional<std::vector<std::string>>> existingCommand(const std::string& path) {
  Result<std::string> text = readFile(path);
  if (!text.ok()) {
    if (isNotFound(text.error())) return std::optional<std::vector<std::string>>();
    return text.error();
  }
  Result<std::map<std::string, std::string>> keys = parseDesktopEntry(*text);
  if (!keys.ok() || !keys->count("Exec")) return std::optional<std::vector<std::string>>(std::vector<std::string>());
  Result<std::vector<std::string>> argv = parseDesktopExec(keys->at("Exec"));
  if (!argv.ok()) return std::optional<std::vector<std::string>>(std::vector<std::string>());
  return std::optional<std::vector<std::string>>(std::move(*argv));
}

// The user's desktop folder as xdg-user-dir names it, when that program is
// present and names an existing folder other than the home folder.
std::string desktopFolder() {
  Result<std::string> program = lookPath("xdg-user-dir");
  if (!program.ok()) return "";
  ChildOptions options;
  options.program = *program;
  options.args = {"DESKTOP"};
  Context ctx = Context::background().withTimeout(std::chrono::seconds(5));
  Result<CapturedRun> run = runCaptured(ctx, options, 4096);
  if (!run.ok() || run->contextEnded || run->exitCode != 0) return "";
  const std::string dir(trimSpace(run->output));
  if (dir.empty() || dir.front() != '/' || cleanPath(dir) == cleanPath(userHomeDir())) return "";
  std::error_code ec;
  if (!std::filesystem::is_directory(fsPath(dir), ec)) return "";
  return dir;
}

// The management launcher in the folder and, when there is a desktop, a
// copy there. Failures leave the task registered.
void writeShortcuts(const ShareInstallInfo& info) {
  const std::string launcher = desktopFile("Korvo Share 管理", info, shareShortcutArguments(info), false);
  if (!atomicWrite(utf8Path(fsPath(info.directory) / fsPath(kShortcutName)), launcher, 0700).ok()) return;
  const std::string desktop = desktopFolder();
  if (desktop.empty()) return;
  atomicWrite(utf8Path(fsPath(desktop) / fsPath(kDesktopShortcutName)), launcher, 0700).discard();
}

struct Instance {
  std::string uiAddress;
  std::string adminToken;
};

// The control panel recorded in the folder's instance.json, when it is on
// the loopback address.
std::optional<Instance> recordedInstance(const std::string& dir) {
  Result<std::string> text = readFile(utf8Path(fsPath(dir) / "instance.json"));
  if (!text.ok()) return std::nullopt;
  Result<json::object> obj = parseJsonObject(*text);
  if (!obj.ok()) return std::nullopt;
  Instance inst;
  JsonReader r(*obj);
  if (!r.str("uiAddress", &inst.uiAddress).ok() || !r.str("adminToken", &inst.adminToken).ok()) return std::nullopt;
  if (inst.uiAddress.rfind("127.0.0.1:", 0) != 0 || inst.adminToken.empty()) return std::nullopt;
  return inst;
}

Result<HttpClientResponse> callPanel(const Instance& inst, const std::string& method, const std::string& path) {
  HttpClientRequest req;
  req.method = method;
  req.url = "http://" + inst.uiAddress + path;
  req.headers.set("X-Korvo-Token", inst.adminToken);
  if (method == "POST") {
    req.headers.set("Content-Type", "application/json");
    req.body = "{}";
  }
  req.timeout = std::chrono::seconds(2);
  Context ctx = Context::background().withTimeout(std::chrono::seconds(2));
  return httpRequest(ctx, req);
}

// Whether the host behind inst serves exactly dir.
bool servesFolder(const Instance& inst, const std::string& dir) {
  Result<HttpClientResponse> res = callPanel(inst, "GET", "/api/status");
  if (!res.ok() || res->status != 200 || res->bodyTruncated) return false;
  Result<json::object> status = parseJsonObject(res->body);
  if (!status.ok()) return false;
  std::string owner;
  return JsonReader(*status).str("dataDir", &owner).ok() && owner == dir;
}

}  // namespace

std::string shareHostExecutable(const std::string& folder) {
  return utf8Path(fsPath(folder) / "KorvoShareHost");
}

Error writeShareTaskFiles(const std::string&) { return Error(); }

Error applyShareStartup(const ShareInstallInfo& info, const std::string& infoPath, bool enable) {
  auto fail = [](const std::string& text) { return errorf("开机启动设置失败：%s", text); };
  if (!shareTaskIdentityValid(info, infoPath, true)) return fail("Invalid installation identity");
  Result<std::string> entry = autostartEntryPath(info);
  if (!entry.ok()) return fail(entry.error().message());
  Result<std::optional<std::vector<std::string>>> current = existingCommand(*entry);
  if (!current.ok()) return fail(current.error().message());
  if (*current && ((*current)->empty() || (*current)->front() != info.executable)) {
    return fail("Existing task belongs to another program");
  }
  if (!enable) {
    if (Error err = removeFileIfPresent(*entry); !err.ok()) return fail(err.message());
    return Error();
  }
  const std::string file = desktopFile("Korvo Share", info, shareHostArguments(info), true);
  if (Error err = atomicWrite(*entry, file, 0600); !err.ok()) return fail(err.message());
  writeShortcuts(info);
  return Error();
}

Error startShareTask(const ShareInstallInfo& info) {
  auto fail = [](const std::string& text) { return errorf("无法启动此安装的启动任务：%s", text); };
  Result<std::string> entry = autostartEntryPath(info);
  if (!entry.ok()) return fail(entry.error().message());
  Result<std::optional<std::vector<std::string>>> current = existingCommand(*entry);
  if (!current.ok()) return fail(current.error().message());
  const std::vector<std::string> argv = commandOf(info, shareHostArguments(info));
  if (!*current) return fail("the autostart entry " + *entry + " does not exist");
  if (**current != argv) return fail("the autostart entry " + *entry + " runs another command");
  ChildOptions options;
  options.program = info.executable;
  options.args = shareHostArguments(info);
  options.workDir = info.directory;
  if (Error err = startDetached(options); !err.ok()) return fail(err.message());
  return Error();
}

Error stopShareInstallation(const ShareInstallInfo& info) {
  const std::string infoPath = utf8Path(fsPath(info.directory) / fsPath(kShareInstallFile));
  if (!shareTaskIdentityValid(info, infoPath, true) || cleanPath(info.directory) != info.directory) {
    return Error::make(kStopFailed);
  }
  Result<std::string> entry = autostartEntryPath(info);
  if (!entry.ok()) return Error::make(kStopFailed);
  Result<std::optional<std::vector<std::string>>> current = existingCommand(*entry);
  if (!current.ok()) return Error::make(kStopFailed);
  if (*current && **current != commandOf(info, shareHostArguments(info))) return Error::make(kStopFailed);

  std::optional<Instance> inst = recordedInstance(info.directory);
  if (!inst || !servesFolder(*inst, info.directory)) return Error();  // nothing of ours runs
  Result<HttpClientResponse> quit = callPanel(*inst, "POST", "/api/quit");
  if (!quit.ok() || quit->status != 200) return Error::make(kStopFailed);
  // The host removes its instance.json as the last step of its shutdown;
  // the next host must not start before that, or the old one would remove
  // the new one's file.
  const std::string instancePath = utf8Path(fsPath(info.directory) / "instance.json");
  const Clock::time_point until = Clock::now() + kStopWait;
  while (Clock::now() < until) {
    Result<bool> present = pathExists(instancePath);
    if (present.ok() && !*present) break;
    std::this_thread::sleep_for(kStopPoll);
  }
  return Error();
}

}  // namespace korvo
