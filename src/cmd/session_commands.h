// The `vantle sessions` commands: start, status, stop and nudge of the
// daemon-tracked bot sessions. Each takes the arguments after its words.
#ifndef VANTLE_CMD_SESSION_COMMANDS_H_
#define VANTLE_CMD_SESSION_COMMANDS_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/command_env.h"

namespace vantle::cmd {

// The `sessions` group: routes start, status, stop and nudge; no word fails
// with the usage text, any other word with "unknown sessions command %q".
Status runSessions(CommandEnv& cli, const std::vector<std::string>& args);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_SESSION_COMMANDS_H_
