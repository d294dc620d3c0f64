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

// The arguments after `plugin`: "doctor" runs runPluginDoctor on the rest;
// none fails with the usage line, another word with "unknown plugin command %q".
Status runPlugin(CommandEnv& cli, const std::vector<std::string>& args);

// `vantle plugin doctor [--claude-home DIR] [--fix]`: prints the result
// document; with findings and without --fix, returns exit status 2 after it.
// A scan or removal failure is returned with nothing printed.
Status runPluginDoctor(CommandEnv& cli, const std::vector<std::string>& args);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_PLUGIN_COMMAND_H_
