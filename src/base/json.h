// JSON over Boost.JSON, read and written the way Go's encoding/json does it:
// one value per document, members matched to record fields without regard to
// case (the last matching member wins), and output escaped byte for byte like
// json.Marshal / json.MarshalIndent(v, "", "  ").
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvo {

namespace json = boost::json;

// Deepest nesting of arrays and objects accepted by the parser.
inline constexpr size_t kMaxJsonDepth = 64;

// Returned (as is, test with is()) when a document holds more than one value.
const Error& trailingJsonDataError();

// Exactly one JSON value with optional surrounding white space. Invalid UTF-8
// in strings becomes U+FFFD, as Go decodes it. Where the object has the same
// key twice, the last occurrence wins and takes the last place (Go assigns in
// input order, so the position of the last occurrence decides precedence).
// Lone UTF-16 surrogate escapes are refused (Go would substitute U+FFFD), as
// are numbers beyond the range of a double. Never throws.
Result<json::value> parseJson(std::string_view text);
// As parseJson, and the value must be an object.
Result<json::object> parseJsonObject(std::string_view text);

// Go's json.Marshal form of the value.
std::string compactJson(const json::value& v);
// Go's json.MarshalIndent(v, "", "  ") form, without a trailing newline.
std::string indentJson(const json::value& v);
// Appends s as a quoted JSON string with Go's escaping: <, >, &, U+2028 and
// U+2029 as \u escapes, each invalid UTF-8 byte as \ufffd.
void appendJsonString(std::string& out, std::string_view s);
// Go's float64 text: shortest round-trip digits, exponent form below 1e-6 and
// from 1e21 up. Non-finite values (which Go refuses) are written as null.
std::string formatJsonDouble(double d);

// The word Go's type errors use for the kind of a value: "string", "number",
// "bool", "array", "object" or "null".
std::string_view jsonKindName(const json::value& v);

// Go's rule for matching an object key to a record field name: equal under
// Unicode simple case folding (ASCII case, plus U+017F ~ 's' and
// U+212A ~ 'k').
bool jsonNameMatches(std::string_view key, std::string_view field);

// Reads record fields out of an object like Go's json.Unmarshal into a struct:
// members are found by jsonNameMatches and applied in input order, so the
// last matching member wins. JSON null assigns nothing (an earlier matching
// member still counts), except for a list, which null clears as Go sets a
// slice to nil. A value of the wrong type in any matching member is an error
// and leaves the target unchanged. Absent members leave it unchanged too.
// Records whose field names differ only in case are not supported. The
// object must outlive the reader.
class JsonReader {
 public:
  explicit JsonReader(const json::object& object) : object_(object) {}

  // The last member matching name (possibly null), or nullptr.
  const json::value* raw(std::string_view name) const;
  bool has(std::string_view name) const { return raw(name) != nullptr; }

  Error str(std::string_view name, std::string* out) const;
  Error boolean(std::string_view name, bool* out) const;
  // Integers only: 1.0 or 1e3 are refused, as Go refuses them for int64.
  Error int64(std::string_view name, int64_t* out) const;
  // *wasNull reports a member present with the value null.
  Error strList(std::string_view name, std::vector<std::string>* out, bool* wasNull = nullptr) const;

 private:
  Error lastAssigned(std::string_view name, std::string_view type, bool (*accepts)(const json::value&),
                     const json::value** found) const;

  const json::object& object_;
};

}  // namespace korvo
