/*
 * Turns bytes into hex, base64 and base32 text and back. The two radix encodings share one encoder
 * and one strict decoder, both of which collect bits in a small accumulator; the public functions
 * only choose the alphabet or reverse table, the symbol width, the block length and the padding.
 * Malformed text comes back as an error, with an offset where a single character is to blame.
 */
#include "base/codec.h"

#include <array>
#include <cstdint>

#include "base/crypto.h"

namespace korvo {

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Reverse lookup: character -> digit value, or -1 when not in the alphabet.
template <size_t N>
constexpr std::array<int8_t, 256> reverseTable(const char (&alphabet)[N]) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  // Stops one short of N to leave out the literal's terminating null, so a null byte in the input
  // stays invalid.
  for (size_t i = 0; i + 1 < N; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr auto kStdReverse = reverseTable(kStdAlphabet);
constexpr auto kUrlReverse = reverseTable(kUrlAlphabet);
constexpr auto kBase32Reverse = reverseTable(kBase32Alphabet);

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isUrlKind(Base64 kind) { return kind == Base64::kURL || kind == Base64::kURLRaw; }
bool isPadded(Base64 kind) { return kind == Base64::kStd || kind == Base64::kURL; }

// Shared strict decoder for the power-of-two radix codecs. `bits` is the
// width of one symbol (6 for base64, 5 for base32), `group` the symbols per
// padded block (4 or 8). Only the text the encoder itself would write is
// accepted: every symbol in the alphabet, padding exactly where and as long as
// the encoder puts it, and the unused low bits of the last symbol zero.
Result<std::string> decodeRadix(std::string_view text, const std::array<int8_t, 256>& reverse,
                                int bits, size_t group, bool padded, std::string_view name) {
  size_t dataLen = text.size();
  if (padded) {
    if (text.size() % group != 0) {
      return errorf("illegal %s data: length %d is not a multiple of %d", name, text.size(), group);
    }
    while (dataLen > 0 && text[dataLen - 1] == '=') --dataLen;
  }
  // Symbols in the final, partial block, and which counts an encoder emits.
  const size_t tail = dataLen % group;
  // Leftover bits as wide as a symbol mean that the last symbol adds nothing to any byte. One
  // base64 symbol leaves 6 and is refused; two make 12 bits and leave 4, which is one byte. In
  // base32, tails of 1, 3 and 6 are refused.
  const size_t tailBits = tail * static_cast<size_t>(bits);
  if (tail != 0 && (tailBits % 8 >= static_cast<size_t>(bits))) {
    return errorf("illegal %s data: truncated input", name);
  }
  // For example "Zg==" has a tail of 2 and needs 4 - 2 = 2 padding characters, so "Zg======" is
  // refused although its length is a multiple of 4.
  if (padded && text.size() - dataLen != (tail == 0 ? 0 : group - tail)) {
    return errorf("illegal %s data: wrong padding", name);
  }

  std::string out;
  out.reserve(dataLen * static_cast<size_t>(bits) / 8);
  uint32_t acc = 0;
  int accBits = 0;
  for (size_t i = 0; i < dataLen; ++i) {
    const int v = reverse[static_cast<unsigned char>(text[i])];
    if (v < 0) {
      if (text[i] == '=') return errorf("illegal %s data: unexpected padding at offset %d", name, i);
      return errorf("illegal %s data at offset %d", name, i);
    }
    // In "Zg" the values 25 and 32 make 1632 in 12 bits; shifted right by 4 that is 102, the
    // letter f, and the 4 bits left are zero.
    acc = (acc << bits) | static_cast<uint32_t>(v);
    accBits += bits;
    if (accBits >= 8) {
      accBits -= 8;
      out += static_cast<char>((acc >> accBits) & 0xff);
    }
    acc &= (1u << accBits) - 1;  // keep only the bits not yet written
  }
  // "Zh" would also give f but leaves a 1 here. Refusing it keeps one text per byte string.
  if (acc != 0) return errorf("illegal %s data: non-zero trailing bits", name);
  return out;
}

std::string encodeRadix(std::string_view bytes, const char* alphabet, int bits, size_t group,
                        bool padded) {
  std::string out;
  // Rounds the symbol count up and leaves room for the padding.
  out.reserve((bytes.size() * 8 + static_cast<size_t>(bits) - 1) / static_cast<size_t>(bits) + group);
  uint32_t acc = 0;
  int accBits = 0;
  const uint32_t mask = (1u << bits) - 1;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    accBits += 8;
    // A loop, since one byte can complete two base32 symbols: 4 bits left over plus 8 make 12.
    while (accBits >= bits) {
      accBits -= bits;
      out += alphabet[(acc >> accBits) & mask];
    }
    acc &= (1u << accBits) - 1;
  }
  // Fills the last symbol with zero bits on the right: for the letter f the remaining bits 10
  // become 100000, which is 32 or "g".
  if (accBits > 0) out += alphabet[(acc << (bits - accBits)) & mask];
  if (padded) {
    while (out.size() % group != 0) out += '=';
  }
  return out;
}

}  // namespace

std::string hexEncode(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Takes digits of either case, while hexEncode writes lower case, so encoding the result again
// need not give the same text.
Result<std::string> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Error::make("invalid hex: odd length");
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexValue(text[i]);
    const int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return errorf("invalid hex character at offset %d", hi < 0 ? i : i + 1);
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string base64Encode(std::string_view bytes, Base64 kind) {
  return encodeRadix(bytes, isUrlKind(kind) ? kUrlAlphabet : kStdAlphabet, 6, 4, isPadded(kind));
}

Result<std::string> base64Decode(std::string_view text, Base64 kind) {
  return decodeRadix(text, isUrlKind(kind) ? kUrlReverse : kStdReverse, 6, 4, isPadded(kind),
                     "base64");
}

std::string base32Encode(std::string_view bytes, bool padded) {
  return encodeRadix(bytes, kBase32Alphabet, 5, 8, padded);
}

Result<std::string> base32Decode(std::string_view text, bool padded) {
  return decodeRadix(text, kBase32Reverse, 5, 8, padded, "base32");
}

// 32 random bytes are 256 bits, which makes 43 characters without padding, all usable in a URL.
std::string randomSecret() { return base64Encode(randomBytes(32), Base64::kURLRaw); }

}  // namespace korvo
