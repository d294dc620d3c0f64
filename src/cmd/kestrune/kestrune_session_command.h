// `vantle kestrune session reset`: run by the coding-assistant runtime of a
// managed Kestrune session at the end of its daily reset, it tells the daemon
// where the reset's log was written; the daemon then completes the reset and
// replaces the session.
#ifndef VANTLE_CMD_KESTRUNE_KESTRUNE_SESSION_COMMAND_H_
#define VANTLE_CMD_KESTRUNE_KESTRUNE_SESSION_COMMAND_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/command_env.h"

namespace vantle::cmd {

// The `session` group, given the arguments after its word: "reset" takes
// flags only, sends sessions.reset-complete with the managed session's
// identity from the environment and the --log-path, cleaned and made
// absolute, and prints the daemon's whole reply (outside a managed session it
// fails before contacting the daemon); no word fails with "kestrune session
// requires a subcommand", any other word with "unknown kestrune session
// command %q".
Status runKestruneSession(CommandEnv& cli, const std::vector<std::string>& args);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_KESTRUNE_KESTRUNE_SESSION_COMMAND_H_
