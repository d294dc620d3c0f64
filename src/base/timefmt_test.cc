/*
 * Tests the three Time formatters and the RFC 3339 parser, including both ends of Time's signed
 * 64-bit nanosecond range, instants before 1970, a leap day and numeric offsets. The parse test
 * checks each parsed Time by formatting it with FormatBusTime, so it relies on that formatter
 * being right as well.
 */
#include "base/timefmt.h"

#include <chrono>
#include <cstdint>
#include <limits>

#include <date/date.h>
#include <gtest/gtest.h>

namespace vantle {
namespace timefmt_test {

using namespace std::chrono_literals;

// Builds a Time from a raw nanosecond count; this reaches the int64 minimum and maximum, and
// negative counts such as -1, which must format as 1969-12-31T23:59:59.999999999Z because the
// fraction is floored.
Time FromNanos(int64_t ns) { return Time(std::chrono::nanoseconds(ns)); }

// A UTC civil time plus a number of nanoseconds.
Time At(date::year_month_day ymd, std::chrono::nanoseconds since_midnight) {
  // The day count since the epoch becomes Time's duration, and the offset is then added: At(2026_y
  // / 1 / 2, 3h + 4min + 5s + 120ms) is 2026-01-02T03:04:05.120000000Z.
  return Time(date::sys_days{ymd}.time_since_epoch()) + since_midnight;
}

TEST(TimeFmtTest, FormatsBusAndRFC3339Texts) {
  using namespace date::literals;
  struct Case {
    Time t;
    // The expected outputs of FormatBusTime, FormatRFC3339Trimmed and FormatRFC3339Seconds for t,
    // in that order.
    std::string_view bus, trimmed, seconds;
  };
  // In time order, so the bus texts must come out in text order too.
  const Case cases[] = {
      {FromNanos(std::numeric_limits<int64_t>::min()), "1677-09-21T00:12:43.145224192Z",
       "1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43Z"},
      {At(1960_y / 6 / 15, 12h + 500ms), "1960-06-15T12:00:00.500000000Z", "1960-06-15T12:00:00.5Z",
       "1960-06-15T12:00:00Z"},
      {FromNanos(-1'500'000'000), "1969-12-31T23:59:58.500000000Z", "1969-12-31T23:59:58.5Z",
       "1969-12-31T23:59:58Z"},
      {FromNanos(-1), "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999999999Z",
       "1969-12-31T23:59:59Z"},
      {FromNanos(0), "1970-01-01T00:00:00.000000000Z", "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {FromNanos(1), "1970-01-01T00:00:00.000000001Z", "1970-01-01T00:00:00.000000001Z",
       "1970-01-01T00:00:00Z"},
      {At(2024_y / 2 / 29, 23h + 59min + 59s), "2024-02-29T23:59:59.000000000Z", "2024-02-29T23:59:59Z",
       "2024-02-29T23:59:59Z"},
      {At(2026_y / 1 / 2, 3h + 4min + 5s + 120ms), "2026-01-02T03:04:05.120000000Z",
       "2026-01-02T03:04:05.12Z", "2026-01-02T03:04:05Z"},
      {At(2026_y / 3 / 1, 9h + 15min + 250ms), "2026-03-01T09:15:00.250000000Z", "2026-03-01T09:15:00.25Z",
       "2026-03-01T09:15:00Z"},
      {FromNanos(std::numeric_limits<int64_t>::max()), "2262-04-11T23:47:16.854775807Z",
       "2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16Z"},
  };
  // Starts empty, so the first ordering check compares "" with the first bus text, which holds for
  // any non-empty text.
  std::string previous;
  for (const auto& c : cases) {
    const std::string bus = FormatBusTime(c.t);
    EXPECT_EQ(bus, c.bus);
    // 19 characters of date and time, the point, nine digits and "Z": 19 + 1 + 9 + 1 = 30. The
    // fixed width is what lets text order follow time order.
    EXPECT_EQ(bus.size(), 30u) << bus;
    // Strictly increasing, because the cases are listed in time order.
    EXPECT_LT(previous, bus);
    previous = bus;
    EXPECT_EQ(FormatRFC3339Trimmed(c.t), c.trimmed);
    EXPECT_EQ(FormatRFC3339Seconds(c.t), c.seconds);
  }
}

TEST(TimeFmtTest, ParseRFC3339) {
  struct Case {
    std::string_view text;
    std::string_view want_bus;    // set when the text parses
    std::string_view want_error;  // else the text after `parsing time "<text>": `
  };
  // Offsets are subtracted to reach UTC: 03:04:05.25-05:30 adds 5h30 and gives 08:34:05.25. One
  // nanosecond before or after the int64 limits fails as "time out of range", while a +02:00
  // offset brings 2262-04-12T01:00 back inside the range.
  const Case cases[] = {
      {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05.000000000Z", ""},
      {"2026-01-02T03:04:05.1Z", "2026-01-02T03:04:05.100000000Z", ""},
      {"2026-01-02T03:04:05.123456789Z", "2026-01-02T03:04:05.123456789Z", ""},
      {"2026-01-02t03:04:05.5z", "2026-01-02T03:04:05.500000000Z", ""},
      {"2026-01-02T03:04:05+02:00", "2026-01-02T01:04:05.000000000Z", ""},
      {"2026-01-02T03:04:05.25-05:30", "2026-01-02T08:34:05.250000000Z", ""},
      {"2026-01-01T01:00:00+02:00", "2025-12-31T23:00:00.000000000Z", ""},
      {"2026-01-02T03:04:05-00:00", "2026-01-02T03:04:05.000000000Z", ""},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00.000000000Z", ""},
      {"1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999999999Z", ""},
      {"1960-06-15T12:00:00.5+01:00", "1960-06-15T11:00:00.500000000Z", ""},
      {"1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43.145224192Z", ""},
      {"2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854775807Z", ""},
      {"2262-04-12T01:00:00+02:00", "2262-04-11T23:00:00.000000000Z", ""},
      {"", "", "invalid"},
      {"2026-01-02", "", "invalid"},
      {"2026-01-02 03:04:05Z", "", "invalid"},
      {"2026-01-02T03:04:05", "", "invalid"},
      {"2026-01-02T03:04:05.Z", "", "invalid"},
      {"2026-01-02T03:04:05.1234567891Z", "", "invalid"},
      {"2026-01-02T03:04:05+0200", "", "invalid"},
      {"2026-01-02T03:04:05+02", "", "invalid"},
      {"2026-01-02T03:04:05ZZ", "", "invalid"},
      {"2026-01-02T03:04:05Z ", "", "invalid"},
      {"2026-1-02T03:04:05Z", "", "invalid"},
      {"+026-01-02T03:04:05Z", "", "invalid"},
      {"2026-01-02T03:04:05UTC", "", "invalid"},
      {"2026-13-01T00:00:00Z", "", "month out of range"},
      {"2026-00-01T00:00:00Z", "", "month out of range"},
      {"2025-02-29T00:00:00Z", "", "day out of range"},
      {"2026-04-31T00:00:00Z", "", "day out of range"},
      {"2026-01-00T00:00:00Z", "", "day out of range"},
      {"2026-01-02T24:00:00Z", "", "hour out of range"},
      {"2026-01-02T03:60:00Z", "", "minute out of range"},
      {"2026-01-02T03:04:60Z", "", "second out of range"},
      {"2026-01-02T03:04:05+24:00", "", "time zone offset out of range"},
      {"2026-01-02T03:04:05+02:60", "", "time zone offset out of range"},
      {"1677-09-21T00:12:43.145224191Z", "", "time out of range"},
      {"2262-04-11T23:47:16.854775808Z", "", "time out of range"},
      {"2262-04-11T23:00:00-01:00", "", "time out of range"},
      {"0001-01-01T00:00:00Z", "", "time out of range"},
  };
  for (const auto& c : cases) {
    const auto got = ParseRFC3339(c.text);
    if (c.want_error.empty()) {
      // The streamed message is evaluated only when the assertion fails, so error() is read only
      // when there is no value.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
      EXPECT_EQ(FormatBusTime(*got), c.want_bus) << c.text;
    } else {
      // Likewise, *got is formatted only when the assertion fails, that is, only when a value is
      // present.
      ASSERT_FALSE(got.has_value()) << c.text << " parsed as " << FormatBusTime(*got);
      // The expected message puts the case text between plain double quotes, after `parsing time
      // `.
      EXPECT_EQ(got.error().message(),
                "parsing time \"" + std::string(c.text) + "\": " + std::string(c.want_error));
    }
  }
}

}  // namespace timefmt_test
}  // namespace vantle
