/*
 * Holds the program's settings, engine, tunnel runner, OAuth server and log, and carries out what
 * the panel asks of them. create loads the saved settings and wires the parts together; after
 * that, long work goes through beginOperation, one at a time on a background thread. mu_ guards
 * the fields and is held briefly, while opMu_ is held for as long as an operation's work or an
 * engine stop takes. Where locks nest here, the order is opMu_, settingsMu_, mu_; log takes mu_
 * itself, so it must be called without it.
 */
#include "core/app.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/codec.h"
#include "base/time.h"
#include "platform/local_time.h"
#include "base/utf8.h"
#include "core/share_ops.h"
#include "engine/engine_client.h"
#include "engine/tool_policy.h"
#include "platform/files.h"
#include "provision/engine_layout.h"
#include "platform/run_logged.h"
#include "platform/system_info.h"

namespace korvo {

namespace {

constexpr std::string_view kEllipsis = "…";

json::array stringArray(const std::vector<std::string>& items) {
  json::array a;
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

std::string absolutePath(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(dir), ec);
  if (ec) p = std::filesystem::path(dir);
  return cleanPath(p.string());
}

}  // namespace

// One shared instance, wrapped by oauthPersistenceError and recognised with is() in
// beginOperation, which does not count it as a failed operation.
const Error& persistenceFailureSentinel() {
  static const Error e =
      Error::make("远程授权存档不可用。请在本机控制面板点击“撤销全部连接凭据”，再重新配对");
  return e;
}

// Gives both the content of settings.json and the config part of status; the keys must match those
// in readConfig, or a saved setting cannot be read back.
json::value toJson(const Config& c) {
  json::object o;
  o["allowedDirectories"] = stringArray(c.allowedDirectories);
  o["fileWritesEnabled"] = c.fileWritesEnabled;
  o["shellEnabled"] = c.shellEnabled;
  o["connectionNoExpiry"] = c.connectionNoExpiry;
  o["keepConnected"] = c.keepConnected;
  return o;
}

// Stops at the first bad field with the earlier ones already stored in *c, so callers pass a
// scratch Config and drop it on error.
Error readConfig(const json::object& obj, Config* c) {
  JsonReader r(obj);
  RETURN_IF_ERROR(r.strList("allowedDirectories", &c->allowedDirectories));
  RETURN_IF_ERROR(r.boolean("fileWritesEnabled", &c->fileWritesEnabled));
  RETURN_IF_ERROR(r.boolean("shellEnabled", &c->shellEnabled));
  RETURN_IF_ERROR(r.boolean("connectionNoExpiry", &c->connectionNoExpiry));
  return r.boolean("keepConnected", &c->keepConnected);
}

json::value toJson(const SetupState& s) {
  json::object o;
  o["running"] = s.running;
  o["stage"] = s.stage;
  o["error"] = s.error;
  return o;
}

json::value toJson(const ConnectionState& s) {
  json::object o;
  o["running"] = s.running;
  o["url"] = s.url;
  o["endpoint"] = s.endpoint;
  o["error"] = s.error;
  return o;
}

// The workspace path is built from dataDir_, not from the moved-from parameter, so dataDir_ must
// stay declared before workspaceDir_.
App::App(const BuildSettings& settings, std::string dataDir, std::string adminToken)
    : settings_(settings),
      dataDir_(std::move(dataDir)),
      workspaceDir_((std::filesystem::path(dataDir_) / "workspace").string()),
      adminToken_(std::move(adminToken)) {}

// Joins the last operation outside mu_, because the task needs mu_ to mark itself finished. This
// does not cancel the work; stopAll does.
App::~App() {
  std::thread task;
  {
    MutexLock lock(&mu_);
    task = std::move(operationTask_);
  }
  if (task.joinable()) task.join();
}

// Settings or tunnel settings that cannot be loaded fail the start. A failure of the OAuth archive
// is only logged, so the panel can still be used to revoke and pair again, as that error asks.
Result<std::unique_ptr<App>> App::create(const BuildSettings& settings, const std::string& dataDir) {
  std::unique_ptr<App> app(new App(settings, absolutePath(dataDir), randomSecret()));
  RETURN_IF_ERROR(makeDirs(app->workspaceDir_));
  RETURN_IF_ERROR(app->loadSettings());
  ASSIGN_OR_RETURN(TunnelSettings tunnel, loadTunnelSettings(app->tunnelEnv()));
  {
    MutexLock lock(&app->mu_);
    app->tunnelConfig_ = tunnel.config;
    app->tunnelToken_ = std::move(tunnel.token);
  }
  // Before the OAuth server: its base getter asks the runner.
  app->tunnel_ = std::make_unique<TunnelRunner>(app->tunnelHooks());
  // The callbacks keep this raw pointer. It stays valid after the return, since the App stays
  // where it is on the heap and only the unique_ptr moves.
  App* raw = app.get();
  OAuthServerDeps deps;
  deps.getBase = [raw] { return raw->baseURL(); };
  deps.logf = [raw](std::string_view level, std::string_view message) { raw->log(level, message); };
  deps.chatgptOrigin = settings.chatgptOrigin;
  app->oauth_ = NewOAuthServer(std::move(deps));
  app->shareConnect_ = std::make_unique<ShareConnectAssistant>(shareConnectHooks(*app));
  const std::string fixedBase =
      tunnel.config.mode == "named" && !tunnel.config.hostname.empty() ? "https://" + tunnel.config.hostname : "";
  const Error persistErr = app->oauth_->SetPersistence(app->dataDir_, fixedBase);
  // Set also while persistence is paused: the server keeps the mode for the
  // grants made once the pause ends (and then answers the pause's error,
  // already logged here).
  const Error noExpiry = app->oauth_->SetNoExpiry(app->cfg().connectionNoExpiry);
  if (!persistErr.ok()) {
    app->log("error", app->oauthPersistenceError().message());
  } else if (!noExpiry.ok()) {
    app->log("error", noExpiry.message());
  }
  return app;
}

TunnelSettingsEnv App::tunnelEnv() const {
  return TunnelSettingsEnv{dataDir_, settings_.exampleHostname, nullptr};
}

TunnelConfig App::tunnelConfig() const {
  MutexLock lock(&mu_);
  return tunnelConfig_;
}

// Lends the state to the free function of the same name through hooks. Those that read or write
// fields here lock mu_ on each call, so the caller must not hold it.
Error App::updateTunnelSettings(const TunnelConfigInput& input) {
  TunnelSettingsHooks hooks;
  hooks.opMu = &opMu_;
  hooks.operationRunning = [this] {
    MutexLock lock(&mu_);
    return setup_.running;
  };
  hooks.current = [this] {
    MutexLock lock(&mu_);
    return TunnelSettings(tunnelConfig_, tunnelToken_.view());
  };
  hooks.commit = [this](TunnelSettings next) {
    MutexLock lock(&mu_);
    tunnelConfig_ = std::move(next.config);
    tunnelToken_ = std::move(next.token);
  };
  hooks.stopTunnel = [this] { stopTunnel(); };
  hooks.revokeAll = [this] { return oauth_->RevokeAll(); };
  hooks.setPersistence = [this](const std::string& dir, const std::string& base) {
    return oauth_->SetPersistence(dir, base);
  };
  hooks.log = [this](std::string_view level, std::string_view message) { log(level, message); };
  return korvo::updateTunnelSettings(tunnelEnv(), hooks, input);
}

Error App::loadSettings() {
  Config c;
  const std::string path = (std::filesystem::path(dataDir_) / "settings.json").string();
  Result<std::string> text = readFile(path);
  // A file that does not exist yet is normal and leaves the defaults. Other read errors, and
  // content that does not parse, are returned rather than covered up with defaults.
  if (!text.ok() && !isNotFound(text.error())) return text.error();
  if (text.ok()) {
    Result<json::object> obj = parseJsonObject(*text);
    if (!obj.ok()) return wrap("settings.json: %w", obj.error());
    if (Error err = readConfig(*obj, &c); !err.ok()) return wrap("settings.json: %w", err);
  }
  if (c.allowedDirectories.empty()) c.allowedDirectories = {workspaceDir_};
  MutexLock lock(&mu_);
  config_ = std::move(c);
  return Error();
}

void App::setAddresses(std::string uiAddr, std::string mcpAddr) {
  uiAddr_ = std::move(uiAddr);
  mcpAddr_ = std::move(mcpAddr);
}

Config App::cfg() const {
  MutexLock lock(&mu_);
  return config_;
}

// The shared pointer keeps the engine object alive for the caller even if updateConfig or stopAll
// takes it out and stops it meanwhile.
std::shared_ptr<Engine> App::currentEngine() const {
  MutexLock lock(&mu_);
  return engine_;
}

// Read under one lock because updateConfig swaps both in one step: a caller cannot get the new
// permissions together with the engine started under the old settings.
McpEngineView App::engineView() const {
  MutexLock lock(&mu_);
  return McpEngineView{ToolPermissions{config_.fileWritesEnabled, config_.shellEnabled}, engine_};
}

bool App::engineInstalled() const {
  Result<bool> present = pathExists(enginePaths(dataDir_).readyMarker);
  return present.ok() && *present;
}

std::string App::baseURL() const {
  {
    MutexLock lock(&mu_);
    if (tunnelConfig_.mode == "named" && !tunnelConfig_.hostname.empty()) {
      return "https://" + tunnelConfig_.hostname;
    }
  }
  return tunnel_->connection().url;
}

void App::log(std::string_view level, std::string_view message) {
  message = trimSpace(message);
  if (message.empty()) return;
  std::string text;
  if (message.size() > kMaxLogMessageBytes) {
    text.assign(message.substr(0, kMaxLogMessageBytes));
    text += kEllipsis;
  } else {
    text.assign(message);
  }
  LogEntry entry{formatLocalSeconds(std::chrono::system_clock::now()), std::string(level), std::move(text)};
  MutexLock lock(&mu_);
  logs_.push_back(std::move(entry));
  while (logs_.size() > kMaxLogEntries) logs_.pop_front();
}

std::vector<LogEntry> App::logs() const {
  MutexLock lock(&mu_);
  return std::vector<LogEntry>(logs_.begin(), logs_.end());
}

// Returns once the thread is started; an error means that another operation is still running. How
// the work ended shows in setupState and, if it failed, in the log.
Error App::beginOperation(std::string stage, Work work) {
  // Copies share one cancellation: stopAll cancels through the copy kept in cancelSetup_, and the
  // work sees it in its own.
  Context ctx = Context::background().withCancel();
  std::thread previous;
  {
    MutexLock lock(&mu_);
    if (setup_.running) return Error::make("上一项操作仍在进行，请等待或停止");
    cancelSetup_ = std::make_unique<Context>(ctx);
    // Claimed under the same lock as the check above, so of two callers arriving together only one
    // gets through.
    setup_ = SetupState{true, std::move(stage), ""};
    previous = std::move(operationTask_);
  }
  // The previous task has already marked itself finished; it may still be
  // ending, so it is joined without holding mu_.
  if (previous.joinable()) previous.join();
  std::thread task([this, ctx, work = std::move(work)] {
    Error err;
    {
      MutexLock op(&opMu_);
      err = work(ctx);
    }
    ctx.cancel();
    // Logged before the operation shows as finished, so that whoever sees it
    // finished also finds its error in the log.
    if (!err.ok()) log("error", err.message());
    {
      MutexLock lock(&mu_);
      setup_.running = false;
      cancelSetup_.reset();
      // A failure of the OAuth archive counts as ready: status adds that error itself for as long
      // as it lasts, so keeping it here would show it twice.
      if (err.ok() || is(err, persistenceFailureSentinel())) {
        setup_.stage = "就绪";
        setup_.error.clear();
      } else {
        setup_.error = err.message();
        setup_.stage = "操作未完成";
      }
      operationDone_.notifyAll();
    }
  });
  MutexLock lock(&mu_);
  operationTask_ = std::move(task);
  return Error();
}

Error App::runLogged(const Context& ctx, const std::string& workDir, const std::vector<std::string>& env,
                     const std::string& program, const std::vector<std::string>& args) {
  return korvo::runLogged(ctx, workDir, env, program, args,
                          [this](std::string_view level, std::string_view line) { log(level, line); });
}

void App::setStage(std::string stage) {
  {
    MutexLock lock(&mu_);
    setup_.stage = stage;
  }
  log("info", stage);
}

SetupState App::setupState() const {
  MutexLock lock(&mu_);
  return setup_;
}

Error App::writeSettings(const Config& c) {
  return atomicWrite((std::filesystem::path(dataDir_) / "settings.json").string(), indentJson(toJson(c)), 0600);
}

// Checks each directory before changing anything, so one bad entry refuses the whole request. The
// count limit applies before duplicates are dropped.
Error App::updateConfig(const std::vector<std::string>& dirs, bool fileWrites, bool shell, bool noExpiry,
                        bool keepConnected) {
  if (dirs.empty()) return Error::make("请至少指定一个允许的目录");
  if (dirs.size() > kMaxAllowedDirectories) return Error::make("目录数量超过 64");
  std::vector<std::string> cleaned;
  std::vector<std::string> seen;
  for (const std::string& raw : dirs) {
    std::string trimmed(trimSpace(raw));
    if (!std::filesystem::path(trimmed).is_absolute()) {
      return errorf("请使用绝对目录路径：%s", trimmed);
    }
    std::string dir = cleanPath(trimmed);
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return errorf("目录不存在或无法访问：%s", dir);
    // The key serves only the comparison; the stored path keeps its letter case. On Windows
    // C:\Work and c:\work share one key, and the first is kept.
    std::string key = dir;
#if defined(_WIN32)
    // Windows paths name the same folder in any letter case.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char ch) { return std::tolower(ch); });
#endif
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    cleaned.push_back(std::move(dir));
  }
  {
    MutexLock lock(&mu_);
    if (setup_.running) return Error::make("请等待当前启动或安装操作完成后再保存权限");
  }
  // Positional: the order must follow Config's fields, and swapping two of the bools would still
  // compile.
  Config next{std::move(cleaned), fileWrites, shell, noExpiry, keepConnected};
  {
    MutexLock op(&opMu_);
    // The engine was started with the old directories; it stays stopped
    // until the user starts it again. The new settings and the engine's
    // removal are one step for keep-connected, which would otherwise see the
    // engine gone under the old settings and start bringing it back (taking
    // the operation slot a caller such as the share activation needs next).
    // Saved first: a failed write changes nothing.
    std::shared_ptr<Engine> running;
    {
      MutexLock settings(&settingsMu_);
      RETURN_IF_ERROR(writeSettings(next));
      MutexLock lock(&mu_);
      config_ = std::move(next);
      running = std::move(engine_);
    }
    // Only opMu_ is held here: status and log go on working during the stop, and no operation's
    // work can start until it is done.
    if (running) running->Stop();
  }
  // The settings are saved and the engine is stopped by now; an error from here is reported but
  // undoes neither.
  RETURN_IF_ERROR(oauth_->SetNoExpiry(noExpiry));
  log("info", "已保存权限。请启动引擎；在 ChatGPT 刷新工具列表后开始新对话。");
  return Error();
}

// Cancels first and waits afterwards; taking opMu_ before the cancel would mean sitting through
// the whole operation. Must not be called from an operation's own work, which holds opMu_ and
// would wait for itself.
void App::stopAll() {
  std::unique_ptr<Context> cancel;
  {
    MutexLock lock(&mu_);
    if (cancelSetup_) cancel = std::make_unique<Context>(*cancelSetup_);
  }
  if (cancel) cancel->cancel();
  stopTunnel();
  {
    MutexLock op(&opMu_);  // waits for a running operation to return
    std::shared_ptr<Engine> running;
    {
      MutexLock lock(&mu_);
      // Taken only once the operation's work has returned, so an engine it had just put in place
      // is stopped too.
      running = std::move(engine_);
    }
    if (running) running->Stop();
  }
  {
    // A task that had not reached opMu_ yet runs its (cancelled) work now;
    // wait for it too, so nothing of it is left running after a stop.
    MutexLock lock(&mu_);
    Context::background().wait(&mu_, &operationDone_, [this]() REQUIRES(mu_) { return !setup_.running; }).discard();
  }
  log("info", "已停止本程序的引擎及其子进程。");
}

Error App::oauthPersistenceError() const {
  Error cause = oauth_->PersistenceError();
  if (cause.ok()) return Error();
  return errorf("%w：%v", persistenceFailureSentinel(), cause.message());
}

json::object App::status() const {
  SetupState setup;
  const ConnectionState connection = tunnel_->connection();
  TunnelConfig tunnel;
  bool tokenSaved = false;
  std::vector<LogEntry> logs;
  Config config;
  std::shared_ptr<Engine> engine;
  {
    // One lock gives a matching set of copies. The rest works on those, so the disk check and the
    // calls to the engine do not hold up other threads.
    MutexLock lock(&mu_);
    setup = setup_;
    tunnel = tunnelConfig_;
    tokenSaved = !tunnelToken_.empty();
    logs.assign(logs_.begin(), logs_.end());
    config = config_;
    engine = engine_;
  }
  // Copied before the archive error is added: with operation error A and archive error B, setup
  // shows both, joined as A；B, while engine shows A alone.
  const std::string engineError = setup.error;
  if (Error persist = oauthPersistenceError(); !persist.ok()) {
    if (!setup.error.empty()) setup.error += "；";
    setup.error += persist.message();
    if (!setup.running) setup.stage = "远程授权需要恢复";
  }
  json::array tools =
      visibleTools(engine.get(), ToolPermissions{config.fileWritesEnabled, config.shellEnabled});
  json::object engineDoc;
  engineDoc["installed"] = engineInstalled();
  engineDoc["running"] = engine != nullptr && engine->Alive();
  engineDoc["toolCount"] = tools.size();
  engineDoc["tools"] = std::move(tools);
  engineDoc["error"] = engineError;

  json::object tunnelConfig;
  tunnelConfig["mode"] = tunnel.mode;
  tunnelConfig["hostname"] = tunnel.hostname;
  tunnelConfig["tokenConfigured"] = tokenSaved;
  tunnelConfig["localService"] = "http://" + mcpAddr_;

  // Without entries logs is null rather than an empty array, unlike oauthRequests, which is an
  // array even when nothing is pending.
  json::value logList = nullptr;
  if (!logs.empty()) {
    json::array a;
    for (const LogEntry& e : logs) {
      json::object o;
      o["time"] = e.time;
      o["level"] = e.level;
      o["message"] = e.message;
      a.push_back(std::move(o));
    }
    logList = std::move(a);
  }

  json::object doc;
  doc["version"] = settings_.version;
  doc["platform"] = settings_.platform;
  doc["machine"] = hostName();
  doc["dataDir"] = dataDir_;
  doc["workspaceDir"] = workspaceDir_;
  doc["engine"] = std::move(engineDoc);
  doc["setup"] = toJson(setup);
  doc["connection"] = toJson(connection);
  doc["tunnelConfig"] = std::move(tunnelConfig);
  doc["config"] = toJson(config);
  json::array pending;
  for (const OAuthPending& p : oauth_->Pending()) pending.push_back(toJson(p));
  doc["oauthRequests"] = std::move(pending);
  doc["logs"] = std::move(logList);
  doc["authorizedClients"] = oauth_->AuthorizedClients();
  return doc;
}

}  // namespace korvo
