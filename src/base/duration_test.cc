/*
 * Checks ParseDuration against a table of texts, each paired with the nanoseconds it should give
 * or the exact error text it should fail with. It also checks that FormatDuration's output for
 * fixed values parses back to the same count.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace vantle {
namespace duration_test {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(DurationTest, ParseDuration) {
  struct Case {
    std::string_view text;
    int64_t want_ns;
    std::string_view want_error;  // empty when the text parses
  };
  // Each number is multiplied by its unit and the terms are summed: "10.5s4m" is 10,500,000,000
  // plus 240,000,000,000, which gives 250,500,000,000. Only a negative total may reach 2^63, so
  // "-9223372036854775808ns" parses while "9223372036854775808ns" fails.
  const Case cases[] = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"+0", 0, ""},
      {"5s", 5'000'000'000, ""},
      {"+5s", 5'000'000'000, ""},
      {"-5s", -5'000'000'000, ""},
      {"5.s", 5'000'000'000, ""},
      {".5s", 500'000'000, ""},
      {"1.004s", 1'004'000'000, ""},
      {"100.00100s", 100'001'000'000, ""},
      {"10ns", 10, ""},
      {"11us", 11'000, ""},
      {"12\u00b5s", 12'000, ""},
      {"12\u03bcs", 12'000, ""},
      {"13ms", 13'000'000, ""},
      {"15m", 900'000'000'000, ""},
      {"16h", 57'600'000'000'000, ""},
      {"10.5s4m", 250'500'000'000, ""},
      {"-2m3.4s", -123'400'000'000, ""},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006, ""},
      {"0.3333333333333333333h", 1'200'000'000'000, ""},
      {"0.830103483285477580700h", 2'988'372'539'827, ""},
      {"9223372036854775807ns", kMax, ""},
      {"9223372036854775.807us", kMax, ""},
      {"9223372036s854ms775us807ns", kMax, ""},
      {"-9223372036854775808ns", kMin, ""},
      {"-2562047h47m16.854775808s", kMin, ""},
      {"", 0, R"(time: invalid duration "")"},
      {"abc", 0, R"(time: invalid duration "abc")"},
      {"-", 0, R"(time: invalid duration "-")"},
      {".", 0, R"(time: invalid duration ".")"},
      {"-.s", 0, R"(time: invalid duration "-.s")"},
      {"1s ", 0, R"(time: unknown unit "s " in duration "1s ")"},
      {"1", 0, R"(time: missing unit in duration "1")"},
      {"1s2", 0, R"(time: missing unit in duration "1s2")"},
      {"1x", 0, R"(time: unknown unit "x" in duration "1x")"},
      {"3d", 0, R"(time: unknown unit "d" in duration "3d")"},
      {"1\xff", 0, R"(time: unknown unit "\xff" in duration "1\xff")"},
      {"\xff" "1s", 0, R"(time: invalid duration "\xff1s")"},
      {"9223372036854775808ns", 0, R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", 0, R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", 0, R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", 0, R"(time: invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999s", 0, R"(time: invalid duration "99999999999999999999s")"},
      {"2562048h", 0, R"(time: invalid duration "2562048h")"},
  };
  for (const auto& c : cases) {
    const auto got = ParseDuration(c.text);
    if (c.want_error.empty()) {
      // A gtest assertion evaluates its streamed message only when it fails. So error() is read
      // here only when got holds an error, and got->count() below only when got holds a value.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
      EXPECT_EQ(got->count(), c.want_ns) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text << " parsed as " << got->count();
      EXPECT_EQ(got.error().message(), c.want_error);
    }
  }
}

// Each expected text must also parse back to the exact count, including kMin, whose magnitude only
// a negative duration can hold.
TEST(DurationTest, FormatDurationRoundTrips) {
  struct Case {
    int64_t ns;
    std::string_view want;
  };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {-1, "-1ns"},
      {999, "999ns"},
      {1'000, "1\u00b5s"},
      {1'100, "1.1\u00b5s"},
      {750'000'000, "750ms"},
      {2'200'000, "2.2ms"},
      {1'500'000'000, "1.5s"},
      {60'000'000'000, "1m0s"},
      {245'001'000'000, "4m5.001s"},
      {480'000'000'001, "8m0.000000001s"},
      {3'723'000'000'000, "1h2m3s"},
      {3'600'000'000'000, "1h0m0s"},
      {-120'500'000'000, "-2m0.5s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    // Minutes and seconds are written whenever a larger unit is present, as "1m0s" and "1h0m0s"
    // show, and all nine fraction digits stay when the last one is nonzero, as in
    // "8m0.000000001s".
    EXPECT_EQ(FormatDuration(Duration(c.ns)), c.want) << c.ns;
    const auto back = ParseDuration(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(back->count(), c.ns) << c.want;
  }
}

}  // namespace duration_test
}  // namespace vantle
