/*
 * Reads the user id, group id and process id of the peer of a connected Unix socket. Linux needs a
 * single SO_PEERCRED query; macOS needs getpeereid plus a LOCAL_PEERPID query. Any other platform
 * fails to build.
 */
#include "home/peer_credential.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#if defined(__APPLE__)
#include <sys/un.h>
#endif

namespace vantle::bus {

Result<PeerCredential> PeerCredentialFor(int fd) {
  // A negative descriptor is refused with EINVAL before any system call.
  if (fd < 0) return Fail(Error::Errno(EINVAL, "peer credentials"));
#if defined(__linux__)
  struct ucred cred {};
  // len is in and out: the kernel may change it to the size it wrote.
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail(Error::Errno(errno, "getsockopt SO_PEERCRED"));
  }
  return PeerCredential{static_cast<uint32_t>(cred.uid), static_cast<uint32_t>(cred.gid),
                        static_cast<int32_t>(cred.pid)};
#elif defined(__APPLE__)
  uid_t uid = 0;
  gid_t gid = 0;
  if (getpeereid(fd, &uid, &gid) != 0) return Fail(Error::Errno(errno, "getpeereid"));
  // The pid comes from a separate query, and a failure of either call fails the whole read.
  pid_t pid = 0;
  socklen_t len = sizeof(pid);
  if (getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &len) != 0) {
    return Fail(Error::Errno(errno, "getsockopt LOCAL_PEERPID"));
  }
  return PeerCredential{static_cast<uint32_t>(uid), static_cast<uint32_t>(gid),
                        static_cast<int32_t>(pid)};
#else
#error "peer credentials are not implemented for this platform"
#endif
}

}  // namespace vantle::bus
