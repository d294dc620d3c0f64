#include "session/managed_sessions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "daemon/profile_reload.h"
#include "store/store.h"
#include "testing/profile_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace {

// A daemon whose profile state is loaded from real files: acme.reviewer with
// bot "reviewer" (managed session disabled), acme.writer with bot "writer"
// (enabled) and acme.lonely with no bot.
class ManagedSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string vantle = tmp_.Join("vantle");
    const std::string kestrune = tmp_.Join("kestrune");
    paths_ = *ResolvePaths(vantle);
    ASSERT_TRUE(EnsureBaseDirs(paths_));
    ASSERT_EQ(::mkdir((vantle + "/agents").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(kestrune.c_str(), 0700), 0);
    std::string bots;
    for (const auto& [handle, bot, enabled] :
         {std::tuple{"acme.reviewer", "reviewer", false}, {"acme.writer", "writer", true},
          {"acme.lonely", "", false}}) {
      const std::string path = testing::WriteAgentProfile(vantle, {.handle = handle, .handleKey = false});
      if (std::string(bot).empty()) continue;
      bots += std::string(bots.empty() ? "" : ",") + R"({"name":")" + bot + R"(","handle":")" + handle +
              R"(","credential_profile":")" + path + R"(","managed_session":{"enabled":)" +
              (enabled ? "true" : "false") + "}}";
    }
    testing::WriteFileOrDie(kestrune + "/registry.json", R"({"bots":[)" + bots + "]}");
    DaemonOptions options;
    options.Paths = paths_;
    options.KestruneHome = kestrune;
    daemon_ = newDaemonRecord(std::move(options));
    ProfileReloadResult loaded = reloadProfiles(*daemon_, Context::Background(), "");
    ASSERT_TRUE(loaded.Errors.empty());
    ASSERT_EQ(loaded.BotsLoaded, 2);
  }

  ManagedSessionEnsure Ensure(const Context& ctx, const std::string& profile, const std::string& bot) {
    std::lock_guard<std::mutex> lock(daemon_->sessionMu);
    return ensureManagedSessionLockedWithContext(*daemon_, ctx, profile, bot, &out_);
  }

  testing::TempDir tmp_;
  Paths paths_;
  std::shared_ptr<Daemon> daemon_;
  SessionRecord out_{.SessionID = "untouched"};
};

TEST_F(ManagedSessionsTest, BotMustBeARegistryBotOfThatProfile) {
  for (const auto& [profile, bot] : {std::pair{"acme.lonely", "lonely"}, {"acme.lonely", "reviewer"},
                                     {"acme.reviewer", "ghost"}}) {
    ManagedSessionEnsure r = Ensure(Context::Background(), profile, bot);
    EXPECT_FALSE(r.found);
    EXPECT_FALSE(r.nudged);
    ASSERT_TRUE(r.error) << profile << " " << bot;
    EXPECT_EQ(r.error->Code, "NOT_FOUND");
    EXPECT_EQ(r.error->Message, "bot profile is not loaded");
    EXPECT_FALSE(r.error->Retryable);
  }
  EXPECT_EQ(out_.SessionID, "untouched");
}

TEST_F(ManagedSessionsTest, DisabledManagedSessionGetsNoSessionAndNoError) {
  ManagedSessionEnsure r = Ensure(Context::Background(), "acme.reviewer", "reviewer");
  EXPECT_FALSE(r.found);
  EXPECT_FALSE(r.nudged);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(out_.SessionID, "untouched");
}

TEST_F(ManagedSessionsTest, EnabledManagedSessionIsUnavailable) {
  ManagedSessionEnsure r = Ensure(Context::Background(), "acme.writer", "writer");
  EXPECT_FALSE(r.found);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Code, "UPSTREAM_ERROR");
  EXPECT_EQ(r.error->Message, "managed sessions are not available in this build");
  EXPECT_FALSE(r.error->Retryable);
}

TEST_F(ManagedSessionsTest, CancelledContextDoesNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  for (const char* bot : {"ghost", "writer"}) {
    ManagedSessionEnsure r = Ensure(ctx, "acme.writer", bot);
    EXPECT_FALSE(r.found);
    EXPECT_FALSE(r.error) << bot;
  }
}

TEST_F(ManagedSessionsTest, SessionCapabilityNeverVerifies) {
  SocketAuth auth;
  auth.Mode = "session";
  auth.Capability = "cap";
  auth.Profile = "acme.writer";
  auth.SessionID = "sess_x";
  Result<SessionRecord> missing = VerifySessionCapability(paths_, auth);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "invalid session auth");
  auth.SessionGeneration = "gen_x";
  for (auto verify : {VerifySessionCapability, VerifySessionCapabilityForResetComplete}) {
    Result<SessionRecord> r = verify(paths_, auth);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid session capability");
  }
}

TEST_F(ManagedSessionsTest, ActiveClaimQueriesTheStore) {
  Result<std::unique_ptr<Store>> store = OpenStore(paths_);
  ASSERT_TRUE(store) << store.error().message();
  daemon_->store = std::move(*store);
  SessionRecord session{.SessionID = "sess_x", .Profile = "acme.writer", .BotName = "writer",
                        .Generation = "gen_x", .State = "alive"};
  std::lock_guard<std::mutex> lock(daemon_->sessionMu);
  SessionFlagResult none = sessionHasActiveClaimLocked(*daemon_, Context::Background(), session);
  EXPECT_FALSE(none.error);
  EXPECT_FALSE(none.value);

  // A live claim of this session's holder on one of its bot's messages.
  ASSERT_TRUE(daemon_->store->db().Exec(
      "INSERT INTO messages VALUES ('msg_1','local','message',NULL,'@acme.reviewer','acme.writer','writer',"
      "'markdown','hi','{}','2024-01-01T00:00:00.000000000Z','b');"
      "INSERT INTO message_recipients (message_id, profile, handle, delivery_state, claim_holder, "
      "lease_expires_at) VALUES ('msg_1','acme.writer','acme.writer','claimed','session:sess_x:gen_x',"
      "'2999-01-01T00:00:00.000000000Z');"));
  SessionFlagResult held = sessionHasActiveClaimLocked(*daemon_, Context::Background(), session);
  EXPECT_FALSE(held.error);
  EXPECT_TRUE(held.value);
  SessionRecord otherGeneration = session;
  otherGeneration.Generation = "gen_y";
  EXPECT_FALSE(sessionHasActiveClaimLocked(*daemon_, Context::Background(), otherGeneration).value);
}

TEST_F(ManagedSessionsTest, SocketHandlersAnswerUnavailable) {
  SocketRequest request;
  request.Op = "sessions.start";
  auto started = startSession(*daemon_, Context::Background(), request);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Code, "UPSTREAM_ERROR");
  EXPECT_EQ(started.error().Message, "managed sessions are not available in this build");
  EXPECT_FALSE(stopSession(*daemon_, Context::Background(), request));
  EXPECT_FALSE(completeSessionDailyReset(*daemon_, Context::Background(), request));
  EXPECT_FALSE(nudgeSession(*daemon_, Context::Background(), request));
  EXPECT_FALSE(sessionStatus(*daemon_, Context::Background(), request));
}

TEST_F(ManagedSessionsTest, DailyResetLoopEndsWithItsContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  runManagedSessionDailyResetLoop(*daemon_, ctx);  // returns at once
  Duration saved = managedSessionDailyResetInterval;
  managedSessionDailyResetInterval = Duration::zero();
  runManagedSessionDailyResetLoop(*daemon_, Context::Background());  // a zero period ends at once
  managedSessionDailyResetInterval = saved;
}

}  // namespace
}  // namespace vantle::bus
