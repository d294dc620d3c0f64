// Calling the running daemon from a command and printing the reply; the call
// itself and the error of a failed reply are proto/daemon_call.h's.
#ifndef VANTLE_CMD_DAEMON_CLIENT_H_
#define VANTLE_CMD_DAEMON_CLIENT_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "home/paths.h"
#include "proto/daemon_call.h"
#include "proto/protocol.h"
#include "cmd/command_env.h"

namespace vantle::cmd {

// "vantle bus daemon is not running; run `vantle bus install` or `vantle bus
// start` first". Recognised by identity.
const Error& errDaemonNotRunning();

// callSocket, for commands that need a running daemon: a transport failure for
// which isDaemonUnavailableError holds (no socket file, connection refused)
// becomes an error with errDaemonNotRunning's text that wraps both it and the
// failure; any other failure is returned unchanged, and so is every reply
// (also one whose ok is false).
Result<bus::SocketResponse> callRunningDaemon(const Context& ctx, std::string_view op,
                                              const std::optional<bus::SocketAuth>& auth,
                                              const std::optional<SortedJSON>& params,
                                              Duration timeout, const bus::Paths& paths);

// The error of a reply whose ok is false: newCLISocketError with the reply's
// code and message, or errSocketOperationFailed when it has no error object.
Error cliReplyError(const bus::SocketResponse& response);

// callSocket, then the whole reply printed with printJSON; fails with the
// reply's cliSocketError when ok is false.
Status callSocketAndPrint(CommandEnv& cli, const Context& ctx, std::string_view op,
                          const std::optional<bus::SocketAuth>& auth,
                          const std::optional<SortedJSON>& params, Duration timeout,
                          const bus::Paths& paths);
// As callSocketAndPrint, but a successful reply prints only its result (null
// when absent); a failed reply is printed whole.
Status callSocketResultAndPrint(CommandEnv& cli, const Context& ctx, std::string_view op,
                                const std::optional<bus::SocketAuth>& auth,
                                const std::optional<SortedJSON>& params, Duration timeout,
                                const bus::Paths& paths);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_DAEMON_CLIENT_H_
