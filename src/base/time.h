// RFC 3339 time text as the program writes and reads it in its stored
// records. Pure; any thread. The local zone comes from platform/local_time.h.
//
// The zero time 0001-01-01T00:00:00Z marks "never" in stored records. A system_clock time point here counts
// nanoseconds in 64 bits (about 1677..2262), which cannot hold year 1, so the
// zero time is the sentinel system_clock::time_point::min(): formatting it
// gives "0001-01-01T00:00:00Z" and parsing any text naming that instant gives
// it back. Other instants outside the representable range fail to parse.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvo {

inline constexpr std::chrono::system_clock::time_point kZeroTime =
    std::chrono::system_clock::time_point::min();
inline constexpr std::chrono::system_clock::time_point zeroTime() { return kZeroTime; }
inline constexpr bool isZeroTime(std::chrono::system_clock::time_point tp) { return tp == kZeroTime; }

// Whole seconds shifted by the zone's offset from UTC, then the numeric
// offset, or "Z" when it is zero: "2026-12-15T11:19:08+08:00".
std::string formatSecondsAtOffset(std::chrono::system_clock::time_point tp, long offsetSeconds);

// UTC with a fraction of up to nine digits, trailing zeros dropped and none
// when zero: "2026-12-15T03:19:08.5Z".
std::string formatRfc3339Nano(std::chrono::system_clock::time_point tp);

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" with a fraction of 1 to 9
// digits; fields are range-checked (no leap second, no 24:00).
Result<std::chrono::system_clock::time_point> parseRfc3339(std::string_view text);

}  // namespace korvo
