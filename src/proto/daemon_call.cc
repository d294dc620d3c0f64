/*
 * Builds and sends one daemon request and shapes the errors of failed replies. callSocket fills a
 * SocketRequest with a fresh id and hands it to CallSocket, while cliSocketError carries a reply's
 * code and message inside an Error that callers recover with As.
 */
#include "proto/daemon_call.h"

#include <cerrno>

#include "proto/socket_client.h"
#include "store/ids.h"

namespace vantle::bus {

void putString(SortedJSON& params, const char* key, const std::string& value) {
  // Empty values are left out, so the key is absent rather than an empty string.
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
  // Built once on first use, so every call returns the same object.
  static const Error err = newCLISocketError("", "socket operation failed");
  return err;
}

Result<SocketResponse> callSocket(const Context& ctx, std::string_view op,
                                  const std::optional<SocketAuth>& auth,
                                  const std::optional<SortedJSON>& params, Duration timeout,
                                  const Paths& paths) {
  Result<std::string> id = GenerateSocketRequestID();
  // When no id can be generated, the failure is returned before anything is sent.
  if (!id) return Fail(id.error());
  SocketRequest request;
  request.ID = *id;
  request.Op = std::string(op);
  request.Auth = auth;
  request.authPresent = auth.has_value();
  request.Params = params ? *params : SortedJSON::object();
  return CallSocket(ctx, paths, request, timeout);
}

bool isDaemonUnavailableError(const Error& err) {
  return err.IsErrno(ENOENT) || err.IsErrno(ECONNREFUSED);
}

}  // namespace vantle::bus
