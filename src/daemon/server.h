// The daemon's socket server: the accept loop, one connection per request,
// and the pipeline that turns one request line into one response line (read,
// decode, envelope check, authorise, parameter check, dispatch, write).
#ifndef VANTLE_DAEMON_SERVER_H_
#define VANTLE_DAEMON_SERVER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "daemon/daemon.h"
#include "proto/protocol.h"

namespace vantle::bus {

// The longest request line accepted, its "\n" included (1 MiB).
inline constexpr std::size_t kMaxSocketRequestLineBytes = 1048576;
// How long a client has to send its whole request line.
inline constexpr Duration kSocketReadTimeout = std::chrono::seconds(5);
// How long the whole response line may take to write.
inline constexpr Duration kSocketWriteTimeout = std::chrono::seconds(5);

// The accept loop over d->listener (a listening Unix stream socket set up by
// the caller); run on a thread of its own. Each connection is served on a
// reused worker thread (a new one when none is idle) by a task that holds its
// own reference to d while it runs. Transient accept
// failures (an aborted connection, no descriptors or memory left) are retried
// after a short pause; any other failure ends the loop, which is how it ends
// once the listener has been shut down or closed.
void serve(std::shared_ptr<Daemon> d);

// Serves one accepted connection: reads one request line, answers it and
// closes conn. No lock held.
void handleConn(Daemon& d, UniqueFd conn);

// Turns one request line into its response: checkSocketRequestLine with the
// operation table, then HandleCheckedRequest. No lock held.
SocketResponse HandleRequest(Daemon& d, int fd, std::string_view line);

// Answers a request line that was decoded and checked once (the envelope
// refusal, or authorisation, then the parameter check's refusal or dispatch),
// logging a diagnosed request's start and end from the same decoded request.
// fd is the connection the line came from; it is used only to read the
// peer's credentials through d.peerCredentialFunc (never for health). No lock
// held.
SocketResponse HandleCheckedRequest(Daemon& d, int fd, const CheckedSocketRequest& checked);

// Reads one request line from fd within kSocketReadTimeout: the line with its
// "\n", "request too large" when no "\n" ends it within
// kMaxSocketRequestLineBytes, or "invalid request" for a time-out, a peer that
// closed before a newline or a read error.
Result<std::string> readSocketRequestLine(int fd);

// Writes response as one compact JSON line with its "\n" within
// kSocketWriteTimeout. Never raises SIGPIPE: a peer that hung up is an error.
Status writeSocketResponse(int fd, const SocketResponse& response);
// The same for a response that is no longer needed: its result is moved into
// the line (EncodeSocketResponseLine) rather than copied, so only the line is
// held while it is written.
Status writeSocketResponse(int fd, SocketResponse&& response);

// The answer to a failed envelope or parameter check: UNAUTHORIZED "missing
// auth" for the text "missing auth", else VALIDATION_ERROR with the error's
// text; never retryable.
SocketError classifySocketValidationError(const Error& err);

// id when it is safe to echo back (isSafeSocketRequestID), else "".
std::string safeSocketResponseID(std::string_view id);

}  // namespace vantle::bus

#endif  // VANTLE_DAEMON_SERVER_H_
