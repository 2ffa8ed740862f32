// A tools/call message read straight from its text in one pass, for the
// shape MCP clients send, so that the endpoint's most frequent request needs
// neither a value tree nor a second scan for the id's bytes. Stateless;
// callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvo {

struct PlainToolCall {
  std::string_view id;    // the id's bytes as received (any JSON value)
  std::string_view name;  // the tool's name, not empty, without escapes
  // {"name":…,"arguments":…} exactly as compactJson writes the call that the
  // decoded message gives; missing or null arguments are {}.
  std::string params;
};

// The call, when body is of the plain shape: one object whose members are
// exactly "jsonrpc" ("2.0"), "id", "method" ("tools/call") and "params", each
// once; params an object with one "name" text and at most one "arguments"
// object or null (other members are passed over, as the decoded reading
// ignores them). Anything else gives nullopt: repeated member names, names
// that match "name" or "arguments" only when case is ignored, escapes in
// names, numbers other than integers of up to 18 digits, invalid UTF-8,
// \u escapes of surrogates, more than 16 levels of nesting, and of course
// anything that is not JSON. Those go to the general reading of the decoded
// message, which gives the same answer for every message read here.
std::optional<PlainToolCall> readPlainToolCall(std::string_view body);

}  // namespace korvo
