/*
 * Adapts App to the share code: the save works through a set of callbacks, which reach the
 * record's tunnel settings under its lock and its OAuth server directly.
 */
#include "core/share_ops.h"

#include "share/share_task.h"

namespace korvo {

ShareGateway shareGateway(const App& app) {
  return ShareGateway{app.settings().shareGatewayURL, app.settings().shareDeviceDomain, ""};
}

ShareSaveHooks shareSaveHooks(App& app) {
  ShareSaveHooks hooks;
  hooks.dataDir = app.dataDir();
  hooks.mcpAddr = app.mcpAddr();
  // The callbacks hold references into app, so they must not outlive it.
  hooks.currentTunnel = [&app] {
    MutexLock lock(&app.mu_);
    return TunnelSettings(app.tunnelConfig_, app.tunnelToken_.view());
  };
  hooks.commitTunnel = [&app](TunnelSettings next) {
    // Both parts change under one lock, so currentTunnel never pairs a new config with an old
    // token.
    MutexLock lock(&app.mu_);
    app.tunnelConfig_ = std::move(next.config);
    app.tunnelToken_ = std::move(next.token);
  };
  OAuthServer* oauth = app.oauth();
  hooks.setPersistence = [oauth](const std::string& dir, const std::string& base) {
    return oauth->SetPersistence(dir, base);
  };
  hooks.setNoExpiry = [oauth](bool on) { return oauth->SetNoExpiry(on); };
  hooks.revokeAll = [oauth] { return oauth->RevokeAll(); };
  hooks.setShareStartup = [dir = app.dataDir()](bool enable) { return setShareStartup(dir, enable); };
  hooks.setKeepConnected = [&app](bool keep) { return app.setKeepConnected(keep); };
  return hooks;
}

Error saveShareConfiguration(App& app, bool startup, const ShareConfiguration& config) {
  // The hooks as first argument select the other overload; this is no recursion.
  return saveShareConfiguration(shareSaveHooks(app), startup, config);
}

}  // namespace korvo
