// The environment the daemon hands to the programs it starts: a short
// allow-list of keys whose values are checked, everything else dropped.
#ifndef VANTLE_BASE_SAFE_ENV_H_
#define VANTLE_BASE_SAFE_ENV_H_

#include <string>
#include <string_view>
#include <vector>

namespace vantle {

// The text before an entry's first "=", the whole entry when it has none.
std::string_view envKey(std::string_view entry);
// The text after an entry's first "=", empty when it has none.
std::string_view envValue(std::string_view entry);

// HOME, LANG, TERM, USER, LOGNAME, COLORTERM, TERM_PROGRAM and every key that
// begins with "LC_".
bool isAllowedProcessEnvKey(std::string_view key);
// At most 4,096 bytes, no CR, LF or NUL, no credential-like value.
bool isSafeProcessEnvValue(std::string_view value);

// The entries whose key is allowed and whose value is safe, as "KEY=value" in
// their input order; the first accepted entry of a key wins, and a refused
// value does not claim its key for later entries.
std::vector<std::string> safeProcessEnv(const std::vector<std::string>& entries);

// The environment of this process as "KEY=value" entries, in its own order.
std::vector<std::string> ProcessEnviron();

}  // namespace vantle

#endif  // VANTLE_BASE_SAFE_ENV_H_
