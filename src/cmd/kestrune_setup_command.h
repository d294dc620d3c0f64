// `vantle kestrune setup`: connects one cloud Kestrune bot to this computer.
#ifndef VANTLE_CMD_KESTRUNE_SETUP_COMMAND_H_
#define VANTLE_CMD_KESTRUNE_SETUP_COMMAND_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/command_env.h"

namespace vantle::cmd {

// The command, given the arguments after "setup".
Status runKestruneSetup(CommandEnv& cli, const std::vector<std::string>& args);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_KESTRUNE_SETUP_COMMAND_H_
