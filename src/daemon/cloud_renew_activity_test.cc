// Cloud renew and handling activity through a real daemon, its
// claim-operation journal and a fake notification API: the renew's journaled
// road and its answer checks, replays and resumes; the publication of
// handling activities, their log events and their background start; and the
// completion of a cloud activity (ack, then the "complete" publication).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/timefmt.h"
#include "cloud/cloud_metadata.h"
#include "cloud/handling_activity.h"
#include "cloud/http_notification_client.h"
#include "core/diagnostics.h"
#include "store/bus_time.h"
#include "store/inbox.h"
#include "testing/fake_notification_api.h"
#include "testing/cloud_daemon_test.h"
#include "testing/local_bus_daemon.h"

namespace vantle::bus {
namespace cloud_renew_activity_test {

using namespace std::chrono_literals;
using ::vantle::testing::Claim;
using ::vantle::testing::ClaimPath;
using ::vantle::testing::FakeNotificationAPI;
using ::vantle::testing::FakeReply;
using ::vantle::testing::Msg;
using ::vantle::testing::Ntf;
using ::vantle::testing::Op;
using ::vantle::testing::RecordedHTTPRequest;

// Holder recorded on every message ClaimedMessage inserts. A renew must leave it in place.
const std::string kOwnerHolder = "owner:acme.worker";

// A renew answer for claim and notification with the given times ("" leaves one out).
std::string LeaseReply(const std::string& claim, const std::string& notification,
                       const std::string& leaseExpiresAt, const std::string& claimedAt = "") {
  // For example, LeaseReply("clm_a", "ntf_a", "2030-01-02T03:04:05Z") gives an object with those
  // three fields and no claimed_at. Passing "" drops a time, which is how the tests send answers
  // missing a field.
  nlohmann::json body = {{"claim_id", claim}, {"notification_id", notification}};
  if (!leaseExpiresAt.empty()) body["lease_expires_at"] = leaseExpiresAt;
  if (!claimedAt.empty()) body["claimed_at"] = claimedAt;
  return body.dump();
}

// Adds helpers on top of CloudDaemonTest to insert claimed cloud messages, read their private
// metadata back, and poll the log for events.
class CloudRenewActivityTest : public ::vantle::testing::CloudDaemonTest {
 protected:
  // A claimed cloud message c of acme.worker held by the owner, with its
  // metadata (claim clm_c, notification ntf_c, claimed_at kClaimedAt) and a
  // lease `lease` ahead of the clock.
  std::string ClaimedMessage(char c, Duration lease = 10min) {
    // The message gets claimed state, owner holder and a lease of now + lease on the test clock.
    // WriteMetadata gives the private metadata the same lease and the fixed kClaimedAt, so a
    // renew's effect on either field can be seen.
    const std::string id = Msg(c);
    InsertCloudMessage("notification.mention", id, "claimed", kOwnerHolder, clock_->Now() + lease);
    WriteMetadata(id, Claim(c), Ntf(c), lease, kClaimedAt);
    return id;
  }

  // A failed read is a non-fatal failure and yields empty metadata, so the comparisons that follow
  // fail visibly instead of crashing.
  PrivateCloudMessageMetadata Metadata(const std::string& id) {
    Result<PrivateCloudMessageMetadata> m =
        ReadPrivateCloudMessageMetadata("acme.worker", id, paths_);
    EXPECT_TRUE(m) << m.error().message();
    return m.value_or(PrivateCloudMessageMetadata{});
  }

  // The lines of event once at least n are there, or what is there after 15 s.
  std::vector<nlohmann::json> WaitForEvents(const std::string& event, size_t n) {
    // Polls every 20 ms for up to 15 s. The caller checks the count, so a timeout shows up as a
    // size mismatch rather than a hang.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (LogEvents(event).size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    return LogEvents(event);
  }

  // A fixed claim time. Tests compare against it to tell whether a renew answer replaced
  // claimed_at or left it alone.
  static constexpr const char* kClaimedAt = "2029-12-31T00:00:00Z";
};

TEST_F(CloudRenewActivityTest, RenewTakesTheServicesExpiryAndReplaysOnlyByOpID) {
  const std::string id = ClaimedMessage('a');
  const std::string op = Op('a');
  const std::string renewPath = ClaimPath(Claim('a'), "renew");
  // The answer carries both a new expiry and a new claimed_at, so the test can see both taken into
  // the metadata.
  api_.SetReply(renewPath,
                FakeReply{.Body = LeaseReply(Claim('a'), Ntf('a'), "2030-01-02T03:04:05Z",
                                             "2030-01-01T00:00:00Z")});

  nlohmann::json renewed = ResultOf(
      Call("messages.renew", {{"message_id", id}, {"op_id", op}, {"lease_ttl_ms", 120000}}));
  ASSERT_TRUE(renewed.is_object());
  EXPECT_EQ(renewed["delivery"]["state"], "claimed");
  EXPECT_EQ(renewed["lease_expires_at"], "2030-01-02T03:04:05.000000000Z");

  std::vector<RecordedHTTPRequest> sent = RequestsTo(renewPath);
  ASSERT_EQ(sent.size(), 1u);
  // The op ID is the idempotency key, which lets the service dedupe a resent renew.
  EXPECT_EQ(sent[0].Header("Idempotency-Key"), op);
  nlohmann::json body = nlohmann::json::parse(sent[0].Body);
  EXPECT_EQ(body["lease_ttl_ms"], 120000);
  EXPECT_EQ(body["op_id"], op);

  MessageEnvelope stored = Message(id);
  EXPECT_EQ(stored.Delivery.State, "claimed");
  EXPECT_EQ(stored.Delivery.ClaimHolder.value_or(""), kOwnerHolder);
  EXPECT_EQ(stored.Delivery.LeaseExpiresAt.value_or(""), "2030-01-02T03:04:05.000000000Z");
  PrivateCloudMessageMetadata metadata = Metadata(id);
  EXPECT_EQ(metadata.LeaseExpiresAt, "2030-01-02T03:04:05Z");
  EXPECT_EQ(metadata.ClaimedAt, "2030-01-01T00:00:00Z");

  // A finished renew leaves no pending journal entry. Its record, named op.json, sits in the done
  // directory with the operation and its lease time.
  EXPECT_TRUE(OpFiles(paths_.OpsPending).empty());
  ASSERT_EQ(OpFiles(paths_.OpsDone), std::vector<std::string>{op + ".json"});
  nlohmann::json done = ReadOp(paths_.OpsDone, op);
  EXPECT_EQ(done["operation"], "renew");
  EXPECT_EQ(done["lease_ttl_ms"], 120000);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE event_type = 'message.renewed'"), 1);

  // The "_proxied" filter makes sure no proxied-mutation line slips into a renew. The expected
  // order has the remote answer before the local completion, and lease.renewed last.
  std::vector<std::string> order;
  for (const std::string& msg : LogMessages()) {
    if (msg.starts_with("notification.cloud_mutation.") || msg == "lease.renewed" ||
        msg.ends_with("_proxied")) {
      order.push_back(msg);
    }
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{
                "notification.cloud_mutation.start", "notification.cloud_mutation.remote_end",
                "notification.cloud_mutation.local_complete", "lease.renewed"}));
  std::vector<nlohmann::json> start = LogEvents("notification.cloud_mutation.start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["data"]["lease_ttl_ms"], 120000);

  // The same op id again: replayed from the done record, no call, no event.
  nlohmann::json again = ResultOf(
      Call("messages.renew", {{"message_id", id}, {"op_id", op}, {"lease_ttl_ms", 120000}}));
  ASSERT_TRUE(again.is_object());
  EXPECT_EQ(again["lease_expires_at"], "2030-01-02T03:04:05.000000000Z");
  EXPECT_EQ(RequestsTo(renewPath).size(), 1u);
  EXPECT_EQ(LogEvents("lease.renewed").size(), 1u);

  // Without an op id a completed renew is never replayed: a new operation.
  ASSERT_TRUE(
      ResultOf(Call("messages.renew", {{"message_id", id}, {"lease_ttl_ms", 120000}})).is_object());
  sent = RequestsTo(renewPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].Header("Idempotency-Key"), op);
  EXPECT_EQ(OpFiles(paths_.OpsDone).size(), 2u);
  EXPECT_EQ(LogEvents("lease.renewed").size(), 2u);
}

TEST_F(CloudRenewActivityTest, PendingRenewIsResumedOnlyForItsLeaseTime) {
  const std::string id = ClaimedMessage('b');
  const std::string op = Op('b');
  const std::string renewPath = ClaimPath(Claim('b'), "renew");
  // A 503 leaves the outcome unknown. The renew stays pending with its lease time, and the error
  // is marked retryable.
  api_.SetReply(renewPath, FakeReply{.Status = 503, .Body = R"({"code":"unavailable"})"});

  ExpectError(Call("messages.renew", {{"message_id", id}, {"op_id", op}, {"lease_ttl_ms", 120000}}),
              "UPSTREAM_ERROR", "notification operation result is uncertain", true);
  ASSERT_EQ(OpFiles(paths_.OpsPending), std::vector<std::string>{op + ".json"});
  EXPECT_EQ(ReadOp(paths_.OpsPending, op)["lease_ttl_ms"], 120000);

  // Its op id with another lease time is not this operation.
  ExpectError(Call("messages.renew", {{"message_id", id}, {"op_id", op}, {"lease_ttl_ms", 60000}}),
              "CONFLICT", "notification operation id conflict");
  EXPECT_EQ(RequestsTo(renewPath).size(), 1u);

  // Without an op id, the same lease time finds it by selector, even after
  // the local lease ran out.
  clock_->Advance(11min);
  api_.SetReply(renewPath,
                FakeReply{.Body = LeaseReply(Claim('b'), Ntf('b'), "2030-01-02T03:04:05Z")});
  nlohmann::json renewed =
      ResultOf(Call("messages.renew", {{"message_id", id}, {"lease_ttl_ms", 120000}}));
  ASSERT_TRUE(renewed.is_object());
  std::vector<RecordedHTTPRequest> sent = RequestsTo(renewPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Header("Idempotency-Key"), op);
  EXPECT_TRUE(OpFiles(paths_.OpsPending).empty());
  EXPECT_EQ(ReadOp(paths_.OpsDone, op)["attempts"], 2);
  EXPECT_EQ(Message(id).Delivery.LeaseExpiresAt.value_or(""), "2030-01-02T03:04:05.000000000Z");

  // The lease parameter left out is 600 s.
  ASSERT_TRUE(ResultOf(Call("messages.renew", {{"message_id", id}})).is_object());
  sent = RequestsTo(renewPath);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(sent[2].Body)["lease_ttl_ms"], 600000);
}

TEST_F(CloudRenewActivityTest, RenewAnswersThatCannotBeKept) {
  struct Case {
    std::string name, reply, code, message, lastError;
    bool retryable;
  };
  // Each case renews its own message c, whose claim is clm_c.
  const std::string later = "2030-01-02T03:04:05Z";
  // Each case uses its own message, c, d and e in turn. A missing claimed_at succeeds and keeps
  // kClaimedAt. A reply naming clm_other is a mismatch. An expiry of "soon" fails when the
  // metadata is written. Both failures are retryable and stay pending.
  const Case cases[] = {
      {"no claimed_at", LeaseReply(Claim('c'), Ntf('c'), later), "", "", "", false},
      {"another claim", LeaseReply("clm_other", Ntf('d'), later), "UPSTREAM_ERROR",
       "notification renew response mismatch", "notification renew response mismatch", true},
      {"unkeepable expiry", LeaseReply(Claim('e'), Ntf('e'), "soon"), "UPSTREAM_ERROR",
       "could not write notification metadata", "", true},
  };
  // Advanced after each call, so the next case's ClaimedMessage and Op use the next letter.
  char c = 'c';
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string id = ClaimedMessage(c);
    const std::string op = Op(c);
    // Captured before the call, so a refused answer can be shown to change neither the delivery
    // lease nor the metadata lease.
    const std::string leaseBefore = Message(id).Delivery.LeaseExpiresAt.value_or("");
    const std::string metadataLeaseBefore = Metadata(id).LeaseExpiresAt;
    api_.SetReply(ClaimPath(Claim(c), "renew"), FakeReply{.Body = tc.reply});
    SocketResponse response = Call("messages.renew", {{"message_id", id}, {"op_id", op}});
    ++c;
    if (tc.code.empty()) {
      ASSERT_TRUE(ResultOf(response).is_object());
      EXPECT_EQ(Metadata(id).ClaimedAt, kClaimedAt);
      EXPECT_EQ(Metadata(id).LeaseExpiresAt, later);
      continue;
    }
    ExpectError(response, tc.code, tc.message, tc.retryable);
    EXPECT_EQ(Message(id).Delivery.LeaseExpiresAt.value_or(""), leaseBefore);
    EXPECT_EQ(Metadata(id).LeaseExpiresAt, metadataLeaseBefore);
    nlohmann::json pending = ReadOp(paths_.OpsPending, op);
    ASSERT_TRUE(pending.is_object());
    EXPECT_EQ(pending["state"], "pending");
    if (!tc.lastError.empty()) {
      EXPECT_EQ(pending["last_error"], tc.lastError);
    } else {
      // Only the presence of last_error is checked for this case, not its exact text.
      EXPECT_FALSE(pending.value("last_error", "").empty());
    }
  }
  // Only the first case, the one without claimed_at, counts as a renewal.
  EXPECT_EQ(LogEvents("lease.renewed").size(), 1u);
}

TEST_F(CloudRenewActivityTest, RenewOfAnExpiredLeaseWithoutAPendingRenewIsRefused) {
  const std::string shortLived = ClaimedMessage('f', 30s);
  // One minute past a 30 s lease. With no pending renew to resume, the renew is refused before any
  // request or journal entry.
  clock_->Advance(1min);
  ExpectError(Call("messages.renew", {{"message_id", shortLived}}), "CONFLICT",
              "message state conflict");
  EXPECT_TRUE(RequestsTo(ClaimPath(Claim('f'), "renew")).empty());
  EXPECT_TRUE(OpFiles(paths_.OpsPending).empty());

  // A lease the service itself granted short runs out the same way.
  const std::string renewed = ClaimedMessage('g');
  // The service grants only 5 s. After 6 s the lease has lapsed locally, and the second renew is
  // refused just like the first, so the request count stays 1.
  api_.SetReply(ClaimPath(Claim('g'), "renew"),
                FakeReply{.Body = LeaseReply(Claim('g'), Ntf('g'),
                                             FormatRFC3339Trimmed(clock_->Now() + 5s))});
  ASSERT_TRUE(ResultOf(Call("messages.renew", {{"message_id", renewed}})).is_object());
  clock_->Advance(6s);
  ExpectError(Call("messages.renew", {{"message_id", renewed}}), "CONFLICT",
              "message state conflict");
  EXPECT_EQ(RequestsTo(ClaimPath(Claim('g'), "renew")).size(), 1u);
}

TEST_F(CloudRenewActivityTest, HandlingRefusalsComeBeforeAnythingIsReadOrSent) {
  const std::string id = ClaimedMessage('h');
  // This ID is never inserted and has no metadata, so reaching a metadata read for it would
  // produce a different error.
  const std::string noMetadata = Msg('i');
  // Metadata of a message whose profile has moved to another service.
  const std::string moved = ClaimedMessage('j');
  PrivateCloudMessageMetadata elsewhere = Metadata(moved);
  // Points the metadata at another service, so it no longer matches the profile's base URL.
  elsewhere.BaseURL = "https://elsewhere.example.test";
  ASSERT_TRUE(WritePrivateCloudMessageMetadata(paths_, elsewhere));

  struct Case {
    std::string profile, message, action, error;
  };
  // The first four cases use the metadata-less message but still get target or action errors,
  // which shows profile, message ID and action are validated before anything is read.
  const Case cases[] = {
      // The target is checked before any read: the message has no metadata.
      {"acme", noMetadata, "start", "invalid notification handling target"},
      {"Acme.worker", noMetadata, "start", "invalid notification handling target"},
      {"acme.worker", "msg_short", "start", "invalid notification handling target"},
      {"acme.worker", noMetadata, "done", "invalid notification handling action"},
      {"acme.worker", moved, "start", "notification profile no longer matches private metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile + " " + c.message + " " + c.action);
    Status s = publishCloudMessageHandlingActivity(daemon_->cloud, Context::Background(), c.profile,
                                                   c.message, c.action, "", "");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
  }
  // None of the refusals sent a request or logged a start or end event.
  EXPECT_TRUE(api_.Requests().empty());
  EXPECT_TRUE(LogEvents("notification.handling_activity.start").empty());
  EXPECT_TRUE(LogEvents("notification.handling_activity.end").empty());

  // The metadata read's error comes back unchanged.
  Status missing = publishCloudMessageHandlingActivity(daemon_->cloud, Context::Background(),
                                                       "acme.worker", noMetadata, "start", "", "");
  ASSERT_FALSE(missing);
  // The error is compared with a direct read of the same missing metadata, proving the publisher
  // passes it through unchanged.
  EXPECT_EQ(missing.error().message(),
            ReadPrivateCloudMessageMetadata("acme.worker", noMetadata, paths_).error().message());
  EXPECT_TRUE(api_.Requests().empty());
  (void)id;
}

TEST_F(CloudRenewActivityTest, HandlingEndEventTellsDurationRequestAndFailureKind) {
  const std::string id = ClaimedMessage('k');
  const std::string path = ClaimPath(Claim('k'), "activity/handling");
  const std::string ok = R"({"ok":true,"activity":{"action":"clear"}})";

  // A success that takes 1.2 s is logged at warn.
  api_.SetReply(path, FakeReply{.Body = ok, .Delay = 1200ms});
  ASSERT_TRUE(publishCloudMessageHandlingActivity(daemon_->cloud, Context::Background(),
                                                  "acme.worker", id, "clear", "", Op('k')));
  std::vector<nlohmann::json> ended = LogEvents("notification.handling_activity.end");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["level"], "warn");
  EXPECT_EQ(ended[0]["data"]["ok"], true);
  EXPECT_GE(ended[0]["data"]["duration_ms"].get<int64_t>(), 1200);
  EXPECT_EQ(ended[0]["data"]["op_id"], Op('k'));
  // A success carries neither an outcome, since none was given, nor an error kind.
  EXPECT_FALSE(ended[0]["data"].contains("outcome"));
  EXPECT_FALSE(ended[0]["data"].contains("error_kind"));

  // Inside a socket request: its fields, but the publication's own op id.
  api_.SetReply(path, FakeReply{.Body = ok});
  SocketRequest request =
      OwnerRequest("activity.complete", {{"message_id", id}, {"op_id", Op('r')}});
  request.ID = "req_" + std::string(28, 'z');
  // Both start and end events take request_id, op and auth_mode from the socket request in the
  // context. op_id stays the publication's own Op('p'), not the request's Op('r').
  const Context ctx = contextWithSocketRequest(Context::Background(), request);
  ASSERT_TRUE(publishCloudMessageHandlingActivity(daemon_->cloud, ctx, "acme.worker", id,
                                                  "complete", "no_response", Op('p')));
  std::vector<nlohmann::json> started = LogEvents("notification.handling_activity.start");
  ended = LogEvents("notification.handling_activity.end");
  ASSERT_EQ(started.size(), 2u);
  ASSERT_EQ(ended.size(), 2u);
  for (const nlohmann::json* event : {&started[1], &ended[1]}) {
    const nlohmann::json& data = event->at("data");
    EXPECT_EQ(data.value("request_id", ""), request.ID);
    EXPECT_EQ(data.value("op", ""), "activity.complete");
    EXPECT_EQ(data.value("auth_mode", ""), "owner");
    EXPECT_EQ(data.value("op_id", ""), Op('p'));
    EXPECT_EQ(data.value("action", ""), "complete");
    EXPECT_EQ(data.value("outcome", ""), "no_response");
  }
  // Fast and successful, so both events stay at info.
  EXPECT_EQ(started[1]["level"], "info");
  EXPECT_EQ(ended[1]["level"], "info");

  // A 503 is an uncertain answer.
  api_.SetReply(path, FakeReply{.Status = 503, .Body = R"({"code":"unavailable"})"});
  EXPECT_FALSE(publishCloudMessageHandlingActivity(daemon_->cloud, Context::Background(),
                                                   "acme.worker", id, "start", "", ""));
  ended = LogEvents("notification.handling_activity.end");
  ASSERT_EQ(ended.size(), 3u);
  EXPECT_EQ(ended[2]["level"], "warn");
  EXPECT_EQ(ended[2]["data"]["ok"], false);
  EXPECT_EQ(ended[2]["data"]["error_kind"], "ambiguous");

  std::vector<RecordedHTTPRequest> sent = RequestsTo(path);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Header("Idempotency-Key"), Op('k'));
  EXPECT_EQ(nlohmann::json::parse(sent[0].Body), nlohmann::json({{"action", "clear"}}));
  EXPECT_EQ(sent[1].Header("Idempotency-Key"), Op('p'));
  // An empty op ID still gets a non-empty, generated idempotency key.
  EXPECT_NE(sent[2].Header("Idempotency-Key"), "");
}

TEST_F(CloudRenewActivityTest, BackgroundStartReturnsAtOnceAndEndsAtItsLimit) {
  const std::string id = ClaimedMessage('l');
  const std::string path = ClaimPath(Claim('l'), "activity/handling");
  // The service never answers (the fake's stop ends the wait at teardown).
  api_.SetReply(path, FakeReply{.Body = R"({"ok":true})", .Delay = 60s});

  constexpr auto kLimit = 300ms;
  const auto start = std::chrono::steady_clock::now();
  publishCloudHandlingStartBestEffortAsync(daemon_->cloud, "acme.worker", id, kLimit);
  // Checked right after the call: nothing has failed yet, so the call returned without waiting for
  // the service.
  EXPECT_TRUE(LogEvents("notification.handling_start_failed").empty());

  std::vector<nlohmann::json> failed = WaitForEvents("notification.handling_start_failed", 1);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(failed.size(), 1u);
  // The failure comes no sooner than the limit and well under 8 s, so it was the limit that ended
  // the wait.
  EXPECT_GE(took, kLimit);
  EXPECT_LT(took, 8s);  // well before the client's own 10 s
  EXPECT_EQ(failed[0]["level"], "warn");
  EXPECT_EQ(failed[0]["data"]["profile"], "acme.worker");
  EXPECT_EQ(failed[0]["data"]["message_id"], id);
  EXPECT_FALSE(failed[0]["data"].value("error", "").empty());
  std::vector<nlohmann::json> ended = LogEvents("notification.handling_activity.end");
  ASSERT_EQ(ended.size(), 1u);
  // The end event records the timeout as "deadline", and the single request shows there was no
  // retry.
  EXPECT_EQ(ended[0]["data"]["error_kind"], "deadline");
  EXPECT_EQ(RequestsTo(path).size(), 1u);
}

TEST_F(CloudRenewActivityTest, ActivityCompleteAcksThenPublishesUnderOneOpID) {
  const std::string id = ClaimedMessage('m');
  const std::string ackPath = ClaimPath(Claim('m'), "ack");
  const std::string handlingPath = ClaimPath(Claim('m'), "activity/handling");
  api_.SetReply(ackPath, FakeReply{.Body = nlohmann::json{{"ok", true},
                                                          {"claim_id", Claim('m')},
                                                          {"notification_id", Ntf('m')}}
                                               .dump()});

  // No op ID is given, so the daemon makes one, and both the ack and the handling publication
  // carry it.
  nlohmann::json completed =
      ResultOf(Call("activity.complete", {{"message_id", id}, {"profile", "acme.worker"}}));
  ASSERT_TRUE(completed.is_object());
  EXPECT_EQ(completed["state"], "acked");
  std::vector<RecordedHTTPRequest> acks = RequestsTo(ackPath);
  std::vector<RecordedHTTPRequest> handled = RequestsTo(handlingPath);
  ASSERT_EQ(acks.size(), 1u);
  ASSERT_EQ(handled.size(), 1u);
  const std::string op = acks[0].Header("Idempotency-Key");
  EXPECT_TRUE(op.starts_with("op_"));
  EXPECT_EQ(handled[0].Header("Idempotency-Key"), op);
  // Completion publishes action "complete" with outcome "no_response".
  EXPECT_EQ(nlohmann::json::parse(handled[0].Body),
            nlohmann::json({{"action", "complete"}, {"outcome", "no_response"}}));
  // Only one done record exists for the shared op ID.
  EXPECT_EQ(OpFiles(paths_.OpsDone), std::vector<std::string>{op + ".json"});
  const std::vector<std::string> log = LogMessages();
  // In the log order the ack comes before the publication's end line, so publishing follows a
  // finished ack.
  const auto acked = std::find(log.begin(), log.end(), "message.ack_proxied");
  const auto published = std::find(log.begin(), log.end(), "notification.handling_activity.end");
  EXPECT_TRUE(acked < published && published != log.end());
}

TEST_F(CloudRenewActivityTest, FailedCompletionPublicationIsRetriedWithoutASecondAck) {
  const std::string id = ClaimedMessage('n');
  const std::string op = Op('n');
  const std::string ackPath = ClaimPath(Claim('n'), "ack");
  const std::string handlingPath = ClaimPath(Claim('n'), "activity/handling");
  api_.SetReply(ackPath, FakeReply{.Body = nlohmann::json{{"ok", true},
                                                          {"claim_id", Claim('n')},
                                                          {"notification_id", Ntf('n')}}
                                               .dump()});
  // The ack succeeds but the handling publication fails with 500, so the call errors as retryable
  // while the message is already acked.
  api_.SetReply(handlingPath, FakeReply{.Status = 500, .Body = R"({"code":"internal"})"});

  ExpectError(
      Call("activity.complete", {{"message_id", id}, {"profile", "acme.worker"}, {"op_id", op}}),
      "UPSTREAM_ERROR", "could not publish handling completion", true);
  EXPECT_EQ(Message(id).Delivery.State, "acked");
  ASSERT_EQ(RequestsTo(ackPath).size(), 1u);
  ASSERT_EQ(RequestsTo(handlingPath).size(), 1u);

  api_.SetReply(handlingPath, FakeReply{.Body = R"({"ok":true,"activity":{"action":"complete"}})"});
  // The retry with the same op ID does not ack again: the ack count stays 1. It only resends the
  // publication, with the same idempotency key both times.
  nlohmann::json completed = ResultOf(
      Call("activity.complete", {{"message_id", id}, {"profile", "acme.worker"}, {"op_id", op}}));
  ASSERT_TRUE(completed.is_object());
  EXPECT_EQ(completed["state"], "acked");
  EXPECT_EQ(RequestsTo(ackPath).size(), 1u);
  std::vector<RecordedHTTPRequest> handled = RequestsTo(handlingPath);
  ASSERT_EQ(handled.size(), 2u);
  for (const RecordedHTTPRequest& r : handled) EXPECT_EQ(r.Header("Idempotency-Key"), op);
  EXPECT_EQ(RequestsTo(ackPath)[0].Header("Idempotency-Key"), op);
}

// A daemon without a notification client.
class HandlingWithoutClientTest : public ::vantle::testing::LocalBusDaemonTest {};

// The second and third cases would otherwise fail the profile or action checks. The missing client
// is reported for all three, so it is checked before the target and the action.
TEST_F(HandlingWithoutClientTest, MissingClientIsReportedFirst) {
  struct Case {
    std::string profile, message, action;
  };
  const Case cases[] = {
      {"acme.worker", Msg('a'), "start"},
      {"Acme.worker", Msg('a'), "start"},
      {"acme.worker", Msg('a'), "done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile + " " + c.action);
    Status s = publishCloudMessageHandlingActivity(daemon_->cloud, Context::Background(), c.profile,
                                                   c.message, c.action, "", "");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "notification client is not configured");
  }
}

}  // namespace cloud_renew_activity_test
}  // namespace vantle::bus
