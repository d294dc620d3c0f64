#include "session/ready_queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/authority.h"
#include "store/bus_time.h"
#include "store/local_insert.h"
#include "session/managed_sessions.h"
#include "home/paths.h"
#include "daemon/profile_reload.h"
#include "store/store.h"
#include "testing/profile_fixture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace ready_queue_test {

using std::chrono::minutes;

// What a launch of builder's session answers here: HOME and PATH name an
// empty directory, so no runtime can be pinned and no tmux session starts.
constexpr std::string_view kNoTrustedRuntime = "could not trust runtime binary";
using std::chrono::seconds;

// A Vantle home with an open store and agent profiles acme.reviewer,
// acme.builder and acme.worker. The registry serves acme.reviewer with the bot
// "reviewer" (managed session disabled) and acme.builder with "builder"
// (managed session enabled); acme.worker has no registry bot.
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
      testing::WriteAgentProfile(vantle, {.handle = handle, .baseURL = "https://api.example.test"});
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
    std::lock_guard<std::mutex> bus(d().messages.mu());
    Result<LocalMessageSendResult> sent = InsertLocalMessages(*d().messages.store(), send);
    EXPECT_TRUE(sent) << sent.error().message();
    clock_->Advance(seconds(1));
    return sent ? sent->Messages : std::vector<MessageEnvelope>{};
  }

  // A cloud "kestrune.task" message to builder, unclaimed under a live lease.
  void InsertCloudTask(const std::string& id) {
    Database& db = d().messages.store()->db();
    Result<Statement> m = db.Prepare(
        "INSERT INTO messages (id, source, kind, thread_id, sender, profile, bot_name, "
        "body_format, body_content, refs_json, created_at, retention_bucket) "
        "VALUES (?, 'vantle', 'kestrune.task', NULL, '@acme.boss', 'acme.builder', 'builder', "
        "'markdown', 'task', '{}', ?, 'default')");
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_TRUE(m->BindText(1, id));
    ASSERT_TRUE(m->BindText(2, busTime(clock_->Now())));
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

  // Takes a cloud message out of its ready queue, as the local end of a
  // quarantine does.
  Status ReleaseLocally(std::string_view id) {
    std::lock_guard<std::mutex> bus(d().messages.mu());
    Result<Statement> st = d().messages.store()->db().Prepare(
        "UPDATE message_recipients SET delivery_state = 'released' WHERE message_id = ?");
    if (!st) return Fail(st.error());
    if (Status s = st->BindText(1, id); !s) return s;
    return st->StepAll();
  }

  bool LocksFree() {
    std::unique_lock<std::mutex> session(d().sessions.mu(), std::try_to_lock);
    std::unique_lock<std::mutex> bus(d().messages.mu(), std::try_to_lock);
    return session.owns_lock() && bus.owns_lock();
  }

  static std::string CloudID(char c) { return "msg_" + std::string(28, c); }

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
    std::unique_lock lock(d().profiles.mu());
    d().profiles.state().BotRegistry.at("builder").ManagedSession.Enabled = false;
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

  std::vector<std::string> quarantined;
  readyQueueDispatchCloud cloud;
  cloud.checks.kestruneTaskMatchesCurrentTarget = [](const MessageWaitSummary&) { return false; };
  cloud.quarantineStaleKestruneTask = [&](const Context&, std::string_view profile,
                                          std::string_view id, Time) -> Result<MessageEnvelope> {
    EXPECT_EQ(profile, "acme.builder");
    EXPECT_TRUE(LocksFree()) << "quarantine called under a lock";
    quarantined.emplace_back(id);
    if (Status s = ReleaseLocally(id); !s) return Fail(s.error());
    return MessageEnvelope{};
  };
  readyQueueHeadDispatch out =
      dispatchReadyQueueHeadWithContext(d().sessions, Context::Background(), "acme.builder", "builder", cloud);
  EXPECT_EQ(quarantined, (std::vector<std::string>{CloudID('a'), CloudID('b')}));
  EXPECT_EQ(out.headID, local[0].ID);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->Message, kNoTrustedRuntime);
}

TEST_F(ReadyQueueTest, QueueOfOnlyStaleTasksEndsWithoutHeadOrError) {
  InsertCloudTask(CloudID('a'));
  readyQueueDispatchCloud cloud;
  cloud.checks.kestruneTaskMatchesCurrentTarget = [](const MessageWaitSummary&) { return false; };
  cloud.quarantineStaleKestruneTask = [&](const Context&, std::string_view,
                                          std::string_view id, Time) -> Result<MessageEnvelope> {
    if (Status s = ReleaseLocally(id); !s) return Fail(s.error());
    return MessageEnvelope{};
  };
  std::vector<MessageDispatchError> errors = dispatchReadyQueueHeads(d().sessions, Context::Background(), cloud);
  EXPECT_TRUE(errors.empty());
}

TEST_F(ReadyQueueTest, StaleTaskQuarantineFailuresAreReported) {
  InsertCloudTask(CloudID('a'));
  readyQueueDispatchCloud cloud;
  cloud.checks.kestruneTaskMatchesCurrentTarget = [](const MessageWaitSummary&) { return false; };

  // The quarantine fails: its error, mapped, and no head.
  cloud.quarantineStaleKestruneTask = [](const Context&, std::string_view, std::string_view,
                                         Time) -> Result<MessageEnvelope> {
    return Fail(Error::Wrap("quarantine", errMessageConflict()));
  };
  readyQueueHeadDispatch failed =
      dispatchReadyQueueHeadWithContext(d().sessions, Context::Background(), "acme.builder", "builder", cloud);
  EXPECT_EQ(failed.headID, "");
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->Code, "CONFLICT");
  EXPECT_EQ(failed.error->Message, "message state conflict");

  // The quarantine succeeds but leaves the head in the queue: reported, not
  // looped on.
  int calls = 0;
  cloud.quarantineStaleKestruneTask = [&](const Context&, std::string_view, std::string_view,
                                          Time) -> Result<MessageEnvelope> {
    ++calls;
    return MessageEnvelope{};
  };
  readyQueueHeadDispatch stuck =
      dispatchReadyQueueHeadWithContext(d().sessions, Context::Background(), "acme.builder", "builder", cloud);
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(stuck.error);
  EXPECT_EQ(stuck.error->Code, "UPSTREAM_ERROR");
  EXPECT_TRUE(stuck.error->Retryable);

  // No quarantine supplied: the stale head cannot be cleared.
  readyQueueDispatchCloud checksOnly;
  checksOnly.checks = cloud.checks;
  readyQueueHeadDispatch unsupported = dispatchReadyQueueHeadWithContext(
      d(), Context::Background(), "acme.builder", "builder", checksOnly);
  ASSERT_TRUE(unsupported.error);
  EXPECT_EQ(unsupported.error->Message, "message operation failed");
  EXPECT_TRUE(LocksFree());
}

}  // namespace ready_queue_test
}  // namespace vantle::bus
