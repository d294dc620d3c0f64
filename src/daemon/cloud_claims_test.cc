// Cloud claims through a real daemon and a fake notification API: the stale
// bot-task quarantine and its release through the journal, the mutation
// refusal, the cloud receive, the ready-queue callers, and the release of a
// stale session's claims.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/claim_operation.h"
#include "cloud/cloud_metadata.h"
#include "cloud/handling_activity.h"
#include "cloud/http_notification_client.h"
#include "cloud/stale_kestrune_task.h"
#include "core/internal_request.h"
#include "core/ready_queue_signals.h"
#include "session/ready_queue.h"
#include "core/message_spool.h"
#include "session/session_claims.h"
#include "store/bus_time.h"
#include "store/inbox.h"
#include "testing/brain_mirror.h"
#include "testing/fake_notification_api.h"
#include "testing/fake_reply.h"
#include "testing/cloud_daemon_test.h"
#include "testing/local_bus_daemon.h"
#include "testing/message_rows.h"
#include "testing/kestrune_task_refs.h"

namespace vantle::bus {
namespace cloud_claims_test {

using namespace std::chrono_literals;
using ::vantle::testing::FakeGate;
using ::vantle::testing::FakeNotificationAPI;
using ::vantle::testing::FakeReply;
using ::vantle::testing::RecordedHTTPRequest;


std::string Msg(char c) { return "msg_" + std::string(28, c); }

// The refs a bot task for the registry bot "worker" of acme.worker carries,
// with setupGeneration as given (a JSON number text).
std::string TaskRefs(const std::string& setupGeneration = "3") {
  return testing::KestruneTaskRefs({.slug = "worker", .name = "Worker", .handle = "acme.worker",
                                    .setupGeneration = setupGeneration});
}

// The stale-release rules run on the daemon's own clock here. No brain folder
// is mirrored until a test mirrors one: until then every bot task is stale.
class CloudClaimsTest : public ::vantle::testing::CloudDaemonTest {
 protected:
  // The base configuration runs first and the clock is cleared afterwards, so any Now the base
  // sets does not survive and the daemon reads its own clock.
  void ConfigureDaemon(DaemonOptions& options) override {
    CloudDaemonTest::ConfigureDaemon(options);
    options.Now = nullptr;
  }

  // The registry bot "worker" of acme.worker with its brain reference.
  static BotRegistryEntry WorkerBot(bool managedSession = false) {
    // The brain reference ends in 3, the generation that the task refs must match: TaskRefs("3")
    // reads as current and "4" as stale in TargetTestReadsTheRefsOfTheCurrentBot.
    BotRegistryEntry bot;
    bot.Name = "worker";
    bot.Handle = "acme.worker";
    bot.BrainRef = BotBrainRef{"ws_1", "agt_owner", "agt_bot", "ctr_1", "fld_1",
                               "Kestrune/acme/worker/brain", 3};
    bot.ManagedSession.Enabled = managedSession;
    return bot;
  }
  void AddWorkerBot(bool managedSession = false) {
    // Writes under the profiles writer lock and replaces any entry already named "worker", so a
    // later call with managedSession true overwrites the earlier one.
    WriterMutexLock lock(daemon_->profiles.mu());
    daemon_->profiles.mutableState().BotRegistry["worker"] = WorkerBot(managedSession);
  }

  // Makes worker's brain folder the library projection its reference names,
  // so that the brain projection check passes; UnmirrorWorkerBrain takes the
  // folder away again, so that it fails.
  void MirrorWorkerBrain() {
    // The folder path is kept in brain_ so that UnmirrorWorkerBrain can delete exactly this folder
    // later. The mirror is built from WorkerBot(), whose brain reference does not depend on
    // managedSession.
    brain_ = ::vantle::testing::MirrorKestruneBrain(paths_, tmp_.Join("library"), WorkerBot());
  }
  void UnmirrorWorkerBrain() {
    // Fails the test if the brain was never mirrored, or if remove_all deleted nothing, rather
    // than quietly leaving the projection check unchanged.
    ASSERT_FALSE(brain_.empty());
    ASSERT_GT(std::filesystem::remove_all(brain_), 0u);
  }

  // For claim "clm_a" this gives "/agents/me/notifications/claim/clm_a/release". The tests count
  // the requests sent to this path to see how many releases reached the service.
  static std::string ReleasePath(const std::string& claim) {
    return "/agents/me/notifications/claim/" + claim + "/release";
  }
  void ReplyRelease(const std::string& claim, const std::string& notification) {
    // The reply echoes the same claim and notification ids that the release names. Case 'e' of
    // StaleReleaseOutcomesDecideTheQuarantine shows that a reply naming another claim is rejected
    // as a mismatch.
    api_.SetReply(ReleasePath(claim), FakeReply{.Body = ::vantle::testing::MutationReply(claim, notification)});
  }
  std::string ReleaseReason(const std::string& id) {
    // Holds the message store mutex while reading the last release reason recorded in the database
    // for the message.
    MutexLock bus(daemon_->messages.mu());
    return testing::LastReleaseReason(daemon_->messages.store()->db(), id);
  }
  std::vector<CloudNotificationClaimOperation> Pending() {
    // Lists the journal operations that are not finished. A failed listing is recorded as a
    // non-fatal failure and treated as an empty list, so the count checks that follow still run.
    Result<std::vector<CloudNotificationClaimOperation>> all =
        ListPendingCloudNotificationClaimOperations(paths_);
    EXPECT_TRUE(all) << all.error().message();
    return all.value_or(std::vector<CloudNotificationClaimOperation>{});
  }
  size_t DoneCount() {
    // Counts the entries in the done directory of the journal. If the directory does not exist
    // yet, no operation has completed and the count is 0.
    if (!std::filesystem::exists(paths_.OpsDone)) return 0;
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(paths_.OpsDone)) {
      (void)entry;
      ++n;
    }
    return n;
  }

  std::string brain_;  // worker's mirrored brain folder, once mirrored
};

// Each case uses its own letter for the message, claim and notification ids, so the cases do not
// share rows or replies. Status 409 and 404 still release the message locally, 403 fails and
// leaves nothing pending, and a mismatched body fails and keeps its operation pending.
TEST_F(CloudClaimsTest, StaleReleaseOutcomesDecideTheQuarantine) {
  struct Case {
    char id;
    FakeReply reply;
    bool ok;                 // the quarantine succeeds
    std::string error;       // else its error
    const char* state;       // the message afterwards
    size_t pending;          // journal operations left pending
  };
  // Case 'e' gets a well-formed success body that names clm_other instead of clm_e, which produces
  // the response mismatch.
  const std::string otherClaim =
      nlohmann::json{{"ok", true}, {"claim_id", "clm_other"}, {"notification_id", "ntf_e"}}.dump();
  const Case cases[] = {
      {'a', FakeReply{.Status = 409, .Body = R"({"code":"conflict"})"}, true, "", "released", 0},
      {'b', FakeReply{.Status = 404, .Body = R"({"code":"not_found"})"}, true, "", "released", 0},
      {'c', FakeReply{.Status = 403, .Body = R"({"code":"forbidden"})"}, false,
       "notification request failed with status 403 (forbidden)", "unclaimed", 0},
      {'d', FakeReply{.Body = R"({"ok":true,"claim_id":"clm_d","notification_id":"ntf_d"})"}, true,
       "", "released", 0},
      {'e', FakeReply{.Body = otherClaim}, false,
       "notification stale kestrune release response mismatch", "unclaimed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.id));
    const std::string id = Msg(c.id);
    const std::string claim = std::string("clm_") + c.id;
    // Each message is an unclaimed bot task whose lease runs 10 minutes past the daemon clock. No
    // brain is mirrored in this test, so its target is stale.
    InsertCloudMessage("kestrune.task", id, "unclaimed", "", daemon_->Now() + 10min);
    WriteMetadata(id, claim, std::string("ntf_") + c.id);
    api_.SetReply(ReleasePath(claim), c.reply);
    Result<MessageEnvelope> out = quarantineCloudMessageForStaleKestruneTaskTarget(
        daemon_->cloud, Context::Background(), "acme.worker", id, Time{});
    // Prints the error message when the outcome differs from the expected one, which makes a
    // failing case readable.
    ASSERT_EQ(out.has_value(), c.ok) << (out ? "" : out.error().message());
    if (!c.ok) {
      EXPECT_EQ(out.error().message(), c.error);
    }
    EXPECT_EQ(Message(id).Delivery.State, c.state);
    if (c.ok) {
      EXPECT_EQ(ReleaseReason(id), "kestrune_task_target_stale");
    }
    std::vector<CloudNotificationClaimOperation> pending = Pending();
    ASSERT_EQ(pending.size(), c.pending);
    // Only the mismatch case leaves its operation pending. Abandoning it here keeps the journal
    // empty for the next case, whose expected pending count is 0.
    if (c.pending) {
      EXPECT_EQ(pending[0].LastError, "notification stale kestrune release response mismatch");
      EXPECT_EQ(pending[0].ReleaseReason, "kestrune_task_target_stale");
      ASSERT_TRUE(AbandonCloudNotificationClaimOperation(paths_, pending[0]));
    }
    // Each quarantine call sends the release exactly once; a failed answer is not retried within
    // the same call.
    ASSERT_EQ(RequestsTo(ReleasePath(claim)).size(), 1u);
  }
  // Only case 'd' got a confirming body. The 404 and 409 outcomes release the message locally
  // without adding a done entry, and the abandoned case 'e' adds none either.
  EXPECT_EQ(DoneCount(), 1u) << "only the confirmed release is done";
  EXPECT_FALSE(LogEvents("notification.cloud_mutation.failed").empty());
  // There is one local completion, matching the single confirmed release counted by DoneCount.
  EXPECT_EQ(LogEvents("notification.cloud_mutation.local_complete").size(), 1u);
}

// Drop makes the fake service accept the release but lose its answer. The first call therefore
// cannot know the outcome and must keep the operation so that it can be replayed.
TEST_F(CloudClaimsTest, LostReleaseAnswerKeepsTheOperationAndItsKey) {
  const std::string id = Msg('a');
  InsertCloudMessage("kestrune.task", id, "unclaimed", "", daemon_->Now() + 10min);
  WriteMetadata(id, "clm_a", "ntf_a");
  api_.SetReply(ReleasePath("clm_a"),
                FakeReply{.Body = R"({"ok":true,"claim_id":"clm_a","notification_id":"ntf_a"})",
                          .Drop = true});
  Result<MessageEnvelope> out = quarantineCloudMessageForStaleKestruneTaskTarget(
      daemon_->cloud, Context::Background(), "acme.worker", id, Time{});
  // The error carries errStaleKestruneTaskReleasePending, so a caller can tell that a release is
  // still pending apart from a refusal. The message stays unclaimed meanwhile.
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(errStaleKestruneTaskReleasePending()));
  EXPECT_EQ(out.error().message(), "stale kestrune task release pending");
  EXPECT_EQ(Message(id).Delivery.State, "unclaimed");
  ASSERT_EQ(Pending().size(), 1u);
  EXPECT_FALSE(Pending()[0].LastError.empty());

  // The second attempt gets a real answer and replays the pending operation instead of starting a
  // new one.
  ReplyRelease("clm_a", "ntf_a");
  out = quarantineCloudMessageForStaleKestruneTaskTarget(daemon_->cloud, Context::Background(),
                                                         "acme.worker", id, Time{});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->Delivery.State, "released");
  std::vector<RecordedHTTPRequest> sent = RequestsTo(ReleasePath("clm_a"));
  ASSERT_EQ(sent.size(), 2u);
  // Both requests carry the same Idempotency-Key, so the service can treat the replay as the same
  // release it may already have applied.
  EXPECT_EQ(sent[0].Header("Idempotency-Key"), sent[1].Header("Idempotency-Key"));
  EXPECT_TRUE(Pending().empty());
  EXPECT_EQ(DoneCount(), 1u);
}

TEST_F(CloudClaimsTest, NothingToReleaseWithCountsAsReleased) {
  // No private metadata: quarantined with the stale reason, the service not asked.
  const std::string id = Msg('a');
  InsertCloudMessage("kestrune.task", id, "unclaimed", "", daemon_->Now() + 10min);
  Result<MessageEnvelope> out = quarantineCloudMessageForStaleKestruneTaskTarget(
      daemon_->cloud, Context::Background(), "acme.worker", id, Time{});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->Delivery.State, "released");
  EXPECT_EQ(ReleaseReason(id), "kestrune_task_target_stale");
  EXPECT_TRUE(api_.Requests().empty());
  EXPECT_TRUE(Pending().empty());
}

TEST_F(CloudClaimsTest, TargetTestReadsTheRefsOfTheCurrentBot) {
  AddWorkerBot();
  MirrorWorkerBrain();
  // Builds a minimal bot-task envelope for worker of acme.worker with the given refs and kind, and
  // returns true when the target is current, that is, not stale.
  auto current = [&](const std::string& refs, const std::string& kind = "kestrune.task") {
    MessageEnvelope m;
    m.ID = Msg('a');
    m.Profile = "acme.worker";
    m.BotName = "worker";
    m.Source = "vantle";
    m.Kind = kind;
    m.Refs = SortedJSON::parse(refs);
    return !cloudKestruneTaskMessageTargetStale(daemon_->cloud, m);
  };
  EXPECT_TRUE(current(TaskRefs("3")));
  EXPECT_TRUE(current(TaskRefs("3.0"))) << "a whole number in floating point matches";
  EXPECT_FALSE(current(TaskRefs("3.5"))) << "3.5 reads as 0";
  EXPECT_FALSE(current(TaskRefs("4")));
  EXPECT_FALSE(current("{}")) << "no notification type";
  EXPECT_TRUE(current("{}", "doc.mention")) << "only bot tasks go stale";
  // The refs and the registry entry stay the same; only the missing folder makes the check fail.
  UnmirrorWorkerBrain();
  EXPECT_FALSE(current(TaskRefs("3"))) << "the brain folder is no longer the projection";
}

TEST_F(CloudClaimsTest, StaleMutationIsRefusedUntilTheTargetIsCurrentAgain) {
  // No bot is registered and no brain is mirrored at this point, so this claimed task's target is
  // stale.
  const std::string pending = Msg('a');
  InsertCloudMessage("kestrune.task", pending, "claimed", "owner:acme.worker",
                     daemon_->Now() + 10min);
  WriteMetadata(pending, "clm_a", "ntf_a");
  // WriteMetadata can stop with a fatal assertion, and the test returns before using metadata that
  // was never written.
  if (HasFatalFailure()) return;

  // The release is left open: the mutation is refused as retryable.
  api_.SetReply(ReleasePath("clm_a"), FakeReply{.Body = "{}", .Drop = true});
  // The final true asks for the error to be marked retryable, because the release is still
  // pending. The message therefore stays claimed.
  ExpectError(Call("messages.ack", {{"message_id", pending}}), "UPSTREAM_ERROR",
              "message operation failed", true);
  EXPECT_EQ(Message(pending).Delivery.State, "claimed");
  // Released now: the message is quarantined and the mutation refused.
  ReplyRelease("clm_a", "ntf_a");
  // A different mutation, renew, runs the same stale check. This time the release is confirmed, so
  // the message is quarantined and the request is refused with CONFLICT.
  ExpectError(Call("messages.renew", {{"message_id", pending}}), "CONFLICT",
              "message state conflict");
  EXPECT_EQ(Message(pending).Delivery.State, "released");
  EXPECT_EQ(ReleaseReason(pending), "kestrune_task_target_stale");

  // A target that is current again by the time the message is read back lets
  // the ack go on: the brain folder is mirrored while the stale release the
  // ack's first check started waits for its answer.
  AddWorkerBot();
  const std::string current = Msg('b');
  InsertCloudMessage("kestrune.task", current, "claimed", "owner:acme.worker",
                     daemon_->Now() + 10min, TaskRefs());
  WriteMetadata(current, "clm_b", "ntf_b");
  // The gate holds back the release reply, so the test can change the brain folder while the
  // release is in flight.
  auto gate = std::make_shared<FakeGate>();
  api_.SetReply(ReleasePath("clm_b"),
                FakeReply{.Body = ::vantle::testing::MutationReply("clm_b", "ntf_b"), .Gate = gate});
  const std::string ackPath = "/agents/me/notifications/claim/clm_b/ack";
  api_.SetReply(ackPath, FakeReply{.Body = nlohmann::json{{"ok", true},
                                                          {"claim_id", "clm_b"},
                                                          {"notification_id", "ntf_b"}}
                                               .dump()});
  SocketResponse ackResponse;
  // The ack runs on its own thread because Call blocks until the gated release gets its answer.
  std::thread acking([&] { ackResponse = Call("messages.ack", {{"message_id", current}}); });
  // Waits up to 20 seconds until one request is held at the gate. This proves the stale check had
  // already started the release.
  EXPECT_TRUE(gate->WaitHeld(1, 20s)) << "the stale release never reached the service";
  MirrorWorkerBrain();
  gate->Open();
  acking.join();
  // The release reached the service once, yet the message read back afterwards is current, so the
  // ack is sent once and the state becomes acked.
  nlohmann::json acked = ResultOf(ackResponse);
  ASSERT_TRUE(acked.is_object());
  EXPECT_EQ(acked["state"], "acked");
  EXPECT_EQ(RequestsTo(ReleasePath("clm_b")).size(), 1u);
  EXPECT_EQ(RequestsTo(ackPath).size(), 1u);

  // A release never runs the check: a stale task is released with the
  // caller's reason.
  const std::string stale = Msg('c');
  InsertCloudMessage("kestrune.task", stale, "claimed", "owner:acme.worker",
                     daemon_->Now() + 10min, TaskRefs());
  WriteMetadata(stale, "clm_c", "ntf_c");
  ReplyRelease("clm_c", "ntf_c");
  UnmirrorWorkerBrain();
  nlohmann::json released =
      ResultOf(Call("messages.release", {{"message_id", stale}, {"reason", "gave_up"}}));
  ASSERT_TRUE(released.is_object());
  EXPECT_EQ(released["state"], "released");
  EXPECT_EQ(ReleaseReason(stale), "gave_up");
  EXPECT_EQ(RequestsTo(ReleasePath("clm_c")).size(), 1u);
}

TEST_F(CloudClaimsTest, ReceiveClaimsUnderTheCloudLeaseOrQuarantines) {
  const std::string ready = Msg('a');
  const std::string lost = Msg('b');
  // A 7-minute lease is used, so the claimed lease checked below can only have come from the cloud
  // row.
  const Time lease = daemon_->Now() + 7min;
  InsertCloudMessage("doc.mention", ready, "unclaimed", "", lease);
  InsertCloudMessage("doc.mention", lost, "unclaimed", "", lease);
  WriteMetadata(ready, "clm_a", "ntf_a");
  if (HasFatalFailure()) return;
  // Writes a spool file for the ready message first, so the test can check that receive deletes
  // it. The stat call confirms the file exists before the receive.
  ASSERT_TRUE(WriteMessageSpool(paths_, Message(ready)));
  // Spool files sit under the spool directory in a folder per profile, named after the message id
  // with ".json".
  const std::string spool = paths_.Spool + "/acme.worker/" + ready + ".json";
  struct stat st {};
  ASSERT_EQ(::stat(spool.c_str(), &st), 0);

  nlohmann::json received = ResultOf(Call("messages.receive", {{"message_id", ready}}));
  ASSERT_TRUE(received.is_object());
  EXPECT_EQ(received["message"]["delivery"]["state"], "claimed");
  EXPECT_EQ(received["message"]["delivery"]["claim_holder"], "owner:acme.worker");
  // The claim keeps the cloud lease written at insert time, formatted with busTime, rather than
  // starting a fresh one.
  EXPECT_EQ(received["message"]["delivery"]["lease_expires_at"], busTime(lease));
  EXPECT_NE(::stat(spool.c_str(), &st), 0) << "the receive removes the spool file";

  // The message without metadata fails with a retryable upstream error and is released locally
  // with reason "private_metadata_unavailable".
  ExpectError(Call("messages.receive", {{"message_id", lost}}), "UPSTREAM_ERROR",
              "could not read notification metadata", true);
  EXPECT_EQ(Message(lost).Delivery.State, "released");
  EXPECT_EQ(ReleaseReason(lost), "private_metadata_unavailable");
  // No HTTP request was made for either receive: claiming the ready message and releasing the lost
  // one both stay local.
  EXPECT_TRUE(api_.Requests().empty());
}

TEST_F(CloudClaimsTest, WaitAndDispatchClearStaleAndOrphanedHeads) {
  // Oldest first: a stale bot task, then a head without metadata.
  const std::string stale = Msg('a');
  const std::string orphan = Msg('b');
  // The stale task has metadata and a release reply, so its release goes to the service. The
  // orphan has no metadata, so it is released locally.
  InsertCloudMessage("kestrune.task", stale, "unclaimed", "", daemon_->Now() + 10min);
  InsertCloudMessage("doc.mention", orphan, "unclaimed", "", daemon_->Now() + 10min);
  WriteMetadata(stale, "clm_a", "ntf_a");
  ReplyRelease("clm_a", "ntf_a");
  if (HasFatalFailure()) return;

  // The local check clears the heads before the owner's cloud pass, whose
  // lease call has 250 ms: one that does not finish in time finds nothing.
  SocketResponse waited = Call("messages.wait", {{"timeout_ms", 0}});
  // A timeout of 0 returns at once with a timeout result, after both heads have been cleared.
  EXPECT_EQ(ResultOf(waited), nlohmann::json({{"timeout", true}}));
  EXPECT_EQ(Message(stale).Delivery.State, "released");
  EXPECT_EQ(ReleaseReason(stale), "kestrune_task_target_stale");
  EXPECT_EQ(Message(orphan).Delivery.State, "released");
  EXPECT_EQ(ReleaseReason(orphan), "private_metadata_unavailable");
  EXPECT_EQ(RequestsTo(ReleasePath("clm_a")).size(), 1u);

  // The dispatch that start-up runs does the same for a managed bot's head.
  AddWorkerBot(true);
  const std::string next = Msg('c');
  InsertCloudMessage("kestrune.task", next, "unclaimed", "", daemon_->Now() + 10min);
  WriteMetadata(next, "clm_c", "ntf_c");
  ReplyRelease("clm_c", "ntf_c");
  std::vector<MessageDispatchError> errors =
      dispatchReadyQueueHeads(daemon_->sessions, Context::Background());
  // The error count is printed if dispatch reports errors.
  EXPECT_TRUE(errors.empty()) << errors.size();
  EXPECT_EQ(Message(next).Delivery.State, "released");
  EXPECT_EQ(RequestsTo(ReleasePath("clm_c")).size(), 1u);
}

TEST_F(CloudClaimsTest, HandlingStartIsPublishedInTheBackground) {
  const std::string id = Msg('a');
  const std::string lost = Msg('b');
  InsertCloudMessage("doc.mention", id, "claimed", "owner:acme.worker", daemon_->Now() + 10min);
  WriteMetadata(id, "clm_a", "ntf_a");
  if (HasFatalFailure()) return;
  // Polls the log every 20 ms until at least n events of this kind appear or 15 seconds pass, then
  // returns whatever it found. The background publishes finish at no fixed time.
  auto waitForEvents = [&](const std::string& event, size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (LogEvents(event).size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    return LogEvents(event);
  };

  // Two publishes for the message with metadata and one for the message without. The calls return
  // before their requests finish, so the results are read from the log.
  publishCloudHandlingStartBestEffortAsync(daemon_->cloud, "acme.worker", id);
  publishCloudHandlingStartBestEffortAsync(daemon_->cloud, "acme.worker", id);
  publishCloudHandlingStartBestEffortAsync(daemon_->cloud, "acme.worker", lost);
  ASSERT_EQ(waitForEvents("notification.handling_activity.end", 2).size(), 2u);
  std::vector<nlohmann::json> failed = waitForEvents("notification.handling_start_failed", 1);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "warn");
  EXPECT_EQ(failed[0]["data"]["message_id"], lost);
  EXPECT_EQ(failed[0]["data"]["profile"], "acme.worker");
  std::vector<RecordedHTTPRequest> sent = RequestsTo("/agents/me/notifications/claim/clm_a/activity/handling");
  ASSERT_EQ(sent.size(), 2u);
  // Each publish gets its own Idempotency-Key. Two separate starts are two mutations, unlike the
  // replayed release above, which reused its key.
  EXPECT_NE(sent[0].Header("Idempotency-Key"), sent[1].Header("Idempotency-Key"));
  EXPECT_EQ(nlohmann::json::parse(sent[0].Body), nlohmann::json({{"action", "start"}}));
  std::vector<nlohmann::json> ended = LogEvents("notification.handling_activity.end");
  EXPECT_EQ(ended[0]["data"]["ok"], true);
  EXPECT_EQ(ended[0]["data"]["action"], "start");

  // What is refused before anything is sent.
  struct Case {
    std::string profile, message, action, error;
  };
  // Profiles that differ from acme.worker only by a missing dot or a capital letter are refused as
  // invalid targets. The action "done" is refused, and acme.ghost is not loaded.
  const Case cases[] = {
      {"acmeworker", id, "start", "invalid notification handling target"},
      {"Acme.worker", id, "start", "invalid notification handling target"},
      {"acme.worker", id, "done", "invalid notification handling action"},
      {"acme.ghost", id, "start", "notification profile is not loaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Status s = publishCloudMessageHandlingActivity(daemon_->cloud, Context::Background(), c.profile,
                                                   c.message, c.action, "", "");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
  }
  // Rewrites the message's private metadata with a different BaseURL while keeping its ids. The
  // publish is refused because the loaded profile no longer matches the metadata.
  PrivateCloudMessageMetadata moved;
  moved.LocalMessageID = id;
  moved.Source = "vantle";
  moved.Profile = "acme.worker";
  moved.BaseURL = "https://elsewhere.example.test";
  moved.NotificationID = "ntf_a";
  moved.ClaimID = "clm_a";
  moved.ClaimedAt = busTime(daemon_->Now());
  moved.LeaseExpiresAt = busTime(daemon_->Now() + 10min);
  ASSERT_TRUE(WritePrivateCloudMessageMetadata(paths_, moved));
  Status s = publishCloudMessageHandlingActivity(daemon_->cloud, Context::Background(),
                                                 "acme.worker", id, "start", "", "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "notification profile no longer matches private metadata");
  EXPECT_EQ(RequestsTo("/agents/me/notifications/claim/clm_a/activity/handling").size(), 2u);
}

class SessionClaimsTest : public CloudClaimsTest {
 protected:
  void SetUp() override {
    CloudClaimsTest::SetUp();
    if (HasFatalFailure()) return;
    // The session id and generation are padded to fixed lengths. sessionClaimHolder builds holder_
    // from both, and the cloud rows below are claimed under that holder.
    session_.SessionID = "sess_" + std::string(24, 's');
    session_.Generation = "gen_" + std::string(20, 'g');
    session_.Profile = "acme.worker";
    session_.BotName = "worker";
    session_.State = "alive";
    holder_ = sessionClaimHolder(session_.SessionID, session_.Generation);
    // Replaces the session record writer with one that only records each record in written_. The
    // tests can then check how many stale records were written, and what state they had, without
    // touching disk.
    daemon_->sessions.setSessionRecordWriter([this](const Paths&, const SessionRecord& record) {
      written_.push_back(record);
      return Ok();
    });
  }

  std::expected<std::vector<std::string>, SocketError> MarkStale() {
    MutexLock session(daemon_->sessions.mu());
    // Holds the session mutex for the call and marks session_ stale with reason
    // "tmux_session_missing". Returns the released message ids, or a socket error.
    return markSessionStaleLocked(daemon_->sessions, "tmux_session_missing", session_);
  }

  // Marks the local message id claimed by the session until lease.
  void ClaimForSession(const std::string& id, Time lease) {
    // Sets the claim directly in message_recipients under the bus mutex, putting a locally sent
    // message into the same claimed state as the cloud rows.
    MutexLock bus(daemon_->messages.mu());
    Result<Statement> st = daemon_->messages.store()->db().Prepare(
        "UPDATE message_recipients SET delivery_state = 'claimed', claim_holder = ?, "
        "lease_expires_at = ? WHERE message_id = ?");
    // All three parameters must bind and the statement must run to completion. Any failure there
    // is fatal for the calling test.
    ASSERT_TRUE(st && st->BindText(1, holder_) && st->BindText(2, busTime(lease)) &&
                st->BindText(3, id) && st->StepAll());
  }

  SessionRecord session_;
  std::string holder_;
  std::vector<SessionRecord> written_;
};

TEST_F(SessionClaimsTest, EachClaimTakesItsOwnRoad) {
  // Each message is set up for a different outcome. withAck has a pending ack and renew, declined
  // has a declined-duplicate release, orphan has an expired lease and no metadata, expired has an
  // expired lease with metadata, and live has a current lease.
  const std::string local = SendToWorker();
  const std::string withAck = Msg('a');
  const std::string declined = Msg('b');
  const std::string orphan = Msg('c');
  const std::string expired = Msg('d');
  const std::string live = Msg('e');
  const Time lease = daemon_->Now() + 10min;
  ClaimForSession(local, lease);
  InsertCloudMessage("doc.mention", withAck, "claimed", holder_, lease);
  InsertCloudMessage("doc.mention", declined, "claimed", holder_, lease);
  InsertCloudMessage("doc.mention", orphan, "claimed", holder_, daemon_->Now() - 1min);
  InsertCloudMessage("doc.mention", expired, "claimed", holder_, daemon_->Now() - 1min);
  InsertCloudMessage("doc.mention", live, "claimed", holder_, lease);
  // Metadata is written for every cloud message except orphan, whose missing metadata decides its
  // outcome.
  for (const auto& [id, c] : {std::pair{withAck, 'a'}, {declined, 'b'}, {expired, 'd'}, {live, 'e'}}) {
    WriteMetadata(id, std::string("clm_") + c, std::string("ntf_") + c);
  }
  // Only clm_d gets a release reply, because only the expired claim is released at the service.
  ReplyRelease("clm_d", "ntf_d");
  if (HasFatalFailure()) return;

  // Builds a selector for acme.worker whose claim and notification ids follow the letter. ttl is
  // given only for the renew.
  auto selector = [](const std::string& op, const std::string& id, char c, Duration ttl = 0ms) {
    ClaimOperationSelector s;
    s.Operation = op;
    s.Profile = "acme.worker";
    s.LocalMessageID = id;
    s.ClaimID = std::string("clm_") + c;
    s.NotificationID = std::string("ntf_") + c;
    s.LeaseTTL = ttl;
    return s;
  };
  ASSERT_TRUE(BeginCloudNotificationClaimOperationForHolder(paths_, selector("ack", withAck, 'a'),
                                                            holder_, "", Time{}));
  ASSERT_TRUE(BeginCloudNotificationClaimOperationForHolder(
      paths_, selector("renew", withAck, 'a', 60s), holder_, "", Time{}));
  ASSERT_TRUE(BeginDeclinedDuplicateCloudNotificationReleaseOperation(paths_, "acme.worker",
                                                                      declined, "clm_b", "ntf_b",
                                                                      Time{}));

  std::expected<std::vector<std::string>, SocketError> released = MarkStale();
  ASSERT_TRUE(released) << released.error().Message;
  // Every claim the session held is listed except withAck, whose pending ack keeps it. The local
  // message comes first.
  EXPECT_EQ(*released, (std::vector<std::string>{local, declined, orphan, expired, live}));
  // Marking the session stale writes its record exactly once, with state "stale".
  ASSERT_EQ(written_.size(), 1u);
  EXPECT_EQ(written_[0].State, "stale");

  EXPECT_EQ(Message(local).Delivery.State, "unclaimed");
  EXPECT_EQ(ReleaseReason(local), "tmux_session_missing");
  // A pending ack keeps the claim; its renew is abandoned all the same.
  EXPECT_EQ(Message(withAck).Delivery.State, "claimed");
  std::vector<CloudNotificationClaimOperation> pending = Pending();
  ASSERT_EQ(pending.size(), 2u);
  // Two operations stay pending and neither is the renew, which was abandoned.
  for (const CloudNotificationClaimOperation& op : pending) EXPECT_NE(op.Operation, "renew");
  // A declined duplicate release is no pending end: requeued like a live claim.
  EXPECT_EQ(Message(declined).Delivery.State, "unclaimed");
  // Requeuing keeps the original cloud lease instead of clearing it.
  EXPECT_EQ(Message(declined).Delivery.LeaseExpiresAt, busTime(lease));
  // Missing metadata wins over the expired lease.
  EXPECT_EQ(Message(orphan).Delivery.State, "released");
  EXPECT_EQ(ReleaseReason(orphan), "private_metadata_unavailable");
  // The expired claim is released at the service as "lease_expired".
  EXPECT_EQ(Message(expired).Delivery.State, "released");
  // The release clears the claim holder.
  EXPECT_FALSE(Message(expired).Delivery.ClaimHolder);
  ASSERT_EQ(RequestsTo(ReleasePath("clm_d")).size(), 1u);
  ASSERT_EQ(DoneCount(), 1u);
  // The single done entry records the "lease_expired" reason and the holder that owned the claim.
  for (const auto& entry : std::filesystem::directory_iterator(paths_.OpsDone)) {
    nlohmann::json done = nlohmann::json::parse(::vantle::testing::ReadFileOrEmpty(entry.path()));
    EXPECT_EQ(done["release_reason"], "lease_expired");
    EXPECT_EQ(done["claim_holder"], holder_);
  }
  // The live claim goes back to the queue under the same cloud lease.
  EXPECT_EQ(Message(live).Delivery.State, "unclaimed");
  EXPECT_EQ(Message(live).Delivery.LeaseExpiresAt, busTime(lease));
  // The live claim is requeued without contacting the service.
  EXPECT_EQ(RequestsTo(ReleasePath("clm_e")).size(), 0u);

  std::vector<nlohmann::json> logged = LogEvents("session.stale");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["data"]["reason"], "tmux_session_missing");
  // The count of released messages matches the five ids returned above.
  EXPECT_EQ(logged[0]["data"]["released_messages"], 5);
  EXPECT_EQ(logged[0]["level"], "info");

  // A second pass finds only the claim the pending ack keeps.
  MutexLock session(daemon_->sessions.mu());
  // Runs under the session lock taken on the line above. The pass releases nothing, because only
  // withAck's claim is left and its pending ack keeps it.
  std::expected<std::vector<std::string>, SocketError> again =
      releaseSessionClaimsLocked(daemon_->sessions, "again", session_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST_F(SessionClaimsTest, FailureAtTheThirdCloudClaimKeepsEarlierWork) {
  const std::string local = SendToWorker();
  const Time lease = daemon_->Now() + 10min;
  ClaimForSession(local, lease);
  const std::string ids[] = {Msg('a'), Msg('b'), Msg('c'), Msg('d'), Msg('e')};
  for (size_t i = 0; i < 5; ++i) {
    InsertCloudMessage("doc.mention", ids[i], "claimed", holder_, lease);
    // The claim and notification ids use the index, so the message ids[2] has clm_2.
    WriteMetadata(ids[i], "clm_" + std::to_string(i), "ntf_" + std::to_string(i));
  }
  {
    // The third message's row refuses every change.
    MutexLock bus(daemon_->messages.mu());
    // A temporary trigger makes every update of the row for ids[2] abort, so the third cloud claim
    // fails partway through the pass.
    ASSERT_TRUE(daemon_->messages.store()->db().Exec(
        "CREATE TEMP TRIGGER refuse_third BEFORE UPDATE ON message_recipients WHEN "
        "OLD.message_id = '" + ids[2] + "' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  if (HasFatalFailure()) return;

  std::expected<std::vector<std::string>, SocketError> released = MarkStale();
  // The pass stops at the first failure and reports it as an upstream error.
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().Code, "UPSTREAM_ERROR");
  EXPECT_EQ(released.error().Message, "message operation failed");
  // The local message and the first two cloud claims stay unclaimed, because work done before the
  // failure is not rolled back. ids[2] onward stay claimed.
  EXPECT_EQ(Message(local).Delivery.State, "unclaimed");
  EXPECT_EQ(Message(ids[0]).Delivery.State, "unclaimed");
  EXPECT_EQ(Message(ids[1]).Delivery.State, "unclaimed");
  for (size_t i = 2; i < 5; ++i) EXPECT_EQ(Message(ids[i]).Delivery.State, "claimed") << i;
  // The session is still recorded as stale once, even though releasing its claims failed.
  ASSERT_EQ(written_.size(), 1u);
  EXPECT_EQ(written_[0].State, "stale");
  std::vector<nlohmann::json> logged = LogEvents("session.stale");
  ASSERT_EQ(logged.size(), 1u);
  // The failed pass logs at warn with the error code, and reports 0 released messages even though
  // three messages were handed back.
  EXPECT_EQ(logged[0]["level"], "warn");
  EXPECT_EQ(logged[0]["data"]["error_code"], "UPSTREAM_ERROR");
  EXPECT_EQ(logged[0]["data"]["released_messages"], 0);
}

// What a stale session hands back to the queue ends the waits of its
// profile's ready-queue signals (a main runtime on the wake socket); a pass
// that hands back nothing does not.
TEST_F(SessionClaimsTest, HandedBackClaimsRaiseTheProfilesReadyQueueSignals) {
  // Subscribes a cancelable context to the ready-queue signals of acme.worker for worker, runs a
  // stale pass, and reports whether the signal cancelled the context. The subscription lives only
  // for one call, so each pass is judged alone.
  auto raisedBy = [&](const char* pass) {
    SCOPED_TRACE(pass);
    auto [woken, wake] = WithCancel(Context::Background());
    ReadyQueueSignals::Subscription waiting(daemon_->messages.readyQueueSignals(), "acme.worker",
                                            "worker", wake);
    EXPECT_TRUE(MarkStale());
    return woken.Done();
  };
  // With no claims held, the pass hands nothing back and the context stays open.
  EXPECT_FALSE(raisedBy("nothing held"));

  const Time lease = daemon_->Now() + 10min;
  InsertCloudMessage("doc.mention", Msg('a'), "claimed", holder_, lease);
  WriteMetadata(Msg('a'), "clm_a", "ntf_a");
  // A requeued live cloud claim wakes the subscriber.
  EXPECT_TRUE(raisedBy("a live cloud claim"));
  EXPECT_EQ(Message(Msg('a')).Delivery.State, "unclaimed");

  const std::string local = SendToWorker();
  ClaimForSession(local, lease);
  // A requeued local claim wakes the subscriber too.
  EXPECT_TRUE(raisedBy("a local claim"));
  EXPECT_EQ(Message(local).Delivery.State, "unclaimed");
}

TEST(InternalRequestTest, RecordsCarryTheirOperationProfileAndMessage) {
  // The request id is "internal_" followed by the operation with its dot turned into an
  // underscore, so "cloud.stale_kestrune_release" gives "internal_cloud_stale_kestrune_release"
  // and "repair.startup" gives "internal_repair_startup".
  SocketRequest stale =
      internalCloudReleaseSocketRequest("cloud.stale_kestrune_release", "acme.worker", Msg('a'));
  EXPECT_EQ(stale.ID, "internal_cloud_stale_kestrune_release");
  EXPECT_EQ(stale.Op, "cloud.stale_kestrune_release");
  ASSERT_TRUE(stale.Auth);
  EXPECT_EQ(stale.Auth->Mode, "internal");
  EXPECT_EQ(stale.Auth->Profile, "acme.worker");
  // Internal auth carries the profile and no capability.
  EXPECT_TRUE(stale.Auth->Capability.empty());
  EXPECT_EQ(stale.Params->dump(), R"({"message_id":")" + Msg('a') + R"("})");
  SocketRequest repair = internalCloudReleaseSocketRequest("repair.startup", "", "");
  EXPECT_EQ(repair.ID, "internal_repair_startup");
  EXPECT_EQ(repair.Auth->Profile, "");
  // The params always carry message_id, even when it is empty.
  EXPECT_EQ(repair.Params->dump(), R"({"message_id":""})");
  // A diagnosed request is kept for a stale release; any other gives way.
  EXPECT_EQ(staleKestruneReleaseSocketRequest("acme.worker", Msg('a'), &repair).ID,
            "internal_repair_startup");
  // A copy with an operation other than repair.startup is replaced by a fresh stale-release
  // request for the given profile and message.
  SocketRequest plain = repair;
  plain.Op = "not.diagnosed";
  EXPECT_EQ(staleKestruneReleaseSocketRequest("acme.worker", Msg('a'), &plain).ID,
            "internal_cloud_stale_kestrune_release");
}

}  // namespace cloud_claims_test
}  // namespace vantle::bus
