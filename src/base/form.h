// URL query strings and form bodies (application/x-www-form-urlencoded), and
// the Basic authorization header. Stateless; callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace korvo {

// Decoded key/value pairs in the order they appeared.
class FormValues {
 public:
  using Pair = std::pair<std::string, std::string>;

  void add(std::string key, std::string value) { pairs_.emplace_back(std::move(key), std::move(value)); }

  // The first value of key, or "" when absent.
  std::string get(std::string_view key) const;
  bool has(std::string_view key) const { return count(key) != 0; }
  size_t count(std::string_view key) const;
  std::vector<std::string> values(std::string_view key) const;
  // Some key appears more than once (OAuth refuses repeated parameters).
  bool hasDuplicates() const;
  // Number of pairs, repeated keys counted each time.
  size_t size() const { return pairs_.size(); }
  bool empty() const { return pairs_.empty(); }
  const std::vector<Pair>& pairs() const { return pairs_; }
  // Overwrites every key and value with zeros and empties the list, for
  // forms that carried credentials.
  void wipe();

 private:
  std::vector<Pair> pairs_;
};

// Pairs split on '&', key and value split at the first '=' and each decoded
// by queryUnescape; "k" alone means k="" and empty segments are skipped. A
// segment holding ';' is refused. Any failure fails the whole query: with
// "invalid semicolon separator in query" when some segment holds ';',
// otherwise with the error of the first bad escape.
Result<FormValues> parseQuery(std::string_view query);

// '+' becomes a space and %XX (hex digits in either case) the byte XX; a '%'
// without two hex digits after it fails with "invalid URL escape "%.."",
// quoting at most three bytes from the '%'. Decoded bytes need not be UTF-8.
Result<std::string> queryUnescape(std::string_view text);

// A-Z a-z 0-9 - _ . ~ kept, space as '+', every other byte as %XX with
// upper-case hex.
std::string queryEscape(std::string_view text);

// "k=v" pairs joined with '&': sorted bytewise by key (values of one key keep
// their order), key and value each written by queryEscape.
std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& pairs);

// User name and password of an "Authorization: Basic ..." header value. The
// scheme name matches in any case; the rest must be canonical padded base64 of
// "user:password" (split at the first ':'). Error texts never carry the
// credentials.
Result<std::pair<std::string, std::string>> parseBasicAuth(std::string_view header);

}  // namespace korvo
