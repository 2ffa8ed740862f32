// URL parsing for the questions the host asks about a URL (redirect targets,
// resource indicators, configured endpoints). Results match Go's
// net/url.Parse field for field where both accept the text. The grammar is
// RFC 3986 (Boost.URL), so some texts Go tolerates are refused here: spaces,
// raw non-ASCII, characters such as < > " { } | ^ ` and '@' inside user info.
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
  // ("mailto:x"): as in Go, path and rawPath stay empty and the text
  // before '?' is in opaqueText.
  bool opaque = false;
  std::string opaqueText;
};

// Refuses control characters, spaces, bad %-escapes (including %XX of an
// ASCII byte inside a host name, as Go does) and anything outside RFC 3986.
Result<ParsedUrl> parseUrl(std::string_view text);

// A dotted-quad IPv4 address (no leading zeros) or an IPv6 address without
// brackets or zone.
bool isIpLiteral(std::string_view host);

}  // namespace korvo
