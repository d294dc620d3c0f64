#include "base/timefmt.h"

#include <cstdint>
#include <cstdio>

#include <date/date.h>

#include "base/quote.h"

namespace vantle {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The UTC civil fields of t, the fraction always in [0, 1e9) (floored, so
// instants before 1970 keep their calendar second).
struct CivilTime {
  int year;
  unsigned month, day;
  long hour, minute, second;
  int64_t nanos;
};

CivilTime ToCivil(Time t) {
  // Split by hand: at the earliest Time, the floored second itself no longer
  // fits in nanoseconds, so t - floor<seconds>(t) would overflow.
  const int64_t count = t.time_since_epoch().count();
  int64_t whole = count / 1'000'000'000;
  int64_t nanos = count % 1'000'000'000;
  if (nanos < 0) {
    whole -= 1;
    nanos += 1'000'000'000;
  }
  const date::sys_seconds secs{seconds(whole)};
  const auto days = date::floor<date::days>(secs);
  const date::year_month_day ymd{days};
  const date::hh_mm_ss<seconds> hms{secs - days};
  return CivilTime{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                   static_cast<unsigned>(ymd.day()), static_cast<long>(hms.hours().count()),
                   static_cast<long>(hms.minutes().count()), static_cast<long>(hms.seconds().count()),
                   nanos};
}

// "YYYY-MM-DDTHH:MM:SS" of c; Time spans years 1677 to 2262, always four digits.
std::string FormatSeconds(const CivilTime& c) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%04d-%02u-%02uT%02ld:%02ld:%02ld", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return buf;
}

std::string NineDigits(int64_t nanos) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%09lld", static_cast<long long>(nanos));
  return buf;
}

// Reads s[pos, pos+n) as an unsigned decimal; false when any byte is not a digit.
bool ReadDigits(std::string_view s, size_t pos, size_t n, int& out) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

std::unexpected<Error> ParseFailure(std::string_view text, std::string_view why) {
  return Fail("parsing time " + GoQuote(text) + ": " + std::string(why));
}

}  // namespace

std::string FormatBusTime(Time t) {
  const CivilTime c = ToCivil(t);
  return FormatSeconds(c) + "." + NineDigits(c.nanos) + "Z";
}

std::string FormatRFC3339Trimmed(Time t) {
  const CivilTime c = ToCivil(t);
  std::string out = FormatSeconds(c);
  if (c.nanos != 0) {
    std::string frac = NineDigits(c.nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  return out + "Z";
}

std::string FormatRFC3339Seconds(Time t) { return FormatSeconds(ToCivil(t)) + "Z"; }

Result<Time> ParseRFC3339(std::string_view text) {
  const std::string_view s = text;
  // "2006-01-02T15:04:05", the shortest prefix that can be valid.
  constexpr size_t kDateTimeLen = 19;
  int year, month, day, hour, minute, second;
  if (s.size() < kDateTimeLen || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':' || !ReadDigits(s, 0, 4, year) || !ReadDigits(s, 5, 2, month) ||
      !ReadDigits(s, 8, 2, day) || !ReadDigits(s, 11, 2, hour) || !ReadDigits(s, 14, 2, minute) ||
      !ReadDigits(s, 17, 2, second)) {
    return ParseFailure(text, "invalid");
  }
  size_t pos = kDateTimeLen;

  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t end = pos + 1;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    const size_t digits = end - pos - 1;
    if (digits < 1 || digits > 9) return ParseFailure(text, "invalid");
    for (size_t i = pos + 1; i < end; ++i) nanos = nanos * 10 + (s[i] - '0');
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
    pos = end;
  }

  int64_t offset_seconds = 0;
  const std::string_view zone = s.substr(pos);
  if (zone != "Z" && zone != "z") {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
        !ReadDigits(zone, 1, 2, oh) || !ReadDigits(zone, 4, 2, om)) {
      return ParseFailure(text, "invalid");
    }
    if (oh > 23 || om > 59) return ParseFailure(text, "time zone offset out of range");
    offset_seconds = (oh * 60 + om) * 60;
    if (zone[0] == '-') offset_seconds = -offset_seconds;
  }

  if (month < 1 || month > 12) return ParseFailure(text, "month out of range");
  const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                 date::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return ParseFailure(text, "day out of range");
  if (hour > 23) return ParseFailure(text, "hour out of range");
  if (minute > 59) return ParseFailure(text, "minute out of range");
  if (second > 59) return ParseFailure(text, "second out of range");

  // The local reading minus the offset gives UTC; the instant must fit the
  // nanosecond range of Time (years 1677 to 2262).
  const int64_t days = date::sys_days{ymd}.time_since_epoch().count();
  int64_t utc_seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  if (utc_seconds < 0 && nanos > 0) {
    // Borrow a second so that the earliest instants, whose whole second lies
    // just outside the range, still fit.
    utc_seconds += 1;
    nanos -= 1'000'000'000;
  }
  int64_t total;
  if (__builtin_mul_overflow(utc_seconds, int64_t{1'000'000'000}, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return ParseFailure(text, "time out of range");
  }
  return Time(nanoseconds(total));
}

}  // namespace vantle
