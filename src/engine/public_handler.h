// The MCP listener's handler: security headers, host and origin guard, and
// the route table (/health, /mcp when an authenticator is given, and the
// OAuth routes handed in by the caller). Runs on the HTTP server's worker
// threads, any number at once.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>

#include "base/http.h"
#include "engine/mcp_handler.h"

namespace korvo {

struct PublicHandlerDeps {
  std::string mcpAddr;                  // bound address of the MCP listener
  std::function<std::string()> baseURL;  // public base, empty when none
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

}  // namespace korvo
