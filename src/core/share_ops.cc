#include "core/share_ops.h"

namespace korvo {

ShareGateway shareGateway(const App& app) {
  return ShareGateway{app.settings().shareGatewayURL, app.settings().shareDeviceDomain, ""};
}

ShareSaveHooks shareSaveHooks(App& app) {
  ShareSaveHooks hooks;
  hooks.dataDir = app.dataDir();
  hooks.mcpAddr = app.mcpAddr();
  hooks.currentTunnel = [&app] {
    MutexLock lock(&app.mu_);
    return TunnelSettings{app.tunnelConfig_, app.tunnelToken_};
  };
  hooks.commitTunnel = [&app](TunnelSettings next) {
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
  // The host has no logon task or keep-connected switch to call: both fail,
  // so an enrollment never reports a switch as set that was not.
  hooks.setShareStartup = [](bool) { return Error::make("此版本的主机没有开机启动任务功能"); };
  hooks.setKeepConnected = [](bool) { return Error::make("此版本的主机没有保持连接功能"); };
  return hooks;
}

Error saveShareConfiguration(App& app, bool startup, const ShareConfiguration& config) {
  return saveShareConfiguration(shareSaveHooks(app), startup, config);
}

}  // namespace korvo
