/*
 * Runs a PowerShell script that opens Chrome and fills in the plugin form, one run at a time on a
 * background thread. A POST reaches handle, which requires consent and calls begin; begin checks
 * the device record and the connection, marks the state as running and starts the thread. The
 * thread calls runShareConnect and passes its outcome to finish. state_ and thread_ are shared
 * between the request side and that thread and are guarded by mu_, while stop_ lets the destructor
 * cut a run short.
 */
#include "share/share_connect.h"

#include <filesystem>
#include <optional>

#include "base/http_json.h"
#include "base/utf8.h"
#include "base/web_assets.h"
#include "platform/files.h"
#include "platform/process_env.h"
#include "platform/run_captured.h"

namespace korvo {

namespace {

constexpr std::string_view kConnectScript = "share-connect.ps1";
constexpr std::string_view kAccessibleSource = "share-msaa.cs";
constexpr std::string_view kDeviceFile = "share-device.json";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr size_t kOutputLimit = 64 * 1024;

const char kStartMessage[] =
    "正在打开 Chrome；如需登录，请登录自己的 ChatGPT。助手只填写插件设置，不会替你确认授权。";
const char kNoChrome[] =
    "自动填写目前需要 Google Chrome。请安装或打开 Chrome 后重试；也可使用备用复制入口";
const char kStartFailed[] = "无法启动本机添加助手";
const char kTimedOut[] = "添加助手已停止等待。登录 ChatGPT 后点击重试即可；远程连接和原有授权不受影响";
const char kUnreadable[] =
    "无法自动填写，请让 Chrome 的 ChatGPT 插件页面保持在前台后重试。Mac 需由你批准系统辅助功能及自动化权限";
const char kNotReady[] = "页面尚未准备好，请登录 ChatGPT 后重试";

std::string pathIn(const std::string& dir, std::string_view name) { return utf8Path(fsPath(dir) / fsPath(name)); }

// The first Chrome under the program folders, then the per-user one.
std::optional<std::string> findChrome() {
  const std::vector<std::string> env = processEnvironment();
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}) {
    const std::string base = envValue(env, var);
    if (base.empty()) continue;
    const std::filesystem::path p = fsPath(base) / "Google" / "Chrome" / "Application" / "chrome.exe";
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(p, ec);
    // An unset variable, a failed lookup or a directory of that name just moves the search on to
    // the next folder.
    if (!ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st)) return utf8Path(p);
  }
  return std::nullopt;
}

// A site value goes into a single-quoted script string: letters, digits and
// the punctuation of an origin only.
bool plainSiteValue(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == ':' || c == '/';
    if (!ok) return false;
  }
  return true;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the marker is not
  // expanded again. from must not be empty, or the search would match without end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The output must be exactly one JSON object with string stage and message.
std::optional<ShareConnectResult> parseResult(std::string_view output) {
  Result<json::object> obj = parseJsonObject(trimSpace(output));
  if (!obj.ok()) return std::nullopt;
  ShareConnectResult r;
  JsonReader reader(*obj);
  if (!reader.str("stage", &r.stage).ok() || !reader.str("message", &r.message).ok()) return std::nullopt;
  return r;
}

}  // namespace

json::value toJson(const ShareOnboardingState& state) {
  json::object o;
  o["running"] = state.running;
  o["stage"] = state.stage;
  o["message"] = state.message;
  o["error"] = state.error;
  return o;
}

// Everything that can be refused early, namely Chrome, the built-in files and the site values, is
// checked before a file is written or a process started. The endpoint is passed as a script
// argument and is not spliced into the text, so it does not go through plainSiteValue.
Result<ShareConnectResult> runShareConnect(const Context& ctx, const ShareConnectSites& sites,
                                           const std::string& dataDir, const std::string& endpoint) {
  std::optional<std::string> chrome = findChrome();
  if (!chrome) return Error::make(kNoChrome);
  const std::optional<std::string_view> script = webAsset(kConnectScript);
  const std::optional<std::string_view> source = webAsset(kAccessibleSource);
  if (!script || !source) return Error::make("missing built-in connect assistant files");
  if (!plainSiteValue(sites.chatgptOrigin) || !plainSiteValue(sites.deviceDomain)) {
    return Error::make("invalid built-in site for the connect assistant");
  }
  std::string text(*script);
  replaceAll(text, "__KORVO_CHATGPT_ORIGIN__", sites.chatgptOrigin);
  replaceAll(text, "__KORVO_DEVICE_DOMAIN__", sites.deviceDomain);
  const std::string scriptPath = pathIn(dataDir, kConnectScript);
  // Windows PowerShell reads a script without a byte order mark in the system's ANSI code page,
  // which would garble text outside ASCII.
  RETURN_IF_ERROR(atomicWrite(scriptPath, std::string(kUtf8Bom) + text, 0600));
  RETURN_IF_ERROR(atomicWrite(pathIn(dataDir, kAccessibleSource), *source, 0600));

  ChildOptions options;
  options.program = "powershell.exe";
  // PowerShell hands everything after the -File path to the script as parameters, so its own
  // switches have to come first.
  options.args = {"-NoProfile", "-NonInteractive", "-STA",     "-ExecutionPolicy", "Bypass",
                  "-File",      scriptPath,        "-Endpoint", endpoint,           "-ChromePath",
                  *chrome};
  // The Chrome window the script opens is the user's to finish the form in:
  // a browser it starts must not end with the script's job.
  options.releaseDescendants = true;
  Result<CapturedRun> run = runCaptured(ctx, options, kOutputLimit, std::chrono::seconds(2));
  if (!run.ok()) {
    // The start itself failed, or the registry refused the child (the host
    // is shutting down).
    return Error::make(kStartFailed);
  }
  // Tested before the output, because a run cut off by the time limit or by cancellation may have
  // printed nothing usable.
  if (run->contextEnded) return Error::make(kTimedOut);
  std::optional<ShareConnectResult> result = parseResult(run->output);
  if (run->exitCode != 0 || !result) return Error::make(kUnreadable);
  // "form_ready" is the one stage that counts as success. Any other stage becomes an error
  // carrying the script's message, even though the script exited with 0.
  if (result->stage == "form_ready") return *result;
  return Error::make(result->message.empty() ? kNotReady : result->message);
}

ShareConnectAssistant::~ShareConnectAssistant() {
  // Cancelling first ends the wait in a running script, so the join below does not last for the
  // full time limit.
  stop_.cancel();
  std::thread thread;
  {
    MutexLock lock(&mu_);
    thread = std::move(thread_);
  }
  // Joined after the lock is released: the thread takes mu_ in finish, and waiting for it while
  // holding mu_ would deadlock.
  if (thread.joinable()) thread.join();
}

Error ShareConnectAssistant::begin() {
  if (!shareConnectAvailable()) return Error::make(std::string(kShareConnectUnavailable));
  Result<std::string> text = readFile(pathIn(hooks_.dataDir, kDeviceFile));
  std::string deviceId, hostname, gateway;
  bool startup = false;
  {
    std::optional<json::object> obj;
    if (text.ok()) {
      if (Result<json::object> parsed = parseJsonObject(*text); parsed.ok()) obj = std::move(*parsed);
    }
    if (!obj) return Error::make("请先完成本机安装");
    JsonReader r(*obj);
    // gateway and startup are not used afterwards. Reading them refuses a record in which they
    // have the wrong type.
    if (!r.str("deviceId", &deviceId).ok() || !r.str("hostname", &hostname).ok() ||
        !r.str("gateway", &gateway).ok() || !r.boolean("startup", &startup).ok()) {
      return Error::make("请先完成本机安装");
    }
  }
  Result<std::string> endpoint = hooks_.endpoint(deviceId, hostname);
  if (!endpoint.ok()) return Error::make("请先用邀请码完成这台电脑的独立连接");
  {
    MutexLock lock(&mu_);
    // An early answer for the common case. connectionReady is then called without the lock, so
    // another request can start a run in the meantime, and the test is repeated below under the
    // lock that also sets the state.
    if (state_.running) return Error::make("添加助手正在运行，请先回到 ChatGPT 窗口");
  }
  if (!hooks_.connectionReady()) return Error::make("请先恢复远程连接，等待工具就绪");
  std::thread previous;
  {
    MutexLock lock(&mu_);
    if (state_.running) return Error::make("添加助手正在运行，请先回到 ChatGPT 窗口");
    // Set before the thread exists, so a run that ends at once can't have its outcome overwritten
    // by this starting state. It also clears the error of the previous run.
    state_ = ShareOnboardingState{true, "opening", kStartMessage, ""};
    // The old handle has to be moved out first: assigning to a std::thread that is still joinable
    // terminates the process.
    previous = std::move(thread_);
    // The address is copied into the lambda because endpoint is a local that is gone once begin
    // returns.
    thread_ = std::thread([this, url = *endpoint] {
      // Derived from stop_, so the run ends at the time limit or when the destructor cancels,
      // whichever comes first.
      Context ctx = stop_.withTimeout(kShareConnectLimit);
      finish(runShareConnect(ctx, hooks_.sites, hooks_.dataDir, url));
    });
  }
  // The previous run has already written its outcome; only its thread is left.
  if (previous.joinable()) previous.join();
  return Error();
}

void ShareConnectAssistant::finish(const Result<ShareConnectResult>& outcome) {
  MutexLock lock(&mu_);
  state_.running = false;
  if (outcome.ok()) {
    state_.stage = outcome->stage;
    state_.message = outcome->message;
  } else {
    // A failure fills error and empties message, so the starting text does not linger beside it.
    // On success error is still empty from begin.
    state_.stage = "needs_attention";
    state_.message.clear();
    state_.error = outcome.error().message();
  }
}

ShareOnboardingState ShareConnectAssistant::state() const {
  MutexLock lock(&mu_);
  return state_;
}

bool ShareConnectAssistant::handle(const HttpRequest& req, HttpResponse& res) {
  // False means the path belongs to someone else and res is untouched. Every other return is true,
  // refusals included.
  if (req.path != "/api/share/connect") return false;
  if (req.method != "POST") {
    res.status = 405;
    return true;
  }
  if (!shareConnectAvailable()) {
    apiError(res, 400, Error::make(std::string(kShareConnectUnavailable)));
    return true;
  }
  Result<json::object> body = decodeJSON(res, req);
  bool consent = false;
  // An unreadable body, a consent of the wrong type, a missing one and an explicit false all get
  // the same refusal, since consent starts as false.
  if (!body.ok() || !JsonReader(*body).boolean("consent", &consent).ok() || !consent) {
    apiError(res, 400, Error::make("请确认允许助手打开 ChatGPT 并填写这台电脑的插件设置"));
    return true;
  }
  if (Error err = begin(); !err.ok()) {
    apiError(res, 400, err);
    return true;
  }
  json::object ok;
  ok["ok"] = true;
  // 202 because the run has only been started. Its outcome shows up later through state().
  jsonReply(res, 202, ok);
  return true;
}

}  // namespace korvo
