/*
 * Converts a command's two timeout options to whole milliseconds. A positive count is returned as
 * is. Otherwise the text is read first as a signed whole number, then through the duration parser.
 * Any negative result is refused.
 */
#include "cmd/timeout.h"

#include <charconv>
#include <chrono>
#include <optional>

#include "base/duration.h"

namespace vantle::cmd {
namespace {

Error errNegativeTimeout() { return Error("timeout must be non-negative"); }

// A whole decimal number with at most one sign, within 64 bits.
std::optional<int64_t> parseWholeNumber(std::string_view text) {
  std::string_view digits = text;
  size_t start = 0;
  // from_chars rejects a leading '+', so it is dropped here. A '-' stays for from_chars to parse
  // and only moves the start of the digit check.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  } else if (!digits.empty() && digits.front() == '-') {
    start = 1;
  }
  if (digits.size() <= start) return std::nullopt;
  for (size_t i = start; i < digits.size(); ++i) {
    if (digits[i] < '0' || digits[i] > '9') return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Out-of-range input, such as twenty nines, yields nullopt, so the duration parser gets the text
  // and refuses it.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<int64_t> timeoutMillis(std::string_view text, int64_t millis) {
  if (millis < 0) return Fail(errNegativeTimeout());
  if (millis > 0) return millis;
  if (text.empty()) return 0;
  if (std::optional<int64_t> count = parseWholeNumber(text)) {
    if (*count < 0) return Fail(errNegativeTimeout());
    return *count;
  }
  Result<Duration> d = ParseDuration(text);
  if (!d) return Fail(d.error());
  // The sign is checked before the cast, so "-0.5ms" fails instead of truncating to 0.
  if (d->count() < 0) return Fail(errNegativeTimeout());
  return std::chrono::duration_cast<std::chrono::milliseconds>(*d).count();
}

}  // namespace vantle::cmd
