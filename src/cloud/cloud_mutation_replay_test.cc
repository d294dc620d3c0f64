/*
 * Unit tests for the checks a cloud mutation passes before its remote call. They cover the claim
 * validation, the replay's message check, the exact and lenient release-reason rules, and how
 * op_id and reason are read from request params. The fixture builds a CloudPart with no
 * notification client over a temporary home. In it, journal operations are begun directly with
 * BeginCloudNotificationClaimOperationForHolder, then the terminal preflight or the error mapping
 * is called, and the journal is read back to see what stayed pending or became done.
 */
#include "cloud/cloud_mutation_replay.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "cloud/cloud_mutation_prepare.h"
#include "cloud/notification_client.h"
#include "core/diagnostics_part.h"
#include "core/message_part.h"
#include "core/profile_part.h"
#include "store/bus_time.h"
#include "testing/owner_request.h"
#include "testing/temp_dir.h"
#include "testing/forwarding_cloud_sessions.h"

namespace vantle::bus {
namespace cloud_mutation_replay_test {

using namespace std::chrono_literals;
using ::vantle::testing::TempDir;

const std::string kProfile = "acme.worker";
// A fixed-length id built from one repeated character, so every helper names the same message.
const std::string kMessage = "msg_" + std::string(28, 'm');
const std::string kHolder = "owner:acme.worker";
const std::string kOther = "owner:acme.other";
// One fixed instant that all lease strings and metadata times are derived from, so expiry cases do
// not depend on the wall clock.
const Time kNow = Time(std::chrono::sys_days{std::chrono::year{2026} / 3 / 4}) + 5h;

// Its claim id "clm_m" and notification id "ntf_m" are the ones Record and Begin use. A case fails
// the id checks only by changing one side, as otherClaim and moved do.
PrivateCloudMessageMetadata Metadata() {
  return PrivateCloudMessageMetadata{kMessage, "vantle", kProfile,      "http://127.0.0.1:9",
                                     "ntf_m",  "clm_m",  busTime(kNow), busTime(kNow + 10min)};
}

// OpID and IdempotencyKey share one value. LeaseTTLMs is left at its default, which the reason
// tests pair with a 0ms lease.
CloudNotificationClaimOperation Record(const std::string& operation,
                                       const std::string& holder = kHolder,
                                       const std::string& reason = "") {
  CloudNotificationClaimOperation op;
  op.OpID = op.IdempotencyKey = "op_" + std::string(28, 'o');
  op.Operation = operation;
  op.Profile = kProfile;
  op.LocalMessageID = kMessage;
  op.PrivateMetadataRef = privateCloudMessageRef(kProfile, kMessage);
  op.ClaimID = "clm_m";
  op.NotificationID = "ntf_m";
  op.ClaimHolder = holder;
  op.ReleaseReason = reason;
  op.State = "pending";
  return op;
}

// Session fields stay unset, so a release case fails only when it sets one explicitly, as
// releasedInSession does.
MessageEnvelope Envelope(const std::string& state, std::optional<std::string> holder,
                         std::optional<std::string> lease) {
  MessageEnvelope m;
  m.ID = kMessage;
  m.Source = "vantle";
  m.Profile = kProfile;
  m.Delivery.State = state;
  m.Delivery.ClaimHolder = std::move(holder);
  m.Delivery.LeaseExpiresAt = std::move(lease);
  return m;
}

TEST(CloudMutationValidationTest, OnlyTheCallersLiveOrResumedClaimPasses) {
  const std::string live = busTime(kNow + 1s);
  const std::string past = busTime(kNow - 1s);
  const std::string now = busTime(kNow);
  MessageEnvelope local = Envelope("claimed", kHolder, live);
  local.Source = "local";
  struct Case {
    const char* name;
    MessageEnvelope message;
    std::string holder;
    bool pending;
    bool ok;
  };
  // The pending flag lets an expired or lease-less claim pass, since a resumed operation may
  // outlive its lease. A lease equal to kNow counts as expired. A null holder passes only for an
  // empty caller, and a "local" source never passes.
  const Case cases[] = {
      {"live claim", Envelope("claimed", kHolder, live), kHolder, false, true},
      {"expired", Envelope("claimed", kHolder, past), kHolder, false, false},
      {"expiring now", Envelope("claimed", kHolder, now), kHolder, false, false},
      {"expired, pending", Envelope("claimed", kHolder, past), kHolder, true, true},
      {"no lease, pending", Envelope("claimed", kHolder, std::nullopt), kHolder, true, true},
      {"unreadable lease", Envelope("claimed", kHolder, "soon"), kHolder, false, false},
      {"another holder", Envelope("claimed", kOther, live), kHolder, true, false},
      {"null holder", Envelope("claimed", std::nullopt, live), kHolder, true, false},
      {"null holder, empty caller", Envelope("claimed", std::nullopt, live), "", false, true},
      {"acked", Envelope("acked", kHolder, live), kHolder, true, false},
      {"unclaimed", Envelope("unclaimed", std::nullopt, live), kHolder, true, false},
      {"local message", local, kHolder, true, false},
  };
  for (const Case& c : cases) {
    Status s = validateCloudMessageMutation(c.holder, kNow, c.pending, c.message);
    EXPECT_EQ(s.has_value(), c.ok) << c.name;
    if (!s) {
      // Every refusal must be the message-conflict error, whatever the reason for it.
      EXPECT_TRUE(s.error().Is(errMessageConflict())) << c.name;
    }
  }
}

TEST(CloudMutationReplayTest, CompletedOperationMustBeShownByTheMessage) {
  const std::string lease = busTime(kNow + 1min);
  MessageEnvelope readReleased = Envelope("released", std::nullopt, std::nullopt);
  readReleased.Delivery.ReadAt = busTime(kNow);
  MessageEnvelope releasedInSession = Envelope("released", std::nullopt, std::nullopt);
  releasedInSession.Delivery.SessionID = "sess_" + std::string(24, 's');
  MessageEnvelope otherMessage = Envelope("acked", kHolder, lease);
  otherMessage.ID = "msg_" + std::string(28, 'x');
  PrivateCloudMessageMetadata otherClaim = Metadata();
  otherClaim.ClaimID = "clm_x";
  struct Case {
    const char* name;
    CloudNotificationClaimOperation record;
    MessageEnvelope message;
    PrivateCloudMessageMetadata metadata;
    bool ok;
  };
  // Every case runs with kHolder as the caller. The holder-less record passes only because the
  // message is still held by kHolder.
  const Case cases[] = {
      {"ack shown", Record("ack"), Envelope("acked", kHolder, lease), Metadata(), true},
      {"ack of another holder", Record("ack"), Envelope("acked", kOther, lease), Metadata(), false},
      {"holder-less ack, caller's message", Record("ack", ""), Envelope("acked", kHolder, lease),
       Metadata(), true},
      {"ack not yet", Record("ack"), Envelope("claimed", kHolder, lease), Metadata(), false},
      {"record of another holder", Record("ack", kOther), Envelope("acked", kHolder, lease),
       Metadata(), false},
      {"renew shown", Record("renew"), Envelope("claimed", kHolder, lease), Metadata(), true},
      {"renew without lease", Record("renew"), Envelope("claimed", kHolder, std::nullopt),
       Metadata(), false},
      {"release shown", Record("release"), Envelope("unclaimed", std::nullopt, std::nullopt),
       Metadata(), true},
      {"release read", Record("release"), readReleased, Metadata(), true},
      {"release keeps a lease", Record("release"), Envelope("released", std::nullopt, lease),
       Metadata(), false},
      {"release keeps a session", Record("release"), releasedInSession, Metadata(), false},
      {"another message", Record("ack"), otherMessage, Metadata(), false},
      {"metadata of another claim", Record("ack"), Envelope("acked", kHolder, lease), otherClaim,
       false},
  };
  for (const Case& c : cases) {
    std::expected<MessageEnvelope, SocketError> got =
        replayCompletedCloudMessageMutation(kHolder, c.message, c.metadata, c.record);
    // ASSERT stops the loop at the first wrong outcome, so the error fields below are checked only
    // for cases that failed as expected.
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) {
      EXPECT_EQ(got.error().Code, "CONFLICT") << c.name;
      EXPECT_EQ(got.error().Message, "notification operation id conflict") << c.name;
      EXPECT_FALSE(got.error().Retryable) << c.name;
    }
  }
}

TEST(CloudMutationReplayTest, ReleaseReasonsFollowTheExactOrTheLenientRule) {
  struct Case {
    std::string stored;
    std::string wanted;
    bool exact;
    bool lenient;
  };
  // Columns: the stored reason, the request's reason, then the result under the exact rule and
  // under the lenient rule. Leniency helps only a reasonless request, and never for the
  // declined-duplicate reason.
  const Case cases[] = {
      {"", "", true, true},
      {"finished", "finished", true, true},
      {"finished", "", false, true},
      {"finished", "other", false, false},
      {"", "finished", false, false},
      {"duplicate_notification_declined", "", false, false},
      {"duplicate_notification_declined", "duplicate_notification_declined", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("stored '" + c.stored + "', wanted '" + c.wanted + "'");
    CloudNotificationClaimOperation record = Record("release", kHolder, c.stored);
    EXPECT_EQ(cloudClaimOperationMadeForRequest(record, "release", kProfile, kMessage, Metadata(),
                                                0ms, c.wanted, false),
              c.exact);
    EXPECT_EQ(cloudClaimOperationMadeForRequest(record, "release", kProfile, kMessage, Metadata(),
                                                0ms, c.wanted, true),
              c.lenient);
  }
  // The holder does not count; every other selector field does.
  CloudNotificationClaimOperation ack = Record("ack", kOther);
  EXPECT_TRUE(cloudClaimOperationMadeForRequest(ack, "ack", kProfile, kMessage, Metadata(), 0ms, "",
                                                false));
  // Even under the lenient rule, an ack record is never made for a release request.
  EXPECT_FALSE(cloudClaimOperationMadeForRequest(ack, "release", kProfile, kMessage, Metadata(),
                                                 0ms, "", true));
  // A 1s lease against the record's 0ms fails, even though nothing else differs.
  EXPECT_FALSE(
      cloudClaimOperationMadeForRequest(ack, "ack", kProfile, kMessage, Metadata(), 1s, "", true));
  PrivateCloudMessageMetadata moved = Metadata();
  moved.NotificationID = "ntf_x";
  EXPECT_FALSE(
      cloudClaimOperationMadeForRequest(ack, "ack", kProfile, kMessage, moved, 0ms, "", true));
}

TEST(CloudMutationParamsTest, OpIDAndReasonCountOnlyAsTexts) {
  // Builds an owner request for messages.release with the given params, so only the params change
  // between checks.
  auto request = [](SortedJSON params) {
    return ::vantle::testing::OwnerSocketRequest("req_params-1", "messages.release",
                                                 std::move(params));
  };
  EXPECT_EQ(cloudMutationOpID(request({{"op_id", "op_abc"}})), "op_abc");
  EXPECT_EQ(cloudMutationOpID(request({{"op_id", ""}})), "");
  // A non-string op_id reads as empty, the same as a missing or empty one.
  EXPECT_EQ(cloudMutationOpID(request({{"op_id", 7}})), "");
  EXPECT_EQ(cloudMutationOpID(request(SortedJSON::object())), "");
  EXPECT_EQ(cloudMutationReleaseReason(request({{"reason", "done"}}), "release"), "done");
  // A reason is read only for release, so an ack with a reason gets "".
  EXPECT_EQ(cloudMutationReleaseReason(request({{"reason", "done"}}), "ack"), "");
  EXPECT_EQ(cloudMutationReleaseReason(request({{"reason", true}}), "release"), "");
}

// The cloud part on a temporary home with no notification client: enough
// for the preflight and the error mapping, which touch only the journal.
class CloudMutationJournalTest : public ::testing::Test {
 protected:
  // If resolving fails, the EXPECT records a test failure and empty Paths are returned, so the
  // fixture can still be constructed.
  static Paths HomePaths(const TempDir& dir) {
    Result<Paths> paths = ResolvePaths(dir.Join("home"));
    EXPECT_TRUE(paths) << paths.error().message();
    return paths ? *paths : Paths{};
  }
  // The home directory is created here with mode 0700. The ASSERT fails if it already exists, so
  // each test needs a fresh TempDir.
  void SetUp() override { ASSERT_EQ(::mkdir(paths_.Home.c_str(), 0700), 0); }

  // Begins a pending operation in the journal for holder. On failure it records a test failure and
  // returns an empty operation.
  CloudNotificationClaimOperation Begin(const std::string& operation, const std::string& holder,
                                        const std::string& reason = "", Duration lease = 0ms) {
    ClaimOperationSelector selector{operation, kProfile, kMessage, "clm_m", "ntf_m", lease, reason};
    Result<ClaimOperationBegin> begun =
        BeginCloudNotificationClaimOperationForHolder(paths_, selector, holder, "", kNow);
    EXPECT_TRUE(begun) << begun.error().message();
    return begun ? begun->Operation : CloudNotificationClaimOperation{};
  }

  // nullopt means the preflight lets the request through. The request's params are empty, so the
  // op id and reason are passed explicitly.
  std::optional<SocketError> Preflight(const std::string& operation, const std::string& opID,
                                       const std::string& reason = "") {
    return rejectConflictingTerminalCloudMutation(
        cloud_, kProfile, kMessage, kHolder, operation,
        ::vantle::testing::OwnerSocketRequest("req_pre-1", "messages." + operation,
                                              SortedJSON::object()),
        Metadata(), 0ms, reason, opID);
  }

  TempDir dir_;
  // Declared after dir_ so that the temporary directory exists when this initializer runs.
  Paths paths_ = HomePaths(dir_);
  DiagnosticsPart diagnostics_;
  MessagePart messages_{diagnostics_};
  ProfilePart profiles_{"", ""};
  SystemClock clock_;
  ::vantle::testing::ForwardingCloudSessions sessions_;
  // Constructed last because it holds references to the members above. The null client means no
  // remote call can be made.
  CloudPart cloud_{paths_, clock_, diagnostics_, messages_, profiles_, sessions_, nullptr, false};
};

TEST_F(CloudMutationJournalTest, TerminalPreflightLetsOnlyTheSameRequestPass) {
  // Pending renews and declined duplicates never block.
  Begin("renew", kHolder, "", 60s);
  ASSERT_TRUE(BeginDeclinedDuplicateCloudNotificationReleaseOperation(paths_, kProfile, kMessage,
                                                                      "clm_m", "ntf_m", kNow));
  // With only the pending renew and the declined duplicate in the journal, neither ack nor release
  // is blocked.
  EXPECT_FALSE(Preflight("ack", ""));
  EXPECT_FALSE(Preflight("release", ""));

  const CloudNotificationClaimOperation ack = Begin("ack", kHolder);
  // The caller's own pending ack passes again, with or without its op id. A renew under an
  // unrelated op id also passes.
  EXPECT_FALSE(Preflight("ack", ""));
  EXPECT_FALSE(Preflight("ack", ack.OpID));
  EXPECT_FALSE(Preflight("renew", "op_" + std::string(28, 'z')));
  for (const auto& [operation, opID] : std::vector<std::pair<std::string, std::string>>{
           {"ack", "op_" + std::string(28, 'z')}, {"release", ""}, {"release", ack.OpID}}) {
    std::optional<SocketError> refused = Preflight(operation, opID);
    ASSERT_TRUE(refused) << operation << " " << opID;
    EXPECT_EQ(refused->Code, "CONFLICT");
    EXPECT_EQ(refused->Message, "terminal notification operation already in progress");
    EXPECT_FALSE(refused->Retryable);
  }
  // Abandoning the ack clears it, so the last check sees only the other holder's release.
  ASSERT_TRUE(AbandonCloudNotificationClaimOperation(paths_, ack));

  // Another holder's release blocks the caller's release.
  Begin("release", kOther, "finished");
  // EXPECT_TRUE here means the preflight returned a refusal.
  EXPECT_TRUE(Preflight("release", "", "finished"));
}

TEST_F(CloudMutationJournalTest, ErrorMappingKeepsUncertainOperationsAndDropsTheRest) {
  struct Case {
    Error err;
    std::string code;
    std::string message;
    bool kept;
  };
  const std::string uncertain = "notification operation result is uncertain";
  // Only errors marked as an uncertain outcome keep the operation pending and make the answer
  // retryable. HTTP statuses map to fixed codes, and an unknown status or a plain error becomes a
  // non-retryable UPSTREAM_ERROR.
  const Case cases[] = {
      {Error::Wrap("transport", errNotificationMutationEndedBeforeResponse()), "UPSTREAM_ERROR",
       uncertain, true},
      {Error::Wrap("status", errNotificationMutationResponseUncertain()), "UPSTREAM_ERROR",
       uncertain, true},
      // A status the client wrapped as uncertain counts as uncertain.
      {Error::Wrap(notificationHTTPError(503).message(),
                   errNotificationMutationResponseUncertain()),
       "UPSTREAM_ERROR", uncertain, true},
      {notificationHTTPError(400), "VALIDATION_ERROR", "notification operation was rejected",
       false},
      {notificationHTTPError(401), "FORBIDDEN", "notification profile was rejected", false},
      {notificationHTTPError(403, "forbidden"), "FORBIDDEN", "notification profile was rejected",
       false},
      {notificationHTTPError(404), "NOT_FOUND", "notification claim was not found", false},
      {notificationHTTPError(409), "CONFLICT", "notification claim conflict", false},
      {notificationHTTPError(418), "UPSTREAM_ERROR", "notification operation failed", false},
      {Error("invalid notification profile"), "UPSTREAM_ERROR", "notification operation failed",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.message());
    // Each case begins a fresh ack. A kept one is abandoned at the end of its case and a dropped
    // one is gone, so no pending ack carries over into the next case.
    CloudNotificationClaimOperation op = Begin("ack", kHolder);
    SocketError got = handleCloudMessageMutationError(cloud_, c.err, op, kNow);
    EXPECT_EQ(got.Code, c.code);
    EXPECT_EQ(got.Message, c.message);
    EXPECT_EQ(got.Retryable, c.kept);
    Result<ClaimOperationLookup> pending =
        ReadPendingCloudNotificationClaimOperation(paths_, op.OpID);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->Found, c.kept);
    if (c.kept) {
      // A kept operation stores the full error text as LastError for the later retry.
      EXPECT_EQ(pending->Operation.LastError, c.err.message());
      ASSERT_TRUE(AbandonCloudNotificationClaimOperation(paths_, op));
    }
    Result<ClaimOperationLookup> done = ReadDoneCloudNotificationClaimOperation(paths_, op.OpID);
    ASSERT_TRUE(done);
    // No mapping ever moves the operation to done; it either stays pending or is dropped.
    EXPECT_FALSE(done->Found);
  }
}

}  // namespace cloud_mutation_replay_test
}  // namespace vantle::bus
