/*
 * Tests authorize against a daemon built over a scratch home, with a stubbed peer check and a real
 * owner capability file. The tests cover the order of the peer, UID and auth checks, exact
 * owner-token matching, problems with the capability file on disk, the split between operations
 * that allow or refuse session auth, and capabilityTokensEqual.
 */
#include "daemon/authorize.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/private_file.h"
#include "home/capability.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace authorize_test {

// A daemon over a scratch home with an owner capability; the peer check
// answers with peer_ (or fails when peerFails_ is set).
class SocketAuthorizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Paths are resolved under the temporary directory, so the owner capability file is private to
    // each test.
    paths_ = *ResolvePaths(tmp_.path());
    DaemonOptions options;
    options.Paths = paths_;
    // The lambda reads peer_ and peerFails_ when it is called, so a test can change them between
    // requests, and setting peer_ after the daemon is built still takes effect.
    options.PeerCredentialFunc = [this](int) -> Result<PeerCredential> {
      if (peerFails_) return Fail("getsockopt: bad file descriptor");
      return peer_;
    };
    d_ = newDaemonRecord(std::move(options));
    // The capability file must exist before it can be read into owner_.
    ASSERT_TRUE(EnsureOwnerCapability(paths_));
    owner_ = *ReadPrivateCapability(paths_.Home, paths_.OwnerCapability, kOwnerCapabilityLabel);
    // The test process's own credentials make the peer check pass by default, as the first
    // expectation of OwnerTokenMustMatchExactly shows.
    peer_ = PeerCredential{geteuid(), getegid(), getpid()};
  }

  static SocketRequest Request(std::string op, std::optional<SocketAuth> auth) {
    SocketRequest request;
    request.ID = "req_auth";
    request.Op = std::move(op);
    request.Auth = std::move(auth);
    request.Params = SortedJSON::object();
    return request;
  }

  static SocketAuth Owner(std::string capability) {
    SocketAuth auth;
    auth.Mode = "owner";
    auth.Capability = std::move(capability);
    return auth;
  }

  static SocketAuth Session() {
    SocketAuth auth;
    auth.Mode = "session";
    auth.Capability = "cap_0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";
    auth.Profile = "alice.acme";
    auth.SessionID = "sess_0123456789abcdefghijklmnop";
    auth.SessionGeneration = "gen_0123456789abcdefghij";
    auth.profilePresent = auth.sessionIDPresent = auth.sessionGenerationPresent = true;
    return auth;
  }

  // The refusal's message, or "" when allowed.
  std::string Refusal(const SocketRequest& request) {
    // The stubbed credential function ignores the fd, so any value serves here.
    std::optional<SocketError> err = authorize(*d_, 3, request);
    if (!err) return "";
    // Every refusal, whatever its cause, must be non-retryable.
    EXPECT_FALSE(err->Retryable);
    return err->Code + " " + err->Message;
  }

  vantle::testing::TempDir tmp_;
  Paths paths_;
  std::shared_ptr<Daemon> d_;
  std::string owner_;
  PeerCredential peer_;
  bool peerFails_ = false;
};

TEST_F(SocketAuthorizeTest, PeerChecksComeFirst) {
  peerFails_ = true;
  EXPECT_EQ(Refusal(Request("messages.sent", Owner(owner_))),
            "FORBIDDEN could not verify local peer");
  peerFails_ = false;
  // One more than the expected UID always differs from it, so this isolates the UID check.
  peer_.UID = d_->expectedUID + 1;
  EXPECT_EQ(Refusal(Request("messages.sent", Owner(owner_))), "FORBIDDEN local peer uid mismatch");
  peer_.UID = d_->expectedUID;
  EXPECT_EQ(Refusal(Request("messages.sent", std::nullopt)), "UNAUTHORIZED missing auth");
}

TEST_F(SocketAuthorizeTest, OwnerTokenMustMatchExactly) {
  EXPECT_EQ(Refusal(Request("messages.sent", Owner(owner_))), "");

  std::string flipped = owner_;
  // Swapping between 'a' and 'b' always changes exactly one byte while keeping the length, which
  // exercises the byte comparison rather than the length check.
  flipped[10] = flipped[10] == 'a' ? 'b' : 'a';
  const std::vector<std::string> wrong = {
      flipped,
      owner_ + "A",                     // an extra trailing character
      owner_.substr(0, owner_.size() - 1),  // one character short
      owner_ + " ",
      "cap_" + std::string(43, 'x'),
  };
  for (const std::string& token : wrong) {
    EXPECT_EQ(Refusal(Request("messages.sent", Owner(token))), "FORBIDDEN invalid owner capability")
        << token;
  }
}

TEST_F(SocketAuthorizeTest, OwnerCapabilityFileProblems) {
  // Not of the token form on disk: every owner request is refused, even one
  // that presents the same bytes.
  const std::string malformed = "not-a-capability-token-at-all";
  // The file holds the same bytes the request sends, yet the request is refused because the stored
  // value fails the token-form check.
  ASSERT_TRUE(WritePrivateFileAtomic(paths_.OwnerCapability, malformed + "\n", 0600));
  EXPECT_EQ(Refusal(Request("messages.sent", Owner(malformed))),
            "FORBIDDEN invalid owner capability");

  // Larger than the capability reader takes.
  ASSERT_TRUE(WritePrivateFileAtomic(paths_.OwnerCapability, std::string(2000, 'a'), 0600));
  EXPECT_EQ(Refusal(Request("messages.sent", Owner(owner_))),
            "FORBIDDEN owner capability unavailable");

  // Readable by others.
  ASSERT_TRUE(WritePrivateFileAtomic(paths_.OwnerCapability, owner_, 0644));
  EXPECT_EQ(Refusal(Request("messages.sent", Owner(owner_))),
            "FORBIDDEN owner capability unavailable");

  // Missing.
  ASSERT_EQ(unlink(paths_.OwnerCapability.c_str()), 0);
  EXPECT_EQ(Refusal(Request("messages.sent", Owner(owner_))),
            "FORBIDDEN owner capability unavailable");

  // A rewritten token takes effect with the next request.
  ASSERT_TRUE(WritePrivateFileAtomic(paths_.OwnerCapability, owner_ + "\n", 0600));
  EXPECT_EQ(Refusal(Request("messages.sent", Owner(owner_))), "");
}

TEST_F(SocketAuthorizeTest, SessionAuth) {
  // None of these operations allows session auth, so each is refused before any session lookup.
  for (const char* op : {"messages.sent", "messages.repair", "reload-profiles", "sessions.start",
                         "sessions.register", "runtime.start", "runtime.stop", "runtime.status",
                         "runtime.list"}) {
    EXPECT_EQ(Refusal(Request(op, Session())),
              "FORBIDDEN session auth is not allowed for this operation")
        << op;
  }
  // No session record can be verified in this build.
  for (const char* op : {"messages.send", "messages.list", "sessions.status",
                         "sessions.reset-complete"}) {
    EXPECT_EQ(Refusal(Request(op, Session())), "FORBIDDEN invalid session capability") << op;
  }
}

TEST(CapabilityTokensEqualTest, Cases) {
  EXPECT_TRUE(capabilityTokensEqual("", ""));
  EXPECT_TRUE(capabilityTokensEqual("cap_abc", "cap_abc"));
  EXPECT_FALSE(capabilityTokensEqual("cap_abc", "cap_abd"));
  EXPECT_FALSE(capabilityTokensEqual("cap_abc", "cap_ab"));
  EXPECT_FALSE(capabilityTokensEqual("cap_ab", "cap_abc"));
  EXPECT_FALSE(capabilityTokensEqual("", "x"));
  // Built with an explicit length so the embedded NUL stays in the string; the comparison covers
  // all five bytes instead of stopping at the NUL.
  std::string withNul("cap\0a", 5);
  EXPECT_FALSE(capabilityTokensEqual(withNul, std::string("cap\0b", 5)));
}

}  // namespace authorize_test
}  // namespace vantle::bus
