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

// The outcome of parseRuntimeControlProfileArgs.
struct runtimeControlProfileArgs {
  std::string Home;                      // --home; "" for VANTLE_HOME or the default
  std::string Profile;                   // --profile without one leading "@"
  std::vector<std::string> Positionals;  // everything after the flags
};

// Parses --home and --profile under the flag set name, up to the first
// argument that is not a flag or a bare "--" (flag errors are reported on
// cli.err and returned unchanged). Then "<name> requires --profile" for an
// empty profile, and "invalid profile" when it is not a profile handle once
// one leading "@" is dropped.
Result<runtimeControlProfileArgs> parseRuntimeControlProfileArgs(
    CommandEnv& cli, std::string_view name, const std::vector<std::string>& args);

// Sends op with params as the owner of profile to the daemon of home (10 s):
// the errors of resolveCLIPaths and ownerOnlyAuth, errDaemonNotRunning when no
// daemon listens, other transport failures unchanged, and the reply's
// cliReplyError when its ok is false. Otherwise the reply.
Result<bus::SocketResponse> callRuntimeControlOperation(CommandEnv& cli, const Context& ctx,
                                                        std::string_view home,
                                                        std::string_view profile,
                                                        std::string_view op,
                                                        const SortedJSON& params);

// `vantle runtime status`: no positionals; runtime.status with profile.
Status runRuntimeStatus(CommandEnv& cli, const std::vector<std::string>& args);
// `vantle runtime list`: no positionals; runtime.list with profile.
Status runRuntimeList(CommandEnv& cli, const std::vector<std::string>& args);
// `vantle runtime stop`: exactly one positional, a run id ("invalid run-id"
// unless it matches the session id form); runtime.stop with run_id alone, the
// profile travelling in the owner identity.
Status runRuntimeStop(CommandEnv& cli, const std::vector<std::string>& args);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_RUNTIME_CONTROL_COMMAND_H_
