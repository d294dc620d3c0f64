// The local bus commands: `bus init`, `bus health`, `daemon health`,
// `bus repair` (also `messages repair`), `bus run` and the hidden
// `session-exec`. Each takes the arguments after its command words.
#ifndef VANTLE_CMD_BUS_COMMANDS_H_
#define VANTLE_CMD_BUS_COMMANDS_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "cmd/command_env.h"

namespace vantle::cmd {

// `vantle bus init`: creates the home, the store and owner.cap; prints the
// paths, the schema version and whether owner.cap is new.
Status runBusInit(CommandEnv& cli, const std::vector<std::string>& args);

// `vantle bus health`: inspects the store directly, creating nothing.
Status runBusHealth(CommandEnv& cli, const std::vector<std::string>& args);
// The work of `bus health` for the --home text.
Status health(CommandEnv& cli, std::string_view home);

// `vantle daemon health`: asks the running daemon over its socket.
Status runDaemonHealth(CommandEnv& cli, const std::vector<std::string>& args);

// `vantle bus repair` and `vantle messages repair`: the dry run inspects the
// store directly; otherwise the daemon is asked for messages.repair.
Status repair(CommandEnv& cli, const std::vector<std::string>& args);

// `vantle bus run`: the daemon in the foreground until SIGINT or SIGTERM.
Status runBusRun(CommandEnv& cli, const std::vector<std::string>& args);

// `vantle session-exec <session-id> <generation>`: the managed-session hand-over.
Status runSessionExec(CommandEnv& cli, const std::vector<std::string>& args);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_BUS_COMMANDS_H_
