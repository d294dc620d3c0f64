// One call of the running daemon: a request with a fresh id over the daemon
// socket, the error of a failed reply, and whether a failure means no daemon
// is running. Used by the commands and by anything else that talks to the
// daemon.
#ifndef VANTLE_PROTO_DAEMON_CALL_H_
#define VANTLE_PROTO_DAEMON_CALL_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "home/paths.h"
#include "proto/protocol.h"

namespace vantle::bus {

// The socket deadline of a command's daemon call (messages wait adds its own
// wait to it).
inline constexpr Duration kCallTimeout = std::chrono::seconds(10);

// Puts key into request params when value is non-empty.
void putString(SortedJSON& params, const char* key, const std::string& value);

// The payload of the error of a daemon reply whose ok is false, copied from the
// reply's SocketError. Found with err.As<cliSocketError>().
struct cliSocketError {
  std::string Code;
  std::string Message;
  // "code: message", or the message alone when the code is empty.
  std::string Error() const;
};

// An error carrying the payload, with its text.
Error newCLISocketError(std::string code, std::string message);
// The fixed error of a failed reply without an error object: "socket
// operation failed" (empty code). Recognised by identity.
const Error& errSocketOperationFailed();

// Sends one request (a new request id; absent params sent as {}; auth left out
// when none) to the home's daemon socket and returns the decoded reply. A
// timeout of zero or less is the client's default of 10 s; a deadline on ctx
// wins. Transport and decoding errors are returned unchanged.
Result<SocketResponse> callSocket(const Context& ctx, std::string_view op,
                                  const std::optional<SocketAuth>& auth,
                                  const std::optional<SortedJSON>& params, Duration timeout,
                                  const Paths& paths);
// True when err, or an error it wraps, is a missing file (ENOENT) or a refused
// connection (ECONNREFUSED).
bool isDaemonUnavailableError(const Error& err);

}  // namespace vantle::bus

#endif  // VANTLE_PROTO_DAEMON_CALL_H_
