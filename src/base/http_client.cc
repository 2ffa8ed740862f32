// The platform-neutral parts of the HTTP client (see http_client_internal.h).
#include <algorithm>

#include "base/http_client_internal.h"
#include "base/strformat.h"

namespace korvo {

namespace http_client_internal {

namespace {

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61). Bytes from 0x80
  // up stay above 'z' because c is unsigned, so they are refused.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

}  // namespace

std::string operationName(std::string_view method) {
  std::string op(method);
  // Starts at 1 so the first letter keeps its case; an empty method skips the loop.
  for (size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return op;
}

Error validateRequest(const HttpClientRequest& req, std::string_view op, std::string_view shownUrl) {
  // Quotes the method itself, without op or URL, since op is merely derived from this unchecked
  // method.
  if (!isToken(req.method)) return errorf("net/http: invalid method \"%s\"", req.method);
  for (const auto& [name, value] : req.headers.fields()) {
    if (!isToken(name)) return errorf("%s \"%s\": invalid header field name \"%s\"", op, shownUrl, name);
    // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return errorf("%s \"%s\": invalid header field value for \"%s\"", op, shownUrl, name);
    }
  }
  return Error();
}

// The result is a view into s, so it is valid only as long as the caller's buffer.
std::string_view trimField(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool isLoopbackUrl(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  // The authority is already cut out, so an '@' in the path or query cannot be mistaken for the
  // end of the user info.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  if (host.starts_with('[')) {
    // For "[::1]:8080" the ']' is at 4, so 3 characters from index 1 give "::1".
    host = host.substr(1, host.find(']') == std::string_view::npos ? host.size() : host.find(']') - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  std::string lower(host);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "localhost" || lower == "::1" || lower.starts_with("127.");
}

}  // namespace http_client_internal

std::string redactedUrl(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t hostStart = scheme + 3;
  const size_t hostEnd = std::min(url.find_first_of("/?#", hostStart), url.size());
  // The last '@' before the path ends the user info, so a password containing '@' is masked whole.
  const size_t at = url.substr(0, hostEnd).rfind('@');
  if (at == std::string_view::npos || at < hostStart) return std::string(url);
  // Searching only before the '@' keeps a port's colon out; a user name alone leaves the URL
  // unchanged.
  const size_t colon = url.substr(0, at).find(':', hostStart);
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "xxxxx" + std::string(url.substr(at));
}

}  // namespace korvo
