// The agent profile file that Kestrune setup writes for a newly connected bot:
// agents/<handle>.json in the Vantle home, holding the bot's agent secret and
// the service base URL it was approved against.
#ifndef VANTLE_KESTRUNE_KESTRUNE_PROFILE_WRITE_H_
#define VANTLE_KESTRUNE_KESTRUNE_PROFILE_WRITE_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "home/paths.h"

namespace vantle::bus {

// Writes (or replaces) the agent profile of handle with mode 0600 and returns
// its path. "missing Kestrune agent credential" for an empty handle or
// secret, "invalid Kestrune agent handle" for a handle of another form; the
// Vantle home and its agents directory are checked (and made 0700 when
// missing) by ValidateAgentProfileWriteTarget before the content is built and
// again right before the atomic write into the existing directory. Their
// errors and the write's come back unchanged. The secret's form is left to
// the reader of the file.
Result<std::string> writeKestruneAgentProfile(std::string_view handle, std::string_view agentSecret,
                                              std::string_view baseURL, const Paths& paths);

}  // namespace vantle::bus

#endif  // VANTLE_KESTRUNE_KESTRUNE_PROFILE_WRITE_H_
