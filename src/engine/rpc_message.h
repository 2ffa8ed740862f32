// JSON-RPC records shared by the engine client and the MCP endpoint, and a
// raw scanner that keeps the exact bytes of member values so results can be
// passed on without re-encoding. Stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace korvo {

struct RPCError {
  int64_t code = 0;
  std::string message;
  std::optional<json::value> data;  // omitted when absent
};

// One message read from the engine. The raw members are the bytes exactly as
// the engine wrote them.
struct RPCResponse {
  std::string jsonrpc;
  std::string id;                // raw JSON
  std::string result;            // raw JSON; empty when absent
  std::optional<RPCError> error;  // decoded, when present and not null
  std::string rawError;          // raw JSON of `error` when it is set
};

// A member of a top-level object: the decoded key and the value's bytes.
struct RawMember {
  std::string key;
  std::string_view value;
};

// Checks that text is exactly one JSON object (white space around it allowed)
// and returns its members in order. Only syntax is checked: invalid UTF-8 and
// lone surrogate escapes pass, so member values go on exactly as written.
Result<std::vector<RawMember>> scanJsonObject(std::string_view text);

// The value of the last member whose key matches name case-insensitively
// (the rule of JsonReader), or nullopt.
std::optional<std::string_view> findRawMember(const std::vector<RawMember>& members, std::string_view name);

// Decodes one engine line. Fails when the line is not an object, or when
// `jsonrpc` is not a text or `error` not an error object.
Result<RPCResponse> parseRPCResponse(std::string_view line);

// The text value of a raw JSON string ("\"korvo-1\"" -> "korvo-1"); nullopt
// when raw is anything but a string.
std::optional<std::string> rawJsonText(std::string_view raw);

// The JSON form of an error object: code, message, then data when present.
json::object toJson(const RPCError& e);

}  // namespace korvo
