// `vantle plugin doctor`: finds what earlier Vantle plugin releases left in
// Claude Code's plugin cache and, with --fix, removes the affected plugin
// directories. Prints one JSON document; never runs the assistant itself.
#ifndef VANTLE_CMD_PLUGIN_COMMAND_H_
#define VANTLE_CMD_PLUGIN_COMMAND_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/command_env.h"

namespace vantle::cmd {

// The arguments after `plugin`: "doctor" runs the plugin doctor on the rest;
// none fails with the usage line, another word with "unknown plugin command %q".
Status runPlugin(CommandEnv& cli, const std::vector<std::string>& args);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_PLUGIN_COMMAND_H_
