#include "base/utf8.h"

namespace korvo {

// One UTF-8 sequence at s[i], validated the way Go's utf8.DecodeRune does
// (no overlong forms, no surrogates, nothing past U+10FFFF). Returns -1 with
// *size 1 for an invalid byte.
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

}  // namespace korvo
