// The MCP listener's handler: security headers, host and origin guard, and
// the route table (/health, /mcp when an authenticator is given, and the
// OAuth routes handed in by the caller); and the OAuth server's bearer check
// as /mcp sees it. Runs on the HTTP server's worker threads, any number at
// once; /health and most of /mcp are answered on its I/O thread
// (publicQuickHandler).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/http.h"
#include "engine/mcp_handler.h"
#include "oauth/oauth_server.h"

namespace korvo {

struct PublicHandlerDeps {
  std::string mcpAddr;                  // bound address of the MCP listener
  // The public base, empty when none. Also called on the listener's I/O
  // thread: it must never wait on a lock held across I/O.
  std::function<std::string()> baseURL;
  std::string chatgptOrigin;            // origin of the ChatGPT web client
  std::string version;                  // program version text
  // /mcp is routed only when mcp.authenticator is set: the endpoint is never
  // served without a bearer check. An empty mcp.version takes `version`.
  McpDeps mcp = {};
  // Further routes by exact path (the OAuth endpoints); /health and /mcp
  // cannot be replaced.
  std::unordered_map<std::string, HttpHandler> routes = {};
};

HttpHandler publicHandler(PublicHandlerDeps deps);
// The same guard, /health and, where it can be answered without waiting
// (quickMcpAuthenticated), /mcp, for the listener's quick handler (see
// HttpQuickHandler); everything else is left to publicHandler.
HttpQuickHandler publicQuickHandler(const PublicHandlerDeps& deps);

// /mcp's bearer check served by the OAuth server, which must outlive it.
class OAuthBearerCheck final : public McpAuthenticator {
 public:
  explicit OAuthBearerCheck(OAuthServer* oauth) : oauth_(oauth) {}
  bool Authenticate(const HttpRequest& req) override { return oauth_->Authenticate(req); }
  std::optional<bool> TryAuthenticate(const HttpRequest& req) override { return oauth_->TryAuthenticate(req); }
  void Challenge(HttpResponse& res, const HttpRequest& req) override { oauth_->Challenge(res, req); }

 private:
  OAuthServer* const oauth_;
};

}  // namespace korvo
