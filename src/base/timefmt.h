// Time texts: bus time, RFC 3339 with a trimmed fraction, and RFC 3339 parsing.
#ifndef VANTLE_BASE_TIMEFMT_H_
#define VANTLE_BASE_TIMEFMT_H_

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace vantle {

// Bus time: UTC, exactly nine fraction digits and a literal "Z", for example
// "2026-01-02T03:04:05.120000000Z". Text order of two bus times is time order.
std::string FormatBusTime(Time t);

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros removed and
// the point left out when the fraction is zero: "2026-01-02T03:04:05.12Z".
std::string FormatRFC3339Trimmed(Time t);

// RFC 3339 in UTC with whole seconds: "2026-01-02T03:04:05Z".
std::string FormatRFC3339Seconds(Time t);

// Parses an RFC 3339 time with an optional fraction of 1 to 9 digits and a
// "Z" or numeric "+hh:mm"/"-hh:mm" offset (lower-case "z" and "t" accepted).
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace vantle

#endif  // VANTLE_BASE_TIMEFMT_H_
