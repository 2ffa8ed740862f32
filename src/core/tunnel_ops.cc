// The remote connection of App: the tunnel runner's view of the record, the
// keepConnected flag and the supervisor that keeps a named connection up.
#include "core/app.h"
#include "engine/engine_client.h"
#include "platform/keep_awake.h"
#include "provision/download.h"

namespace korvo {

// Paths, domain and release are fixed when the hooks are made, while address and settings are read
// at each call. Most callbacks hold this, so App must outlive them.
TunnelRunnerHooks App::tunnelHooks() {
  TunnelRunnerHooks h;
  h.dataDir = dataDir_;
  h.quickTunnelDomain = settings_.quickTunnelDomain;
  h.release = pinnedCloudflaredRelease(settings_.cloudflaredSite, settings_.cloudflaredSha256);
  h.mcpAddr = [this] { return mcpAddr_; };
  h.settings = [this] {
    // One lock for both, so that the token belongs to the config it is returned with.
    MutexLock lock(&mu_);
    return TunnelSettings(tunnelConfig_, tunnelToken_.view());
  };
  h.log = [this](std::string_view level, std::string_view message) { log(level, message); };
  h.setStage = [this](std::string stage) { setStage(std::move(stage)); };
  h.startEngine = [this](const Context& ctx) { return startEngine(ctx); };
  h.oauthPersistenceError = [this] { return oauthPersistenceError(); };
  h.revokeAll = [this] { return oauth_->RevokeAll(); };
  h.download = [version = settings_.version](const Context& ctx, const CloudflaredRelease& release,
                                             const std::string& path) {
    DownloadRequest req;
    req.url = release.url;
    req.path = path;
    req.sha256 = release.sha256;
    req.maxBytes = kCloudflaredMaxBytes;
    req.userAgent = downloadUserAgent(version);
    return download(ctx, req);
  };
  return h;
}

Error App::startTunnel(const Context& ctx) { return tunnel_->start(ctx); }

void App::stopTunnel() { tunnel_->stop(); }

ConnectionState App::connection() const { return tunnel_->connection(); }

Error App::requestTunnelStart() {
  // If the flag cannot be saved, nothing is started.
  RETURN_IF_ERROR(setKeepConnected(true));
  return beginOperation("建立远程连接", [this](const Context& ctx) { return startTunnel(ctx); });
}

Error App::requestTunnelStop() {
  // The flag goes first, so the supervisor does not bring the tunnel back.
  const Error flag = setKeepConnected(false);
  // Runs even when saving the flag failed; that error is reported afterwards.
  stopTunnel();
  return flag;
}

Error App::setKeepConnected(bool keep) {
  // Held across the write, so that files are written in the order of the changes. It is taken
  // before mu_, which is released before the disk is touched so that readers of the record do not
  // wait for it.
  MutexLock settings(&settingsMu_);
  Config next;
  {
    MutexLock lock(&mu_);
    config_.keepConnected = keep;
    next = config_;
  }
  return writeSettings(next);
}

// Supervisor loop: each pass compares the wanted state with the actual one and begins at most one
// repair, until ctx ends.
void App::maintainConnection(const Context& ctx) {
  for (;;) {
    bool wanted = false;
    bool operationRunning = false;
    std::shared_ptr<Engine> engine;
    {
      MutexLock lock(&mu_);
      // Other modes, or a named one without its token, are not brought back.
      wanted = config_.keepConnected && tunnelConfig_.mode == "named" && !tunnelToken_.empty();
      operationRunning = setup_.running;
      engine = engine_;
    }
    const bool connected = tunnel_->connection().running;
    // Follows the wish and not the link, so the system stays awake while a lost connection is
    // being restored.
    keepSystemAwake(wanted).discard();
    // A refusal (another operation began meanwhile) is retried next pass.
    if (wanted && !operationRunning) {
      // The tunnel comes first; the engine is looked at only once the tunnel runs. With both down,
      // this pass begins the tunnel start and a later one checks the engine.
      if (!connected) {
        beginOperation("自动恢复固定域名连接", [this](const Context& c) { return startTunnel(c); }).discard();
      } else if (engine == nullptr || !engine->Alive()) {
        beginOperation("自动恢复工具引擎", [this](const Context& c) { return startEngine(c); }).discard();
      }
    }
    // Sleeping last lets the first pass run at once; a failed sleep ends the loop.
    if (!ctx.sleepFor(settings_.keepConnectedPeriod).ok()) break;
  }
  // Withdraws the request on the way out, whatever the last pass wanted.
  keepSystemAwake(false).discard();
}

}  // namespace korvo
