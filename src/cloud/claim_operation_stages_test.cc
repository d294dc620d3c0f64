/*
 * Tests the socket-request wrappers around the claim-operation journal and the notification
 * release. Each test builds a cloud part on a temporary home with a captured structured logger and
 * a fake clock, calls a wrapper, and then checks two things: the result, and the log lines the
 * timed stage left behind. The fake notification client lets the release test see exactly what
 * reached the service and under what context. A successful stage leaves no line; a failed stage
 * leaves exactly one line, which carries its stage name and error kind.
 */
#include "cloud/claim_operation_stages.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "cloud/cloud_part.h"
#include "core/diagnostics_part.h"
#include "core/message_part.h"
#include "core/profile_part.h"
#include "home/log.h"
#include "home/paths.h"
#include "testing/capture_log_writer.h"
#include "testing/owner_request.h"
#include "testing/temp_dir.h"
#include "testing/forwarding_cloud_sessions.h"

namespace vantle::bus {
namespace claim_operation_stages_test {

using namespace std::chrono_literals;
using ::vantle::testing::TempDir;

// Used as the agent profile handle; the release test expects it back verbatim at the start of the
// fake client's recorded call.
const std::string kProfile = "alpha-one.beta-two";

using CaptureWriter = ::vantle::testing::CaptureLogWriter;

// A notification client that records its call and answers as told.
class FakeNotificationClient : public NotificationClient {
 public:
  // Counts the call, records the context's state and the arguments, and hands back whatever reply
  // the test has set, so one client serves both the success case and the failure case.
  Result<CloudNotificationClaimMutation> ReleaseNotification(const Context& ctx,
                                                             const AgentProfile& profile,
                                                             const std::string& claimID,
                                                             const std::string& opID) override {
    calls++;
    // True only for a context that is neither cancelled nor carries a deadline, which is how the
    // test checks that the release runs on a background context rather than the request's.
    contextWasLive = !ctx.Done() && !ctx.Deadline().has_value();
    // Joined with spaces so that a single string comparison checks the profile, the claim id and
    // the op id together, in that order.
    seen = profile.Handle + " " + claimID + " " + opID;
    return reply;
  }
  Result<CloudNotificationClaimMutation> AckNotification(const Context&, const AgentProfile&,
                                                         const std::string&,
                                                         const std::string&) override {
    return Fail("unused");
  }
  Result<std::optional<CloudNotificationLease>> LeaseNotification(
      const Context&, const AgentProfile&, std::chrono::nanoseconds, const std::string&,
      const std::string&, const std::vector<std::string>&) override {
    return Fail("unused");
  }
  Result<CloudNotificationHandlingResult> PublishNotificationHandlingActivity(
      const Context&, const AgentProfile&, const std::string&,
      const CloudNotificationHandlingRequest&, const std::string&) override {
    return Fail("unused");
  }
  Result<CloudNotificationLease> RenewNotification(const Context&, const AgentProfile&,
                                                   const std::string&, std::chrono::nanoseconds,
                                                   const std::string&) override {
    return Fail("unused");
  }
  // Defaults to an empty mutation so that a call made before the test sets a reply still succeeds.
  Result<CloudNotificationClaimMutation> reply = CloudNotificationClaimMutation{};
  int calls = 0;
  bool contextWasLive = false;
  std::string seen;
};

// The cloud part on a temporary home (no notification client), with captured
// log lines. The writer, the clock and the directory outlive the parts.
class ClaimOperationStagesTest : public ::testing::Test {
 protected:
  // The logger writes into writer_ and stamps lines from clock_, so every stage line is captured
  // and the timestamps do not depend on the machine.
  void SetUp() override {
    Result<std::unique_ptr<structuredLogger>> logger =
        newStructuredLogger(&writer_, &clock_, paths_);
    ASSERT_TRUE(logger) << logger.error().message();
    diagnostics_.setLogger(std::move(*logger));
  }

  // The captured stage lines but the "waiting" ones and slow lock waits, which
  // a stall on a loaded machine may add.
  std::vector<SortedJSON> Lines() {
    // Filtering these out keeps exact line counts stable when a stage runs slowly on a busy
    // machine.
    std::vector<SortedJSON> lines;
    for (const std::string& w : writer_.writes()) {
      SortedJSON line = SortedJSON::parse(w);
      if (line["data"].value("phase", "") == "waiting" || line["msg"] == "socket.lock_wait_slow") {
        continue;
      }
      lines.push_back(std::move(line));
    }
    return lines;
  }

  // A failed resolve is reported but yields an empty Paths, so construction of the members that
  // follow still completes and the test fails on its expectations instead of crashing.
  static Paths HomePaths(const TempDir& dir) {
    Result<Paths> paths = ResolvePaths(dir.Join("home"));
    EXPECT_TRUE(paths) << paths.error().message();
    return paths ? *paths : Paths{};
  }

  TempDir dir_;
  CaptureWriter writer_;
  FakeClock clock_{Time(std::chrono::sys_days{std::chrono::year{2026} / 1 / 2}) + 3h};
  Paths paths_ = HomePaths(dir_);
  DiagnosticsPart diagnostics_;
  MessagePart messages_{diagnostics_};
  ProfilePart profiles_{"", ""};
  ::vantle::testing::ForwardingCloudSessions sessions_;
  // The null client is what the release test's no-client case relies on; the test with a client
  // builds its own part on the same shared members.
  CloudPart cloud_{paths_, clock_, diagnostics_, messages_, profiles_, sessions_, nullptr, false};
};

// Every test request comes from the same owner request id, so only the op name differs between
// requests.
SocketRequest Request(std::string op, SortedJSON params = SortedJSON::object()) {
  return ::vantle::testing::OwnerSocketRequest("req_stage-1", std::move(op), std::move(params));
}

// No begin ran, so the journal has no pending record and the attempt must fail.
TEST_F(ClaimOperationStagesTest, RecordingAnAttemptOfAMissingOperationIsAnUpstreamError) {
  CloudNotificationClaimOperation op;
  op.OpID = "op_BBBBBBBBBBBBBBBBBBBBBBBB";
  op.Operation = "ack";
  op.Profile = kProfile;
  std::expected<CloudNotificationClaimOperation, SocketError> got =
      recordCloudNotificationClaimOperationAttempt(cloud_, Request("messages.ack"), op, clock_.Now(),
                                                   "could not prepare notification operation");
  ASSERT_FALSE(got);
  // The caller's failure message replaces the journal's own error, and the error is marked
  // retryable.
  EXPECT_EQ(got.error().Code, "UPSTREAM_ERROR");
  EXPECT_EQ(got.error().Message, "could not prepare notification operation");
  EXPECT_TRUE(got.error().Retryable);

  std::vector<SortedJSON> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Even though the caller sees UPSTREAM_ERROR, the log line still names the stage and classifies
  // the underlying failure as a store error.
  EXPECT_EQ(lines[0]["data"]["stage"], "cloud.operation_attempt_record");
  EXPECT_EQ(lines[0]["data"]["error_kind"], "store_error");
}

// The journal on a fresh home may succeed or fail, so each wrapper is compared against the direct
// journal call rather than against a fixed outcome.
TEST_F(ClaimOperationStagesTest, JournalWrappersReturnWhatTheJournalReturns) {
  const std::string opID = "op_BBBBBBBBBBBBBBBBBBBBBBBB";
  SocketRequest ack = Request("messages.ack");
  CloudNotificationClaimOperation op;
  op.OpID = opID;

  Result<ClaimOperationLookup> pending =
      readPendingCloudNotificationClaimOperationForSocketRequest(cloud_, opID, "cloud.read_pending", ack);
  Result<ClaimOperationLookup> pendingDirect =
      ReadPendingCloudNotificationClaimOperationWithRetry(paths_, opID);
  ASSERT_EQ(pending.has_value(), pendingDirect.has_value());
  if (pending) {
    EXPECT_EQ(pending->Found, pendingDirect->Found);
  } else {
    EXPECT_EQ(pending.error().message(), pendingDirect.error().message());
  }

  Result<ClaimOperationLookup> done =
      readDoneCloudNotificationClaimOperationForSocketRequest(cloud_, opID, "cloud.read_done", ack);
  Result<ClaimOperationLookup> doneDirect = ReadDoneCloudNotificationClaimOperation(paths_, opID);
  ASSERT_EQ(done.has_value(), doneDirect.has_value());
  if (!done) {
    EXPECT_EQ(done.error().message(), doneDirect.error().message());
  }

  // Op carries only an id, so completing it may fail; the log check below accepts either outcome.
  Status complete = completeCloudNotificationClaimOperationForSocketRequest(cloud_, ack, "cloud.complete",
                                                                            op, clock_.Now());

  // Each failed wrapper left one failed line under its own stage name.
  std::vector<std::string> failedStages;
  for (const SortedJSON& line : Lines()) {
    EXPECT_EQ(line["data"]["ok"], false);
    failedStages.push_back(line["data"]["stage"]);
  }
  // Successful wrappers add no line, so the expected list holds only the stages that failed, in
  // call order.
  std::vector<std::string> want;
  if (!pending) want.push_back("cloud.read_pending");
  if (!done) want.push_back("cloud.read_done");
  if (!complete) want.push_back("cloud.complete");
  EXPECT_EQ(failedStages, want);
}

TEST_F(ClaimOperationStagesTest, ReleaseNotificationAsStage) {
  auto client = std::make_shared<FakeNotificationClient>();
  CloudPart withClient(paths_, clock_, diagnostics_, messages_, profiles_, sessions_, client, false);
  AgentProfile profile;
  profile.Handle = kProfile;
  SocketRequest release = Request("cloud.stale_notification_release");

  // The reply is set before the call because the fake returns it unchanged.
  client->reply = CloudNotificationClaimMutation{true, "clm_1", "ntf_1", false};
  Result<CloudNotificationClaimMutation> ok = releaseNotificationForSocketRequest(
      withClient, profile, release, "clm_1", "op_BBBBBBBBBBBBBBBBBBBBBBBB", "cloud.release_notification");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->OK);
  EXPECT_EQ(ok->ClaimID, "clm_1");
  // Shows that the release did not inherit the request's cancellation or deadline.
  EXPECT_TRUE(client->contextWasLive);
  EXPECT_EQ(client->seen, kProfile + " clm_1 op_BBBBBBBBBBBBBBBBBBBBBBBB");
  // A successful release logs nothing.
  EXPECT_TRUE(Lines().empty());

  client->reply = Fail(errNotificationMutationResponseUncertain());
  Result<CloudNotificationClaimMutation> failed = releaseNotificationForSocketRequest(
      withClient, profile, release, "clm_1", "op_BBBBBBBBBBBBBBBBBBBBBBBB", "cloud.release_notification");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(errNotificationMutationResponseUncertain()));
  std::vector<SortedJSON> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["data"]["error_kind"], "store_error");
  // No captured line, the failed one included, may contain the claim id.
  for (const std::string& w : writer_.writes()) EXPECT_EQ(w.find("clm_1"), std::string::npos);

  Result<CloudNotificationClaimMutation> noClient = releaseNotificationForSocketRequest(
      cloud_, profile, release, "clm_1", "op_BBBBBBBBBBBBBBBBBBBBBBBB", "cloud.release_notification");
  ASSERT_FALSE(noClient);
  EXPECT_TRUE(noClient.error().Is(errNotificationClientNotConfigured()));
  EXPECT_EQ(noClient.error().message(), "notification client is not configured");
  // Two calls, not three, shows that the part without a client failed before anything reached the
  // fake.
  EXPECT_EQ(client->calls, 2);
}

}  // namespace claim_operation_stages_test
}  // namespace vantle::bus
