// Tests on eight bytes at once, for scans that pass over long runs of
// ordinary bytes and look at the rest one by one. The mark functions set the
// high bit of each byte that qualifies: the lowest mark is exact (bytes
// above a qualifying one may be marked too), so it tells the first such
// byte; the any functions answer whether any of the eight qualifies. Pure.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace korvo {

inline constexpr uint64_t kByteOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kByteHighs = 0x8080808080808080ULL;

// The eight bytes at p, in any alignment, the first in the lowest bits.
inline uint64_t loadByteWord(const char* p) {
  uint64_t x = 0;
  std::memcpy(&x, p, sizeof x);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
  return x;
}

// Bytes of x below n (n at most 0x80): x - n borrows into their high bit
// while ~x has it. A borrow runs only towards higher bytes.
inline uint64_t byteMarksBelow(uint64_t x, unsigned char n) { return (x - kByteOnes * n) & ~x & kByteHighs; }

// Bytes of x equal to c: that byte of x ^ c is zero.
inline uint64_t byteMarksIs(uint64_t x, unsigned char c) { return byteMarksBelow(x ^ (kByteOnes * c), 1); }

// Bytes of x from 0x80 up (all exact).
inline uint64_t byteMarksHigh(uint64_t x) { return x & kByteHighs; }

// The place (0 to 7) of the first marked byte; marks must not be zero.
inline size_t firstMarkedByte(uint64_t marks) { return static_cast<size_t>(std::countr_zero(marks)) / 8; }

inline bool anyByteBelow(uint64_t x, unsigned char n) { return byteMarksBelow(x, n) != 0; }
inline bool anyByteIs(uint64_t x, unsigned char c) { return byteMarksIs(x, c) != 0; }
inline bool anyHighByte(uint64_t x) { return byteMarksHigh(x) != 0; }

}  // namespace korvo
