/*
 * Turns the VANTLE_TMUX_SUBMIT_DELAY and VANTLE_TMUX_POLL_INTERVAL environment values into
 * durations: the text is trimmed of Unicode space, parsed with ParseDuration, checked, then capped
 * or clamped. The normalize functions take a stored value and fall back to these
 * environment-derived defaults when it is zero (submit delay) or not positive (poll interval). The
 * environment is read again on every call, so a change to it takes effect at once.
 */
#include "session/tmux_timings.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/unicode_space.h"

namespace vantle::bus {
namespace {

// Defined below.
Duration clampTmuxSubmitDelay(Duration d);

using namespace std::chrono_literals;

// Defaults and bounds: the submit delay may be zero and is only capped above, while the poll
// interval is kept between 250 ms and 60 s.
constexpr Duration kDefaultSubmitDelay = 750ms;
constexpr Duration kMaxSubmitDelay = 5s;
constexpr Duration kDefaultPollInterval = 1s;
constexpr Duration kMinPollInterval = 250ms;
constexpr Duration kMaxPollInterval = 60s;

// An unset variable gives an empty view, which the parsers below treat like an empty value and
// answer with the default.
std::string_view Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

}  // namespace

Duration DefaultTmuxSubmitDelayFrom(std::string_view env_value) {
  std::string_view text = TrimUnicodeSpace(env_value);
  if (text.empty()) return kDefaultSubmitDelay;
  Result<Duration> d = ParseDuration(text);
  // A negative or unparseable value falls back to 750 ms, but "0s" passes and gives no pause at
  // all.
  if (!d || *d < Duration::zero()) return kDefaultSubmitDelay;
  // For example, "10s" becomes 5 s, while "1.5s" stays 1500 ms.
  return clampTmuxSubmitDelay(*d);
}

Duration DefaultTmuxSubmitDelay() {
  return DefaultTmuxSubmitDelayFrom(Env("VANTLE_TMUX_SUBMIT_DELAY"));
}

namespace {

// Caps d at 5 s.
Duration clampTmuxSubmitDelay(Duration d) { return std::min(d, kMaxSubmitDelay); }

}  // namespace

Duration normalizeTmuxSubmitDelay(Duration d) {
  // A negative stored delay becomes zero, not the default; only an exact zero means "not set".
  if (d < Duration::zero()) return Duration::zero();
  // With VANTLE_TMUX_SUBMIT_DELAY=0s this zero stays zero, because the default itself is then
  // zero.
  if (d == Duration::zero()) d = DefaultTmuxSubmitDelay();
  return clampTmuxSubmitDelay(d);
}

Duration DefaultTmuxPollIntervalFrom(std::string_view env_value) {
  std::string_view text = TrimUnicodeSpace(env_value);
  if (text.empty()) return kDefaultPollInterval;
  Result<Duration> d = ParseDuration(text);
  // Unlike the submit delay, zero is not a valid poll interval and falls back to 1 s.
  if (!d || *d <= Duration::zero()) return kDefaultPollInterval;
  // For example, "100ms" becomes 250 ms and "2m" becomes 60 s.
  return std::clamp(*d, kMinPollInterval, kMaxPollInterval);
}

Duration DefaultTmuxPollInterval() {
  return DefaultTmuxPollIntervalFrom(Env("VANTLE_TMUX_POLL_INTERVAL"));
}

Duration normalizeTmuxPollInterval(Duration d) {
  if (d <= Duration::zero()) d = DefaultTmuxPollInterval();
  return std::clamp(d, kMinPollInterval, kMaxPollInterval);
}

Duration normalizeTmuxPollSlowInterval(Duration d) {
  // The normalized interval is at most 60 s, so five times it can reach 300 s. Examples: 250 ms
  // gives 1.25 s, raised to 5 s; 2 s gives 10 s; 30 s gives 150 s, cut to 60 s.
  return std::clamp(5 * normalizeTmuxPollInterval(d), Duration(5s), kMaxPollInterval);
}

}  // namespace vantle::bus
