#include "base/url.h"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace korvo {

namespace urls = boost::urls;

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Characters RFC 3986 allows anywhere in a URI reference.
bool isUriChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

// A byte as error texts show it, in double quotes: '"' and '\' after a
// backslash, printable ASCII as itself, any other byte as \xXX.
std::string quoteByte(unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  if (c == '"' || c == '\\') return std::string("\"\\") + static_cast<char>(c) + "\"";
  if (c >= 0x20 && c < 0x7f) return std::string("\"") + static_cast<char>(c) + "\"";
  return std::string("\"\\x") + kHex[c >> 4] + kHex[c & 15] + "\"";
}

// The part of the authority a bad-port error quotes: user info dropped, from
// the last ':' after the host (after the ']' of an IP literal) to the end;
// without such a ':', what follows the ']', else nothing.
std::string_view portPart(std::string_view text) {
  size_t start = text.find("//");
  if (start == std::string_view::npos) return {};
  std::string_view authority = text.substr(start + 2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  const size_t bracket = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    return authority.substr(bracket == std::string_view::npos ? authority.size() : bracket + 1);
  }
  return authority.substr(colon);
}

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    std::string q = quoteByte(c);
    out.append(q, 1, q.size() - 2);
  }
  return out + "\"";
}

std::string str(urls::string_view s) { return std::string(s.data(), s.size()); }

}  // namespace

Result<ParsedUrl> parseUrl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return Error::make("net/url: invalid control character in URL");
  }
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))) {
      return errorf("invalid URL escape %s", quoteText(text.substr(i, 3)));
    }
  }
  if (!text.empty() && text[0] == ':') return Error::make("missing protocol scheme");

  auto parsed = urls::parse_uri_reference(urls::string_view(text.data(), text.size()));
  if (!parsed) {
    for (unsigned char c : text) {
      if (!isUriChar(c)) return errorf("invalid character %s in URL", quoteByte(c));
    }
    return Error::make("malformed URL");
  }
  const urls::url_view& u = *parsed;

  ParsedUrl out;
  out.scheme = str(u.scheme());
  for (char& c : out.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  out.hasAuthority = u.has_authority();
  out.hasUserInfo = u.has_userinfo();
  if (out.hasAuthority) {
    // Inside a host name %-escapes may only stand for non-ASCII bytes (and
    // %25 for the zone separator); the rest are refused.
    const std::string_view encodedHost(u.encoded_host().data(), u.encoded_host().size());
    for (size_t i = 0; i < encodedHost.size(); ++i) {
      if (encodedHost[i] == '%' && encodedHost[i + 1] < '8' && encodedHost.substr(i, 3) != "%25") {
        return errorf("invalid URL escape %s", quoteText(encodedHost.substr(i, 3)));
      }
    }
    if (u.host_type() == urls::host_type::ipv6 || u.host_type() == urls::host_type::ipvfuture) {
      out.host = str(u.encoded_host_address());
      out.hostPort = "[" + out.host + "]";
    } else {
      out.host = u.host_address();
      out.hostPort = out.host;
    }
    if (u.has_port()) {
      out.port = str(u.port());
      out.hostPort += ":" + out.port;
    }
  }
  out.rawPath = str(u.encoded_path());
  if (out.hasAuthority && !out.rawPath.empty() && out.rawPath[0] != '/') {
    // After an authority the path is empty or starts with '/'. The parser
    // lets "http://h:port/" through as host "h", port "" and path "port/",
    // and "http://u@h:p@x/" as host "h" where a browser would go to host
    // "x": refuse both.
    const std::string_view port = portPart(text);
    if (port.empty()) return Error::make("malformed URL authority");
    return errorf("invalid port %s after host", quoteText(port));
  }
  out.path = u.path();
  if (out.scheme.empty() && text.substr(0, 3) == "///") {
    // Without a scheme, "///x" is the path "///x", not an empty authority
    // followed by "/x".
    out.hasAuthority = false;
    out.path = "//" + out.path;
    out.rawPath = "//" + out.rawPath;
  }
  if (!out.scheme.empty() && !out.hasAuthority && !out.rawPath.empty() && out.rawPath[0] != '/') {
    out.opaque = true;
    out.opaqueText = std::move(out.rawPath);
    out.rawPath.clear();
    out.path.clear();
  }
  out.hasEscapedPath = out.rawPath.find('%') != std::string::npos;
  if (u.has_query()) {
    out.rawQuery = str(u.encoded_query());
    out.forceQuery = out.rawQuery.empty();
  }
  if (u.has_fragment()) {
    out.hasFragment = true;
    out.fragment = u.fragment();
    out.rawFragment = str(u.encoded_fragment());
  }
  return out;
}

bool isIpLiteral(std::string_view host) {
  const urls::string_view s(host.data(), host.size());
  return urls::parse_ipv4_address(s).has_value() || urls::parse_ipv6_address(s).has_value();
}

}  // namespace korvo
