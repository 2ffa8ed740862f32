#include "base/utf8.h"

namespace korvo {

// One UTF-8 sequence at s[i], well-formed as RFC 3629 defines it: complete,
// no overlong forms, no surrogates, nothing past U+10FFFF. Returns -1 with
// *size 1 for a byte that does not start such a sequence.
int32_t decodeUtf8Rune(std::string_view s, size_t i, size_t* size) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = byte(0);
  *size = 1;
  if (c < 0x80) return c;
  size_t len;
  int32_t r;
  unsigned char lo = 0x80, hi = 0xbf;  // bounds of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
    r = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    r = c & 0x0f;
    if (c == 0xe0) lo = 0xa0;  // overlong
    if (c == 0xed) hi = 0x9f;  // surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    r = c & 0x07;
    if (c == 0xf0) lo = 0x90;  // overlong
    if (c == 0xf4) hi = 0x8f;  // past U+10FFFF
  } else {
    return -1;
  }
  if (i + len > s.size()) return -1;
  if (byte(1) < lo || byte(1) > hi) return -1;
  for (size_t k = 1; k < len; ++k) {
    if (k > 1 && (byte(k) & 0xc0) != 0x80) return -1;
    r = (r << 6) | (byte(k) & 0x3f);
  }
  *size = len;
  return r;
}

namespace {

constexpr char32_t kRuneError = 0xfffd;

// One rune at s[i]; an invalid sequence reads as U+FFFD of width 1.
char32_t decodeRune(std::string_view s, size_t i, size_t* width) {
  const int32_t r = decodeUtf8Rune(s, i, width);
  return r < 0 ? kRuneError : static_cast<char32_t>(r);
}

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
}

// The rune that ends at s[end - 1], with its width; U+FFFD/1 when invalid.
char32_t lastRune(std::string_view s, size_t end, size_t* width) {
  size_t start = end - 1;
  const size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
  size_t w = 0;
  char32_t r = decodeRune(s, start, &w);
  if (start + w != end) {
    *width = 1;
    return kRuneError;
  }
  *width = w;
  return r;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t w = 0;
    if (!isUnicodeSpace(decodeRune(s, begin, &w))) break;
    begin += w;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t w = 0;
    if (!isUnicodeSpace(lastRune(s, end, &w))) break;
    end -= w;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> spaceFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    size_t w = 0;
    const bool space = isUnicodeSpace(decodeRune(s, i, &w));
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += w;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool hasControlCharacter(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t w = 0;
    const char32_t r = decodeRune(s, i, &w);
    if (r <= 0x1f || (r >= 0x7f && r <= 0x9f)) return true;
    i += w;
  }
  return false;
}

}  // namespace korvo
