/*
 * Wraps bus::callSocket for commands. callRunningDaemon turns an unreachable daemon into a fixed
 * instruction to start one. The two print helpers write the reply as JSON to the command's output,
 * then turn a reply whose ok is false into an error through cliReplyError. The print helpers call
 * callSocket directly, so an absent daemon reaches them as the raw transport error, not
 * errDaemonNotRunning.
 */
#include "cmd/daemon_client.h"

#include "cmd/output.h"

namespace vantle::cmd {

namespace {

// Prints the whole reply; fails with the reply's error when ok is false.
Status printWholeReply(CommandEnv& cli, const bus::SocketResponse& response) {
  // Printing comes before the ok check so that a failed reply is still shown to the user; a print
  // failure is returned ahead of the reply's own error.
  if (Status printed = printJSON(cli.out, bus::socketResponseJSON(response)); !printed) {
    return printed;
  }
  if (response.OK) return Ok();
  return Fail(cliReplyError(response));
}

}  // namespace

const Error& errDaemonNotRunning() {
  // A function-local static yields one Error object with a stable address, which identity checks
  // against errDaemonNotRunning depend on.
  static const Error err(
      "vantle bus daemon is not running; run `vantle bus install` or `vantle bus start` first");
  return err;
}

Result<bus::SocketResponse> callRunningDaemon(const Context& ctx, std::string_view op,
                                              const std::optional<bus::SocketAuth>& auth,
                                              const std::optional<SortedJSON>& params,
                                              Duration timeout, const bus::Paths& paths) {
  Result<bus::SocketResponse> response = bus::callSocket(ctx, op, auth, params, timeout, paths);
  // Only unavailability is rewritten; other transport errors and every reply, including a failed
  // one, pass through unchanged.
  if (!response && bus::isDaemonUnavailableError(response.error())) {
    // The fixed text alone; the sentinel and the cause both stay inspectable.
    return Fail(Error::WithCause(errDaemonNotRunning().message(),
                                 Error::Pair(errDaemonNotRunning(), response.error())));
  }
  return response;
}

Error cliReplyError(const bus::SocketResponse& response) {
  if (!response.Error) return bus::errSocketOperationFailed();
  return bus::newCLISocketError(response.Error->Code, response.Error->Message);
}

Status callSocketAndPrint(CommandEnv& cli, const Context& ctx, std::string_view op,
                          const std::optional<bus::SocketAuth>& auth,
                          const std::optional<SortedJSON>& params, Duration timeout,
                          const bus::Paths& paths) {
  Result<bus::SocketResponse> response = bus::callSocket(ctx, op, auth, params, timeout, paths);
  if (!response) return Fail(response.error());
  return printWholeReply(cli, *response);
}

Status callSocketResultAndPrint(CommandEnv& cli, const Context& ctx, std::string_view op,
                                const std::optional<bus::SocketAuth>& auth,
                                const std::optional<SortedJSON>& params, Duration timeout,
                                const bus::Paths& paths) {
  Result<bus::SocketResponse> response = bus::callSocket(ctx, op, auth, params, timeout, paths);
  if (!response) return Fail(response.error());
  if (response->OK) {
    // A successful reply with no result prints the JSON null, so the output is never empty.
    return printJSON(cli.out, response->Result ? *response->Result : OrderedJSON(nullptr));
  }
  return printWholeReply(cli, *response);
}

}  // namespace vantle::cmd
