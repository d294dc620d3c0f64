// The cloud notification intake through a real daemon: against the fake
// notification API over HTTP (stored, declined, refreshed and timed-out
// leases, with what each leaves in the store, the private files and the two
// journals, and a lease request replayed across a restart), and against a
// scripted client that acts while its lease call runs (a cancelled caller, a
// passed deadline, a rotated secret) or fails it as a budgeted pass's time
// runs out, and with a log that fails while the intake takes its locks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cloud/claim_operation.h"
#include "cloud/cloud_ingest.h"
#include "cloud/cloud_metadata.h"
#include "cloud/http_notification_client.h"
#include "cloud/notification_wait_operation.h"
#include "daemon/profile_reload.h"
#include "core/message_spool.h"
#include "store/bus_time.h"
#include "store/inbox.h"
#include "testing/capture_log_writer.h"
#include "testing/cloud_daemon_test.h"
#include "testing/fake_notification_api.h"
#include "testing/local_bus_daemon.h"
#include "testing/stub_notification_client.h"

namespace vantle::bus {
namespace cloud_ingest_test {

using namespace std::chrono_literals;
using ::vantle::testing::FakeGate;
using ::vantle::testing::FakeNotificationAPI;
using ::vantle::testing::FakeReply;
using ::vantle::testing::RecordedHTTPRequest;
using ::vantle::testing::StubNotificationClient;

constexpr char kLeasePath[] = "/agents/me/notifications/lease";
constexpr char kFarFuture[] = "2200-01-01T00:00:00Z";

nlohmann::json MentionLease(const std::string& claim, const std::string& ntf,
                            const std::string& expires = kFarFuture) {
  return {{"claim_id", claim},
          {"notification_id", ntf},
          {"claimed_at", "2026-01-02T03:04:05Z"},
          {"lease_expires_at", expires},
          {"notification",
           {{"id", ntf},
            {"type", "mention"},
            {"doc_slug", "plans"},
            {"doc_title", "Plans"},
            {"from_handle", "ops.writer"},
            {"context", "please review the plan"},
            {"created_at", "2026-01-02T03:00:00Z"}}}};
}

bool IngestPathExists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

size_t IngestFilesIn(const std::string& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return 0;
  size_t n = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) ++n;
  }
  return n;
}

class CloudIngestTest : public ::vantle::testing::LocalBusDaemonTest {
 protected:
  std::string ProfileBaseURL() const override { return api_.BaseURL(); }
  void ConfigureDaemon(DaemonOptions& options) override {
    options.NotificationClient = NewVersionedHTTPNotificationClient("test", nullptr);
  }

  std::expected<bool, SocketError> Ingest(const std::vector<std::string>& kinds = {},
                                          const Context& ctx = Context::Background()) {
    return ingestCloudNotification(daemon_->cloud, ctx, "acme.worker", "", true, Duration::zero(),
                                   kinds);
  }
  void Queue(const nlohmann::json& lease) { api_.QueueLease(SortedJSON::parse(lease.dump())); }

  std::vector<RecordedHTTPRequest> Sent(const std::string& path) {
    std::vector<RecordedHTTPRequest> out;
    for (const RecordedHTTPRequest& r : api_.Requests()) {
      if (r.Path == path) out.push_back(r);
    }
    return out;
  }
  std::string MessageFor(const std::string& ntf) {
    Result<std::optional<std::string>> id =
        FindPrivateCloudMessageByNotificationID("acme.worker", ntf, paths_);
    EXPECT_TRUE(id && *id);
    return id && *id ? **id : "";
  }
  MessageEnvelope Message(const std::string& id) {
    MutexLock bus(daemon_->messages.mu());
    Result<MessageEnvelope> m = GetInboxMessage(*daemon_->messages.store(), "acme.worker", id);
    EXPECT_TRUE(m) << m.error().message();
    return m.value_or(MessageEnvelope{});
  }
  void Exec(const std::string& sql) {
    MutexLock bus(daemon_->messages.mu());
    ASSERT_TRUE(daemon_->messages.store()->db().Exec(sql));
  }
  std::string PendingWait() const {
    return pendingCloudNotificationWaitOperationPath(paths_, "acme.worker", "", {});
  }

  FakeNotificationAPI api_{{.AgentSecret = ::vantle::testing::TestAgentSecret()}};
};

TEST_F(CloudIngestTest, AMentionBecomesAReadyCloudMessage) {
  Queue(MentionLease("clm_a1", "ntf_a1"));
  std::expected<bool, SocketError> got = Ingest();
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_TRUE(*got);

  const std::string id = MessageFor("ntf_a1");
  MessageEnvelope m = Message(id);
  EXPECT_EQ(m.Source, "vantle");
  EXPECT_EQ(m.Kind, "doc.mention");
  EXPECT_EQ(m.From, "@ops.writer");
  EXPECT_EQ(m.Body.Content, "please review the plan");
  EXPECT_EQ(m.Delivery.State, "unclaimed");
  Result<PrivateCloudMessageMetadata> metadata = ReadPrivateCloudMessageMetadata("acme.worker", id, paths_);
  ASSERT_TRUE(metadata) << metadata.error().message();
  EXPECT_EQ(metadata->ClaimID, "clm_a1");
  Result<MessageSpoolLookup> spool = ReadMessageSpool(paths_, "acme.worker", id);
  ASSERT_TRUE(spool);
  EXPECT_TRUE(spool->Found);

  std::vector<RecordedHTTPRequest> leases = Sent(kLeasePath);
  ASSERT_EQ(leases.size(), 1u);
  const std::string op = leases[0].Header("Idempotency-Key");
  EXPECT_TRUE(op.starts_with("op_"));
  nlohmann::json done = nlohmann::json::parse(
      ::vantle::testing::ReadFileOrEmpty(doneCloudNotificationWaitOperationPath(paths_, op)), nullptr, false);
  ASSERT_TRUE(done.is_object());
  EXPECT_TRUE(done.contains("completed_at"));
  EXPECT_EQ(nlohmann::json::parse(leases[0].Body)["lease_holder"], "vantle-bus:acme.worker");
  EXPECT_FALSE(IngestPathExists(PendingWait()));

  std::vector<nlohmann::json> acquired = LogEvents("lease.acquired");
  ASSERT_EQ(acquired.size(), 1u);
  EXPECT_EQ(acquired[0]["data"]["mode"], "new");
  EXPECT_EQ(acquired[0]["data"]["message_id"], id);

  // The stored message now waits, so the next pass leases nothing.
  got = Ingest();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(Sent(kLeasePath).size(), 1u);
  EXPECT_FALSE(IngestPathExists(PendingWait()));
}

TEST_F(CloudIngestTest, NothingIsLeasedWhileACloudMessageOfTheProfileWaits) {
  InsertCloudMessage("doc.mention", "msg_" + std::string(28, 'w'), "unclaimed", "",
                     daemon_->Now() + 10min);
  std::expected<bool, SocketError> got = Ingest();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_TRUE(api_.Requests().empty());
  EXPECT_EQ(IngestFilesIn(paths_.OpsPending), 0u);

  // The bot-level check asks the ready queue instead: a local message waits.
  SendToWorker();
  got = ingestCloudNotification(daemon_->cloud, Context::Background(), "acme.worker", "worker",
                                false, Duration::zero(), {});
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_FALSE(*got);
  EXPECT_TRUE(api_.Requests().empty());
}

TEST_F(CloudIngestTest, ALeasePastTheCallersDeadlineIsAskedForAgainWithTheSameKey) {
  // The caller's deadline leaves time for the request to reach the service on
  // a loaded machine; the answer comes long after it.
  api_.SetReply(kLeasePath, FakeReply{.Body = R"({"ok":true,"lease":null})", .Delay = 30s});
  for (int i = 0; i < 2; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 2s);
    std::expected<bool, SocketError> got = Ingest({}, ctx);
    cancel();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Code, "UPSTREAM_ERROR");
    EXPECT_EQ(got.error().Message, "notification lease timed out");
    EXPECT_TRUE(got.error().Retryable);
    EXPECT_TRUE(IngestPathExists(PendingWait()));
  }
  ASSERT_TRUE(api_.WaitForRequests(2, 5s));
  std::vector<RecordedHTTPRequest> leases = Sent(kLeasePath);
  ASSERT_EQ(leases.size(), 2u);
  EXPECT_EQ(leases[0].Header("Idempotency-Key"), leases[1].Header("Idempotency-Key"));

  // A definite refusal completes the request: the next one has a new key.
  api_.SetReply(kLeasePath, FakeReply{.Status = 403, .Body = R"({"code":"forbidden"})"});
  std::expected<bool, SocketError> refused = Ingest();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message, "notification lease failed");
  EXPECT_TRUE(refused.error().Retryable);
  EXPECT_FALSE(IngestPathExists(PendingWait()));
}

TEST_F(CloudIngestTest, UnwantedLeasesAreDeclinedAndLeaveNoMessage) {
  // A kind outside the caller's kinds: nothing of the message is written.
  Queue(MentionLease("clm_k1", "ntf_k1"));
  std::expected<bool, SocketError> got = Ingest({"kestrune.task"});
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_FALSE(*got);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(IngestFilesIn(paths_.Private), 0u);
  EXPECT_EQ(IngestFilesIn(paths_.Spool), 0u);
  std::vector<RecordedHTTPRequest> released = Sent("/agents/me/notifications/claim/clm_k1/release");
  ASSERT_EQ(released.size(), 1u);
  Result<ClaimOperationLookup> journalled =
      ReadDoneCloudNotificationClaimOperation(paths_, released[0].Header("Idempotency-Key"));
  ASSERT_TRUE(journalled && journalled->Found);
  EXPECT_EQ(journalled->Operation.ReleaseReason, "duplicate_notification_declined");

  // A known notification whose message was acked locally: the new lease goes back.
  Queue(MentionLease("clm_b1", "ntf_b1"));
  ASSERT_TRUE(Ingest().value_or(false));
  const std::string id = MessageFor("ntf_b1");
  Exec("UPDATE message_recipients SET delivery_state = 'acked' WHERE message_id = '" + id + "'");
  Queue(MentionLease("clm_b2", "ntf_b1"));
  got = Ingest();
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_FALSE(*got);
  EXPECT_EQ(Sent("/agents/me/notifications/claim/clm_b2/release").size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(Message(id).Delivery.State, "acked");
  EXPECT_FALSE(IngestPathExists(PendingWait()));
}

TEST_F(CloudIngestTest, AMessageClaimedByAGoneSessionTakesTheNewLease) {
  Queue(MentionLease("clm_c1", "ntf_c1"));
  ASSERT_TRUE(Ingest().value_or(false));
  const std::string id = MessageFor("ntf_c1");
  const std::string session = "sess_" + std::string(24, 'g');
  const std::string generation = "gen_" + std::string(20, 'g');
  Exec("UPDATE message_recipients SET delivery_state = 'claimed', claim_holder = 'session:" + session +
       ":" + generation + "', session_id = '" + session + "', session_generation = '" + generation +
       "', lease_expires_at = '" + busTime(daemon_->Now() + 10min) + "' WHERE message_id = '" + id + "'");

  Queue(MentionLease("clm_c2", "ntf_c1"));
  std::expected<bool, SocketError> got = Ingest();
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_TRUE(*got);
  MessageEnvelope m = Message(id);
  EXPECT_EQ(m.Delivery.State, "unclaimed");
  EXPECT_FALSE(m.Delivery.SessionID);
  Result<PrivateCloudMessageMetadata> metadata = ReadPrivateCloudMessageMetadata("acme.worker", id, paths_);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->ClaimID, "clm_c2");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE event_type = 'message.requeued'"), 1);
  std::vector<nlohmann::json> acquired = LogEvents("lease.acquired");
  ASSERT_EQ(acquired.size(), 2u);
  EXPECT_EQ(acquired[1]["data"]["mode"], "refresh");
  EXPECT_TRUE(Sent("/agents/me/notifications/claim/clm_c2/release").empty());

  // The same message, now unclaimed, given a lease it cannot take: the
  // operation completes and the lease is left to run out.
  Exec("UPDATE message_recipients SET delivery_state = 'released' WHERE message_id = '" + id + "'");
  Queue(MentionLease("clm_c3", "ntf_c1", "2026-01-02T03:14:05Z"));
  got = Ingest();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message, "invalid notification lease");
  EXPECT_TRUE(Sent("/agents/me/notifications/claim/clm_c3/release").empty());
  EXPECT_FALSE(IngestPathExists(PendingWait()));
}

// A lease request replayed across a restart, against the fake notification
// API: the daemon as a crash leaves it, restarted on the same home.
class CloudLeaseReplayTest : public ::vantle::testing::CloudDaemonTest {
 protected:
  std::expected<bool, SocketError> Ingest() {
    return ingestCloudNotification(daemon_->cloud, Context::Background(), "acme.worker", "", true,
                                   Duration::zero(), {});
  }
  // Runs Ingest while the answer to its lease request is held at a gate;
  // during waits until the request is held, then opens the gate.
  std::expected<bool, SocketError> IngestHeldWhile(const std::function<void()>& during) {
    auto gate = std::make_shared<FakeGate>();
    api_.ShapeBuiltInReply(kLeasePath, FakeReply{.Gate = gate});
    std::expected<bool, SocketError> got = false;
    std::thread ingest([&] { got = Ingest(); });
    if (gate->WaitHeld(1, 20s)) {
      during();
    } else {
      ADD_FAILURE() << "the lease request never reached the service";
    }
    gate->Open();
    ingest.join();
    return got;
  }
};

TEST_F(CloudLeaseReplayTest, AReplayedLeaseLeavesAMessageReleasedMeanwhileAlone) {
  api_.QueueLease(SortedJSON::parse(MentionLease("clm_r1", "ntf_r1").dump()));

  // The service grants the lease but its answer is lost on the way.
  api_.ShapeBuiltInReply(kLeasePath, FakeReply{.Drop = true});
  std::expected<bool, SocketError> got = Ingest();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Code, "UPSTREAM_ERROR");
  const std::string pending =
      pendingCloudNotificationWaitOperationPath(paths_, "acme.worker", "", {});
  ASSERT_TRUE(IngestPathExists(pending));

  // The retry gets the very answer and takes the message in; the daemon dies
  // before the operation is done (the done record cannot be written).
  std::vector<RecordedHTTPRequest> leases = RequestsTo(kLeasePath);
  ASSERT_EQ(leases.size(), 1u);
  const std::string key = leases[0].Header("Idempotency-Key");
  const std::string done = doneCloudNotificationWaitOperationPath(paths_, key);
  got = IngestHeldWhile([&] {
    const std::string dir = std::filesystem::path(done).parent_path().string();
    ASSERT_TRUE(::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST);
    ASSERT_EQ(::mkdir(done.c_str(), 0700), 0);
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message, "could not complete notification lease");
  ASSERT_EQ(::rmdir(done.c_str()), 0);
  ASSERT_TRUE(IngestPathExists(pending));
  Result<std::optional<std::string>> found =
      FindPrivateCloudMessageByNotificationID("acme.worker", "ntf_r1", paths_);
  ASSERT_TRUE(found && *found);
  const std::string id = **found;
  ASSERT_EQ(Message(id).Delivery.State, "unclaimed");

  // After the restart a client receives the message; the next ingest replays
  // the lease request, and the client releases the message while its answer
  // is on the way.
  RestartDaemon();
  ASSERT_EQ(
      ResultOf(Call("messages.receive", {{"message_id", id}}))["message"]["delivery"]["state"],
      "claimed");
  const std::string metadataPath = privateCloudMessageMetadataPath(paths_, "acme.worker", id);
  const std::string metadata = ::vantle::testing::ReadFileOrEmpty(metadataPath);
  got = IngestHeldWhile([&] {
    EXPECT_EQ(ResultOf(Call("messages.release", {{"message_id", id}}))["state"], "released");
  });
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_FALSE(*got);
  leases = RequestsTo(kLeasePath);
  ASSERT_EQ(leases.size(), 3u);
  EXPECT_EQ(leases[2].Header("Idempotency-Key"), key);
  EXPECT_EQ(RequestsTo("/agents/me/notifications/claim/clm_r1/release").size(), 1u);

  // The message stays released as the service has it, and the operation is done.
  MessageEnvelope m = Message(id);
  EXPECT_EQ(m.Delivery.State, "released");
  EXPECT_FALSE(m.Delivery.LeaseExpiresAt);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE event_type = 'message.requeued'"), 0);
  EXPECT_EQ(::vantle::testing::ReadFileOrEmpty(metadataPath), metadata);
  EXPECT_FALSE(IngestPathExists(pending));
  EXPECT_TRUE(IngestPathExists(done));
  std::vector<nlohmann::json> ignored = LogEvents("lease.replay_ignored");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0]["data"]["message_id"], id);
  EXPECT_EQ(ignored[0]["data"]["delivery_state"], "released");
  // The take-in was cut short before it logged; the replay takes nothing in.
  EXPECT_TRUE(LogEvents("lease.acquired").empty());

  // Nobody can take it again, and repair finds nothing to release.
  ExpectError(Call("messages.receive", {{"message_id", id}}), "CONFLICT", "message state conflict");
  nlohmann::json repair = ResultOf(Call("messages.repair", {{"dry_run", true}}));
  ASSERT_TRUE(repair.is_object());
  for (const nlohmann::json& action : repair["actions"]) {
    EXPECT_NE(action.value("message_id", ""), id) << action.dump();
  }
}

// The intake beside managed sessions on real tmux: the daemon of the session
// tests with an HTTP notification client (no pollers: the test ingests).
class CloudIngestSessionTest : public ::vantle::testing::ManagedSessionDaemonTest {
 protected:
  void ConfigureDaemon(DaemonOptions& options) override {
    ManagedSessionDaemonTest::ConfigureDaemon(options);
    options.NotificationClient = NewVersionedHTTPNotificationClient("test", nullptr);
  }

  std::expected<bool, SocketError> Ingest() {
    return ingestCloudNotification(daemon_->cloud, Context::Background(), "team.alpha", "", true,
                                   Duration::zero(), {});
  }
  MessageEnvelope Message(const std::string& id) {
    MutexLock bus(daemon_->messages.mu());
    Result<MessageEnvelope> m = GetInboxMessage(*daemon_->messages.store(), "team.alpha", id);
    EXPECT_TRUE(m) << m.error().message();
    return m.value_or(MessageEnvelope{});
  }
  std::string ClaimOf(const std::string& id) {
    Result<PrivateCloudMessageMetadata> metadata = ReadPrivateCloudMessageMetadata("team.alpha", id, paths_);
    EXPECT_TRUE(metadata) << metadata.error().message();
    return metadata ? metadata->ClaimID : "";
  }
};

TEST_F(CloudIngestSessionTest, AClaimOfASessionWhoseTmuxIsGoneGoesToTheNewLease) {
  SocketResponse start = Call("sessions.start", {{"bot", "scribe"}}, "");
  nlohmann::json started = ResultOf(start);
  ASSERT_TRUE(started.is_object()) << (start.Error ? start.Error->Code + " " + start.Error->Message : "");
  const SessionRecord session = Record(started["session"]["session_id"]);
  api_.QueueLease(SortedJSON::parse(MentionLease("clm_t1", "ntf_t1").dump()));
  ASSERT_TRUE(Ingest().value_or(false));
  Result<std::optional<std::string>> found =
      FindPrivateCloudMessageByNotificationID("team.alpha", "ntf_t1", paths_);
  ASSERT_TRUE(found && *found);
  const std::string id = **found;
  ASSERT_TRUE(ResultOf(SessionCall(session, "messages.receive", {{"message_id", id}})).is_object());

  // While the session's tmux runs, its claim stays with it.
  api_.QueueLease(SortedJSON::parse(MentionLease("clm_t2", "ntf_t1").dump()));
  std::expected<bool, SocketError> got = Ingest();
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_FALSE(*got);
  EXPECT_EQ(Message(id).Delivery.State, "claimed");
  EXPECT_EQ(Message(id).Delivery.SessionID, session.SessionID);
  EXPECT_EQ(ClaimOf(id), "clm_t1");
  EXPECT_EQ(Record(session.SessionID).State, "alive");

  // Its tmux server is gone: the next lease takes the message over.
  KillServer(session.SessionName);
  api_.QueueLease(SortedJSON::parse(MentionLease("clm_t3", "ntf_t1").dump()));
  got = Ingest();
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_TRUE(*got);
  EXPECT_EQ(Record(session.SessionID).State, "stale");
  MessageEnvelope m = Message(id);
  EXPECT_EQ(m.Delivery.State, "unclaimed");
  EXPECT_FALSE(m.Delivery.SessionID);
  EXPECT_FALSE(m.Delivery.ClaimHolder);
  EXPECT_EQ(ClaimOf(id), "clm_t3");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE event_type = 'message.requeued' AND message_id = '" +
                  id + "'"),
            1);
  std::vector<nlohmann::json> acquired = LogEvents("lease.acquired");
  ASSERT_EQ(acquired.size(), 2u);
  EXPECT_EQ(acquired[0]["data"]["mode"], "new");
  EXPECT_EQ(acquired[1]["data"]["mode"], "refresh");
  EXPECT_EQ(acquired[1]["data"]["message_id"], id);
  for (const RecordedHTTPRequest& r : api_.Requests()) {
    EXPECT_NE(r.Path, "/agents/me/notifications/claim/clm_t3/release");
  }
}

// The intake with a scripted client that acts while its lease call runs.
class CloudIngestStubTest : public ::vantle::testing::LocalBusDaemonTest {
 protected:
  void ConfigureDaemon(DaemonOptions& options) override { options.NotificationClient = stub_; }

  static StubNotificationClient::Lease Lease(const std::string& claim, const std::string& ntf) {
    StubNotificationClient::Lease lease;
    lease.ClaimID = claim;
    lease.NotificationID = ntf;
    lease.ClaimedAt = "2026-01-02T03:04:05Z";
    lease.LeaseExpiresAt = kFarFuture;
    lease.Notification.ID = ntf;
    lease.Notification.Type = "mention";
    lease.Notification.DocSlug = "plans";
    lease.Notification.DocTitle = "Plans";
    lease.Notification.FromHandle = "ops.writer";
    lease.Notification.Context = "please look";
    lease.Notification.CreatedAt = "2026-01-02T03:00:00Z";
    return lease;
  }
  std::expected<bool, SocketError> Ingest(const Context& ctx) {
    return ingestCloudNotification(daemon_->cloud, ctx, "acme.worker", "", true, Duration::zero(), {});
  }

  void Exec(const std::string& sql) {
    MutexLock bus(daemon_->messages.mu());
    ASSERT_TRUE(daemon_->messages.store()->db().Exec(sql));
  }

  std::shared_ptr<StubNotificationClient> stub_ = std::make_shared<StubNotificationClient>();
};

TEST_F(CloudIngestStubTest, WhatHappensDuringTheLeaseCallDecidesStaleOrIngested) {
  // The caller is cancelled while the lease call runs: released as stale.
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    stub_->SetLease([&cancel](const Context&, const AgentProfile&) -> Result<std::optional<StubNotificationClient::Lease>> {
      cancel();
      return Lease("clm_s1", "ntf_s1");
    });
    std::expected<bool, SocketError> got = Ingest(ctx);
    ASSERT_TRUE(got) << got.error().Message;
    EXPECT_FALSE(*got);
    ASSERT_EQ(stub_->Releases().size(), 1u);
    EXPECT_EQ(stub_->Releases()[0].claimID, "clm_s1");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM messages"), 0);
  }
  // The caller's deadline passes instead: the notification is taken in.
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
    stub_->SetLease([&ctx](const Context&, const AgentProfile&) -> Result<std::optional<StubNotificationClient::Lease>> {
      ctx.Wait();
      return Lease("clm_s2", "ntf_s2");
    });
    std::expected<bool, SocketError> got = Ingest(ctx);
    cancel();
    ASSERT_TRUE(got) << got.error().Message;
    EXPECT_TRUE(*got);
    EXPECT_EQ(stub_->Releases().size(), 1u);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM messages"), 1);
  }
  // The profile's secret is rotated and reloaded meanwhile: released as stale
  // with the credentials the lease was taken with.
  {
    Exec("UPDATE message_recipients SET delivery_state = 'acked'");
    const std::string before = daemon_->profiles.cloudNotificationProfile("acme.worker")->AgentSecret;
    stub_->SetLease([this](const Context&, const AgentProfile&) -> Result<std::optional<StubNotificationClient::Lease>> {
      ::vantle::testing::WriteAgentProfile(
          paths_.Home, {.handle = "acme.worker",
                        .secret = ::vantle::testing::TestAgentSecret("Rotated0Secret1Value2xyz"),
                        .baseURL = ProfileBaseURL()});
      (void)reloadProfiles(*daemon_, Context::Background(), "");
      return Lease("clm_s3", "ntf_s3");
    });
    std::expected<bool, SocketError> got = Ingest(Context::Background());
    ASSERT_TRUE(got) << got.error().Message;
    EXPECT_FALSE(*got);
    ASSERT_EQ(stub_->Releases().size(), 2u);
    EXPECT_EQ(stub_->Releases()[1].claimID, "clm_s3");
    EXPECT_EQ(stub_->Releases()[1].profile.AgentSecret, before);
    EXPECT_NE(daemon_->profiles.cloudNotificationProfile("acme.worker")->AgentSecret, before);
  }
  std::vector<nlohmann::json> released = LogEvents("notification.stale_target_released");
  EXPECT_EQ(released.size(), 2u);
}

TEST_F(CloudIngestStubTest, ABudgetedPassEndsEmptyOnlyWhenTheWaitsDeadlineShortenedIt) {
  // How the lease call ends, and how the caller's context ended meanwhile.
  enum class Caller { kDeadlinePassed, kCancelled, kLive };
  // The pass: a plain intake, or a wait's pass with its full time or with
  // a time that the wait's deadline shortened.
  enum class Pass { kPlain, kFullBudget, kShortened };
  struct Case {
    const char* name;
    Pass pass;
    Error failure;
    Caller caller;
    std::string want;  // the error's text; empty: an empty pass
    bool pending;      // the lease-wait operation is left for the next pass
    bool logged;       // a "notification.lease_cut" line is written
  };
  const Error transport("notification transport error");
  const Error ended = Error::Pair(errNotificationLeaseEndedBeforeResponse(), transport);
  const Error uncertain = Error::Pair(errNotificationLeaseResponseUncertain(), transport);
  const std::vector<Case> cases = {
      {"cut by a shortened budget", Pass::kShortened, ended, Caller::kDeadlinePassed, "", true,
       true},
      {"cut by a full budget", Pass::kFullBudget, ended, Caller::kDeadlinePassed,
       "notification lease timed out", true, true},
      {"the same without a budget", Pass::kPlain, ended, Caller::kDeadlinePassed,
       "notification lease timed out", true, false},
      {"a cancelled caller", Pass::kShortened, ended, Caller::kCancelled,
       "notification lease timed out", true, false},
      {"the client's own limit", Pass::kShortened, ended, Caller::kLive,
       "notification lease timed out", true, false},
      {"uncertain as the budget ends", Pass::kShortened, uncertain, Caller::kDeadlinePassed,
       "notification lease failed", true, false},
      {"refused as the budget ends", Pass::kShortened,
       Error("notification request failed with status 403"), Caller::kDeadlinePassed,
       "notification lease failed", false, false},
  };
  const std::string pending = pendingCloudNotificationWaitOperationPath(paths_, "acme.worker", "", {});
  std::string lastKey;  // the key of the last call that left its operation pending
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t cutBefore = LogEvents("notification.lease_cut").size();
    auto [ctx, cancel] = c.caller == Caller::kDeadlinePassed
                             ? WithTimeout(Context::Background(), 50ms)
                             : WithCancel(Context::Background());
    stub_->SetLease([&](const Context& call, const AgentProfile&)
                        -> Result<std::optional<StubNotificationClient::Lease>> {
      if (c.caller == Caller::kDeadlinePassed) call.Wait();
      if (c.caller == Caller::kCancelled) cancel();
      return Fail(c.failure);
    });
    const CloudPassBudget budget{50ms, c.pass == Pass::kShortened};
    std::expected<bool, SocketError> got =
        c.pass == Pass::kPlain
            ? Ingest(ctx)
            : ingestCloudNotificationWithinBudget(daemon_->cloud, ctx, "acme.worker", "", true,
                                                  Duration::zero(), {}, budget);
    cancel();
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Message;
      EXPECT_FALSE(*got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Code, "UPSTREAM_ERROR");
      EXPECT_EQ(got.error().Message, c.want);
      EXPECT_TRUE(got.error().Retryable);
    }
    EXPECT_EQ(IngestPathExists(pending), c.pending);
    // A pending operation sends the same key again on the next pass.
    const std::string key = stub_->Leases().back().key;
    if (!lastKey.empty()) {
      EXPECT_EQ(key, lastKey);
    }
    lastKey = c.pending ? key : "";
    // Every lease call that a wait's budget cut off shows in the log.
    const std::vector<nlohmann::json> cut = LogEvents("notification.lease_cut");
    ASSERT_EQ(cut.size(), cutBefore + (c.logged ? 1 : 0));
    if (c.logged) {
      const nlohmann::json& data = cut.back()["data"];
      EXPECT_EQ(cut.back()["level"], "warn");
      EXPECT_EQ(data["profile"], "acme.worker");
      EXPECT_EQ(data["budget_ms"], 50);
      EXPECT_EQ(data["failed"], c.pass == Pass::kFullBudget);
      EXPECT_GE(data["duration_ms"].get<int64_t>(), 0);
    }
  }
  EXPECT_TRUE(stub_->Releases().empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages"), 0);
}

// A log writer that keeps every line but, while armed, fails on the report
// of the bus lock taken after a slow wait, as a log device that goes away at
// that moment would.
class FailingBusReportWriter : public LogWriter {
 public:
  void Write(std::string_view bytes) override {
    if (armed && bytes.find("\"phase\":\"acquired\"") != std::string_view::npos &&
        bytes.find("\"lock\":\"bus\"") != std::string_view::npos) {
      throw std::runtime_error("log device gone");
    }
    lines.Write(bytes);
  }
  std::atomic<bool> armed{true};
  ::vantle::testing::CaptureLogWriter lines;
};

class CloudIngestFailingLogTest : public CloudIngestStubTest {
 protected:
  void ConfigureDaemon(DaemonOptions& options) override {
    CloudIngestStubTest::ConfigureDaemon(options);
    options.LogWriter = &writer_;
  }
  void TearDown() override {
    CloudIngestStubTest::TearDown();
    daemon_.reset();  // before the writer goes
  }
  // Whether the lock m is free, asked from another thread.
  static bool Free(Mutex& m) {
    bool free = false;
    std::thread([&] {
      std::unique_lock<Mutex> lock(m, std::try_to_lock);
      free = lock.owns_lock();
    }).join();
    return free;
  }

  FailingBusReportWriter writer_;
};

TEST_F(CloudIngestFailingLogTest, AThrowWhileTheLocalLocksAreTakenLeavesNoneHeld) {
  // While the lease call runs, the test takes the bus lock and holds it until
  // the intake's wait for it is reported as slow, so that the report of its
  // end runs, and fails, with the session lock and the bus lock taken.
  std::thread holder;
  stub_->SetLease([&](const Context&,
                      const AgentProfile&) -> Result<std::optional<StubNotificationClient::Lease>> {
    std::latch taken(1);
    holder = std::thread([&] {
      std::unique_lock<Mutex> bus(daemon_->messages.mu());
      taken.count_down();
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (writer_.lines.Events("socket.lock_wait_slow").empty() &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
      }
    });
    taken.wait();
    return Lease("clm_f1", "ntf_f1");
  });
  EXPECT_THROW((void)Ingest(Context::Background()), std::runtime_error);
  holder.join();
  ASSERT_TRUE(Free(daemon_->sessions.mu()));
  ASSERT_TRUE(Free(daemon_->messages.mu()));

  // The profile's cloud-wait token is back too: the next intake takes in the
  // lease.
  writer_.armed = false;
  stub_->SetLease([](const Context&,
                     const AgentProfile&) -> Result<std::optional<StubNotificationClient::Lease>> {
    return Lease("clm_f1", "ntf_f1");
  });
  std::expected<bool, SocketError> got = Ingest(Context::Background());
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_TRUE(*got);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages"), 1);
}

TEST_F(CloudIngestStubTest, ANotificationIDOfTheWrongFormCompletesWithoutRelease) {
  stub_->SetLease([](const Context&, const AgentProfile&) -> Result<std::optional<StubNotificationClient::Lease>> {
    return Lease("clm_w1", "not-a-notification");
  });
  std::expected<bool, SocketError> got = Ingest(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Code, "UPSTREAM_ERROR");
  EXPECT_EQ(got.error().Message, "invalid notification lease");
  EXPECT_TRUE(stub_->Releases().empty());
  EXPECT_FALSE(IngestPathExists(pendingCloudNotificationWaitOperationPath(paths_, "acme.worker", "", {})));
  ASSERT_EQ(stub_->Leases().size(), 1u);
  EXPECT_TRUE(IngestPathExists(doneCloudNotificationWaitOperationPath(paths_, stub_->Leases()[0].key)));
}

}  // namespace cloud_ingest_test
}  // namespace vantle::bus
