// The `vantle activity` commands: `activity complete` marks a local work item
// done without a visible reply, as a managed session or as the owner acting
// for a runtime profile.
#ifndef VANTLE_CMD_ACTIVITY_COMMANDS_H_
#define VANTLE_CMD_ACTIVITY_COMMANDS_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/command_env.h"

namespace vantle::cmd {

// The `activity` group: routes complete; no word fails with the usage text,
// any other word with "unknown activity command %q".
Status runActivity(CommandEnv& cli, const std::vector<std::string>& args);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_ACTIVITY_COMMANDS_H_
