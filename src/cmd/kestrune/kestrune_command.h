// `vantle kestrune`: the group of commands for Kestrune bots. runKestrune
// picks the subcommand and hands it the words after its own.
#ifndef VANTLE_CMD_KESTRUNE_KESTRUNE_COMMAND_H_
#define VANTLE_CMD_KESTRUNE_KESTRUNE_COMMAND_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/command_env.h"

namespace vantle::cmd {

// The group's usage text: five lines joined by line feeds, without a final
// line feed.
const std::string& kestruneUsage();

// `vantle kestrune` with the words after "kestrune": no word, "help", "--help"
// or "-h" prints the usage; "setup", "status", "session" and "logs" (also
// "log") run that command with the words after it; any other word fails with
// "unknown kestrune command %q\n\n" and the usage.
Status runKestrune(CommandEnv& cli, const std::vector<std::string>& args);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_KESTRUNE_KESTRUNE_COMMAND_H_
