// `vantle bus reload-profiles`: asks the running daemon to load the agent
// profiles and the bot registry again.
#ifndef VANTLE_CMD_RELOAD_COMMAND_H_
#define VANTLE_CMD_RELOAD_COMMAND_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/command_env.h"

namespace vantle::cmd {

// `vantle bus reload-profiles`, given the arguments after its words: owner
// only; positionals are ignored; --kestrune-home is passed to the daemon.
Status reloadProfiles(CommandEnv& cli, const std::vector<std::string>& args);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_RELOAD_COMMAND_H_
