/*
 * Tests the daemon profile calls against a FakeDaemon that answers every request with one fixed
 * reply line and records the requests it receives. Each test has a fresh home whose owner.cap is
 * created in SetUp and read back into ownerCap_ for comparison. Serve replaces any running fake
 * daemon before binding a new one to the home's socket. The cases check how health results of each
 * JSON type are decoded, which failures come back and with what message, and which auth
 * reload-profiles carries.
 */
#include "service/daemon_profile_calls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/private_file.h"
#include "home/capability.h"
#include "home/paths.h"
#include "testing/fake_daemon.h"
#include "testing/temp_dir.h"

namespace vantle::service {
namespace daemon_profile_calls_test {

using ::vantle::testing::FakeDaemon;
using ::vantle::testing::TempDir;

// A home with owner.cap and, once started, a fake daemon on its socket.
class DaemonProfileCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Paths under a temporary home; SetUp asserts, so a test does not run on a home without a
    // capability.
    Result<bus::Paths> p = bus::ResolvePaths(tmp_.Join("h"));
    ASSERT_TRUE(p);
    paths_ = *p;
    // Creates owner.cap; reading it back through the same private read the code uses gives the
    // value a reload request must carry.
    ASSERT_TRUE(bus::EnsureOwnerCapability(paths_));
    Result<std::string> cap =
        ReadPrivateCapability(paths_.Home, paths_.OwnerCapability, "owner capability file");
    ASSERT_TRUE(cap);
    ownerCap_ = *cap;
  }
  void Serve(std::string replyLine) {
    // The old daemon is stopped before its socket file is removed, so the new one can bind the
    // same path.
    daemon_.reset();
    ::unlink(paths_.Socket.c_str());
    daemon_ = std::make_unique<FakeDaemon>(paths_.Socket, std::move(replyLine));
    ASSERT_TRUE(daemon_->bound());
  }

  TempDir tmp_;
  bus::Paths paths_;
  std::string ownerCap_;
  std::unique_ptr<FakeDaemon> daemon_;
};

TEST_F(DaemonProfileCallsTest, HealthAnswerGivesTheLoadedHandles) {
  // Mixes valid and invalid values: a fractional count, non-string handles and load errors of two
  // types.
  Serve(R"({"id":"req_x","ok":true,"result":{"profiles_loaded":2.9,)"
        R"("agent_profile_handles":["b.bot","a.bot",7,null,"C.bot"],)"
        R"("profile_load_errors":[{"message":"m","code":"INVALID_AGENT_PROFILE"},"odd"]}})");
  Result<daemonProfileHandles> got = daemonAgentProfileHandles(paths_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->HandlesReported);
  // Strings only, sorted bytewise; 7 and null are dropped.
  EXPECT_EQ(got->Loaded, (std::vector<std::string>{"C.bot", "a.bot", "b.bot"}));
  // 2.9 is truncated, not rounded.
  EXPECT_EQ(got->ProfilesLoaded, 2);
  ASSERT_TRUE(got->LoadErrors);
  ASSERT_EQ(got->LoadErrors->size(), 2u);
  // Passed on as sent, key order included.
  EXPECT_EQ(EncodeJSON((*got->LoadErrors)[0]), R"({"message":"m","code":"INVALID_AGENT_PROFILE"})");
  EXPECT_EQ((*got->LoadErrors)[1], "odd");

  // The first request the fake daemon recorded.
  SortedJSON request = daemon_->Requests().at(0);
  EXPECT_EQ(request["op"], "health");
  EXPECT_FALSE(request.contains("auth"));
  EXPECT_EQ(request["params"], SortedJSON::object());
}

TEST_F(DaemonProfileCallsTest, HealthAnswerWithoutLists) {
  struct Case {
    std::string result;
    int64_t loaded;
    bool reported;
    bool errors;
  };
  // A result of the wrong types leaves the defaults: a string count gives 0, an object of handles
  // is not reported, and a null error list stays unset. Empty arrays still count as reported and
  // as present.
  const Case cases[] = {
      {R"({"profiles_loaded":3})", 3, false, false},
      {R"({"profiles_loaded":"3","agent_profile_handles":{},"profile_load_errors":null})", 0, false,
       false},
      {R"({"profiles_loaded":-1.5,"agent_profile_handles":[],"profile_load_errors":[]})", -1, true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    daemon_.reset();
    // The reply has no id; the call still accepts it.
    Serve(R"({"ok":true,"result":)" + c.result + "}");
    Result<daemonProfileHandles> got = daemonAgentProfileHandles(paths_);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->ProfilesLoaded, c.loaded);
    EXPECT_EQ(got->HandlesReported, c.reported);
    EXPECT_TRUE(got->Loaded.empty());
    EXPECT_EQ(got->LoadErrors.has_value(), c.errors);
  }
}

TEST_F(DaemonProfileCallsTest, HealthFailures) {
  // No daemon has been started, so the socket path is missing and the dial's ENOENT comes back
  // unchanged.
  Result<daemonProfileHandles> none = daemonAgentProfileHandles(paths_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().IsErrno(ENOENT)) << none.error().message();

  struct Case {
    std::string reply;
    std::string error;
  };
  // A missing retryable prints as false, a missing error object as "<nil>", and both an array
  // result and a missing result fail the object check.
  const Case cases[] = {
      {R"({"ok":false,"error":{"code":"VALIDATION_ERROR","message":"invalid request","retryable":true}})",
       "daemon health returned error: &{VALIDATION_ERROR invalid request true}"},
      {R"({"ok":false,"error":{"code":"FORBIDDEN","message":"no"}})",
       "daemon health returned error: &{FORBIDDEN no false}"},
      {R"({"ok":false})", "daemon health returned error: <nil>"},
      {R"({"ok":true,"result":[1]})", "daemon health result was not an object"},
      {R"({"ok":true})", "daemon health result was not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    daemon_.reset();
    Serve(c.reply);
    Result<daemonProfileHandles> got = daemonAgentProfileHandles(paths_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST_F(DaemonProfileCallsTest, ReloadGoesAsTheOwner) {
  // The reply's result fields are not read; ok true alone makes the reload succeed.
  Serve(R"({"ok":true,"result":{"added":[],"errors":[]}})");
  ASSERT_TRUE(callDaemonReloadProfiles(paths_));
  SortedJSON request = daemon_->Requests().at(0);
  EXPECT_EQ(request["op"], "reload-profiles");
  // The auth object carries exactly mode and capability.
  EXPECT_EQ(request["auth"], (SortedJSON{{"mode", "owner"}, {"capability", ownerCap_}}));
  EXPECT_EQ(request["params"], SortedJSON::object());

  daemon_.reset();
  Serve(
      R"({"ok":false,"error":{"code":"UNAUTHORIZED","message":"missing auth","retryable":false}})");
  Status refused = callDaemonReloadProfiles(paths_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "reload-profiles returned error: &{UNAUTHORIZED missing auth false}");
}

TEST_F(DaemonProfileCallsTest, ReloadWithoutAReadableCapabilityGoesWithoutAuth) {
  // A capability file others may read is refused by the private open.
  ASSERT_EQ(::chmod(paths_.OwnerCapability.c_str(), 0644), 0);
  // The read failure gives no auth at all, not an empty capability.
  EXPECT_FALSE(ownerAuthFromCapability(paths_));
  Serve(R"({"ok":false,"error":{"code":"UNAUTHORIZED","message":"missing auth"}})");
  EXPECT_FALSE(callDaemonReloadProfiles(paths_));
  // Without a readable capability the request goes out with no auth field.
  EXPECT_FALSE(daemon_->Requests().at(0).contains("auth"));

  // Once the file is private again, the same home yields the owner identity.
  ASSERT_EQ(::chmod(paths_.OwnerCapability.c_str(), 0600), 0);
  std::optional<bus::SocketAuth> auth = ownerAuthFromCapability(paths_);
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->Mode, "owner");
  EXPECT_EQ(auth->Capability, ownerCap_);
  // An owner identity carries no profile.
  EXPECT_FALSE(auth->Profile);
}

}  // namespace daemon_profile_calls_test
}  // namespace vantle::service
