/*
 * Decodes and encodes URL-encoded key/value pairs and splits Basic credentials. parseQuery() cuts
 * the raw text into segments first and passes each key and value through queryUnescape()
 * afterwards, so an escaped separator stays data; queryEscape() and encodeQuery() go the other
 * way. FormValues keeps the decoded pairs as a plain list searched front to back, which preserves
 * their order and repeated keys. A bad escape gives an Error that quotes at most three bytes of
 * the input, made printable by quotedForError().
 */
#include "base/form.h"

#include <algorithm>

#include "base/codec.h"
#include "base/crypto.h"

namespace korvo {

void FormValues::wipe() {
  for (Pair& p : pairs_) {
    // Capacity rather than size, so that bytes left beyond the end of a shortened string are
    // cleared too. This must come before clear(), which destroys the strings.
    secureZero(p.first.data(), p.first.capacity());
    secureZero(p.second.data(), p.second.capacity());
  }
  pairs_.clear();
}

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  // Needs a character that isHex() accepted. The tests go up the ASCII order, digits before
  // capitals before small letters: 'F' gives 70 - 65 + 10 = 15.
  if (c <= '9') return c - '0';
  if (c <= 'F') return c - 'A' + 10;
  return c - 'a' + 10;
}

// A short byte string in double quotes for escape error texts, where the
// bytes after a bad '%' may be anything: '"' and '\' after a backslash,
// printable ASCII as itself, \n \t \r \a \b \f \v by name, a multi-byte
// UTF-8 sequence as it is when all its continuation bytes are present, any
// other byte as \xXX.
std::string quotedForError(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\a') {
      out += "\\a";
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c == '\v') {
      out += "\\v";
    } else {
      // A complete multi-byte sequence is printed as is; anything else as \x.
      size_t len = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
      // The text handed in is cut at three bytes, which can split a character: in '%', 'a', 0xc3
      // the last byte wants one more, so it is written as \xc3.
      bool whole = len != 0 && i + len <= s.size();
      for (size_t k = 1; whole && k < len; ++k) {
        whole = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
      }
      if (whole && c >= 0x80) {
        out.append(s.substr(i, len));
        i += len - 1;
      } else {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  }
  out += '"';
  return out;
}

Error escapeError(std::string_view rest) {
  return errorf("invalid URL escape %s", quotedForError(rest.substr(0, 3)));
}

}  // namespace

std::string FormValues::get(std::string_view key) const {
  for (const Pair& p : pairs_) {
    if (p.first == key) return p.second;
  }
  return std::string();
}

size_t FormValues::count(std::string_view key) const {
  return static_cast<size_t>(
      std::count_if(pairs_.begin(), pairs_.end(), [&](const Pair& p) { return p.first == key; }));
}

std::vector<std::string> FormValues::values(std::string_view key) const {
  std::vector<std::string> out;
  for (const Pair& p : pairs_) {
    if (p.first == key) out.push_back(p.second);
  }
  return out;
}

bool FormValues::hasDuplicates() const {
  std::vector<std::string_view> keys;
  keys.reserve(pairs_.size());
  for (const Pair& p : pairs_) keys.push_back(p.first);
  // Sorting brings equal keys side by side: a, b, a becomes a, a, b, and one pass over neighbours
  // finds the repeat. The views point into pairs_, so no key is copied.
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

Result<std::string> queryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2 and fails at i = 0, while "%41"
      // gives 4 << 4 | 1 = 0x41, the letter A.
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
        return escapeError(text.substr(i));
      }
      out += static_cast<char>(hexValue(text[i + 1]) << 4 | hexValue(text[i + 2]));
      i += 2;
    } else if (c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

Result<FormValues> parseQuery(std::string_view query) {
  // A semicolon error replaces any earlier error; an escape error is kept
  // only when nothing failed before it.
  FormValues values;
  Error err;
  // The loop goes on after a failure because a later segment may hold a semicolon: "a=%zz&b;c"
  // reports the semicolon, not the escape.
  while (!query.empty()) {
    std::string_view segment = query;
    const size_t amp = query.find('&');
    if (amp == std::string_view::npos) {
      query = {};
    } else {
      segment = query.substr(0, amp);
      query.remove_prefix(amp + 1);
    }
    // Tested on the raw segment, so "%3B" passes here and decodes to a semicolon.
    if (segment.find(';') != std::string_view::npos) {
      err = Error::make("invalid semicolon separator in query");
      continue;
    }
    if (segment.empty()) continue;
    std::string_view rawKey = segment;
    std::string_view rawValue;
    const size_t eq = segment.find('=');
    if (eq != std::string_view::npos) {
      rawKey = segment.substr(0, eq);
      rawValue = segment.substr(eq + 1);
    }
    Result<std::string> key = queryUnescape(rawKey);
    if (!key.ok()) {
      if (err.ok()) err = key.error();
      continue;
    }
    Result<std::string> value = queryUnescape(rawValue);
    if (!value.ok()) {
      if (err.ok()) err = value.error();
      continue;
    }
    values.add(std::move(key).value(), std::move(value).value());
  }
  if (!err.ok()) return err;
  return values;
}

std::string queryEscape(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type keeps the table indexes in range: byte 0xe9 gives 14 and 9, written "%E9",
  // where a negative char would index before the table.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(pairs.size());
  for (const auto& p : pairs) sorted.push_back(&p);
  // Sorts pointers, so the caller's pairs stay put. The comparison uses the unescaped keys, whose
  // order can differ from that of the escaped ones.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* p : sorted) {
    // Even an empty key and value write "=", so out is empty only before the first pair.
    if (!out.empty()) out += '&';
    out += queryEscape(p->first);
    out += '=';
    out += queryEscape(p->second);
  }
  return out;
}

Result<std::pair<std::string, std::string>> parseBasicAuth(std::string_view header) {
  constexpr std::string_view kPrefix = "Basic ";
  // Keeps header[i] in range in the loop below, which folds only ASCII capitals, on both sides.
  if (header.size() < kPrefix.size()) return Error::make("not a Basic authorization header");
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    char c = header[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    char want = kPrefix[i];
    if (want >= 'A' && want <= 'Z') want = static_cast<char>(want - 'A' + 'a');
    if (c != want) return Error::make("not a Basic authorization header");
  }
  Result<std::string> decoded = base64Decode(header.substr(kPrefix.size()), Base64::kStd);
  if (!decoded.ok()) return Error::make("malformed Basic authorization credentials");
  // The decoded text is a credential: wipe it once split.
  SecretBytes plain(*decoded);
  secureZero(decoded->data(), decoded->size());
  const std::string_view text = plain.view();
  // Later colons belong to the password: "user:x:y" gives "user" and "x:y", and ":" alone gives
  // two empty strings.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return Error::make("malformed Basic authorization credentials");
  return std::make_pair(std::string(text.substr(0, colon)), std::string(text.substr(colon + 1)));
}

}  // namespace korvo
