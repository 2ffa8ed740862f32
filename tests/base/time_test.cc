/*
 * Checks the conversion between clock times and RFC 3339 text, both in UTC with up to nine
 * fraction digits and in the local zone with whole seconds. Tests that depend on the zone share a
 * fixture which changes TZ for the process and puts it back afterwards; the others need no zone.
 * Formatting and parsing are tested against each other as well as against fixed strings. The zero
 * time, in year 1, gets a test of its own because it lies far outside the range allowed for other
 * times.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "platform/local_time.h"

namespace korvo {
namespace {

using namespace std::chrono;

// The sum is made in nanoseconds and then cut to the clock's own tick. A 64-bit nanosecond count
// reaches only from about 1677 to 2262, so the day must lie within those years.
system_clock::time_point at(sys_days day, nanoseconds since) {
  return system_clock::time_point(duration_cast<system_clock::duration>(day.time_since_epoch() + since));
}

// Runs with TZ set to a POSIX rule (no zone files needed) and restores it.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // A skip in SetUp keeps the test body from running.
    GTEST_SKIP() << "the Windows C runtime reads no POSIX zone rules from TZ (quoted names, transition dates); "
                    "its local time follows the system's zone";
#else
    // The value is copied because a later setenv may invalidate the pointer that getenv returned.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
#endif
  }
  void TearDown() override {
#ifndef _WIN32
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // A variable that was unset must be removed again, since an empty TZ is a different setting
      // from none.
      unsetenv("TZ");
    }
    // The C library keeps its own copy of the zone rules, so it has to reread TZ after the change.
    tzset();
#endif
  }
  static void useZone([[maybe_unused]] const char* tz) {
#ifndef _WIN32
    setenv("TZ", tz, 1);
    tzset();
#endif
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, FormatLocalSecondsShowsOffset) {
  // 2026-12-15T03:19:08.9Z; the fraction is dropped, not rounded.
  const auto winter = at(sys_days(2026y / 12 / 15), 3h + 19min + 8s + 900ms);
  const auto summer = at(sys_days(2026y / 7 / 1), 12h);
  struct Case {
    const char* tz;
    system_clock::time_point tp;
    std::string want;
  };
  // POSIX rules count the offset westward, so "<+08>-8" is eight hours ahead of UTC and 03:19:08
  // becomes 11:19:08. Going back 3:30 lands on the previous day. The EST5EDT rule gives -05:00 or
  // -04:00 by date. Half a second before 1970 must round down to 23:59:59; cutting toward zero
  // would give midnight.
  const std::vector<Case> cases = {
      {"<+08>-8", winter, "2026-12-15T11:19:08+08:00"},
      {"<-0330>3:30", winter, "2026-12-14T23:49:08-03:30"},
      {"<+0545>-5:45", winter, "2026-12-15T09:04:08+05:45"},
      {"UTC0", winter, "2026-12-15T03:19:08Z"},
      {"EST5EDT,M3.2.0,M11.1.0", winter, "2026-12-14T22:19:08-05:00"},
      {"EST5EDT,M3.2.0,M11.1.0", summer, "2026-07-01T08:00:00-04:00"},
      {"UTC0", at(sys_days(1969y / 12 / 31), 23h + 59min + 59s + 500ms), "1969-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    useZone(c.tz);
    EXPECT_EQ(formatLocalSeconds(c.tp), c.want) << c.tz;
  }
}

TEST(Rfc3339Nano, FormatsLikeGo) {
  const sys_days day = 2026y / 12 / 15;
  const auto base = 3h + 19min + 8s;
  struct Case {
    system_clock::time_point tp;
    std::string want;
  };
  // Trailing zeros of the fraction are dropped, and the dot with them for a whole second: 120 ms
  // gives .12 and 1 us gives .000001. One nanosecond before the epoch belongs to the previous
  // second, with a fraction of .999999999.
  const std::vector<Case> cases = {
      {at(day, base), "2026-12-15T03:19:08Z"},
      {at(day, base + 500ms), "2026-12-15T03:19:08.5Z"},
      {at(day, base + 123456789ns), "2026-12-15T03:19:08.123456789Z"},
      {at(day, base + 1us), "2026-12-15T03:19:08.000001Z"},
      {at(day, base + 120ms), "2026-12-15T03:19:08.12Z"},
      {system_clock::time_point(-1ns), "1969-12-31T23:59:59.999999999Z"},
      {system_clock::time_point(), "1970-01-01T00:00:00Z"},
      {at(2024y / 2 / 29, 23h + 59min + 59s), "2024-02-29T23:59:59Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatRfc3339Nano(c.tp), c.want);
    Result<system_clock::time_point> back = parseRfc3339(c.want);
    ASSERT_TRUE(back.ok()) << c.want << ": " << back.error().message();
    EXPECT_EQ(*back, c.tp) << c.want;
  }
}

TEST(Rfc3339, ParsesOffsetsAndFractions) {
  const auto want = at(sys_days(2026y / 12 / 15), 3h + 19min + 8s + 123456789ns);
  // Five spellings of one instant: 11:19:08 less 8 hours, and 23:49:08 plus 3:30, both come to
  // 03:19:08 UTC.
  for (const char* text : {"2026-12-15T03:19:08.123456789Z", "2026-12-15T11:19:08.123456789+08:00",
                           "2026-12-14T23:49:08.123456789-03:30", "2026-12-15T03:19:08.123456789+00:00",
                           "2026-12-15T03:19:08.123456789-00:00"}) {
    Result<system_clock::time_point> tp = parseRfc3339(text);
    ASSERT_TRUE(tp.ok()) << text << ": " << tp.error().message();
    EXPECT_EQ(*tp, want) << text;
    EXPECT_EQ(formatRfc3339Nano(*tp), "2026-12-15T03:19:08.123456789Z");
  }
  // A short fraction counts from the left, so .1 is 100 ms and not one nanosecond.
  EXPECT_EQ(*parseRfc3339("2026-12-15T03:19:08.1Z"), at(sys_days(2026y / 12 / 15), 3h + 19min + 8s + 100ms));
}

TEST(Rfc3339, Refuses) {
  for (const char* text : {
           "",
           "2026-12-15",
           "2026-12-15T03:19:08",         // no zone
           "2026-12-15 03:19:08Z",        // space for T
           "2026-12-15t03:19:08Z",
           "2026-12-15T03:19:08z",
           "2026-12-15T03:19:08Z ",
           " 2026-12-15T03:19:08Z",
           "2026-12-15T03:19:08.Z",       // empty fraction
           "2026-12-15T03:19:08.1234567891Z",  // ten digits
           "2026-12-15T03:19:08,5Z",
           "2026-12-15T03:19:08+0800",
           "2026-12-15T03:19:08+08",
           "2026-12-15T03:19:08+24:00",
           "2026-12-15T03:19:08+08:60",
           "2026-12-15T24:00:00Z",
           "2026-12-15T23:60:00Z",
           "2026-12-31T23:59:60Z",        // leap second
           "2026-02-29T00:00:00Z",
           "2026-13-01T00:00:00Z",
           "2026-00-01T00:00:00Z",
           "2026-04-31T00:00:00Z",
           "2026-1-01T00:00:00Z",
           "+026-12-15T03:19:08Z",
           "1000-01-01T00:00:00Z",        // outside what the clock can hold
           "9999-12-31T23:59:59Z",
       }) {
    EXPECT_FALSE(parseRfc3339(text).ok()) << text;
  }
}

TEST_F(LocalZone, ZeroTime) {
  // With a zone eight hours ahead, a zero time that went through local conversion would show as
  // 08:00:00+08:00 and not as the fixed text expected below.
  useZone("<+08>-8");
  EXPECT_TRUE(isZeroTime(zeroTime()));
  EXPECT_FALSE(isZeroTime(system_clock::time_point()));
  EXPECT_EQ(formatRfc3339Nano(zeroTime()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(formatLocalSeconds(zeroTime()), "0001-01-01T00:00:00Z");
  for (const char* text : {"0001-01-01T00:00:00Z", "0001-01-01T08:00:00+08:00"}) {
    Result<system_clock::time_point> tp = parseRfc3339(text);
    ASSERT_TRUE(tp.ok()) << text;
    EXPECT_TRUE(isZeroTime(*tp)) << text;
  }
  // Only the exact zero instant is accepted from that year; one nanosecond later is refused.
  EXPECT_FALSE(parseRfc3339("0001-01-01T00:00:00.000000001Z").ok());
}

}  // namespace
}  // namespace korvo
