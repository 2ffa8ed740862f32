// URL parsing for the questions the host asks about a URL (redirect targets,
// resource indicators, configured endpoints). The grammar is RFC 3986
// (Boost.URL): spaces, raw non-ASCII, characters such as < > " { } | ^ ` and
// '@' inside user info are refused. Stateless; callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvo {

struct ParsedUrl {
  std::string scheme;          // lower-cased; empty for a relative reference
  bool hasAuthority = false;   // "//" introduced an authority
  bool hasUserInfo = false;    // an '@' in the authority, even "http://@h/"
  std::string host;            // host name without port; IPv6 without brackets
  std::string hostPort;        // host and port as written ("[::1]:8080")
  std::string port;            // digits after ':' ("" when absent or empty)
  std::string path;            // decoded
  std::string rawPath;         // escaped, as written
  bool hasEscapedPath = false; // rawPath holds %-escapes
  std::string rawQuery;        // without '?'
  bool forceQuery = false;     // a lone '?' with nothing after it
  std::string fragment;        // decoded, without '#'
  std::string rawFragment;     // escaped, as written
  bool hasFragment = false;    // a '#' was present, even with nothing after it
  // "scheme:rest" without "//" and with rest not starting with '/'
  // ("mailto:x"): path and rawPath stay empty and the text before '?' is
  // in opaqueText.
  bool opaque = false;
  std::string opaqueText;
};

// Refuses control characters, spaces, bad %-escapes, %-escapes of ASCII
// bytes inside a host name other than %25 (the zone separator), a port that
// is not all digits, and anything outside RFC 3986. Without a scheme, a text
// starting with "///" is a path, not an empty authority.
Result<ParsedUrl> parseUrl(std::string_view text);

// A dotted-quad IPv4 address (no leading zeros) or an IPv6 address without
// brackets or zone.
bool isIpLiteral(std::string_view host);

}  // namespace korvo
