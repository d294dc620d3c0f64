// `vantle runtime status|list|stop`: the owner looks at the transient runtimes
// that `vantle run` started for one agent profile, or asks the daemon to stop
// one. Each subcommand sends one owner request and prints only the reply's
// result.
#ifndef VANTLE_CMD_RUNTIME_CONTROL_COMMAND_H_
#define VANTLE_CMD_RUNTIME_CONTROL_COMMAND_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "proto/protocol.h"
#include "cmd/command_env.h"

namespace vantle::cmd {

// `vantle runtime` with the words after "runtime": "status", "list" or "stop"
// runs that subcommand with the words after it; no word fails with "usage:
// vantle runtime status|list|stop", any other with "unknown runtime command %q".
Status runRuntimeControl(CommandEnv& cli, const std::vector<std::string>& args);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_RUNTIME_CONTROL_COMMAND_H_
