// `vantle kestrune status`: what library sync, the daemon and the profile
// loader show for the Vantle home and the Kestrune home, and, for one bot, its
// registry entry and brain folder. Changes nothing and succeeds whatever it
// finds.
#ifndef VANTLE_CMD_KESTRUNE_KESTRUNE_STATUS_COMMAND_H_
#define VANTLE_CMD_KESTRUNE_KESTRUNE_STATUS_COMMAND_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/command_env.h"

namespace vantle::cmd {

// The command, given the arguments after its word: flags only (the first
// argument that is no flag ends them, and any left over is refused). Fails
// only on flag errors, positional arguments, an unusable Vantle home or an
// invalid Kestrune home; prints text lines, or one JSON document with --json.
Status runKestruneStatus(CommandEnv& cli, const std::vector<std::string>& args);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_KESTRUNE_KESTRUNE_STATUS_COMMAND_H_
