/*
 * Checks and normalises the text values of OAuth requests, and builds the identifiers and redirect
 * addresses that answer them. Bad input is reported through the return value (false, an empty
 * string or nullopt), so callers must test it before going on. Scope functions split text with
 * spaceFields and compare whole words, so order and repeats do not matter. URL checks work on the
 * parts that parseUrl returns and refuse user info, queries and fragments. The header and JSON
 * scanners walk the text once, from front to back.
 */
#include "oauth/oauth_util.h"

#include "base/codec.h"
#include "base/crypto.h"
#include "base/form.h"
#include "base/url.h"
#include "base/utf8.h"

namespace korvo {

namespace {

// Leaves out '/', '.' and '%', so a segment that passes cannot nest, climb a directory or carry an
// escape.
bool isRedirectSegmentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string oauthRandom(std::string_view prefix, size_t n) {
  std::string out(prefix);
  out += base64Encode(randomBytes(n), Base64::kURLRaw);
  return out;
}

std::string oauthPairingCode() {
  // Five bytes are 40 bits, and base32 carries 5 bits a character, so the code has exactly 8
  // characters for the two halves.
  const std::string code = base32Encode(randomBytes(5), false);
  return code.substr(0, 4) + "-" + code.substr(4, 4);
}

std::string oauthCanonicalBase(std::string_view text) {
  std::string_view s = trimSpace(text);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  Result<ParsedUrl> u = parseUrl(s);
  if (!u.ok() || u->scheme != "https" || u->host.empty()) return "";
  if (u->hasUserInfo || !u->rawPath.empty() || u->hasEscapedPath || !u->rawQuery.empty() || u->forceQuery ||
      u->hasFragment || u->opaque) {
    return "";
  }
  return "https://" + u->hostPort;
}

std::optional<std::string> oauthScope(std::string_view text) {
  bool desktop = false;
  bool offline = false;
  const std::vector<std::string_view> words = spaceFields(text);
  // Blank text has no words and gets the default, whereas an unknown word refuses the whole scope.
  if (words.empty()) return std::string("desktop");
  for (std::string_view w : words) {
    if (w == "desktop") {
      desktop = true;
    } else if (w == "offline_access") {
      offline = true;
    } else {
      return std::nullopt;
    }
  }
  // "offline_access" alone is refused, since it only extends "desktop".
  if (!desktop) return std::nullopt;
  // The result is rebuilt in a fixed order, so "offline_access desktop" comes back as "desktop
  // offline_access".
  return std::string(offline ? "desktop offline_access" : "desktop");
}

bool oauthSubset(std::string_view requested, std::string_view allowed) {
  const std::vector<std::string_view> have = spaceFields(allowed);
  // A blank request has no words to fail on and therefore counts as a subset.
  for (std::string_view w : spaceFields(requested)) {
    bool found = false;
    for (std::string_view a : have) found = found || a == w;
    if (!found) return false;
  }
  return true;
}

bool scopeHas(std::string_view scope, std::string_view word) {
  for (std::string_view w : spaceFields(scope)) {
    if (w == word) return true;
  }
  return false;
}

bool oauthValidRedirect(std::string_view uri, std::string_view chatgptOrigin) {
  Result<ParsedUrl> origin = parseUrl(chatgptOrigin);
  if (!origin.ok() || origin->host.empty()) return false;
  Result<ParsedUrl> u = parseUrl(uri);
  // Comparing hostPort with the bare host refuses a URI that names a port.
  if (!u.ok() || u->scheme != "https" || u->host != origin->host || u->hostPort != origin->host) return false;
  if (u->hasUserInfo || !u->rawQuery.empty() || u->forceQuery || u->hasFragment || u->hasEscapedPath ||
      u->opaque) {
    return false;
  }
  // Putting the parts together must give back the input byte for byte, so a spelling that the
  // parser normalised is refused.
  if ("https://" + u->hostPort + u->rawPath != uri) return false;
  const std::string& path = u->path;
  if (path == "/connector_platform_oauth_redirect") return true;
  constexpr std::string_view kPrefix = "/connector/oauth/";
  if (path.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  const std::string_view rest = std::string_view(path).substr(kPrefix.size());
  // Exactly one segment of 1 to 200 characters may follow the prefix: "/connector/oauth/ab_1"
  // passes, "/connector/oauth/a/b" fails on the slash.
  if (rest.empty() || rest.size() > 200) return false;
  for (char c : rest) {
    if (!isRedirectSegmentChar(c)) return false;
  }
  return true;
}

bool oauthValidChallenge(std::string_view text) {
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters. The decoded size is
  // checked as well.
  if (text.size() != 43) return false;
  Result<std::string> raw = base64Decode(text, Base64::kURLRaw);
  return raw.ok() && raw->size() == 32;
}

bool oauthValidVerifier(std::string_view text) {
  if (text.size() < 43 || text.size() > 128) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

std::string pkceChallengeOf(std::string_view verifier) {
  return base64Encode(sha256(verifier), Base64::kURLRaw);
}

std::string oauthRedirect(std::string_view issuer, std::string_view redirectUri, std::string_view state,
                          std::string_view code, std::string_view errorCode) {
  std::string_view rest = redirectUri;
  std::string_view fragment;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash);
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  if (Result<FormValues> existing = parseQuery(query); existing.ok()) pairs = existing->pairs();
  auto set = [&pairs](std::string_view key, std::string_view value) {
    // Dropping earlier pairs of the same name keeps a parameter already in the redirect URI from
    // standing beside the value set here.
    std::erase_if(pairs, [key](const auto& p) { return p.first == key; });
    pairs.emplace_back(std::string(key), std::string(value));
  };
  set("iss", issuer);
  if (!state.empty()) set("state", state);
  if (!errorCode.empty()) {
    set("error", errorCode);
  } else {
    set("code", code);
  }
  std::string out(rest);
  out += '?';
  out += encodeQuery(pairs);
  out += fragment;
  return out;
}

std::string mediaType(std::string_view contentType) {
  if (size_t semi = contentType.find(';'); semi != std::string_view::npos) contentType = contentType.substr(0, semi);
  contentType = trimSpace(contentType);
  // Unicode lower-casing turns U+0130 into 'i' and U+212A (Kelvin) into 'k':
  // the only runes outside ASCII that become ASCII letters.
  std::string out;
  out.reserve(contentType.size());
  for (size_t i = 0; i < contentType.size();) {
    size_t w = 0;
    const int32_t r = decodeUtf8Rune(contentType, i, &w);
    if (r >= 'A' && r <= 'Z') {
      out += static_cast<char>(r - 'A' + 'a');
    } else if (r == 0x130) {
      out += 'i';
    } else if (r == 0x212a) {
      out += 'k';
    } else {
      // Other runes are copied as their original bytes, so only the letters handled above change.
      out.append(contentType.substr(i, w));
    }
    i += w;
  }
  return out;
}

size_t firstJsonValueEnd(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t i = 0;
  while (i < text.size() && space(text[i])) ++i;
  if (i == text.size()) return std::string_view::npos;
  const char first = text[i];
  if (first != '{' && first != '[' && first != '"') {
    // A scalar ends at white space or a delimiter, or with the text.
    while (i < text.size() && !space(text[i]) && std::string_view(",:[]{}\"").find(text[i]) == std::string_view::npos) {
      ++i;
    }
    // "12 3" gives 2. A scalar that reaches the end of the text counts as finished, unlike an open
    // string or bracket.
    return i;
  }
  size_t depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string. A backslash at the very end
        // moves past the text and gives npos.
        ++i;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i + 1;  // unbalanced: the parser will say so
      // For {"a":[1]} the depth runs 1, 2, 1, 0 and the result is 9, one past the last brace.
      // Bracket kinds are not matched here.
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

bool isJsonSpace(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace korvo
