/*
 * Formats store times through FormatBusTime and treats a missing, unparseable or not-later lease
 * as expired.
 */
#include "store/bus_time.h"

#include "base/timefmt.h"

namespace vantle::bus {

std::string busTime(Time t) { return FormatBusTime(t); }

bool leaseExpired(const std::optional<std::string>& lease, Time now) {
  if (!lease) return true;
  Result<Time> expires = ParseRFC3339(*lease);
  if (!expires) return true;
  return !(*expires > now);
}

}  // namespace vantle::bus
