// The application record: the one App of a host process, shared by both HTTP
// servers and every background task. All methods are safe from any thread.
//
// Locks: opMu_ serialises long-running work on the engine (operations,
// permission saves, stops); settingsMu_ serialises changes of the settings
// with their writes to settings.json; mu_ guards the mutable state and is
// held only for copies and assignments. Order: opMu_, settingsMu_, mu_; the
// log writer's own mutex before mu_. Nothing calls out (I/O, child waits,
// the OAuth server) while holding mu_: the MCP listener reads through it on
// its I/O thread, where a wait would hold up every connection.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/build_settings.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/http_json.h"
#include "base/io_loop.h"
#include "base/json.h"
#include "base/mutex.h"
#include "engine/mcp_handler.h"
#include "oauth/oauth_server.h"
#include "tunnel/tunnel_runner.h"
#include "tunnel/tunnel_settings.h"

namespace korvo {

class Engine;
class ShareConnectAssistant;
struct ShareSaveHooks;

// Permission settings, persisted as settings.json.
struct Config {
  std::vector<std::string> allowedDirectories;
  bool fileWritesEnabled = false;
  bool shellEnabled = false;
  bool connectionNoExpiry = false;
  bool keepConnected = false;
};
json::value toJson(const Config& c);
// Reads the five members (case-insensitive names; missing ones keep *c).
Error readConfig(const json::object& obj, Config* c);

// State of the current or last background operation.
struct SetupState {
  bool running = false;
  std::string stage;
  std::string error;
};
json::value toJson(const SetupState& s);

// ConnectionState (the remote connection) comes with the tunnel runner.
json::value toJson(const ConnectionState& s);

struct LogEntry {
  std::string time;
  std::string level;
  std::string message;
};

inline constexpr size_t kMaxLogEntries = 300;
inline constexpr size_t kMaxLogMessageBytes = 1500;
inline constexpr size_t kMaxAllowedDirectories = 64;

// The error value that marks a failed OAuth persistence; an operation whose
// error wraps it still ends as "就绪".
const Error& persistenceFailureSentinel();

class App {
 public:
  using Work = std::function<Error(const Context&)>;

  // Builds the record for dataDir (made absolute), creates the workspace and
  // reads settings.json.
  static Result<std::unique_ptr<App>> create(const BuildSettings& settings, const std::string& dataDir);
  ~App();  // waits for a finished operation task to be joined

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const BuildSettings& settings() const { return settings_; }
  const std::string& dataDir() const { return dataDir_; }
  const std::string& workspaceDir() const { return workspaceDir_; }
  const std::string& adminToken() const { return adminToken_; }

  // Set once by start-up before the servers serve.
  void setAddresses(std::string uiAddr, std::string mcpAddr);
  const std::string& uiAddr() const { return uiAddr_; }
  const std::string& mcpAddr() const { return mcpAddr_; }
  // The MCP server's I/O loop, on which engines started later read their
  // output. Set once by start-up before the servers serve; without it each
  // engine reads on a thread of its own.
  void setEngineLoop(IoLoop loop) { engineLoop_ = std::move(loop); }

  Config cfg() const EXCLUDES(mu_);
  std::shared_ptr<Engine> currentEngine() const EXCLUDES(mu_);
  // The permission switches and the engine, taken together for a tool call.
  McpEngineView engineView() const EXCLUDES(mu_);
  bool engineInstalled() const;
  std::string baseURL() const EXCLUDES(mu_);

  // Appends to the activity log: trimmed, empty dropped, cut at 1,500 bytes.
  void log(std::string_view level, std::string_view message) EXCLUDES(mu_);
  std::vector<LogEntry> logs() const EXCLUDES(mu_);

  // Starts work as the one background operation; refused while one runs.
  Error beginOperation(std::string stage, Work work) EXCLUDES(mu_);
  void setStage(std::string stage) EXCLUDES(mu_);
  SetupState setupState() const EXCLUDES(mu_);

  // Runs a short-lived program to its end with its output in the activity
  // log at level "setup"; cancelling ctx kills it and all it started.
  Error runLogged(const Context& ctx, const std::string& workDir, const std::vector<std::string>& env,
                  const std::string& program, const std::vector<std::string>& args) EXCLUDES(mu_);

  // Validates and saves the permission settings.
  Error updateConfig(const std::vector<std::string>& dirs, bool fileWrites, bool shell, bool noExpiry,
                     bool keepConnected) EXCLUDES(mu_, opMu_, settingsMu_);

  // Operation work (engine_ops.cc): start the installed engine; install the
  // pinned engine privately, then start it. Both run under opMu_.
  Error startEngine(const Context& ctx) EXCLUDES(mu_);
  Error installEngine(const Context& ctx) EXCLUDES(mu_);

  // Cancels the operation, stops the tunnel, waits for the operation, stops
  // the engine.
  void stopAll() EXCLUDES(mu_, opMu_);

  // --- Remote connection (tunnel_ops.cc) ---
  // Operation work: starts the engine and the tunnel; success once the
  // tunnel has its public address.
  Error startTunnel(const Context& ctx) EXCLUDES(mu_);
  // Ends the tunnel (and a start in progress); quick tunnels revoke every
  // grant.
  void stopTunnel() EXCLUDES(mu_);
  ConnectionState connection() const EXCLUDES(mu_);
  // Route /api/tunnel/start: keepConnected on, then the operation
  // "建立远程连接"; a failed settings write begins nothing.
  Error requestTunnelStart() EXCLUDES(mu_);
  // Route /api/tunnel/stop: keepConnected off, then stopTunnel whatever the
  // write gave; returns the write's error.
  Error requestTunnelStop() EXCLUDES(mu_);
  // Sets keepConnected and writes settings.json; the value in memory
  // changes even when the write fails.
  Error setKeepConnected(bool keep) EXCLUDES(settingsMu_, mu_);
  // The keep-connected supervisor: until ctx ends, once per
  // BuildSettings::keepConnectedPeriod (the first pass at once), keeps the
  // system awake while a named connection is wanted and restarts its tunnel
  // or its engine as an operation when either is down. Runs on a thread of
  // its own, started by host start-up.
  void maintainConnection(const Context& ctx) EXCLUDES(mu_);
  // --- end of remote connection ---

  // None while OAuth persistence works; otherwise the sentinel with the
  // cause's text.
  Error oauthPersistenceError() const;

  // The OAuth server; lives as long as the App (the MCP listener's routes
  // point at it, so servers shut down before the App goes).
  OAuthServer* oauth() const { return oauth_.get(); }

  // The connect assistant with the onboarding state; lives as long as the
  // App.
  ShareConnectAssistant* shareConnect() const { return shareConnect_.get(); }

  // Saves the tunnel settings (stops the tunnel and revokes every grant
  // first; rolls back on a failed write).
  Error updateTunnelSettings(const TunnelConfigInput& input) EXCLUDES(mu_, opMu_);
  TunnelConfig tunnelConfig() const EXCLUDES(mu_);

  // The status document of /api/status.
  json::object status() const EXCLUDES(mu_);

  // Ends the host; repeated calls are harmless.
  void requestQuit() { quit_.cancel(); }
  // Cancelled once the host has been asked to quit.
  const Context& quitContext() const { return quit_; }

 private:
  // The share edition's save reaches the tunnel state through these hooks
  // (share_ops.cc).
  friend ShareSaveHooks shareSaveHooks(App& app);

  App(const BuildSettings& settings, std::string dataDir, std::string adminToken);
  Error loadSettings() EXCLUDES(mu_);
  TunnelSettingsEnv tunnelEnv() const;
  // Writes settings.json; changes of config_ are made under settingsMu_ too,
  // so the file follows them in order.
  Error writeSettings(const Config& c) REQUIRES(settingsMu_) EXCLUDES(mu_);

  // --- Engine operations (engine_ops.cc) ---
  // The stage text without a log entry, for progress that changes often.
  void setStageQuietly(std::string stage) EXCLUDES(mu_);
  // Publishes a launched engine; the one it replaces is stopped after mu_ is
  // released.
  void publishEngine(std::shared_ptr<Engine> engine) EXCLUDES(mu_);
  // The private Node.js executable of the pinned release in the data dir.
  std::string privateNode() const;
  // --- end of engine operations ---

  // The tunnel runner's view of this record (tunnel_ops.cc).
  TunnelRunnerHooks tunnelHooks();

  const BuildSettings settings_;
  const std::string dataDir_;
  const std::string workspaceDir_;
  const std::string adminToken_;
  std::string uiAddr_;
  std::string mcpAddr_;
  IoLoop engineLoop_;

  mutable Mutex opMu_ ACQUIRED_BEFORE(settingsMu_, mu_);
  mutable Mutex settingsMu_ ACQUIRED_BEFORE(mu_);
  mutable Mutex mu_;
  Config config_ GUARDED_BY(mu_);
  TunnelConfig tunnelConfig_ GUARDED_BY(mu_);
  SecretBytes tunnelToken_ GUARDED_BY(mu_);
  std::shared_ptr<Engine> engine_ GUARDED_BY(mu_);  // replaced only while opMu_ is held
  SetupState setup_ GUARDED_BY(mu_);
  // Oldest first, at most kMaxLogEntries: each entry added past that drops
  // the oldest, at a constant cost (one is added per tool call).
  std::deque<LogEntry> logs_ GUARDED_BY(mu_);
  std::unique_ptr<Context> cancelSetup_ GUARDED_BY(mu_);
  std::thread operationTask_ GUARDED_BY(mu_);
  CondVar operationDone_;  // signalled under mu_ when setup_.running turns false

  const Context quit_ = Context::background().withCancel();
  // Set once in create(); has its own lock, never called with mu_ held.
  std::unique_ptr<OAuthServer> oauth_;
  // Set once in create(), before oauth_; its lock is a leaf, never taken
  // with mu_ held. Declared last: it is destroyed first, joining its
  // threads while the hooks they call still work.
  std::unique_ptr<TunnelRunner> tunnel_;
  // Set once in create(); its lock is a leaf. Declared after tunnel_, so it
  // is destroyed (ending a running assistant) before what its hooks read.
  std::unique_ptr<ShareConnectAssistant> shareConnect_;
};

}  // namespace korvo
