// Tests on eight bytes at once, for scans that pass over long runs of
// ordinary bytes and look at the rest one by one. Each answers exactly
// whether any of the eight bytes qualifies, not which. Pure.
#pragma once

#include <cstdint>
#include <cstring>

namespace korvo {

inline constexpr uint64_t kByteOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kByteHighs = 0x8080808080808080ULL;

// The eight bytes at p, in any alignment.
inline uint64_t loadByteWord(const char* p) {
  uint64_t x = 0;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// A byte of x is below n (n at most 0x80): x - n borrows into its high bit
// while ~x has it, for the lowest such byte at least.
inline bool anyByteBelow(uint64_t x, unsigned char n) { return ((x - kByteOnes * n) & ~x & kByteHighs) != 0; }

// A byte of x is c: that byte of x ^ c is zero.
inline bool anyByteIs(uint64_t x, unsigned char c) { return anyByteBelow(x ^ (kByteOnes * c), 1); }

// A byte of x is 0x80 or above.
inline bool anyHighByte(uint64_t x) { return (x & kByteHighs) != 0; }

}  // namespace korvo
