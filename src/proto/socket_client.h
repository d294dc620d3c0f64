// The client side of the daemon socket: one request line out, one response
// line back, over a fresh connection per call.
#ifndef VANTLE_PROTO_SOCKET_CLIENT_H_
#define VANTLE_PROTO_SOCKET_CLIENT_H_

#include <cstddef>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "home/paths.h"
#include "home/peer_credential.h"
#include "proto/protocol.h"

namespace vantle::bus {

// The longest response line accepted, newline included (256 MiB).
inline constexpr size_t kMaxSocketResponseBytes = 268'435'456;

// "socket response too large": the response line exceeded kMaxSocketResponseBytes.
const Error& ErrSocketResponseTooLarge();
// "i/o timeout": a connect, read or write ran past its deadline (wrapped with
// the operation and the socket path).
const Error& ErrSocketTimeout();
// "EOF": the daemon closed the connection before a whole line came (wrapped
// with the operation and the socket path).
const Error& ErrSocketEOF();

// Connects a close-on-exec, non-blocking Unix stream socket to path within
// timeout, the context's deadline and its cancellation; a full listen backlog
// is retried until then. A failed connect is "dial unix PATH: connect: ..."
// carrying its errno (ENOENT, ECONNREFUSED), a late one "dial unix PATH: i/o
// timeout" (wrapping ErrSocketTimeout), an ended context wraps its error.
Result<UniqueFd> DialUnix(const Context& ctx, const std::string& path, Duration timeout);

// Connects to paths.Socket (within 5 s and the context's deadline or
// cancellation), writes the encoded request and a newline, and reads and
// decodes one response line. Reading and writing are bounded by the context's
// deadline when it has one, else by now + timeout (10 s when timeout <= 0).
// Connect, transport and decoding errors come back unchanged (connect and I/O
// errors carry their errno); the response's id and ok are not inspected.
// A request that carries auth is sent only to a listener of the effective
// user at a socket path that is no symbolic link; otherwise nothing is sent:
// "dial unix PATH: socket path must not be a symlink", "dial unix PATH:
// socket peer is not the current user", or the credential read's error
// wrapped with "dial unix PATH".
Result<SocketResponse> CallSocket(const Context& ctx, const Paths& paths,
                                  const SocketRequest& request, Duration timeout);
// CallSocket with the listener's credentials read through peerCredentials
// (the system's answer is PeerCredentialFor).
Result<SocketResponse> CallSocket(const Context& ctx, const Paths& paths,
                                  const SocketRequest& request, Duration timeout,
                                  const PeerCredentialFunc& peerCredentials);

}  // namespace vantle::bus

#endif  // VANTLE_PROTO_SOCKET_CLIENT_H_
