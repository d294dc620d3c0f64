// Bus time: the one text form in which the message store writes and compares
// times, and the rule by which a claim's lease has run out.
#ifndef VANTLE_STORE_BUS_TIME_H_
#define VANTLE_STORE_BUS_TIME_H_

#include <optional>
#include <string>

#include "base/clock.h"

namespace vantle::bus {

// t in UTC with exactly nine fraction digits and a literal "Z"
// ("2026-03-01T09:15:00.250000000Z"), always 30 characters, so that text order
// in SQL is time order. Used for every time the store writes or compares.
std::string busTime(Time t);

// True when the lease is absent, is not an RFC 3339 time (fraction of up to
// nine digits, "Z" or a numeric offset), or is not strictly after now. A lease
// equal to now has expired; a damaged lease never keeps a claim alive.
bool leaseExpired(const std::optional<std::string>& lease, Time now);

}  // namespace vantle::bus

#endif  // VANTLE_STORE_BUS_TIME_H_
