/*
 * Table tests for timeoutMillis. They cover the accepted forms with their truncation and the
 * precedence of a positive count, then the negative inputs that fail with the fixed message, and
 * the texts whose refusal comes from the duration parser.
 */
#include "cmd/timeout.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantle::cmd {
namespace timeout_test {

TEST(TimeoutMillisTest, CountsNumbersAndDurations) {
  struct Case {
    std::string text;
    int64_t millis;
    int64_t want;
  };
  // duration_cast truncates toward zero, so "1.9999ms" gives 1 and "250us" gives 0. "bogus" with 7
  // succeeds only because a positive count returns before the text is read.
  const std::vector<Case> cases = {
      {"500", 0, 500},  {"1.5s", 0, 1500}, {"0", 0, 0},       {"", 0, 0},
      {"30m", 250, 250}, {"bogus", 7, 7},  {"+20", 0, 20},    {"1.9999ms", 0, 1},
      {"10s", 0, 10000}, {"1h", 0, 3600000}, {"250us", 0, 0},
  };
  for (const Case& c : cases) {
    Result<int64_t> got = timeoutMillis(c.text, c.millis);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(TimeoutMillisTest, RefusesNegativesAndPassesParserErrors) {
  for (const std::string text : {"-1s", "-5", "-0.5ms"}) {
    Result<int64_t> got = timeoutMillis(text, 0);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), "timeout must be non-negative") << text;
  }
  Result<int64_t> negativeCount = timeoutMillis("10s", -1);
  ASSERT_FALSE(negativeCount);
  EXPECT_EQ(negativeCount.error().message(), "timeout must be non-negative");
  // "1.5" is not a whole number and has no unit. The twenty-digit count overflows 64 bits, so it
  // also falls through to the duration parser and fails.
  for (const std::string text : {"10x", "1.5", "s", "99999999999999999999"}) {
    EXPECT_FALSE(timeoutMillis(text, 0)) << text;
  }
  // Two signs make no number: the duration parser's own refusal stands.
  for (const std::string text : {"+-5", "-+5", "++5"}) {
    Result<int64_t> got = timeoutMillis(text, 0);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), "time: invalid duration \"" + text + "\"") << text;
  }
}

}  // namespace timeout_test
}  // namespace vantle::cmd
