/*
 * Checks a cloud id against the whole-string pattern for its kind; only the kinds "claim" and
 * "notification" are recognised.
 */
#include "store/cloud_ids.h"

#include "base/patterns.h"

namespace vantle::bus {

bool isSafeCloudID(std::string_view kind, std::string_view id) {
  if (kind == "claim") return MatchesWhole(Patterns().claimIDPattern, id);
  if (kind == "notification") return MatchesWhole(Patterns().notificationIDPattern, id);
  return false;
}

}  // namespace vantle::bus
