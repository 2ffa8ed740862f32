#include "core/share_ops.h"

#include <filesystem>
#include <memory>

#include "base/crypto.h"
#include "base/http_json.h"
#include "base/utf8.h"
#include "engine/engine_client.h"
#include "platform/files.h"
#include "plugin/plugin_package.h"
#include "share/share_api.h"
#include "share/share_task.h"

namespace korvo {

namespace {

constexpr char kNeedsConsent[] = "请先确认本机目录、终端及后台连接权限";
constexpr char kInvalidInvite[] = "请输入管理员提供的有效邀请码";
constexpr char kActivationStage[] = "领取独立电脑连接";
constexpr char kTunnelStage[] = "启动自己的独立隧道与工具引擎";

void wipe(std::string* s) {
  secureZero(s->data(), s->size());
  s->clear();
}

// The invitation code kept for the activation's claim; wiped when the
// operation's work ends, in case a step before the claim failed.
struct PendingActivation {
  std::string inviteCode;
  bool startup = false;
  ~PendingActivation() { wipe(&inviteCode); }
};

// Overwrites the string values of a decoded request, so the invitation code
// read from it is not left behind when the tree is freed.
void wipeStrings(json::object& body) {
  for (auto& member : body) {
    if (member.value().is_string()) {
      json::string& s = member.value().get_string();
      secureZero(s.data(), s.size());
    }
  }
}

void replyOk(HttpResponse& res, int status) {
  json::object o;
  o["ok"] = true;
  jsonReply(res, status, o);
}

void handleStatus(App& app, HttpResponse& res) {
  const ShareDeviceInfo device = readShareDevice(app.dataDir());
  const ShareOnboardingState onboarding = withConnectProgress(app.dataDir(), app.shareConnect()->state());
  jsonReply(res, 200,
            shareStatusDocument(app.settings().chatgptOrigin, app.settings().shareGatewayURL, device, onboarding));
}

void handleStartup(App& app, const HttpRequest& req, HttpResponse& res) {
  Result<json::object> body = decodeJSON(res, req);
  if (!body.ok()) return apiError(res, 400, body.error());
  bool enabled = false;
  if (Error err = JsonReader(*body).boolean("enabled", &enabled); !err.ok()) return apiError(res, 400, err);
  if (Error err = setShareStartup(app.dataDir(), enabled); !err.ok()) return apiError(res, 400, err);
  if (Error err = writeShareStartup(app.dataDir(), enabled); !err.ok()) return apiError(res, 500, err);
  replyOk(res, 200);
}

void handleActivate(App& app, const HttpRequest& req, HttpResponse& res) {
  Result<json::object> body = decodeJSON(res, req);
  if (!body.ok()) return apiError(res, 400, body.error());
  Result<ShareActivationRequest> parsed = readShareActivation(*body);
  wipeStrings(*body);
  if (!parsed.ok()) return apiError(res, 400, parsed.error());
  ShareActivationRequest& activation = *parsed;
  auto pending = std::make_shared<PendingActivation>();
  pending->inviteCode = std::string(trimSpace(activation.inviteCode));
  pending->startup = activation.startup;
  wipe(&activation.inviteCode);
  if (!activation.consent) return apiError(res, 400, Error::make(kNeedsConsent));
  if (activation.allowedDirectories.empty()) activation.allowedDirectories = {app.workspaceDir()};
  if (Error err = app.updateConfig(activation.allowedDirectories, activation.fileWrites, activation.shell,
                                   /*noExpiry=*/true, /*keepConnected=*/false);
      !err.ok()) {
    return apiError(res, 400, err);
  }
  Error begun = app.beginOperation(kActivationStage, [&app, pending](const Context& ctx) {
    return activateShare(app, ctx, &pending->inviteCode, pending->startup);
  });
  if (!begun.ok()) return apiError(res, 400, begun);
  replyOk(res, 202);
}

}  // namespace

ShareGateway shareGateway(const App& app) {
  return ShareGateway{app.settings().shareGatewayURL, app.settings().shareDeviceDomain,
                      app.settings().shareGatewayCaFile};
}

ShareSaveHooks shareSaveHooks(App& app) {
  ShareSaveHooks hooks;
  hooks.dataDir = app.dataDir();
  hooks.mcpAddr = app.mcpAddr();
  hooks.currentTunnel = [&app] {
    MutexLock lock(&app.mu_);
    return TunnelSettings(app.tunnelConfig_, app.tunnelToken_.view());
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
  hooks.setShareStartup = [dir = app.dataDir()](bool enable) { return setShareStartup(dir, enable); };
  hooks.setKeepConnected = [&app](bool keep) { return app.setKeepConnected(keep); };
  return hooks;
}

Error saveShareConfiguration(App& app, bool startup, const ShareConfiguration& config) {
  return saveShareConfiguration(shareSaveHooks(app), startup, config);
}

ShareConnectHooks shareConnectHooks(App& app) {
  ShareConnectHooks hooks;
  hooks.dataDir = app.dataDir();
  hooks.sites = ShareConnectSites{app.settings().chatgptOrigin, app.settings().shareDeviceDomain};
  hooks.endpoint = [gateway = shareGateway(app)](const std::string& deviceId, const std::string& hostname) {
    return shareConnectEndpoint(gateway, ShareDeviceInfo{deviceId, hostname, gateway.url, false});
  };
  hooks.connectionReady = [&app] {
    std::shared_ptr<Engine> engine = app.currentEngine();
    return app.connection().running && engine != nullptr;
  };
  return hooks;
}

Error activateShare(App& app, const Context& ctx, std::string* inviteCode, bool startup) {
  Result<PrivateKey> key = shareIdentity(app.dataDir());
  if (!key.ok()) {
    wipe(inviteCode);
    return key.error();
  }
  const ShareGateway gateway = shareGateway(app);
  // A computer the gateway already knows is recovered without its code, so
  // running the activation again after a partial failure needs none.
  ShareClaim claim = claimShareConfiguration(ctx, gateway, *key, "recover", "");
  if (!claim.err.ok() && claim.status == 404) {
    if (!isShareInviteCode(*inviteCode)) {
      wipe(inviteCode);
      return Error::make(kInvalidInvite);
    }
    claim = claimShareConfiguration(ctx, gateway, *key, "enroll", *inviteCode);
  }
  wipe(inviteCode);
  if (!claim.err.ok()) return claim.err;

  ShareConfiguration& config = claim.config;
  const std::string hostname = config.hostname;
  Error saved = saveShareConfiguration(app, startup, config);
  wipe(&config.tunnelToken);
  RETURN_IF_ERROR(saved);

  if (!app.engineInstalled()) RETURN_IF_ERROR(app.installEngine(ctx));
  RETURN_IF_ERROR(app.startEngine(ctx));
  app.setStage(kTunnelStage);
  RETURN_IF_ERROR(app.startTunnel(ctx));

  ASSIGN_OR_RETURN(std::string archive, pluginArchive(app.settings(), "https://" + hostname + "/mcp"));
  return atomicWrite(utf8Path(fsPath(app.dataDir()) / fsPath(kPluginArchiveName)), archive, 0600);
}

bool shareAPI(App& app, const HttpRequest& req, HttpResponse& res) {
  if (!req.path.starts_with("/api/share/")) return false;
  if (app.shareConnect()->handle(req, res)) return true;
  const bool get = req.method == "GET";
  const bool post = req.method == "POST";
  if (get && req.path == "/api/share/status") {
    handleStatus(app, res);
  } else if (post && req.path == "/api/share/startup") {
    handleStartup(app, req, res);
  } else if (post && req.path == "/api/share/activate") {
    handleActivate(app, req, res);
  } else {
    writeNotFound(res);
  }
  return true;
}

}  // namespace korvo
