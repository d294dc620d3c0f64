// Makers and checkers of local identifiers and socket request ids.
#ifndef VANTLE_STORE_IDS_H_
#define VANTLE_STORE_IDS_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace vantle::bus {

// A new id of kind "msg", "evt", "op", "sess" or "gen": the prefix and length
// random characters (0: 24 for "gen", 28 otherwise). "unknown id kind",
// "invalid <kind> id length", or the random source's error.
Result<std::string> GenerateLocalID(std::string_view kind, int length);
// Checks id against its kind's pattern: "unknown id kind %q", "invalid <kind> id".
Status ValidateLocalID(std::string_view kind, std::string_view id);
// "req_" and 28 characters without "_", or the random source's error.
Result<std::string> GenerateSocketRequestID();

}  // namespace vantle::bus

#endif  // VANTLE_STORE_IDS_H_
