/*
 * Tests bus time formatting (UTC, nine fraction digits, 30 characters, text order equal to time
 * order) and the lease expiry rule over absent, equal, damaged and later leases, some with numeric
 * offsets.
 */
#include "store/bus_time.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/timefmt.h"

namespace vantle::bus {
namespace bus_time_test {

using std::chrono::hours;
using std::chrono::nanoseconds;

// A parse failure is recorded as a test failure, and the epoch is returned so the test can go on.
Time MustParse(const std::string& text) {
  Result<Time> t = ParseRFC3339(text);
  EXPECT_TRUE(t) << text << ": " << (t ? "" : t.error().message());
  return t.value_or(Time{});
}

TEST(BusTimeTest, WritesUTCWithNineFractionDigits) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Offsets are converted to UTC: 22:30:00.5 at -11:45 is 34:15:00.5 of the same day, that is
  // 10:15:00.5 on the next.
  const Case cases[] = {
      {"2026-03-01T09:15:00Z", "2026-03-01T09:15:00.000000000Z"},
      {"2026-03-01T09:15:00.25Z", "2026-03-01T09:15:00.250000000Z"},
      {"2026-03-01T09:15:00.000000001Z", "2026-03-01T09:15:00.000000001Z"},
      // Another zone is written in UTC, across a day boundary too.
      {"2026-03-01T11:15:00+02:00", "2026-03-01T09:15:00.000000000Z"},
      {"2026-02-28T22:30:00.5-11:45", "2026-03-01T10:15:00.500000000Z"},
  };
  for (const Case& c : cases) {
    const std::string got = busTime(MustParse(c.in));
    EXPECT_EQ(got, c.want) << c.in;
    // Every written time has the same length, which makes text comparison line up with time
    // comparison.
    EXPECT_EQ(got.size(), 30u) << c.in;
  }
}

TEST(BusTimeTest, TextOrderIsTimeOrder) {
  const Time base = MustParse("2026-03-01T09:15:00Z");
  // Times from 400 days back to an hour ahead, including one-nanosecond steps, must each sort
  // strictly before the next as text.
  const Time times[] = {base - hours(24 * 400), base - nanoseconds(1), base,
                        base + nanoseconds(1), base + nanoseconds(999'999'999), base + hours(1)};
  for (size_t i = 0; i + 1 < std::size(times); ++i) {
    EXPECT_LT(busTime(times[i]), busTime(times[i + 1])) << i;
  }
}

TEST(LeaseExpiredTest, Cases) {
  const Time now = MustParse("2026-03-01T09:15:00.250000000Z");
  struct Case {
    const char* name;
    std::optional<std::string> lease;
    bool want;
  };
  // 10:15:00.25+01:00 equals now and has expired. Ten fraction digits or no zone make the text
  // unparseable and so expired, even when it would be later. 07:15:00.250000001-02:00 is one ns
  // after now and still live.
  const Case cases[] = {
      {"no lease", std::nullopt, true},
      {"empty text", std::string(), true},
      {"yesterday", busTime(now - hours(24)), true},
      {"one ns before now", busTime(now - nanoseconds(1)), true},
      {"equal to now", busTime(now), true},
      {"equal to now in another zone", std::string("2026-03-01T10:15:00.25+01:00"), true},
      {"unparsable", std::string("not a time"), true},
      {"ten fraction digits", std::string("2026-03-01T09:15:00.2500000001Z"), true},
      {"no zone", std::string("2026-03-01T10:15:00"), true},
      {"one ns after now", busTime(now + nanoseconds(1)), false},
      {"an hour later without fraction", std::string("2026-03-01T10:15:00Z"), false},
      {"later with numeric offset", std::string("2026-03-01T12:15:00+02:00"), false},
      {"one ns after now with offset", std::string("2026-03-01T07:15:00.250000001-02:00"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(leaseExpired(c.lease, now), c.want) << c.name;
  }
}

}  // namespace bus_time_test
}  // namespace vantle::bus
