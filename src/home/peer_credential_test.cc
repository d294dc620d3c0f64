/*
 * A socket pair is created inside the test process, so the peer's credentials must match this
 * process's effective ids and pid.
 */
#include "home/peer_credential.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace vantle::bus {
namespace peer_credential_test {

TEST(PeerCredentialTest, ReadsTheOtherEndOfASocketPair) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Result<PeerCredential> cred = PeerCredentialFor(fds[0]);
  ASSERT_TRUE(cred) << cred.error().message();
  EXPECT_EQ(cred->UID, geteuid());
  EXPECT_EQ(cred->GID, getegid());
  EXPECT_EQ(cred->PID, getpid());
  close(fds[0]);
  close(fds[1]);
  // -1 is refused with EINVAL even though the descriptors above are already closed.
  Result<PeerCredential> bad = PeerCredentialFor(-1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().IsErrno(EINVAL));
}

}  // namespace peer_credential_test
}  // namespace vantle::bus
