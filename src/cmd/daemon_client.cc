#include "cmd/daemon_client.h"

#include <cerrno>

#include "store/ids.h"
#include "cmd/output.h"
#include "proto/socket_client.h"

namespace vantle::cmd {

void putString(SortedJSON& params, const char* key, const std::string& value) {
  if (!value.empty()) params[key] = value;
}

std::string cliSocketError::Error() const {
  if (Code.empty()) return Message;
  return Code + ": " + Message;
}

Error newCLISocketError(std::string code, std::string message) {
  cliSocketError payload{std::move(code), std::move(message)};
  return Error::WithPayload(payload.Error(), payload);
}

const Error& errSocketOperationFailed() {
  static const Error err = newCLISocketError("", "socket operation failed");
  return err;
}

Result<bus::SocketResponse> callSocket(const Context& ctx, std::string_view op,
                                       const std::optional<bus::SocketAuth>& auth,
                                       const std::optional<SortedJSON>& params, Duration timeout,
                                       const bus::Paths& paths) {
  Result<std::string> id = bus::GenerateSocketRequestID();
  if (!id) return Fail(id.error());
  bus::SocketRequest request;
  request.ID = *id;
  request.Op = std::string(op);
  request.Auth = auth;
  request.authPresent = auth.has_value();
  request.Params = params ? *params : SortedJSON::object();
  return CallSocket(ctx, paths, request, timeout);
}

namespace {

// Prints the whole reply; fails with the reply's error when ok is false.
Status printWholeReply(CommandEnv& cli, const bus::SocketResponse& response) {
  if (Status printed = printJSON(cli.out, bus::socketResponseJSON(response)); !printed) {
    return printed;
  }
  if (response.OK) return Ok();
  if (!response.Error) return Fail(errSocketOperationFailed());
  return Fail(newCLISocketError(response.Error->Code, response.Error->Message));
}

}  // namespace

Status callSocketAndPrint(CommandEnv& cli, const Context& ctx, std::string_view op,
                          const std::optional<bus::SocketAuth>& auth,
                          const std::optional<SortedJSON>& params, Duration timeout,
                          const bus::Paths& paths) {
  Result<bus::SocketResponse> response = callSocket(ctx, op, auth, params, timeout, paths);
  if (!response) return Fail(response.error());
  return printWholeReply(cli, *response);
}

Status callSocketResultAndPrint(CommandEnv& cli, const Context& ctx, std::string_view op,
                                const std::optional<bus::SocketAuth>& auth,
                                const std::optional<SortedJSON>& params, Duration timeout,
                                const bus::Paths& paths) {
  Result<bus::SocketResponse> response = callSocket(ctx, op, auth, params, timeout, paths);
  if (!response) return Fail(response.error());
  if (response->OK) {
    return printJSON(cli.out, response->Result ? *response->Result : OrderedJSON(nullptr));
  }
  return printWholeReply(cli, *response);
}

bool isDaemonUnavailableError(const Error& err) {
  return err.IsErrno(ENOENT) || err.IsErrno(ECONNREFUSED);
}

}  // namespace vantle::cmd
