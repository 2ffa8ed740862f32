/*
 * Builds the two handlers through which the MCP listener answers requests. publicHandler fills a
 * path table once and returns a closure that runs the guard and then dispatches by exact path.
 * publicQuickHandler answers just /health and already authenticated /mcp calls, and returns false
 * for the rest so that the full handler can take them. Both pass through admitted(), so headers
 * and refusals are the same whichever one replies.
 */
#include "core/public_listener.h"

#include <memory>

#include "base/http_json.h"
#include "base/url.h"

namespace korvo {

namespace {

// "localhost:<port>" for the listener's own port. No outside name can be
// localhost, so a rebinding page can never present it.
std::string localhostAddr(const std::string& mcpAddr) {
  // The last colon is the one before the port, even in a bracketed IPv6 address: "[::1]:9000"
  // gives "localhost:9000". Without a colon the result is empty, which the callers must not
  // compare with.
  const size_t colon = mcpAddr.rfind(':');
  return colon == std::string::npos ? std::string() : "localhost" + mcpAddr.substr(colon);
}

bool hostAllowed(const PublicHandlerDeps& deps, const std::string& host, const std::string& base) {
  if (host == deps.mcpAddr) return true;
  if (const std::string local = localhostAddr(deps.mcpAddr); !local.empty() && host == local) return true;
  if (base.empty()) return false;
  Result<ParsedUrl> u = parseUrl(base);
  // A base that does not parse admits nobody, and the emptiness test keeps an empty host from
  // matching a base without one.
  return u.ok() && !u->hostPort.empty() && host == u->hostPort;
}

bool originAllowed(const PublicHandlerDeps& deps, const std::string& origin, const std::string& base) {
  // Clients other than browsers usually send no Origin. Returning here also means that an empty
  // base cannot match below.
  if (origin.empty()) return true;
  if (origin == base || origin == deps.chatgptOrigin || origin == "http://" + deps.mcpAddr) return true;
  const std::string local = localhostAddr(deps.mcpAddr);
  return !local.empty() && origin == "http://" + local;
}

// The security headers, then the host and origin guard: false when the
// request was refused (its 403 written).
bool admitted(const PublicHandlerDeps& deps, const HttpRequest& req, HttpResponse& res) {
  // Set before the guard, so that a 403 carries them too.
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.headers.set("Referrer-Policy", "no-referrer");
  res.headers.set("X-Frame-Options", "DENY");
  // Asked once per request, so that both checks judge by the same base even if it changes
  // meanwhile.
  const std::string base = deps.baseURL ? deps.baseURL() : std::string();
  if (!hostAllowed(deps, req.host, base)) {
    writePlainError(res, 403, "Invalid host");
    return false;
  }
  if (!originAllowed(deps, req.headers.get("Origin"), base)) {
    writePlainError(res, 403, "Invalid origin");
    return false;
  }
  return true;
}

void writeHealth(const std::string& version, HttpResponse& res) {
  json::object o;
  o["service"] = "Korvo Commander";
  o["version"] = version;
  jsonReply(res, 200, o);
}

}  // namespace

HttpHandler publicHandler(PublicHandlerDeps deps) {
  // Must precede the /mcp route, whose closure takes its own copy of deps.mcp.
  if (deps.mcp.version.empty()) deps.mcp.version = deps.version;
  // Shared by all copies of the returned handler. Nothing changes the table after this function
  // returns, so workers search it without a lock.
  auto routes = std::make_shared<std::unordered_map<std::string, HttpHandler>>();
  routes->emplace("/health", [version = deps.version](const HttpRequest&, HttpResponse& res) {
    writeHealth(version, res);
  });
  if (deps.mcp.authenticator != nullptr) {
    routes->emplace("/mcp", [mcp = deps.mcp](const HttpRequest& req, HttpResponse& res) { handleMCP(mcp, res, req); });
  }
  for (auto& [path, handler] : deps.routes) routes->emplace(path, std::move(handler));  // built-ins win
  // The handlers were moved out; the emptied entries need not travel into the closure.
  deps.routes.clear();

  return [deps = std::move(deps), routes](const HttpRequest& req, HttpResponse& res) {
    // The guard comes before the lookup: a foreign host gets 403 for an unknown path too, not 404.
    if (!admitted(deps, req, res)) return;
    auto it = routes->find(req.path);
    if (it == routes->end()) return writeNotFound(res);
    it->second(req, res);
  };
}

// True means that the response is written, a 403 included; false leaves it untouched.
HttpQuickHandler publicQuickHandler(const PublicHandlerDeps& deps) {
  PublicHandlerDeps guard{deps.mcpAddr, deps.baseURL, deps.chatgptOrigin, deps.version, deps.mcp};
  if (guard.mcp.version.empty()) guard.mcp.version = deps.version;
  return [guard = std::move(guard)](const HttpRequest& req, HttpResponse& res) {
    if (req.path == "/health") {
      if (admitted(guard, req, res)) writeHealth(guard.version, res);
      return true;
    }
    // The bearer is checked before the guard here, which changes no answer:
    // a request either route refuses is left to the workers untouched.
    if (req.path == "/mcp" && quickMcpAuthenticated(guard.mcp, req)) {
      if (admitted(guard, req, res)) serveAuthenticatedMCP(guard.mcp, res, req);
      return true;
    }
    return false;
  };
}

}  // namespace korvo
