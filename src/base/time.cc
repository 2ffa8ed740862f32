/*
 * Converts between system_clock time points and RFC 3339 text. Both formatters answer the
 * zero-time sentinel first, then split the instant into a calendar day and seconds of that day for
 * formatCivil. The parser goes the other way: it checks the layout, then the field ranges, then
 * that the instant fits the clock, and returns an Error at the first failure.
 */
#include "base/time.h"

#include <cstdint>
#include <cstdio>

namespace korvo {

namespace {

using namespace std::chrono;

constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

// The sign is taken off first, because dividing a negative offset would put a minus in both
// fields. 28800 gives +08:00 and -19800 gives -05:30; leftover seconds are dropped.
void appendOffset(std::string& out, long offset) {
  if (offset == 0) {
    out += 'Z';
    return;
  }
  char sign = '+';
  if (offset < 0) {
    sign = '-';
    offset = -offset;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, offset / 3600, offset / 60 % 60);
  out += buf;
}

// secondsOfDay must lie in 0..86399; 40748 gives 11:19:08.
std::string formatCivil(const year_month_day& ymd, long secondsOfDay) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                secondsOfDay / 3600, secondsOfDay / 60 % 60, secondsOfDay % 60);
  return buf;
}

// Fixed-width decimal field; false when a character is not a digit.
bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  // Text that is too short counts as a mismatch, so callers may pass a position past the end. *out
  // is written on success only.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string formatSecondsAtOffset(system_clock::time_point tp, long offsetSeconds) {
  if (isZeroTime(tp)) return std::string(kZeroText);
  const auto secs = floor<seconds>(tp);
  // The shift is done in whole seconds, so an instant near the clock's limit does not overflow its
  // finer unit.
  const auto local = sys_seconds(secs.time_since_epoch() + seconds(offsetSeconds));
  const auto day = floor<days>(local);
  std::string out = formatCivil(year_month_day(day), static_cast<long>((local - day).count()));
  appendOffset(out, offsetSeconds);
  return out;
}

std::string formatRfc3339Nano(system_clock::time_point tp) {
  if (isZeroTime(tp)) return std::string(kZeroText);
  const auto ns = duration_cast<nanoseconds>(tp.time_since_epoch());
  // Rounding down, not toward zero, keeps the fraction non-negative before 1970: -0.5 s becomes
  // second -1 plus 500000000 ns.
  const auto secs = floor<seconds>(ns);
  const auto day = floor<days>(secs);
  std::string out = formatCivil(year_month_day(sys_days(day)), static_cast<long>((secs - day).count()));
  int64_t frac = (ns - secs).count();
  if (frac != 0) {
    char buf[16];
    // Padding to nine digits keeps leading zeros, so 5000000 ns gives .005000000 and then .005.
    // The trimming loop stops at a nonzero digit, which frac != 0 guarantees.
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

Result<system_clock::time_point> parseRfc3339(std::string_view text) {
  const auto bad = [&] { return Error::make("time is not in RFC 3339 form"); };
  int year, month, day, hour, minute, second;
  // The size test must come before the direct indexing of text; the date and time fill exactly 19
  // characters.
  if (!digits(text, 0, 4, &year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, &month) ||
      text[7] != '-' || !digits(text, 8, 2, &day) || text[10] != 'T' || !digits(text, 11, 2, &hour) ||
      text[13] != ':' || !digits(text, 14, 2, &minute) || text[16] != ':' ||
      !digits(text, 17, 2, &second)) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (++n > 9) return Error::make("time has more than 9 fractional digits");
      nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    if (n == 0) return bad();
    // Scales the digits read up to nanoseconds: ".5" has n = 1, so 5 is multiplied by ten eight
    // times to 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  if (pos >= text.size()) return bad();
  int offsetSeconds = 0;
  if (text[pos] == 'Z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int oh, om;
    if (!digits(text, pos + 1, 2, &oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, &om)) {
      return bad();
    }
    if (oh > 23 || om > 59) return Error::make("time zone offset out of range");
    // Reads the sign at text[pos], so pos may move past the six characters of the offset only
    // afterwards.
    offsetSeconds = (oh * 60 + om) * 60 * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();

  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // Catches month 13 or 30 February, and must precede the sys_days conversion, which needs a valid
  // date.
  if (!ymd.ok()) return Error::make("time has a day out of range");
  if (hour > 23 || minute > 59 || second > 59) return Error::make("time has a clock field out of range");

  // Seconds since the epoch in 64 bits first: years 0..9999 fit easily there.
  const int64_t secs = static_cast<int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 +
                       hour * 3600 + minute * 60 + second - offsetSeconds;
  constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  // Compared after the offset is applied, so 0001-01-01T08:00:00+08:00 is the zero time too. It
  // must come before the range check, which would refuse year 1.
  if (secs == kZeroSeconds && nanos == 0) return kZeroTime;
  // Keep clear of the sentinel and of overflow at both ends.
  using Duration = system_clock::duration;
  // The cast drops the fraction, and the extra second at each end leaves room to add nanos and
  // keeps kZeroTime out of reach.
  constexpr int64_t kMinSecs = duration_cast<seconds>(Duration::min()).count() + 1;
  constexpr int64_t kMaxSecs = duration_cast<seconds>(Duration::max()).count() - 1;
  if (secs < kMinSecs || secs > kMaxSecs) return Error::make("time out of the supported range");
  return system_clock::time_point(duration_cast<Duration>(seconds(secs)) +
                                  duration_cast<Duration>(nanoseconds(nanos)));
}

}  // namespace korvo
