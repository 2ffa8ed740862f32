// RFC 3339 time text as the Go tools write and read it.
//
// The zero time. Go's zero time.Time is 0001-01-01T00:00:00Z and shows up in
// stored records as that text. A system_clock time point here counts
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

// Local time, whole seconds, numeric offset or "Z" when the offset is zero:
// "2026-12-15T11:19:08+08:00".
std::string formatLocalSeconds(std::chrono::system_clock::time_point tp);

// UTC with Go's RFC3339Nano fraction (trailing zeros dropped, none when zero):
// "2026-12-15T03:19:08.5Z".
std::string formatRfc3339Nano(std::chrono::system_clock::time_point tp);

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" with a fraction of 1 to 9
// digits; fields are range-checked (no leap second, no 24:00).
Result<std::chrono::system_clock::time_point> parseRfc3339(std::string_view text);

}  // namespace korvo
