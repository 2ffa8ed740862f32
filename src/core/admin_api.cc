/*
 * Answers the control panel's HTTP requests: each must pass the host and origin checks, then gets
 * a page or, under /api/, a route that also demands the admin token. The routes keep no state of
 * their own; they decode the JSON body, stop at the first error with a 400, and turn the Error of
 * the call they make into the reply. Start and install only begin a background operation, whose
 * outcome the panel reads later from /api/status.
 */
#include "core/admin_api.h"

#include "base/crypto.h"
#include "base/web_assets.h"
#include "core/share_ops.h"
#include "platform/shell.h"
#include "plugin/plugin_package.h"

namespace korvo {

namespace {

constexpr std::string_view kCsp =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
constexpr std::string_view kPanelTitle = "<title>Korvo Commander · 本机控制台</title>";
constexpr std::string_view kBridgeTitle = "<title>Korvo Bridge · 独立后台桥接管理</title>";

void servePage(HttpResponse& res, std::string body) {
  res.headers.set("Content-Type", "text/html; charset=utf-8");
  res.headers.set("Cache-Control", "no-store");
  res.status = 200;
  res.body = std::move(body);
}

void replyOk(HttpResponse& res) {
  json::object o;
  o["ok"] = true;
  jsonReply(res, 200, o);
}

// Replies {"ok":true} or 400 with the error's text.
void replyResult(HttpResponse& res, const Error& err) {
  if (err.ok()) {
    replyOk(res);
  } else {
    apiError(res, 400, err);
  }
}

// c is dropped if a field fails to read. updateConfig checks the directories, saves and stops the
// engine, so after a successful reply the engine has to be started again.
void handleConfig(App& app, const HttpRequest& req, HttpResponse& res) {
  Result<json::object> body = decodeJSON(res, req);
  if (!body.ok()) return apiError(res, 400, body.error());
  Config c;
  if (Error err = readConfig(*body, &c); !err.ok()) return apiError(res, 400, err);
  replyResult(res, app.updateConfig(c.allowedDirectories, c.fileWritesEnabled, c.shellEnabled,
                                    c.connectionNoExpiry, c.keepConnected));
}

void handleOpenFolder(App& app, const HttpRequest& req, HttpResponse& res) {
  Result<json::object> body = decodeJSON(res, req);
  if (!body.ok()) return apiError(res, 400, body.error());
  std::string target;
  if (Error err = JsonReader(*body).str("target", &target); !err.ok()) return apiError(res, 400, err);
  if (target == "data") return replyResult(res, openFolder(app.dataDir()));
  if (target == "workspace") return replyResult(res, openFolder(app.workspaceDir()));
  apiError(res, 400, Error::make("unknown folder"));
}

void handleDecision(App& app, const HttpRequest& req, HttpResponse& res) {
  Result<json::object> body = decodeJSON(res, req);
  if (!body.ok()) return apiError(res, 400, body.error());
  std::string id;
  bool approve = false;
  JsonReader r(*body);
  Error err = r.str("id", &id);
  // Read only if the id was, so Decide never sees an id paired with an approve that failed to
  // read.
  if (err.ok()) err = r.boolean("approve", &approve);
  if (!err.ok()) return apiError(res, 400, err);
  replyResult(res, app.oauth()->Decide(id, approve));
}

void handleTunnelConfig(App& app, const HttpRequest& req, HttpResponse& res) {
  Result<json::object> body = decodeJSON(res, req);
  if (!body.ok()) return apiError(res, 400, body.error());
  TunnelConfigInput input;
  JsonReader r(*body);
  std::string token;
  Error err = r.str("mode", &input.mode);
  if (err.ok()) err = r.str("hostname", &input.hostname);
  if (err.ok()) err = r.str("token", &token);
  input.token = SecretBytes(token);
  // Wiped before the error check, so a failed read does not leave the plain token in this string
  // either. The wipe covers the capacity, not just the length, and must come after the token has
  // gone into input.
  secureZero(token.data(), token.capacity());
  if (!err.ok()) return apiError(res, 400, err);
  replyResult(res, app.updateTunnelSettings(input));
}

void handleToken(App& app, HttpResponse& res) {
  const std::string base = app.baseURL();
  json::object o;
  o["token"] = app.oauth()->BearerToken();
  o["endpoint"] = base.empty() ? "http://" + app.mcpAddr() + "/mcp" : base + "/mcp";
  jsonReply(res, 200, o);
}

void handleApi(App& app, const HttpRequest& req, HttpResponse& res) {
  const std::optional<std::string_view> token = req.headers.find("X-Korvo-Token");
  // Checked before method and path, so a request without the token gets 401 whichever route it
  // asks for. The constant-time comparison keeps the time taken from showing how much of the token
  // matched.
  if (!token || !constantTimeEqual(*token, app.adminToken())) {
    return apiError(res, 401, Error::make("请使用桥接管理快捷方式重新打开管理页面"));
  }
  const bool get = req.method == "GET";
  const bool post = req.method == "POST";
  if (!get && !post) {
    res.status = 405;
    return;
  }
  const std::string& path = req.path;
  if (get && path == "/api/status") return jsonReply(res, 200, app.status());
  if (get && path == "/api/token") return handleToken(app, res);
  if (get && path == "/api/plugin/export") return exportPlugin(app.settings(), app.baseURL(), res);
  // Sees each GET and POST that the routes above did not take; a path listed further down reaches
  // its route only if this returns false.
  if (shareAPI(app, req, res)) return;
  // The routes that stop clear keepConnected first, so the supervisor does
  // not bring back what they stop; they stop whatever that write gives.
  if (post && path == "/api/quit") {
    const Error flag = app.setKeepConnected(false);
    app.stopAll();
    app.requestQuit();
    return replyResult(res, flag);
  }
  if (post && path == "/api/stop") {
    const Error flag = app.setKeepConnected(false);
    app.stopAll();
    return replyResult(res, flag);
  }
  if (post && path == "/api/tunnel/start") return replyResult(res, app.requestTunnelStart());
  if (post && path == "/api/tunnel/stop") return replyResult(res, app.requestTunnelStop());
  if (post && path == "/api/start") {
    // Success here means only that the operation has begun. The work runs on another thread and
    // holds app by reference, which App's destructor keeps valid by joining that thread.
    return replyResult(res, app.beginOperation("启动开源引擎",
                                               [&app](const Context& ctx) { return app.startEngine(ctx); }));
  }
  if (post && path == "/api/install") {
    return replyResult(res, app.beginOperation("准备开源引擎",
                                               [&app](const Context& ctx) { return app.installEngine(ctx); }));
  }
  if (post && path == "/api/config") return handleConfig(app, req, res);
  if (post && path == "/api/revoke") {
    Error err = app.oauth()->RevokeAll();
    if (err.ok()) app.log("info", "已撤销所有远程授权；旧凭据立即失效。");
    return replyResult(res, err);
  }
  if (post && path == "/api/open-folder") return handleOpenFolder(app, req, res);
  if (post && path == "/api/tunnel/config") return handleTunnelConfig(app, req, res);
  if (post && path == "/api/oauth/decision") return handleDecision(app, req, res);
  // An unknown path gets 404 for POST but 405 for GET, which falls through to the end, as does a
  // GET to a POST route such as /api/stop.
  if (post) return writeNotFound(res);
  res.status = 405;
}

}  // namespace

HttpHandler adminHandler(App& app) {
  return [&app](const HttpRequest& req, HttpResponse& res) {
    // Set before the checks so that refusals and error replies carry these headers as well.
    res.headers.set("X-Content-Type-Options", "nosniff");
    res.headers.set("Referrer-Policy", "no-referrer");
    res.headers.set("Content-Security-Policy", kCsp);
    if (req.host != app.uiAddr()) return writePlainError(res, 403, "Invalid host");
    const std::string origin = req.headers.get("Origin");
    // A missing Origin passes, since browsers leave it out of ordinary page loads; one that is
    // present must be the panel's own.
    if (!origin.empty() && origin != "http://" + app.uiAddr()) {
      return writePlainError(res, 403, "Invalid origin");
    }
    const std::string& path = req.path;
    if (req.method == "GET" && path == "/setup") {
      return servePage(res, std::string(webAsset("share.html").value_or("")));
    }
    if (path == "/") {
      if (req.method != "GET") {
        res.status = 405;
        return;
      }
      std::string page(webAsset("index.html").value_or(""));
      // The titles differ in length, so it is the old one's size that is cut out; without an exact
      // match the page goes out as it is.
      if (size_t at = page.find(kPanelTitle); at != std::string::npos) {
        page.replace(at, kPanelTitle.size(), kBridgeTitle);
      }
      return servePage(res, std::move(page));
    }
    // rfind at position 0 is a prefix test: /api/status passes, /api without the second slash does
    // not.
    if (path.rfind("/api/", 0) != 0) return writeNotFound(res);
    handleApi(app, req, res);
  };
}

}  // namespace korvo
