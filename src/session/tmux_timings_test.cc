/*
 * Tests the tmux timing rules: the parse-and-limit rules on explicit environment strings, then the
 * normalize functions with the real environment set or unset, since their fallback reads it.
 */
#include "session/tmux_timings.h"

#include <gtest/gtest.h>

namespace vantle::bus {
namespace tmux_timings_test {

using namespace std::chrono_literals;

TEST(TmuxTimingsTest, SubmitDelayFromEnvironment) {
  // Empty, blank, negative and unparseable values give 750 ms; "10s" is capped to 5 s; "0s" is
  // kept as zero.
  const std::pair<std::string, Duration> cases[] = {
      {"", 750ms},   {"  ", 750ms}, {"2s", 2s},       {" 2s ", 2s}, {"10s", 5s},
      {"5s", 5s},    {"-1s", 750ms}, {"abc", 750ms}, {"0s", 0s},   {"1.5s", 1500ms},
      // Unicode white space around the value is trimmed too: NBSP, U+3000.
      {"\u00a02s", 2s}, {"2s\u3000", 2s}, {"\u2003\t", 750ms},
  };
  for (const auto& [env, want] : cases) EXPECT_EQ(DefaultTmuxSubmitDelayFrom(env), want) << env;
}

TEST(TmuxTimingsTest, NormalizeSubmitDelay) {
  // The normalize fallback reads the real process environment, so the variable is cleared to get
  // the built-in 750 ms.
  unsetenv("VANTLE_TMUX_SUBMIT_DELAY");
  EXPECT_EQ(normalizeTmuxSubmitDelay(0s), 750ms);
  EXPECT_EQ(normalizeTmuxSubmitDelay(-1ns), 0s);
  EXPECT_EQ(normalizeTmuxSubmitDelay(8s), 5s);
  EXPECT_EQ(normalizeTmuxSubmitDelay(5s), 5s);
  EXPECT_EQ(normalizeTmuxSubmitDelay(100ms), 100ms);
  // A zero environment value makes the zero fallback itself zero.
  setenv("VANTLE_TMUX_SUBMIT_DELAY", "0s", 1);
  EXPECT_EQ(normalizeTmuxSubmitDelay(0s), 0s);
  // Restores the cleared state so later tests do not see "0s".
  unsetenv("VANTLE_TMUX_SUBMIT_DELAY");
}

TEST(TmuxTimingsTest, PollIntervals) {
  const std::pair<std::string, Duration> env_cases[] = {
      {"", 1s}, {"100ms", 250ms}, {"2m", 60s}, {"0s", 1s}, {"-3s", 1s}, {"x", 1s}, {"2s", 2s},
  };
  for (const auto& [env, want] : env_cases) EXPECT_EQ(DefaultTmuxPollIntervalFrom(env), want) << env;
  // Cleared so that normalizeTmuxPollInterval(0s) falls back to the built-in 1 s.
  unsetenv("VANTLE_TMUX_POLL_INTERVAL");
  EXPECT_EQ(normalizeTmuxPollInterval(0s), 1s);
  EXPECT_EQ(normalizeTmuxPollInterval(100ms), 250ms);
  EXPECT_EQ(normalizeTmuxPollInterval(90s), 60s);
  // 250 ms × 5 = 1.25 s is raised to the 5 s floor, 2 s × 5 = 10 s is kept, and 30 s × 5 = 150 s
  // is cut to 60 s.
  EXPECT_EQ(normalizeTmuxPollSlowInterval(250ms), 5s);
  EXPECT_EQ(normalizeTmuxPollSlowInterval(2s), 10s);
  EXPECT_EQ(normalizeTmuxPollSlowInterval(30s), 60s);
}

}  // namespace tmux_timings_test
}  // namespace vantle::bus
