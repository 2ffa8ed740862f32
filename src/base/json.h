// JSON over Boost.JSON. Reading: one value per document, members matched to
// record fields without regard to case (the last matching member wins).
// Writing: members in the object's order, compact or indented by two spaces,
// with the string escaping and number text given below.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_words.h"
#include "base/error.h"

namespace korvo {

namespace json = boost::json;

// Deepest nesting of arrays and objects accepted by the parser.
inline constexpr size_t kMaxJsonDepth = 64;

// Returned (as is, test with is()) when a document holds more than one value.
const Error& trailingJsonDataError();

// Exactly one JSON value with optional surrounding white space. Each byte of
// invalid UTF-8 in a string or key becomes U+FFFD. Where an object has the
// same key twice, the last value is kept at the place of the last occurrence,
// so that among keys matching without regard to case the one written last in
// the text still comes last. Lone UTF-16 surrogate escapes are refused, as
// are numbers beyond the range of a double. Never throws. The value's memory
// comes from `sp` (by default the heap; a short-lived arena saves the
// allocation per value when the value is read once and dropped).
Result<json::value> parseJson(std::string_view text, json::storage_ptr sp = {});
// As parseJson, and the value must be an object.
Result<json::object> parseJsonObject(std::string_view text, json::storage_ptr sp = {});

// The value without white space: members in the object's order, integers in
// decimal, doubles as formatJsonDouble, strings as appendJsonString.
std::string compactJson(const json::value& v);
// As compactJson, but every array element and object member on a line of its
// own, indented two spaces per level, ": " after each key; empty arrays and
// objects stay "[]" and "{}". No trailing newline.
std::string indentJson(const json::value& v);
// Appends s as a quoted JSON string: '"' and '\' after a backslash; \b \f
// \n \r \t by name; other control bytes and '<', '>', '&' as \u00XX
// (lower-case hex); U+2028 and U+2029 as \u2028 and \u2029; each byte of
// invalid UTF-8 as \ufffd; everything else as it is.
void appendJsonString(std::string& out, std::string_view s);
// The shortest decimal text that reads back as the same double. Plain digits
// for 0 and magnitudes from 1e-6 up to below 1e21 ("0.000001", "-0",
// "100000000000000000000"); otherwise a mantissa and a signed exponent
// without leading zeros ("1e-7", "1.5e+21"). Non-finite values become null.
std::string formatJsonDouble(double d);

// How many bytes at the start of s[0, n) a scan through a JSON string can
// pass over: none is a quote, a backslash or a control character, nor, with
// stopAtNonAscii, a byte from 0x80 up. Eight bytes a step: a string's plain
// runs are most of what a message holds.
inline size_t jsonPlainRun(const char* s, size_t n, bool stopAtNonAscii) {
  auto stops = [stopAtNonAscii](uint64_t x) {
    return byteMarksIs(x, '"') | byteMarksIs(x, '\\') | byteMarksBelow(x, 0x20) |
           (stopAtNonAscii ? byteMarksHigh(x) : 0);
  };
  size_t i = 0;
  for (; n - i >= 8; i += 8) {
    if (const uint64_t m = stops(loadByteWord(s + i)); m != 0) return i + firstMarkedByte(m);
  }
  if (i == n) return n;
  if (n >= 8) {
    // The last eight bytes, overlapping plain ones already passed (which
    // are never marked, being below any byte that is).
    const uint64_t m = stops(loadByteWord(s + n - 8));
    return m != 0 ? n - 8 + firstMarkedByte(m) : n;
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20 || (stopAtNonAscii && c >= 0x80)) break;
  }
  return i;
}

// The word decoding errors use for the kind of a value: "string", "number",
// "bool", "array", "object" or "null".
std::string_view jsonKindName(const json::value& v);

// Whether an object key names a record field (field names are ASCII): equal
// character by character, ASCII letters compared without case, U+017F (long
// s) also matching 's' and U+212A (Kelvin sign) also matching 'k'. These two
// are the only characters outside ASCII that Unicode simple case folding
// relates to an ASCII letter. An invalid byte counts as U+FFFD.
bool jsonNameMatches(std::string_view key, std::string_view field);

// Reads record fields out of an object: members are found by jsonNameMatches
// and taken in input order, so the last matching member wins. For str,
// boolean and int64, JSON null assigns nothing (an earlier matching member
// still counts), and a wrong type in any matching member is an error that
// leaves the target unchanged. strList looks only at the last matching
// member: null clears the list, a wrong type there is an error. Absent
// members leave the target unchanged. Records whose field names differ only
// in case are not supported. The object must outlive the reader.
class JsonReader {
 public:
  explicit JsonReader(const json::object& object) : object_(object) {}

  // The last member matching name (possibly null), or nullptr.
  const json::value* raw(std::string_view name) const;
  bool has(std::string_view name) const { return raw(name) != nullptr; }

  Error str(std::string_view name, std::string* out) const;
  Error boolean(std::string_view name, bool* out) const;
  // Integers written without fraction or exponent, within the int64 range;
  // 1.0, 1e3 and "-0" (read as a double) are refused.
  Error int64(std::string_view name, int64_t* out) const;
  // *wasNull reports a member present with the value null.
  Error strList(std::string_view name, std::vector<std::string>* out, bool* wasNull = nullptr) const;

 private:
  Error lastAssigned(std::string_view name, std::string_view type, bool (*accepts)(const json::value&),
                     const json::value** found) const;

  const json::object& object_;
};

}  // namespace korvo
