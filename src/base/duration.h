// Durations written the way configuration files and flags spell them: "1h2m3s".
#ifndef VANTLE_BASE_DURATION_H_
#define VANTLE_BASE_DURATION_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantle {

// A signed span of time in nanoseconds.
using Duration = std::chrono::nanoseconds;

// Parses an optionally signed sequence of decimal numbers, each with an
// optional fraction and a unit (ns, us, µs, μs, ms, s, m, h), such as "1.5h"
// or "-2m30s"; "0" alone is zero. Fails on malformed texts and on overflow.
Result<Duration> ParseDuration(std::string_view text);

// Formats d as hours, minutes and seconds with a trimmed fraction ("1h2m3.5s"),
// using ms, µs or ns below one second, and "0s" for zero.
std::string FormatDuration(Duration d);

}  // namespace vantle

#endif  // VANTLE_BASE_DURATION_H_
