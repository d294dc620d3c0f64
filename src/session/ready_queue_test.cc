#include "session/ready_queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/cloud_metadata.h"
#include "cloud/http_notification_client.h"
#include "daemon/authority.h"
#include "store/bus_time.h"
#include "store/local_insert.h"
#include "session/managed_sessions.h"
#include "home/paths.h"
#include "daemon/profile_reload.h"
#include "store/store.h"
#include "testing/fake_notification_api.h"
#include "testing/profile_fixture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/message_rows.h"
#include "testing/kestrune_task_refs.h"

namespace vantle::bus {
namespace ready_queue_test {

using std::chrono::minutes;

// What a launch of builder's session answers here: HOME and PATH name an
// empty directory, so no runtime can be pinned and no tmux session starts.
constexpr std::string_view kNoTrustedRuntime = "could not trust runtime binary";
using std::chrono::seconds;

// The refs of a bot task for the bot "builder" of acme.builder.
const std::string kBuilderTaskRefs =
    testing::KestruneTaskRefs({.slug = "builder", .name = "Builder", .handle = "acme.builder"});

// A Vantle home with an open store and agent profiles acme.reviewer,
// acme.builder and acme.worker, whose notification service is a fake API. The
// registry serves acme.reviewer with the bot "reviewer" (managed session
// disabled) and acme.builder with "builder" (managed session enabled, no
// brain reference: no bot task for it is current); acme.worker has no
// registry bot.
class ReadyQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string vantle = tmp_.Join("vantle");
    const std::string kestrune = tmp_.Join("kestrune");
    Result<Paths> paths = ResolvePaths(vantle);
    ASSERT_TRUE(paths) << paths.error().message();
    ASSERT_TRUE(EnsureBaseDirs(*paths));
    ASSERT_EQ(::mkdir((vantle + "/agents").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(kestrune.c_str(), 0700), 0);
    auto profilePath = [&](const std::string& handle) {
      return vantle + "/agents/" + handle + ".json";
    };
    for (const char* handle : {"acme.reviewer", "acme.builder", "acme.worker"}) {
      testing::WriteAgentProfile(vantle, {.handle = handle, .baseURL = api_.BaseURL()});
    }
    auto bot = [&](const std::string& name, const std::string& handle, bool managed) {
      return R"({"name":")" + name + R"(","handle":")" + handle + R"(","credential_profile":")" +
             profilePath(handle) + R"(","managed_session":{"enabled":)" +
             (managed ? "true" : "false") + "}}";
    };
    testing::WriteFileOrDie(kestrune + "/registry.json",
                            R"({"bots":[)" + bot("reviewer", "acme.reviewer", false) + "," +
                                bot("builder", "acme.builder", true) + "]}\n");

    ASSERT_EQ(::mkdir(tmp_.Join("empty").c_str(), 0700), 0);
    home_.emplace("HOME", tmp_.Join("empty"));
    path_.emplace("PATH", tmp_.Join("empty"));

    DaemonOptions options;
    options.Paths = *paths;
    options.KestruneHome = kestrune;
    options.Now = clock_;
    options.NotificationClient = NewVersionedHTTPNotificationClient("test", nullptr);
    daemon_ = newDaemonRecord(std::move(options));
    ProfileReloadResult loaded = reloadProfiles(*daemon_, Context::Background(), "");
    ASSERT_TRUE(loaded.Errors.empty()) << loaded.Errors.front().Code;
    ASSERT_EQ(loaded.BotsLoaded, 2);
    Result<std::unique_ptr<Store>> store = OpenStore(daemon_->paths);
    ASSERT_TRUE(store) << store.error().message();
    daemon_->messages.setStore(std::move(*store));
  }

  Daemon& d() { return *daemon_; }

  // One owner send from acme.reviewer to the recipients named as in "to".
  std::vector<MessageEnvelope> Send(const std::vector<std::string>& to) {
    auto recipients = resolveRecipients(d(), to);
    EXPECT_TRUE(recipients) << recipients.error().Message;
    if (!recipients) return {};
    LocalMessageSendRequest send;
    send.SenderProfile = "acme.reviewer";
    send.SenderBot = "reviewer";
    send.Recipients = *recipients;
    send.BodyContent = "hello";
    send.Refs = SortedJSON::object();
    send.CreatedAt = clock_->Now();
    MutexLock bus(d().messages.mu());
    Result<LocalMessageSendResult> sent = InsertLocalMessages(*d().messages.store(), send);
    EXPECT_TRUE(sent) << sent.error().message();
    clock_->Advance(seconds(1));
    return sent ? sent->Messages : std::vector<MessageEnvelope>{};
  }

  // A cloud "kestrune.task" message to builder, unclaimed under a live lease.
  // Its task names builder, which has no brain reference: the task is stale.
  void InsertCloudTask(const std::string& id) {
    Database& db = d().messages.store()->db();
    Result<Statement> m = db.Prepare(
        "INSERT INTO messages (id, source, kind, thread_id, sender, profile, bot_name, "
        "body_format, body_content, refs_json, created_at, retention_bucket) "
        "VALUES (?, 'vantle', 'kestrune.task', NULL, '@acme.boss', 'acme.builder', 'builder', "
        "'markdown', 'task', ?, ?, 'default')");
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_TRUE(m->BindText(1, id));
    ASSERT_TRUE(m->BindText(2, kBuilderTaskRefs));
    ASSERT_TRUE(m->BindText(3, busTime(clock_->Now())));
    ASSERT_TRUE(m->StepAll());
    Result<Statement> r = db.Prepare(
        "INSERT INTO message_recipients (message_id, profile, handle, delivery_state, "
        "lease_expires_at) VALUES (?, 'acme.builder', 'acme.builder', 'unclaimed', ?)");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->BindText(1, id));
    ASSERT_TRUE(r->BindText(2, busTime(clock_->Now() + minutes(10))));
    ASSERT_TRUE(r->StepAll());
    clock_->Advance(seconds(1));
  }

  // The private metadata of builder's cloud message id, claimed as clm_<c>
  // for the notification ntf_<c>: its stale release goes to the service.
  void WriteMetadata(const std::string& id, char c) {
    PrivateCloudMessageMetadata metadata;
    metadata.LocalMessageID = id;
    metadata.Source = "vantle";
    metadata.Profile = "acme.builder";
    metadata.BaseURL = api_.BaseURL();
    metadata.NotificationID = std::string("ntf_") + c;
    metadata.ClaimID = std::string("clm_") + c;
    metadata.ClaimedAt = busTime(clock_->Now());
    metadata.LeaseExpiresAt = busTime(clock_->Now() + minutes(10));
    ASSERT_TRUE(WritePrivateCloudMessageMetadata(d().paths, metadata));
  }
  static std::string ReleasePath(char c) {
    return std::string("/agents/me/notifications/claim/clm_") + c + "/release";
  }
  size_t ReleaseRequests(char c) {
    size_t n = 0;
    for (const testing::RecordedHTTPRequest& r : api_.Requests()) n += r.Path == ReleasePath(c);
    return n;
  }
  static std::string ReleaseReply(char c) {
    return nlohmann::json{{"ok", true},
                          {"claim_id", std::string("clm_") + c},
                          {"notification_id", std::string("ntf_") + c}}
        .dump();
  }

  // builder's message id: its delivery state, and the reasons of its
  // "message.released" events in the order they were written.
  std::string State(const std::string& id) {
    MutexLock bus(d().messages.mu());
    Result<MessageEnvelope> m = GetInboxMessage(*d().messages.store(), "acme.builder", id);
    EXPECT_TRUE(m) << m.error().message();
    return m ? m->Delivery.State : "";
  }
  std::vector<std::string> ReleaseReasons(const std::string& id) {
    MutexLock bus(d().messages.mu());
    return testing::ReleaseReasons(d().messages.store()->db(), id);
  }
  void Exec(const std::string& sql) {
    MutexLock bus(d().messages.mu());
    ASSERT_TRUE(d().messages.store()->db().Exec(sql)) << sql;
  }

  bool LocksFree() {
    std::unique_lock<Mutex> session(d().sessions.mu(), std::try_to_lock);
    std::unique_lock<Mutex> bus(d().messages.mu(), std::try_to_lock);
    return session.owns_lock() && bus.owns_lock();
  }

  static std::string CloudID(char c) { return "msg_" + std::string(28, c); }

  testing::FakeNotificationAPI api_{{.AgentSecret = testing::TestAgentSecret()}};
  testing::TempDir tmp_;
  std::optional<testing::ScopedEnv> home_;
  std::optional<testing::ScopedEnv> path_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Time{} + std::chrono::hours(480000));
  std::shared_ptr<Daemon> daemon_;
};

TEST_F(ReadyQueueTest, SendToAProfileWithoutARegistryBotReportsNotLoaded) {
  std::vector<MessageEnvelope> sent = Send({"acme.worker"});
  ASSERT_EQ(sent.size(), 1u);
  std::vector<MessageDispatchError> errors =
      dispatchLocalBusMessages(d().sessions, Context::Background(), sent, false);
  EXPECT_EQ(EncodeJSON(messageDispatchErrorsJSON(errors)),
            R"([{"message_id":")" + sent[0].ID +
                R"(","profile":"acme.worker","code":"NOT_FOUND","message":"bot profile is not loaded","retryable":false}])");
  // Every send reports it again, also a replay.
  EXPECT_EQ(dispatchLocalBusMessages(d().sessions, Context::Background(), sent, true).size(), 1u);
  EXPECT_TRUE(LocksFree());
}

TEST_F(ReadyQueueTest, SendDispatchReportsEachMessageInOrder) {
  // reviewer has no managed session: delivered nowhere, no error. builder's
  // session is launched, and that launch fails here.
  std::vector<MessageEnvelope> sent = Send({"builder", "reviewer", "@acme.worker"});
  ASSERT_EQ(sent.size(), 3u);
  std::vector<MessageDispatchError> errors =
      dispatchLocalBusMessages(d().sessions, Context::Background(), sent, false);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].MessageID, sent[0].ID);
  EXPECT_EQ(errors[0].Profile, "acme.builder");
  EXPECT_EQ(errors[0].Code, "UPSTREAM_ERROR");
  EXPECT_EQ(errors[0].Message, kNoTrustedRuntime);
  EXPECT_EQ(errors[1].MessageID, sent[2].ID);
  EXPECT_EQ(errors[1].Code, "NOT_FOUND");

  EXPECT_TRUE(dispatchLocalBusMessages(d().sessions, Context::Background(), {sent[1]}, false).empty());
}

TEST_F(ReadyQueueTest, CancelledDispatchIsNoFailure) {
  std::vector<MessageEnvelope> sent = Send({"builder", "acme.worker"});
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(dispatchLocalBusMessages(d().sessions, ctx, sent, false).empty());
  EXPECT_TRUE(dispatchReadyQueueHeads(d().sessions, ctx).empty());
  readyQueueHeadDispatch head = dispatchReadyQueueHeadWithContext(d().sessions, ctx, "acme.builder", "builder");
  EXPECT_EQ(head.headID, "");
  EXPECT_FALSE(head.error);
}

TEST_F(ReadyQueueTest, StartupDispatchCoversEnabledBotsWithAHead) {
  // Empty queues: nothing to dispatch, nothing fails.
  EXPECT_TRUE(dispatchReadyQueueHeads(d().sessions, Context::Background()).empty());

  // Queued messages for every bot: only builder's managed session is
  // dispatched, and its head is the oldest message.
  std::vector<MessageEnvelope> first = Send({"builder", "reviewer", "acme.worker"});
  Send({"builder"});
  std::vector<MessageDispatchError> errors = dispatchReadyQueueHeads(d().sessions, Context::Background());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].MessageID, first[0].ID);
  EXPECT_EQ(errors[0].Profile, "acme.builder");
  EXPECT_EQ(errors[0].Code, "UPSTREAM_ERROR");
  EXPECT_EQ(errors[0].Message, kNoTrustedRuntime);
  EXPECT_TRUE(LocksFree());
}

TEST_F(ReadyQueueTest, StartupDispatchWithoutEnabledBotsDoesNothing) {
  {
    WriterMutexLock lock(d().profiles.mu());
    d().profiles.mutableState().BotRegistry.at("builder").ManagedSession.Enabled = false;
  }
  Send({"builder", "reviewer"});
  EXPECT_TRUE(dispatchReadyQueueHeads(d().sessions, Context::Background()).empty());
}

TEST_F(ReadyQueueTest, HeadDispatchReportsTheHeadItFound) {
  readyQueueHeadDispatch empty =
      dispatchReadyQueueHeadWithContext(d().sessions, Context::Background(), "acme.worker", "worker");
  EXPECT_EQ(empty.headID, "");
  EXPECT_FALSE(empty.error);

  std::vector<MessageEnvelope> sent = Send({"acme.worker"});
  readyQueueHeadDispatch found =
      dispatchReadyQueueHeadWithContext(d().sessions, Context::Background(), "acme.worker", "worker");
  EXPECT_EQ(found.headID, sent[0].ID);
  ASSERT_TRUE(found.error);
  EXPECT_EQ(found.error->Code, "NOT_FOUND");
  EXPECT_EQ(found.error->Message, "bot profile is not loaded");

  // A disabled managed session: the head is found, nothing else happens.
  std::vector<MessageEnvelope> toReviewer = Send({"reviewer"});
  readyQueueHeadDispatch disabled =
      dispatchReadyQueueHeadWithContext(d().sessions, Context::Background(), "acme.reviewer", "reviewer");
  EXPECT_EQ(disabled.headID, toReviewer[0].ID);
  EXPECT_FALSE(disabled.error);
}

TEST_F(ReadyQueueTest, HeadReadFailureCarriesNoMessageID) {
  Send({"builder"});
  d().messages.setStore(nullptr);
  std::vector<MessageDispatchError> errors = dispatchReadyQueueHeads(d().sessions, Context::Background());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(EncodeJSON(messageDispatchErrorJSON(errors[0])),
            R"({"message_id":"","profile":"acme.builder","code":"UPSTREAM_ERROR","message":"message operation failed","retryable":true})");
}

TEST_F(ReadyQueueTest, StaleTaskHeadIsQuarantinedWithoutLocksAndTheNextHeadDispatched) {
  InsertCloudTask(CloudID('a'));
  InsertCloudTask(CloudID('b'));
  std::vector<MessageEnvelope> local = Send({"builder"});
  // a's cloud claim is given back at the service, whose answer is held; b has
  // nothing to release with and is quarantined locally.
  WriteMetadata(CloudID('a'), 'a');
  if (HasFatalFailure()) return;
  auto gate = std::make_shared<testing::FakeGate>();
  api_.SetReply(ReleasePath('a'), testing::FakeReply{.Body = ReleaseReply('a'), .Gate = gate});

  readyQueueHeadDispatch out;
  std::thread dispatch([&] {
    out = dispatchReadyQueueHeadWithContext(d().sessions, Context::Background(), "acme.builder",
                                            "builder");
  });
  const bool held = gate->WaitHeld(1, std::chrono::milliseconds(20000));
  EXPECT_TRUE(held) << "the stale release never reached the service";
  if (held) {
    EXPECT_TRUE(LocksFree()) << "stale release run under a lock";
    EXPECT_EQ(State(CloudID('a')), "unclaimed");
    EXPECT_EQ(State(CloudID('b')), "unclaimed") << "quarantined before the older head";
  }
  gate->Open();
  dispatch.join();

  for (char c : {'a', 'b'}) {
    EXPECT_EQ(State(CloudID(c)), "released") << c;
    EXPECT_EQ(ReleaseReasons(CloudID(c)), std::vector<std::string>{"kestrune_task_target_stale"})
        << c;
  }
  EXPECT_EQ(ReleaseRequests('a'), 1u);
  EXPECT_EQ(out.headID, local[0].ID);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->Message, kNoTrustedRuntime);
  EXPECT_TRUE(LocksFree());
}

TEST_F(ReadyQueueTest, QueueOfOnlyStaleTasksEndsWithoutHeadOrError) {
  InsertCloudTask(CloudID('a'));
  std::vector<MessageDispatchError> errors = dispatchReadyQueueHeads(d().sessions, Context::Background());
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(State(CloudID('a')), "released");
}

TEST_F(ReadyQueueTest, StaleTaskQuarantineFailuresAreReported) {
  InsertCloudTask(CloudID('a'));

  // The quarantine fails (the row refuses the change): its error, mapped,
  // and no head.
  Exec("CREATE TEMP TRIGGER skip_release BEFORE UPDATE ON message_recipients "
       "WHEN NEW.delivery_state = 'released' BEGIN SELECT RAISE(IGNORE); END");
  readyQueueHeadDispatch failed =
      dispatchReadyQueueHeadWithContext(d().sessions, Context::Background(), "acme.builder", "builder");
  EXPECT_EQ(failed.headID, "");
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->Code, "CONFLICT");
  EXPECT_EQ(failed.error->Message, "message state conflict");
  EXPECT_EQ(State(CloudID('a')), "unclaimed");
  Exec("DROP TRIGGER skip_release");

  // The quarantine succeeds but the row is put back into the queue right
  // after: reported, not looped on.
  Exec("CREATE TEMP TRIGGER undo_release AFTER UPDATE ON message_recipients "
       "WHEN NEW.delivery_state = 'released' BEGIN UPDATE message_recipients SET "
       "delivery_state = 'unclaimed', lease_expires_at = OLD.lease_expires_at "
       "WHERE message_id = NEW.message_id AND profile = NEW.profile; END");
  readyQueueHeadDispatch stuck =
      dispatchReadyQueueHeadWithContext(d().sessions, Context::Background(), "acme.builder", "builder");
  EXPECT_EQ(ReleaseReasons(CloudID('a')), std::vector<std::string>{"kestrune_task_target_stale"})
      << "one quarantine";
  EXPECT_EQ(stuck.headID, "");
  ASSERT_TRUE(stuck.error);
  EXPECT_EQ(stuck.error->Code, "UPSTREAM_ERROR");
  EXPECT_EQ(stuck.error->Message, "message operation failed");
  EXPECT_TRUE(stuck.error->Retryable);
  Exec("DROP TRIGGER undo_release");

  // The service's answer to the stale release is lost: the stale head cannot
  // be cleared yet and stays in the queue.
  WriteMetadata(CloudID('a'), 'a');
  if (HasFatalFailure()) return;
  api_.SetReply(ReleasePath('a'), testing::FakeReply{.Body = ReleaseReply('a'), .Drop = true});
  readyQueueHeadDispatch pending =
      dispatchReadyQueueHeadWithContext(d().sessions, Context::Background(), "acme.builder", "builder");
  EXPECT_EQ(pending.headID, "");
  ASSERT_TRUE(pending.error);
  EXPECT_EQ(pending.error->Code, "UPSTREAM_ERROR");
  EXPECT_EQ(pending.error->Message, "message operation failed");
  EXPECT_TRUE(pending.error->Retryable);
  EXPECT_EQ(State(CloudID('a')), "unclaimed");
  EXPECT_EQ(ReleaseRequests('a'), 1u);
  EXPECT_TRUE(LocksFree());
}

}  // namespace ready_queue_test
}  // namespace vantle::bus
