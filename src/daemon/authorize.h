// Authorisation of socket callers: the local peer check, then the owner
// capability or a managed session's capability.
#ifndef VANTLE_DAEMON_AUTHORIZE_H_
#define VANTLE_DAEMON_AUTHORIZE_H_

#include <optional>
#include <string_view>

#include "daemon/daemon.h"
#include "proto/protocol.h"

namespace vantle::bus {

// Decides whether the caller on connection fd may run request (never called
// for health). Reads the peer's credentials through d.peerCredentialFunc(fd),
// then checks the owner capability file (read anew every time) or the
// session's capability. Returns nullopt when allowed, else the refusal
// (FORBIDDEN or UNAUTHORIZED, never retryable). No lock held.
std::optional<SocketError> authorize(Daemon& d, int fd, const SocketRequest& request);

// True when a and b have the same length and the same bytes; the time taken
// depends only on the lengths, never on where the bytes differ.
bool capabilityTokensEqual(std::string_view a, std::string_view b);

}  // namespace vantle::bus

#endif  // VANTLE_DAEMON_AUTHORIZE_H_
