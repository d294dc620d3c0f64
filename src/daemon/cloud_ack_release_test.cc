// Cloud ack and release through a real daemon, its claim-operation journal
// and a fake notification API: the journaled road, uncertain answers and
// their retries, the status mapping, terminal conflicts, op id conflicts,
// replays and recoveries, and the refusals before anything is journaled.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/claim_operation.h"
#include "cloud/cloud_metadata.h"
#include "cloud/cloud_mutation_prepare.h"
#include "cloud/http_notification_client.h"
#include "store/bus_time.h"
#include "store/cloud_messages.h"
#include "store/inbox.h"
#include "testing/fake_notification_api.h"
#include "testing/cloud_daemon_test.h"
#include "testing/local_bus_daemon.h"

namespace vantle::bus {
namespace cloud_ack_release_test {

using namespace std::chrono_literals;
using ::vantle::testing::Claim;
using ::vantle::testing::ClaimPath;
using ::vantle::testing::FakeGate;
using ::vantle::testing::FakeNotificationAPI;
using ::vantle::testing::FakeReply;
using ::vantle::testing::Msg;
using ::vantle::testing::MutationReply;
using ::vantle::testing::Ntf;
using ::vantle::testing::Op;
using ::vantle::testing::RecordedHTTPRequest;

// The holder recorded for claims made by the owner of acme.worker.
const std::string kOwnerHolder = "owner:acme.worker";
// A second holder with the session form, used to model a claim that belongs to someone other than
// the owner.
const std::string kSessionHolder =
    "session:sess_" + std::string(24, 'q') + ":gen_" + std::string(20, 'r');

// Drives real socket calls through the base fixture's daemon_, fake notification API api_, fake
// clock_ and journal paths_. The helpers set up claimed messages, canned replies and journal
// states.
class CloudAckReleaseTest : public ::vantle::testing::CloudDaemonTest {
 protected:
  // A claimed cloud message c of acme.worker held by holder with its
  // metadata (claim clm_c, notification ntf_c) and a lease 10 minutes ahead.
  std::string ClaimedMessage(char c, const std::string& state = "claimed",
                             const std::string& holder = kOwnerHolder) {
    const std::string id = Msg(c);
    // The lease ends 10 minutes after the fake clock's current time, so tests that advance the
    // clock 11 minutes see it as expired.
    InsertCloudMessage("notification.mention", id, state, holder, clock_->Now() + 10min);
    WriteMetadata(id, Claim(c), Ntf(c));
    return id;
  }

  // Every later ack or release of claim c is answered with reply.
  void Reply(char c, const std::string& action, FakeReply reply) {
    // Replies are keyed by the claim's path and action, so an ack and a release of the same claim
    // can be answered differently.
    api_.SetReply(ClaimPath(Claim(c), action), std::move(reply));
  }
  void ReplyOK(char c, const std::string& action) {
    // The success body echoes this claim's own claim and notification ids; an answer naming
    // another claim is treated as a mismatch.
    Reply(c, action, FakeReply{.Body = MutationReply(Claim(c), Ntf(c))});
  }

  std::vector<RecordedHTTPRequest> Requests(char c, const std::string& action) {
    return RequestsTo(ClaimPath(Claim(c), action));
  }

  // A journal operation of op on message c for holder, begun and, when done,
  // attempted and completed, as an earlier request would have left it.
  CloudNotificationClaimOperation JournalOp(char c, const std::string& operation,
                                            const std::string& opID, const std::string& holder,
                                            bool done, const std::string& reason = "") {
    // The zero lease TTL and the optional reason complete the selector; a release's reason becomes
    // part of what identifies the operation.
    ClaimOperationSelector selector{operation, "acme.worker", Msg(c), Claim(c),
                                    Ntf(c),    0ms,           reason};
    Result<ClaimOperationBegin> begun =
        BeginCloudNotificationClaimOperationForHolder(paths_, selector, holder, opID, Time{});
    EXPECT_TRUE(begun) << begun.error().message();
    // Returns an empty operation after a failed begin, so the test reports the EXPECT failure
    // instead of crashing.
    if (!begun) return {};
    CloudNotificationClaimOperation op = begun->Operation;
    // Records an attempt before completing, as a finished request would, so the record ends up
    // done with one attempt.
    if (done) {
      Result<CloudNotificationClaimOperation> attempted =
          RecordCloudNotificationClaimOperationAttempt(paths_, op, Time{});
      EXPECT_TRUE(attempted);
      // If recording the attempt fails, the begun operation is still completed.
      op = attempted.value_or(op);
      EXPECT_TRUE(CompleteCloudNotificationClaimOperation(paths_, op, Time{}));
    }
    return op;
  }
};

TEST_F(CloudAckReleaseTest, AckWithOpIDGoesThroughTheJournalOnceAndReplays) {
  const std::string id = ClaimedMessage('a');
  ReplyOK('a', "ack");
  const std::string op = Op('a');

  nlohmann::json acked = ResultOf(Call("messages.ack", {{"message_id", id}, {"op_id", op}}));
  ASSERT_TRUE(acked.is_object());
  EXPECT_EQ(acked["state"], "acked");

  std::vector<RecordedHTTPRequest> sent = Requests('a', "ack");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Method, "POST");
  // The op id is sent both as the Idempotency-Key header and in the body, so a retried request can
  // be recognized upstream.
  EXPECT_EQ(sent[0].Header("Idempotency-Key"), op);
  EXPECT_EQ(nlohmann::json::parse(sent[0].Body)["op_id"], op);

  EXPECT_TRUE(PendingFiles().empty());
  // On success the journal record moves from the pending directory to the done directory under the
  // op id's name.
  ASSERT_EQ(DoneFiles(), std::vector<std::string>{op + ".json"});
  struct stat st {};
  ASSERT_EQ(::stat((paths_.OpsDone + "/" + op + ".json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  nlohmann::json done = ReadOp(paths_.OpsDone, op);
  EXPECT_EQ(done["state"], "done");
  EXPECT_EQ(done["attempts"], 1);
  EXPECT_EQ(done["operation"], "ack");
  EXPECT_EQ(done["claim_holder"], kOwnerHolder);
  // An ack's record has no lease TTL, no release reason and, after success, no last error.
  for (const char* absent : {"lease_ttl_ms", "release_reason", "last_error"}) {
    EXPECT_FALSE(done.contains(absent)) << absent;
  }

  // Only mutation and proxy log lines are kept, so the check is on their order: remote call, local
  // completion, then the proxy log.
  std::vector<std::string> order;
  for (const std::string& msg : LogMessages()) {
    if (msg.starts_with("notification.cloud_mutation.") || msg == "message.ack_proxied") {
      order.push_back(msg);
    }
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{
                "notification.cloud_mutation.start", "notification.cloud_mutation.remote_end",
                "notification.cloud_mutation.local_complete", "message.ack_proxied"}));

  // The same ack again, with or without its op id: answered from the journal.
  for (const nlohmann::json& params :
       {nlohmann::json{{"message_id", id}, {"op_id", op}}, nlohmann::json{{"message_id", id}}}) {
    nlohmann::json again = ResultOf(Call("messages.ack", params));
    ASSERT_TRUE(again.is_object()) << params.dump();
    EXPECT_EQ(again["state"], "acked");
  }
  EXPECT_EQ(Requests('a', "ack").size(), 1u);
  EXPECT_EQ(DoneFiles().size(), 1u);
}

TEST_F(CloudAckReleaseTest, UncertainAckStaysPendingAndItsRetryResumesAfterTheLeaseExpired) {
  const std::string id = ClaimedMessage('b');
  const std::string op = Op('b');
  // A 503 reply leaves the result uncertain: the call answers retryably and the local message
  // stays claimed.
  Reply('b', "ack", FakeReply{.Status = 503, .Body = R"({"code":"unavailable"})"});

  ExpectError(Call("messages.ack", {{"message_id", id}, {"op_id", op}}), "UPSTREAM_ERROR",
              "notification operation result is uncertain", true);
  // The uncertain ack stays pending with one attempt and a recorded error.
  ASSERT_EQ(PendingFiles(), std::vector<std::string>{op + ".json"});
  nlohmann::json pending = ReadOp(paths_.OpsPending, op);
  EXPECT_EQ(pending["attempts"], 1);
  EXPECT_FALSE(pending.value("last_error", "").empty());
  EXPECT_EQ(Message(id).Delivery.State, "claimed");

  // The local lease runs out; the pending ack still passes validation.
  clock_->Advance(11min);
  ReplyOK('b', "ack");
  nlohmann::json acked = ResultOf(Call("messages.ack", {{"message_id", id}, {"op_id", op}}));
  ASSERT_TRUE(acked.is_object());
  EXPECT_EQ(acked["state"], "acked");
  std::vector<RecordedHTTPRequest> sent = Requests('b', "ack");
  // The retry reuses the same idempotency key, and the done record counts 2 attempts.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Header("Idempotency-Key"), op);
  EXPECT_EQ(sent[1].Header("Idempotency-Key"), op);
  EXPECT_TRUE(PendingFiles().empty());
  EXPECT_EQ(ReadOp(paths_.OpsDone, op)["attempts"], 2);
}

TEST_F(CloudAckReleaseTest, AnswerNamingAnotherClaimLeavesTheAckPending) {
  const std::string id = ClaimedMessage('c');
  const std::string op = Op('c');
  // A well-formed reply that names clm_other instead of this claim is not accepted as success.
  Reply('c', "ack", FakeReply{.Body = MutationReply("clm_other", Ntf('c'))});

  ExpectError(Call("messages.ack", {{"message_id", id}, {"op_id", op}}), "UPSTREAM_ERROR",
              "notification claim response mismatch", true);
  // The mismatch is kept as the pending operation's last error so a retry can pick it up.
  EXPECT_EQ(ReadOp(paths_.OpsPending, op)["last_error"], "notification claim response mismatch");
  EXPECT_EQ(Message(id).Delivery.State, "claimed");
  EXPECT_TRUE(DoneFiles().empty());
}

TEST_F(CloudAckReleaseTest, RemoteStatusesMapToAnswersAndJournalActions) {
  struct Case {
    FakeReply reply;
    std::string code;
    std::string message;
    bool retryable;  // and the operation stays pending
  };
  const std::string uncertain = "notification operation result is uncertain";
  // Status codes map to answers: 400, 401/403, 404 and 409 get their own non-retryable codes, and
  // 402 is a plain failure. The 408, 425, 429 and 500 statuses and a dropped reply are uncertain
  // and stay pending.
  const Case cases[] = {
      {FakeReply{.Status = 400, .Body = "{}"}, "VALIDATION_ERROR",
       "notification operation was rejected", false},
      {FakeReply{.Status = 401, .Body = "{}"}, "FORBIDDEN", "notification profile was rejected",
       false},
      {FakeReply{.Status = 403, .Body = "{}"}, "FORBIDDEN", "notification profile was rejected",
       false},
      {FakeReply{.Status = 404, .Body = "{}"}, "NOT_FOUND", "notification claim was not found",
       false},
      {FakeReply{.Status = 409, .Body = "{}"}, "CONFLICT", "notification claim conflict", false},
      {FakeReply{.Status = 402, .Body = "{}"}, "UPSTREAM_ERROR", "notification operation failed",
       false},
      {FakeReply{.Status = 408, .Body = "{}"}, "UPSTREAM_ERROR", uncertain, true},
      {FakeReply{.Status = 425, .Body = "{}"}, "UPSTREAM_ERROR", uncertain, true},
      {FakeReply{.Status = 429, .Body = "{}"}, "UPSTREAM_ERROR", uncertain, true},
      {FakeReply{.Status = 500, .Body = "{}"}, "UPSTREAM_ERROR", uncertain, true},
      {FakeReply{.Body = MutationReply("clm_x", "ntf_x"), .Drop = true}, "UPSTREAM_ERROR",
       uncertain, true},
  };
  // Each case gets its own letter, so its message, claim and op id never collide with another
  // case's.
  char c = 'd';
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.reply.Status) + (tc.reply.Drop ? " dropped" : ""));
    const std::string id = ClaimedMessage(c);
    const std::string op = Op(c);
    // Releases and acks take the same road; half the table goes each way.
    const std::string action = (c % 2) ? "release" : "ack";
    Reply(c, action, tc.reply);
    ExpectError(Call("messages." + action, {{"message_id", id}, {"op_id", op}}), tc.code,
                tc.message, tc.retryable);
    EXPECT_EQ(Requests(c, action).size(), 1u);
    EXPECT_EQ(Message(id).Delivery.State, "claimed");
    // A pending record is kept only for retryable answers; a definite failure leaves neither a
    // pending nor a done record.
    EXPECT_EQ(std::filesystem::exists(paths_.OpsPending + "/" + op + ".json"), tc.retryable);
    EXPECT_TRUE(DoneFiles().empty());
    ++c;
  }
}

TEST_F(CloudAckReleaseTest, PendingAckBlocksAnotherTerminalOperationUntilItIsResumed) {
  const std::string id = ClaimedMessage('a');
  const std::string ack = Op('a');
  Reply('a', "ack", FakeReply{.Status = 503, .Body = "{}"});
  ExpectError(Call("messages.ack", {{"message_id", id}, {"op_id", ack}}), "UPSTREAM_ERROR",
              "notification operation result is uncertain", true);

  ReplyOK('a', "release");
  // While an ack is pending on the message, a release is refused whether it carries a new op id or
  // none.
  for (const nlohmann::json& params : {nlohmann::json{{"message_id", id}, {"op_id", Op('r')}},
                                       nlohmann::json{{"message_id", id}}}) {
    ExpectError(Call("messages.release", params), "CONFLICT",
                "terminal notification operation already in progress");
  }
  // The same ack with another op id is another operation too.
  ExpectError(Call("messages.ack", {{"message_id", id}, {"op_id", Op('z')}}), "CONFLICT",
              "terminal notification operation already in progress");
  // The refusal happens before any request is sent, and the pending journal keeps only the ack.
  EXPECT_TRUE(Requests('a', "release").empty());
  EXPECT_EQ(PendingFiles(), std::vector<std::string>{ack + ".json"});

  // Resuming with the original op id is the only way the pending ack proceeds.
  ReplyOK('a', "ack");
  nlohmann::json acked = ResultOf(Call("messages.ack", {{"message_id", id}, {"op_id", ack}}));
  ASSERT_TRUE(acked.is_object());
  EXPECT_EQ(acked["state"], "acked");
  EXPECT_TRUE(PendingFiles().empty());
}

TEST_F(CloudAckReleaseTest, DeclinedDuplicateReleaseBlocksNoAckAndCannotBeAskedFor) {
  const std::string first = ClaimedMessage('a');
  const std::string second = ClaimedMessage('b');
  for (char c : {'a', 'b'}) {
    // These pending declined-duplicate releases are fixtures; the rest of the test shows they
    // neither block nor get taken by ordinary requests.
    ASSERT_TRUE(BeginDeclinedDuplicateCloudNotificationReleaseOperation(
        paths_, "acme.worker", Msg(c), Claim(c), Ntf(c), Time{}));
  }
  // Kept for comparison, so later steps can show that the fixtures are left as they were.
  const std::vector<std::string> fixtures = PendingFiles();
  ASSERT_EQ(fixtures.size(), 2u);

  // A release naming the declined-duplicate reason finds that operation and
  // is refused at the begin; one without a reason does not take it.
  ReplyOK('a', "release");
  // The declined-duplicate reason matches the pending fixture, but beginning it from a request is
  // refused with an id conflict and no request is sent.
  ExpectError(Call("messages.release",
                   {{"message_id", first}, {"reason", "duplicate_notification_declined"}}),
              "CONFLICT", "notification operation id conflict");
  EXPECT_TRUE(Requests('a', "release").empty());

  // An ack of b proceeds despite b's pending declined release.
  ReplyOK('b', "ack");
  nlohmann::json acked = ResultOf(Call("messages.ack", {{"message_id", second}}));
  ASSERT_TRUE(acked.is_object());
  EXPECT_EQ(acked["state"], "acked");
  EXPECT_EQ(Requests('b', "ack").size(), 1u);
  EXPECT_EQ(PendingFiles(), fixtures);

  // A release without a reason is a different operation from the fixture and goes upstream once.
  nlohmann::json released = ResultOf(Call("messages.release", {{"message_id", first}}));
  ASSERT_TRUE(released.is_object());
  EXPECT_EQ(released["state"], "released");
  EXPECT_EQ(Requests('a', "release").size(), 1u);
}

TEST_F(CloudAckReleaseTest, OpIDOfAnotherOperationIsAConflictWithoutARequest) {
  const std::string acked = ClaimedMessage('a', "acked");
  const std::string released = ClaimedMessage('b', "claimed");
  const std::string other = ClaimedMessage('c');
  JournalOp('a', "ack", Op('a'), kOwnerHolder, true);
  {
    // A done release of b with the reason "finished", b released locally.
    JournalOp('b', "release", Op('b'), kOwnerHolder, true, "finished");
    // The store is changed under the bus mutex, as a request would change it, so the local message
    // agrees with the done release.
    MutexLock bus(daemon_->messages.mu());
    ASSERT_TRUE(ReleaseCloudMessage(*daemon_->messages.store(), "acme.worker", released,
                                    kOwnerHolder, "finished", clock_->Now()));
  }
  const std::vector<std::string> pendingBefore = PendingFiles();
  const std::vector<std::string> doneBefore = DoneFiles();

  struct Case {
    std::string op;
    nlohmann::json params;
  };
  // Each case reuses a done op id with something different: another message, another operation,
  // another reason, or no reason where one was recorded.
  const Case cases[] = {
      {"ack", {{"message_id", other}, {"op_id", Op('a')}}},      // another message
      {"release", {{"message_id", acked}, {"op_id", Op('a')}}},  // another operation
      {"release", {{"message_id", released}, {"op_id", Op('b')}, {"reason", "other"}}},
      {"release", {{"message_id", released}, {"op_id", Op('b')}}},  // no reason is another one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    ExpectError(Call("messages." + c.op, c.params), "CONFLICT",
                "notification operation id conflict");
  }
  // Conflicts are decided from the journal alone, with no request sent and both journal
  // directories unchanged.
  EXPECT_TRUE(api_.Requests().empty());
  EXPECT_EQ(PendingFiles(), pendingBefore);
  EXPECT_EQ(DoneFiles(), doneBefore);

  // With its own reason the release is replayed.
  nlohmann::json replayed = ResultOf(Call(
      "messages.release", {{"message_id", released}, {"op_id", Op('b')}, {"reason", "finished"}}));
  ASSERT_TRUE(replayed.is_object());
  EXPECT_EQ(replayed["state"], "released");
  EXPECT_TRUE(api_.Requests().empty());
}

TEST_F(CloudAckReleaseTest, CompletedAckOfAnotherHolderIsNotReplayedWithoutOpID) {
  const std::string id = ClaimedMessage('a', "acked", kSessionHolder);
  JournalOp('a', "ack", Op('a'), kSessionHolder, true);
  // Without an op id the owner cannot claim the session holder's completed ack, so the message's
  // state decides and conflicts.
  ExpectError(Call("messages.ack", {{"message_id", id}}), "CONFLICT", "message state conflict");
  // By its op id the record is another holder's: a conflict, not a replay.
  ExpectError(Call("messages.ack", {{"message_id", id}, {"op_id", Op('a')}}), "CONFLICT",
              "notification operation id conflict");
  EXPECT_TRUE(api_.Requests().empty());
}

TEST_F(CloudAckReleaseTest, RefusalsBeforeTheJournalLeaveItUntouched) {
  // No metadata: refused before any journal lookup, even with a pending op id.
  const std::string lost = Msg('m');
  // No metadata is written for this message, so the call fails retryably before the journal is
  // consulted, even with an op id.
  InsertCloudMessage("notification.mention", lost, "claimed", kOwnerHolder, clock_->Now() + 10min);
  ExpectError(Call("messages.ack", {{"message_id", lost}, {"op_id", Op('m')}}), "UPSTREAM_ERROR",
              "could not read notification metadata", true);
  ExpectError(Call("messages.release", {{"message_id", lost}}), "UPSTREAM_ERROR",
              "could not read notification metadata", true);

  // An expired lease with nothing pending.
  const std::string expired = Msg('e');
  // The lease ended one second ago and nothing is pending, so the ack conflicts.
  InsertCloudMessage("notification.mention", expired, "claimed", kOwnerHolder, clock_->Now() - 1s);
  WriteMetadata(expired, Claim('e'), Ntf('e'));
  ExpectError(Call("messages.ack", {{"message_id", expired}}), "CONFLICT",
              "message state conflict");
  // Held by someone else.
  const std::string held = ClaimedMessage('h', "claimed", kSessionHolder);
  ExpectError(Call("messages.release", {{"message_id", held}}), "CONFLICT",
              "message state conflict");

  // None of these refusals sends a request or creates a journal record.
  EXPECT_TRUE(api_.Requests().empty());
  EXPECT_TRUE(PendingFiles().empty());
  EXPECT_TRUE(DoneFiles().empty());

  // A profile that is no longer loaded.
  const std::string id = ClaimedMessage('p');
  {
    // The prepare step is called directly while holding the bus mutex, with a profile name that is
    // not loaded, because no socket call reaches this case.
    std::unique_lock<Mutex> bus(daemon_->messages.mu());
    std::expected<preparedCloudMutation, SocketError> prepared = prepareCloudMessageMutationLocked(
        daemon_->cloud, clock_->Now(), "acme.gone", id, kOwnerHolder, "ack",
        OwnerRequest("messages.ack", {{"message_id", id}}), Duration::zero());
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().Code, "UPSTREAM_ERROR");
    EXPECT_EQ(prepared.error().Message, "notification profile is not loaded");
    EXPECT_TRUE(prepared.error().Retryable);
  }
  EXPECT_TRUE(PendingFiles().empty());
}

TEST_F(CloudAckReleaseTest, UnreadableJournalFilesAnswerByTheirStage) {
  const std::string id = ClaimedMessage('a');
  // A done and a pending operation of another message make both directories.
  ClaimedMessage('z', "acked");
  JournalOp('z', "ack", Op('z'), kOwnerHolder, true);
  JournalOp('y', "ack", Op('y'), kOwnerHolder, false);
  // Each file holds an empty JSON object with private permissions, which is not a readable
  // operation record.
  for (const std::string& path :
       {paths_.OpsPending + "/" + Op('p') + ".json", paths_.OpsDone + "/" + Op('b') + ".json"}) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::fputs("{}\n", f);
    std::fclose(f);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  }
  // The pending operation named by the op id cannot be read.
  ExpectError(Call("messages.ack", {{"message_id", id}, {"op_id", Op('p')}}), "CONFLICT",
              "notification operation id conflict");
  // Without an op id the search of the done operations fails on the bad file.
  ExpectError(Call("messages.ack", {{"message_id", id}}), "UPSTREAM_ERROR",
              "could not inspect notification operation", true);
  EXPECT_TRUE(api_.Requests().empty());
  EXPECT_EQ(Message(id).Delivery.State, "claimed");
}

TEST_F(CloudAckReleaseTest, ReleaseKeepsItsReasonLocally) {
  const std::string id = ClaimedMessage('a');
  ReplyOK('a', "release");
  // The reason is recorded in the journal and the local event, but it is not sent upstream.
  nlohmann::json released = ResultOf(
      Call("messages.release", {{"message_id", id}, {"op_id", Op('a')}, {"reason", "not_mine"}}));
  ASSERT_TRUE(released.is_object());
  EXPECT_EQ(released["state"], "released");
  // A released message no longer has a claim holder.
  EXPECT_TRUE(released["delivery"]["claim_holder"].is_null());

  std::vector<RecordedHTTPRequest> sent = Requests('a', "release");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(nlohmann::json::parse(sent[0].Body).contains("reason"));
  EXPECT_EQ(ReadOp(paths_.OpsDone, Op('a'))["release_reason"], "not_mine");
  // Exactly one message.released event carries the reason in its redacted JSON.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE message_id = '" + id +
                  "' AND event_type = 'message.released' AND "
                  "json_extract(redacted_json, '$.reason') = 'not_mine'"),
            1);
  int proxied = 0;
  for (const std::string& msg : LogMessages()) proxied += msg == "message.release_proxied";
  EXPECT_EQ(proxied, 1);
}

TEST_F(CloudAckReleaseTest, PendingAckAlreadyShownLocallyIsCompletedWithoutARequest) {
  // The daemon stopped between the local change and the journal completion.
  struct Case {
    char c;
    bool withOpID;
  };
  // The message is already acked locally while its ack is still pending; with or without the op
  // id, the call finishes the journal record without a request.
  for (const Case& tc : {Case{'a', true}, Case{'b', false}}) {
    SCOPED_TRACE(tc.withOpID);
    const std::string id = ClaimedMessage(tc.c, "acked");
    JournalOp(tc.c, "ack", Op(tc.c), kOwnerHolder, false);
    nlohmann::json params = {{"message_id", id}};
    if (tc.withOpID) params["op_id"] = Op(tc.c);
    nlohmann::json acked = ResultOf(Call("messages.ack", params));
    ASSERT_TRUE(acked.is_object());
    EXPECT_EQ(acked["state"], "acked");
    EXPECT_FALSE(std::filesystem::exists(paths_.OpsPending + "/" + Op(tc.c) + ".json"));
    EXPECT_EQ(ReadOp(paths_.OpsDone, Op(tc.c))["state"], "done");
  }
  EXPECT_TRUE(api_.Requests().empty());
}

TEST_F(CloudAckReleaseTest, ActivityCompleteOfAnExpiredClaimGoesOnOnlyWithItsAckPending) {
  const std::string expired = ClaimedMessage('x');
  // The 11-minute advance puts the lease one minute past its end with nothing pending, so
  // activity.complete conflicts and sends no request.
  clock_->Advance(11min);
  ExpectError(Call("activity.complete", {{"message_id", expired}, {"profile", "acme.worker"}}),
              "CONFLICT", "message state conflict");
  EXPECT_TRUE(api_.Requests().empty());

  // Moves back to the original time so the next message gets a live lease.
  clock_->Advance(-11min);
  const std::string id = ClaimedMessage('a');
  const std::string op = Op('a');
  Reply('a', "ack", FakeReply{.Status = 503, .Body = "{}"});
  ExpectError(Call("messages.ack", {{"message_id", id}, {"op_id", op}}), "UPSTREAM_ERROR",
              "notification operation result is uncertain", true);
  // The lease expires after the uncertain ack, which leaves the ack pending.
  clock_->Advance(11min);
  ReplyOK('a', "ack");
  // The answer is the handling publication's; the acknowledgement is what counts here.
  (void)Call("activity.complete", {{"message_id", id}, {"op_id", op}, {"profile", "acme.worker"}});
  EXPECT_EQ(Requests('a', "ack").size(), 2u);
  EXPECT_EQ(Message(id).Delivery.State, "acked");
  EXPECT_EQ(ReadOp(paths_.OpsDone, op)["attempts"], 2);
}

TEST_F(CloudAckReleaseTest, ChangesWhileTheServiceAnswersAreCheckedUnderTheLockAgain) {
  // Each ack is held at the fake until the change is made, as another
  // request or the repair would make it while the bus lock is free.
  struct Case {
    char c;
    const char* change;
    std::string code;  // "" for success
    std::string message;
    std::string lastError;  // of the operation left pending, "" for none
  };
  const Case cases[] = {
      {'a', "completed elsewhere", "", "", ""},
      {'b', "abandoned", "UPSTREAM_ERROR", "notification operation result is uncertain", ""},
      {'c', "metadata moved", "CONFLICT", "notification operation id conflict",
       "notification metadata changed before local completion"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.change);
    const std::string id = ClaimedMessage(tc.c);
    const std::string op = Op(tc.c);
    // The gate holds the fake's reply, so the call waits upstream while the bus lock is free.
    auto gate = std::make_shared<FakeGate>();
    Reply(tc.c, "ack", FakeReply{.Body = MutationReply(Claim(tc.c), Ntf(tc.c)), .Gate = gate});
    SocketResponse answer;
    // The answer is written by the caller thread and read only after the thread is joined.
    std::thread caller([&] { answer = Call("messages.ack", {{"message_id", id}, {"op_id", op}}); });
    // The answer goes out once the change is made, also when a check fails.
    struct OpenAndJoin {
      FakeGate& gate;
      std::thread& caller;
      ~OpenAndJoin() {
        gate.Open();
        if (caller.joinable()) caller.join();
      }
    } finish{*gate, caller};
    // Waits up to 10 seconds for one request to be held before making the change.
    ASSERT_TRUE(gate->WaitHeld(1, 10s));
    // The call has already begun its journal record, which each change below works from.
    Result<ClaimOperationLookup> pending = ReadPendingCloudNotificationClaimOperation(paths_, op);
    ASSERT_TRUE(pending && pending->Found);
    {
      MutexLock bus(daemon_->messages.mu());
      // Acking locally and completing the journal elsewhere makes the held call succeed without a
      // completion of its own.
      if (std::string(tc.change) == "completed elsewhere") {
        ASSERT_TRUE(AckCloudMessage(*daemon_->messages.store(), "acme.worker", id, kOwnerHolder,
                                    clock_->Now()));
        ASSERT_TRUE(CompleteCloudNotificationClaimOperation(paths_, pending->Operation, Time{}));
      } else if (std::string(tc.change) == "abandoned") {
        // An abandoned record makes the answer uncertain and leaves nothing pending.
        ASSERT_TRUE(AbandonCloudNotificationClaimOperation(paths_, pending->Operation));
      } else {
        // Moved metadata makes the answer an id conflict and keeps the operation pending with that
        // error.
        WriteMetadata(id, "clm_moved", Ntf(tc.c));
      }
    }
    // Opening the gate here lets the call finish; the guard's later Open is harmless and its join
    // is skipped.
    gate->Open();
    caller.join();
    if (tc.code.empty()) {
      ASSERT_TRUE(answer.OK) << (answer.Error ? answer.Error->Message : "");
      EXPECT_EQ(ResultOf(answer)["state"], "acked");
    } else {
      ExpectError(answer, tc.code, tc.message, tc.code == "UPSTREAM_ERROR");
    }
    Result<ClaimOperationLookup> left = ReadPendingCloudNotificationClaimOperation(paths_, op);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->Found, !tc.lastError.empty());
    if (left->Found) {
      EXPECT_EQ(left->Operation.LastError, tc.lastError);
    }
  }
  // Only a completion of its own logs the local completion and the proxied ack.
  for (const std::string& msg : LogMessages()) {
    EXPECT_NE(msg, "notification.cloud_mutation.local_complete");
    EXPECT_NE(msg, "message.ack_proxied");
  }
  // A successful try_to_lock shows that no path left the bus mutex held.
  std::unique_lock<Mutex> bus(daemon_->messages.mu(), std::try_to_lock);
  EXPECT_TRUE(bus.owns_lock());
}

TEST_F(CloudAckReleaseTest, AnAckHeldWhenTheServiceGoesAwayIsUncertainAndStaysPending) {
  // The gate is never opened: stopping the fake cuts the held answer off.
  const std::string id = ClaimedMessage('g');
  const std::string op = Op('g');
  auto gate = std::make_shared<FakeGate>();
  Reply('g', "ack", FakeReply{.Body = MutationReply(Claim('g'), Ntf('g')), .Gate = gate});
  SocketResponse answer;
  std::thread caller([&] { answer = Call("messages.ack", {{"message_id", id}, {"op_id", op}}); });
  // On an early return, stopping the fake releases the held reply so the caller thread can be
  // joined.
  struct StopAndJoin {
    FakeNotificationAPI& api;
    std::thread& caller;
    ~StopAndJoin() {
      api.Stop();
      if (caller.joinable()) caller.join();
    }
  } finish{api_, caller};
  ASSERT_TRUE(gate->WaitHeld(1, 10s));
  // Stopping the fake while the reply is held cuts the answer off instead of sending it.
  api_.Stop();
  caller.join();
  // A cut-off answer is uncertain: one attempt is recorded and the message stays claimed.
  ExpectError(answer, "UPSTREAM_ERROR", "notification operation result is uncertain", true);
  ASSERT_EQ(PendingFiles(), std::vector<std::string>{op + ".json"});
  EXPECT_EQ(ReadOp(paths_.OpsPending, op)["attempts"], 1);
  EXPECT_EQ(Message(id).Delivery.State, "claimed");
}

// The plain message-test daemon has no notification client.
using CloudAckReleaseWithoutClientTest = ::vantle::testing::LocalBusDaemonTest;

TEST_F(CloudAckReleaseWithoutClientTest, MutationsAnswerRetryablyAndLeaveTheJournalAlone) {
  const std::string id = Msg('n');
  InsertCloudMessage("notification.mention", id, "claimed", kOwnerHolder, daemon_->Now() + 10min);
  // Valid metadata is written so that the refusal comes from the missing client rather than from
  // missing metadata.
  PrivateCloudMessageMetadata metadata{
      id,      "vantle", "acme.worker",           "http://127.0.0.1:9",
      "ntf_n", "clm_n",  busTime(daemon_->Now()), busTime(daemon_->Now() + 10min)};
  ASSERT_TRUE(WritePrivateCloudMessageMetadata(paths_, metadata));
  for (const char* op : {"messages.ack", "messages.release"}) {
    ExpectError(Call(op, {{"message_id", id}, {"op_id", Op('n')}}), "UPSTREAM_ERROR",
                "notification client is not configured", true);
  }
  // Neither ack nor release creates a journal record when there is no client.
  EXPECT_FALSE(std::filesystem::exists(paths_.OpsPending + "/" + Op('n') + ".json"));
  EXPECT_FALSE(std::filesystem::exists(paths_.OpsDone + "/" + Op('n') + ".json"));
}

}  // namespace cloud_ack_release_test
}  // namespace vantle::bus
