// The /mcp endpoint: one JSON-RPC message per POST, answered with one JSON
// reply. Answers initialize, ping and tools/list itself and forwards
// permitted tools/call requests to the engine, deferring the reply (the
// worker does not wait for the engine). Runs on the HTTP server's worker
// threads, any number at once, or under runHandler; small messages with a
// bearer that checks without waiting are also served on its I/O thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"
#include "engine/engine_client.h"
#include "engine/tool_policy.h"

namespace korvo {

// Bearer checks of the OAuth server, seen from the endpoint. Called from
// worker threads concurrently.
struct McpAuthenticator {
  virtual ~McpAuthenticator() = default;
  // True when the request carries a valid access token.
  virtual bool Authenticate(const HttpRequest& req) = 0;
  // The same check without waiting; nullopt when it would have to wait.
  virtual std::optional<bool> TryAuthenticate(const HttpRequest&) { return std::nullopt; }
  // Writes the 401 reply with its WWW-Authenticate challenge.
  virtual void Challenge(HttpResponse& res, const HttpRequest& req) = 0;
};

// What a tool call needs from the application, taken together under the
// application's lock so the switches and the engine belong to one moment.
struct McpEngineView {
  ToolPermissions permissions;
  std::shared_ptr<Engine> engine;  // null while none was started
};

struct McpDeps {
  McpAuthenticator* authenticator = nullptr;  // required
  std::function<McpEngineView()> current;
  std::function<void(std::string_view level, std::string_view message)> log;
  std::string version;   // program version text, e.g. "0.2.1"
  std::string platform;  // "windows/amd64" or "linux/amd64"
};

// Tool calls wait at most this long for the engine; it lies inside the MCP
// server's write time-out.
inline constexpr std::chrono::seconds kToolCallTimeout{55};
// The bound on timeout_ms of the process tools that have it.
inline constexpr int64_t kProcessTimeoutBoundMs = 2500;
bool hasBoundedTimeout(std::string_view name);

void handleMCP(const McpDeps& deps, HttpResponse& res, const HttpRequest& req);

// Messages larger than this are decoded on a worker, never on the I/O thread.
inline constexpr size_t kQuickMcpMessageBytes = 64 * 1024;
// For the HTTP server's quick handler: true when the request can be answered
// without waiting (a small message, an engine input that takes writes
// without waiting on this platform, a bearer checked without waiting and
// valid); serveAuthenticatedMCP then answers it as handleMCP would. Touches
// nothing.
bool quickMcpAuthenticated(const McpDeps& deps, const HttpRequest& req);
void serveAuthenticatedMCP(const McpDeps& deps, HttpResponse& res, const HttpRequest& req);

// The params the engine gets for a tools/call whose decoded params are given:
// {"name":…,"arguments":…}, arguments an object ({} when missing or null),
// the process tools' timeout_ms bounded; *name receives the tool's name. An
// error ("Invalid tool arguments") when params is not an object, the name
// not a text or empty, or the arguments neither an object nor null. May
// move the arguments out of params.
Result<json::value> toolCallParams(json::value* params, std::string* name);

// A whole-millisecond duration as the log writes it: "0s", "15ms", "1.234s",
// "1m1s".
std::string formatElapsed(std::chrono::milliseconds d);

}  // namespace korvo
