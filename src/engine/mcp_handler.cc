#include "engine/mcp_handler.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <optional>

#include <boost/json/monotonic_resource.hpp>

#include "base/http_json.h"
#include "engine/plain_tool_call.h"
#include "engine/rpc_message.h"

namespace korvo {

namespace {

constexpr std::array<std::string_view, 4> kProtocolVersions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                               "2025-11-25"};
constexpr std::string_view kNewestProtocol = "2025-11-25";
constexpr size_t kMessageArenaBytes = 4096;

constexpr const char* kDisabledText =
    "Tool is disabled by local permissions. Change permissions in the Korvo Commander control panel, "
    "refresh tools, and start a new chat.";
constexpr const char* kEngineStoppedText =
    "Local engine is stopped. Start it in the Korvo Commander control panel.";
constexpr const char* kUnconfirmedText =
    "Tool did not return a confirmed result. Do not automatically repeat a mutation; check the local task "
    "state. ";

// The reply of a request: the id exactly as received and one member (result
// or error) whose bytes are used as they are, so an engine result passes on
// unchanged.
void rpcReply(HttpResponse& res, int status, std::string_view id, std::string_view member,
              std::string_view rawValue) {
  res.status = status;
  res.headers.set("Content-Type", "application/json; charset=utf-8");
  res.headers.set("Cache-Control", "no-store");
  std::string body;
  body.reserve(40 + id.size() + member.size() + rawValue.size());
  body += R"({"jsonrpc":"2.0","id":)";
  body += id;
  body += ",\"";
  body += member;
  body += "\":";
  body += rawValue;
  body += "}\n";
  res.body = std::move(body);
}

void rpcResult(HttpResponse& res, std::string_view id, const json::value& result) {
  rpcReply(res, 200, id, "result", compactJson(result));
}

void rpcError(HttpResponse& res, int status, std::string_view id, int64_t code, std::string message) {
  RPCError e;
  e.code = code;
  e.message = std::move(message);
  rpcReply(res, status, id, "error", compactJson(toJson(e)));
}

// The last member matching name case-insensitively, as JsonReader finds it,
// but writable.
json::value* memberOf(json::object& o, std::string_view name) {
  for (auto it = o.end(); it != o.begin();) {
    --it;
    if (jsonNameMatches(it->key(), name)) return &it->value();
  }
  return nullptr;
}

bool startsWithJsonMediaType(std::string_view contentType) {
  constexpr std::string_view kType = "application/json";
  if (contentType.size() < kType.size()) return false;
  for (size_t i = 0; i < kType.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(contentType[i])) != kType[i]) return false;
  }
  return true;
}

json::object initializeResult(const McpDeps& deps, const json::value* params) {
  std::string requested;
  if (params != nullptr && params->is_object()) {
    JsonReader(params->get_object()).str("protocolVersion", &requested).discard();  // problems are ignored
  }
  const bool known =
      std::find(kProtocolVersions.begin(), kProtocolVersions.end(), requested) != kProtocolVersions.end();
  json::object capabilities;
  capabilities["tools"] = json::object();
  json::object serverInfo;
  serverInfo["name"] = "Korvo Share";
  serverInfo["version"] = deps.version;
  json::object out;
  out["protocolVersion"] = known ? std::string_view(requested) : kNewestProtocol;
  out["capabilities"] = std::move(capabilities);
  out["serverInfo"] = std::move(serverInfo);
  out["instructions"] =
      "File and terminal tools on the user's own computer, running " + deps.platform +
      ". Use commands appropriate to this operating system. Only use for user-authorized tasks. File tools "
      "are confined to the locally approved directories; terminal commands run with the local user's system "
      "permissions. Tool availability is controlled locally. No built-in call or connection-duration quota. "
      "Do not automatically repeat a failed or timed-out mutation.";
  return out;
}

// A number from 0 to the bound stays as sent; anything else is the bound.
void boundProcessTimeout(json::object& args) {
  json::value* t = args.if_contains("timeout_ms");
  bool keep = false;
  if (t != nullptr) {
    if (t->is_int64()) keep = t->get_int64() >= 0 && t->get_int64() <= kProcessTimeoutBoundMs;
    if (t->is_uint64()) keep = t->get_uint64() <= static_cast<uint64_t>(kProcessTimeoutBoundMs);
    if (t->is_double()) keep = t->get_double() >= 0 && t->get_double() <= kProcessTimeoutBoundMs;
  }
  if (!keep) args["timeout_ms"] = kProcessTimeoutBoundMs;
}

// A tool call whose params the engine gets as they are (compact JSON).
void forwardToolCall(const McpDeps& deps, const HttpRequest& req, HttpResponse& res, std::string_view id,
                     std::string name, std::string_view paramsJson) {
  McpEngineView view = deps.current ? deps.current() : McpEngineView{};
  if (!toolPermitted(name, view.permissions)) {
    json::object text;
    text["type"] = "text";
    text["text"] = kDisabledText;
    json::object result;
    result["content"] = json::array{json::value(std::move(text))};
    result["isError"] = true;
    return rpcResult(res, id, result);
  }
  if (view.engine == nullptr || !view.engine->Alive()) return rpcError(res, 200, id, -32001, kEngineStoppedText);

  // The worker (or the I/O thread) goes back to serving while the engine
  // works; the reply is finished on the thread that gets the engine's
  // answer. Within the burst, the calls served back to back share one pipe
  // write.
  HttpDeferredReply reply = res.defer();
  const Clock::time_point start = Clock::now();
  // A client that hangs up takes its call with it: still queued, it is
  // never written; already sent, its reply is dropped.
  view.engine->CallAsyncJson(
      req.context, start + kToolCallTimeout, "tools/call", paramsJson,
      [reply, id = std::string(id), name = std::move(name), start, log = deps.log](Result<RPCResponse> r) mutable {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            Clock::now() - start + std::chrono::microseconds(500));
        if (log) log("tool", name + " · " + formatElapsed(elapsed));
        HttpResponse& out = reply.response();
        if (!r.ok()) {
          rpcError(out, 200, id, -32002, kUnconfirmedText + r.error().message());
        } else if (r->error) {
          rpcReply(out, 200, id, "error", r->rawError);
        } else {
          rpcReply(out, 200, id, "result", r->result.empty() ? std::string_view("null") : std::string_view(r->result));
        }
        reply.send();
      },
      res.burst());
}

void callTool(const McpDeps& deps, const HttpRequest& req, HttpResponse& res, std::string_view id,
              json::value* params) {
  std::string name;
  Result<json::value> call = toolCallParams(params, &name);
  if (!call.ok()) return rpcError(res, 200, id, -32602, call.error().message());
  forwardToolCall(deps, req, res, id, std::move(name), compactJson(*call));
}

}  // namespace

bool hasBoundedTimeout(std::string_view name) {
  static constexpr std::array<std::string_view, 3> kTools = {"start_process", "interact_with_process",
                                                             "read_process_output"};
  return std::find(kTools.begin(), kTools.end(), name) != kTools.end();
}

Result<json::value> toolCallParams(json::value* params, std::string* name) {
  static const Error invalid = Error::make("Invalid tool arguments");
  json::object* p = params != nullptr ? params->if_object() : nullptr;
  if (p == nullptr) return invalid;
  json::value* nameV = memberOf(*p, "name");
  json::value* argsV = memberOf(*p, "arguments");
  if ((nameV != nullptr && !nameV->is_string() && !nameV->is_null()) ||
      (argsV != nullptr && !argsV->is_object() && !argsV->is_null())) {
    return invalid;
  }
  *name = nameV != nullptr && nameV->is_string() ? std::string(nameV->get_string()) : "";
  if (name->empty()) return invalid;
  // In the message's own memory: moving between memories would copy.
  json::object args(p->storage());
  if (argsV != nullptr && argsV->is_object()) args = std::move(argsV->get_object());
  if (hasBoundedTimeout(*name)) boundProcessTimeout(args);
  json::object call(p->storage());
  call["name"] = *name;
  call["arguments"] = std::move(args);
  return json::value(std::move(call));
}

std::string formatElapsed(std::chrono::milliseconds d) {
  int64_t ms = d.count();
  if (ms == 0) return "0s";
  std::string out;
  if (ms < 0) {
    out += '-';
    ms = -ms;
  }
  if (ms < 1000) return out + std::to_string(ms) + "ms";
  const int64_t hours = ms / 3'600'000;
  const int64_t minutes = ms / 60'000 % 60;
  const int64_t seconds = ms / 1000 % 60;
  const int64_t frac = ms % 1000;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(seconds);
  if (frac != 0) {
    std::string digits = std::to_string(1000 + frac).substr(1);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "s";
}

void handleMCP(const McpDeps& deps, HttpResponse& res, const HttpRequest& req) {
  // Authentication comes first, so nothing about the endpoint is revealed
  // to a caller without a token.
  if (deps.authenticator == nullptr || !deps.authenticator->Authenticate(req)) {
    if (deps.authenticator != nullptr) {
      deps.authenticator->Challenge(res, req);
    } else {
      writePlainError(res, 401, "Unauthorized");
    }
    return;
  }
  serveAuthenticatedMCP(deps, res, req);
}

bool quickMcpAuthenticated(const McpDeps& deps, const HttpRequest& req) {
  // Where the engine's input cannot be written without waiting, a tool
  // call would hold every connection: the workers serve /mcp.
  if constexpr (!kPipeTryWrite) return false;
  if (deps.authenticator == nullptr || req.body.size() > kQuickMcpMessageBytes) return false;
  // A refusal is left to the workers too: its challenge may wait.
  const std::optional<bool> valid = deps.authenticator->TryAuthenticate(req);
  return valid.value_or(false);
}

void serveAuthenticatedMCP(const McpDeps& deps, HttpResponse& res, const HttpRequest& req) {
  if (req.method != "POST") {
    res.status = 405;
    res.headers.set("Allow", "POST");
    res.body.clear();
    return;
  }
  const std::optional<std::string_view> contentType = req.headers.find("Content-Type");
  if (!contentType || !startsWithJsonMediaType(*contentType)) {
    return apiError(res, 415, Error::make("Content-Type must be application/json"));
  }
  // The usual tool call is read from its text in one pass; anything else
  // is decoded.
  if (!req.bodyTooLarge) {
    std::optional<PlainToolCall> call = readPlainToolCall(req.body);
    if (call && !hasBoundedTimeout(call->name)) {
      return forwardToolCall(deps, req, res, call->id, std::string(call->name), call->params);
    }
  }

  // The message is read once and dropped with this call, so its values
  // come from one arena (a typical call fits on the stack) rather than an
  // allocation each.
  alignas(std::max_align_t) unsigned char scratch[kMessageArenaBytes];
  json::monotonic_resource arena(scratch, sizeof scratch);
  Result<json::object> msg = decodeJSON(res, req, &arena);
  // The id goes back exactly as it came, so its raw bytes are kept.
  Result<std::vector<RawMember>> raw =
      msg.ok() ? scanJsonObject(req.body) : Result<std::vector<RawMember>>(msg.error());
  std::string jsonrpc;
  std::string method;
  if (!raw.ok() || !JsonReader(*msg).str("jsonrpc", &jsonrpc).ok() ||
      !JsonReader(*msg).str("method", &method).ok()) {
    return rpcError(res, 400, "null", -32700, "Invalid JSON request");
  }
  const std::optional<std::string_view> rawId = findRawMember(*raw, "id");
  const std::string_view id = rawId ? *rawId : std::string_view("null");
  if (jsonrpc != "2.0" || method.empty()) return rpcError(res, 200, id, -32600, "Invalid JSON-RPC request");
  if (!rawId) {
    // A notification: acknowledged, never acted on (a cancellation does
    // not stop a running call).
    res.status = 202;
    res.body.clear();
    return;
  }

  json::value* params = memberOf(*msg, "params");
  if (method == "ping") return rpcResult(res, id, json::object());
  if (method == "initialize") return rpcResult(res, id, initializeResult(deps, params));
  if (method == "tools/list") {
    McpEngineView view = deps.current ? deps.current() : McpEngineView{};
    json::object result;
    result["tools"] = visibleTools(view.engine.get(), view.permissions);
    return rpcResult(res, id, result);
  }
  if (method == "tools/call") return callTool(deps, req, res, id, params);
  rpcError(res, 200, id, -32601, "Method not supported");
}

}  // namespace korvo
