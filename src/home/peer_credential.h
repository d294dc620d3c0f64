// The credentials of the process at the other end of a Unix stream socket.
#ifndef VANTLE_HOME_PEER_CREDENTIAL_H_
#define VANTLE_HOME_PEER_CREDENTIAL_H_

#include <cstdint>
#include <functional>

#include "base/error.h"

namespace vantle::bus {

struct PeerCredential {
  uint32_t UID = 0;
  uint32_t GID = 0;
  int32_t PID = 0;
};

// Reads a connected socket's peer credentials; the caller keeps fd open.
using PeerCredentialFunc = std::function<Result<PeerCredential>(int fd)>;

// The system's answer: SO_PEERCRED on Linux, getpeereid and LOCAL_PEERPID on
// macOS. A negative fd gives "invalid argument".
Result<PeerCredential> PeerCredentialFor(int fd);

}  // namespace vantle::bus

#endif  // VANTLE_HOME_PEER_CREDENTIAL_H_
