/*
 * Tests for ensuring, launching and inspecting managed sessions through the session part, and for
 * the socket handlers and daily reset loop. The fixture writes real agent profiles and a bot
 * registry to a temp home and loads them into the profile part. Tests then call the session
 * functions under the same locks the daemon uses. Launches fail on purpose, because HOME and PATH
 * point at empty directories, which lets the tests check the records and logs left behind without
 * any runtime running. A message store is attached only in tests that need claims.
 */
#include "session/managed_sessions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "base/clock.h"
#include "home/profile_state.h"
#include "store/store.h"
#include "testing/capture_log_writer.h"
#include "testing/cli_process.h"
#include "testing/profile_fixture.h"
#include "testing/scoped_env.h"
#include "testing/session_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace managed_sessions_test {

// The session part and the parts it borrows, with the profile state loaded
// from real files: acme.reviewer with
// bot "reviewer" (managed session disabled), acme.writer with bot "writer"
// (enabled) and acme.lonely with no bot.
class ManagedSessionsTest : public ::testing::Test {
 protected:
  // Each test gets its own agents and registry directories under the temp dir.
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
      // Every handle gets a profile, but acme.lonely gets no registry entry, so a profile without
      // a bot can be tested.
      const std::string path = testing::WriteAgentProfile(vantle, {.handle = handle, .handleKey = false});
      if (std::string(bot).empty()) continue;
      // Builds the registry's bots array by hand, putting a comma before every entry but the
      // first.
      bots += std::string(bots.empty() ? "" : ",") + R"({"name":")" + bot + R"(","handle":")" + handle +
              R"(","credential_profile":")" + path + R"(","managed_session":{"enabled":)" +
              (enabled ? "true" : "false") + "}}";
    }
    testing::WriteFileOrDie(kestrune + "/registry.json", R"({"bots":[)" + bots + "]}");
    // Loading from real files checks that the written registry parses; exactly two bots must come
    // out.
    ProfileLoadResult loaded = LoadProfileState({paths_, kestrune, ""});
    ASSERT_TRUE(loaded.Errors.empty());
    ASSERT_EQ(loaded.State.BotRegistry.size(), 2u);
    // The loaded state is installed under the profile part's writer lock, as any other writer
    // would have to.
    WriterMutexLock lock(profiles_.mu());
    profiles_.mutableState() = std::move(loaded.State);
  }

  ManagedSessionEnsure Ensure(const Context& ctx, const std::string& profile, const std::string& bot) {
    // The Locked variant expects the caller to hold the session lock.
    MutexLock lock(sessions_.mu());
    // out_ receives the ensured record. Its "untouched" id shows whether a call wrote to it.
    return ensureManagedSessionLockedWithContext(sessions_, ctx, profile, bot, &out_);
  }

  testing::TempDir tmp_;
  Paths paths_;
  SystemClock clock_;
  DiagnosticsPart diagnostics_;
  MessagePart messages_{diagnostics_};
  ProfilePart profiles_{"", ""};
  SessionPart sessions_{paths_, clock_, diagnostics_, messages_, profiles_, cloud_, {}};
  CloudPart cloud_{paths_, clock_, diagnostics_, messages_, profiles_, sessions_, nullptr, false};
  // A sentinel id, so tests can tell that a failed or empty ensure left the record alone.
  SessionRecord out_{.SessionID = "untouched"};
};

TEST_F(ManagedSessionsTest, BotMustBeARegistryBotOfThatProfile) {
  // Three ways to miss: a profile with no bot, another profile's bot, and an unknown name. Each
  // must be NOT_FOUND.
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
  // No failed lookup may write to the output record.
  EXPECT_EQ(out_.SessionID, "untouched");
}

TEST_F(ManagedSessionsTest, DisabledManagedSessionGetsNoSessionAndNoError) {
  // acme.reviewer's bot has managed sessions disabled. That is a quiet no-op, not an error.
  ManagedSessionEnsure r = Ensure(Context::Background(), "acme.reviewer", "reviewer");
  EXPECT_FALSE(r.found);
  EXPECT_FALSE(r.nudged);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(out_.SessionID, "untouched");
}

TEST_F(ManagedSessionsTest, LaunchWithoutATrustedRuntimeLeavesADeadRecord) {
  // No runtime to pin: HOME and PATH name empty directories.
  const std::string empty = tmp_.Join("empty");
  ASSERT_EQ(::mkdir(empty.c_str(), 0700), 0);
  testing::ScopedEnv home("HOME", empty);
  testing::ScopedEnv path("PATH", empty);
  // The runtime cannot be found, so the launch fails after a record was already registered.
  ManagedSessionEnsure r = Ensure(Context::Background(), "acme.writer", "writer");
  EXPECT_FALSE(r.found);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Code, "UPSTREAM_ERROR");
  EXPECT_EQ(r.error->Message, "could not trust runtime binary");
  // Marked retryable, since installing the runtime later could let a new attempt succeed.
  EXPECT_TRUE(r.error->Retryable);
  EXPECT_EQ(out_.SessionID, "untouched");
  Result<std::vector<SessionRecord>> records = ListSessionRecords(paths_);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  // The record is kept as "dead" rather than removed.
  EXPECT_EQ((*records)[0].State, "dead");
  EXPECT_EQ((*records)[0].BotName, "writer");
  // rfind at position 0 checks only that the session name starts with the bot's prefix.
  EXPECT_EQ((*records)[0].SessionName.rfind("vantle-writer-", 0), 0u);
}

TEST_F(ManagedSessionsTest, FailedLaunchesKeepOnlyTheNewestNeverAliveRecord) {
  // Reconciliation hands back the claims of the stale record below.
  ::vantle::testing::AttachMessageStore(messages_, paths_);
  ASSERT_FALSE(HasFatalFailure());
  testing::CaptureLogWriter log;
  // Captures structured log lines so each failed launch's "session.dead" entry can be read back.
  auto logger = newStructuredLogger(&log, nullptr, paths_);
  ASSERT_TRUE(logger);
  diagnostics_.setLogger(std::move(*logger));
  const std::string empty = tmp_.Join("empty");
  ASSERT_EQ(::mkdir(empty.c_str(), 0700), 0);
  testing::ScopedEnv home("HOME", empty);
  testing::ScopedEnv path("PATH", empty);

  // Records already there: an earlier failed launch of writer, which goes;
  // and what stays: sessions of writer that ran (stopped with their pane,
  // nudged, retired by a daily reset), a stale one, and a failed launch of
  // another bot.
  auto plant = [&](const std::string& profile, const std::string& bot, const std::string& state,
                   const std::string& pane,
                   const std::function<void(SessionRecord&)>& change = nullptr) {
    // Registers a record directly on disk; change, when given, edits it and writes it back.
    Result<SessionRecord> r = RegisterSession(paths_, {.Profile = profile,
                                                       .BotName = bot,
                                                       .ScopeType = "profile",
                                                       .ScopeID = profile,
                                                       .PaneTarget = pane,
                                                       .State = state});
    EXPECT_TRUE(r) << r.error().message();
    // On failure an empty record is returned, and the HasFailure check below stops the test.
    if (!r) return SessionRecord{};
    if (change) {
      change(*r);
      EXPECT_TRUE(WriteSessionRecord(paths_, *r));
    }
    return *r;
  };
  // Dead, with no pane, nudge or reset: a launch that never came alive. A new failed launch
  // replaces it.
  const SessionRecord earlier = plant("acme.writer", "writer", "dead", "");
  const std::vector<SessionRecord> kept = {
      plant("acme.writer", "writer", "dead", "%3"),
      plant("acme.writer", "writer", "dead", "",
            [](SessionRecord& r) {
              r.LastNudge = {.MessageID = "msg_1", .AttemptedAt = "2026-01-02T03:04:05Z"};
            }),
      plant("acme.writer", "writer", "dead", "",
            [](SessionRecord& r) {
              r.DailyReset = DailyResetRecord{.Date = "2026-01-02",
                                              .State = "completed",
                                              .Reason = "daily_reset",
                                              .RequestedAt = "2026-01-02T03:04:05Z",
                                              .DeadlineAt = "2026-01-02T03:14:05Z",
                                              .LogPath = "/var/tmp/x.md"};
            }),
      plant("acme.writer", "writer", "stale", ""),
      plant("acme.reviewer", "reviewer", "dead", ""),
  };
  ASSERT_FALSE(HasFailure());

  std::string newest;
  // Three more failed launches. Each one is meant to prune the never-alive record left by the one
  // before.
  for (int i = 0; i < 3; ++i) {
    ManagedSessionEnsure r = Ensure(Context::Background(), "acme.writer", "writer");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Message, "could not trust runtime binary");
    std::vector<SortedJSON> lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["msg"], "session.dead");
    // The logged error carries the lookup's cause, so the expected text builds the system's ENOENT
    // message instead of hard-coding it.
    EXPECT_EQ(lines.back()["data"]["error"],
              "could not trust runtime binary: look up claude on PATH: " +
                  std::string(std::strerror(ENOENT)));
    // The last line's session id is the record that should survive.
    newest = lines.back()["data"]["session_id"];
  }

  Result<std::vector<SessionRecord>> records = ListSessionRecords(paths_);
  ASSERT_TRUE(records);
  std::set<std::string> ids;
  for (const SessionRecord& r : *records) ids.insert(r.SessionID);
  std::set<std::string> want = {newest};
  for (const SessionRecord& r : kept) want.insert(r.SessionID);
  // Exactly the newest failure plus the five kept records remain: earlier and the first two of the
  // three new ones were pruned.
  EXPECT_EQ(ids, want);
  // Pruning a record also removes its capability file.
  EXPECT_FALSE(testing::PathExists(earlier.CapabilityFile));
  for (const SessionRecord& r : *records)
    EXPECT_TRUE(testing::PathExists(r.CapabilityFile)) << r.SessionID;
  std::error_code ec;
  size_t sessionDirs = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(paths_.Capabilities + "/acme.writer", ec)) {
    (void)entry;
    ++sessionDirs;
  }
  // Five capability entries under acme.writer: the newest record plus the four kept writer
  // records. The reviewer's record sits under its own profile.
  EXPECT_EQ(sessionDirs, 5u);
}

TEST_F(ManagedSessionsTest, CancelledContextDoesNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context ends before any call.
  cancel();
  for (const char* bot : {"ghost", "writer"}) {
    ManagedSessionEnsure r = Ensure(ctx, "acme.writer", bot);
    EXPECT_FALSE(r.found);
    // Even the unknown bot "ghost" gets no NOT_FOUND, which shows the ended context is checked
    // before the bot lookup.
    EXPECT_FALSE(r.error) << bot;
  }
}

TEST_F(ManagedSessionsTest, SessionCapabilityNeverVerifies) {
  SocketAuth auth;
  auth.Mode = "session";
  auth.Capability = "cap";
  auth.Profile = "acme.writer";
  auth.SessionID = "sess_x";
  // Without a generation the auth is refused as malformed before any record is looked at.
  Result<SessionRecord> missing = VerifySessionCapability(paths_, auth);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "invalid session auth");
  auth.SessionGeneration = "gen_x";
  // With a generation but no such session on disk, both verifiers give the same refusal.
  for (auto verify : {VerifySessionCapability, VerifySessionCapabilityForResetComplete}) {
    Result<SessionRecord> r = verify(paths_, auth);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid session capability");
  }
}

TEST_F(ManagedSessionsTest, ActiveClaimQueriesTheStore) {
  ::vantle::testing::AttachMessageStore(messages_, paths_);
  ASSERT_FALSE(HasFatalFailure());
  SessionRecord session{.SessionID = "sess_x", .Profile = "acme.writer", .BotName = "writer",
                        .Generation = "gen_x", .State = "alive"};
  MutexLock lock(sessions_.mu());
  // An empty store means no claims at all.
  SessionFlagResult none = sessionHasActiveClaimLocked(sessions_, Context::Background(), session);
  EXPECT_FALSE(none.error);
  EXPECT_FALSE(none.value);

  // A live claim of this session's holder on one of its bot's messages.
  ASSERT_TRUE(messages_.store()->db().Exec(
      "INSERT INTO messages VALUES ('msg_1','local','message',NULL,'@acme.reviewer','acme.writer','writer',"
      "'markdown','hi','{}','2024-01-01T00:00:00.000000000Z','b');"
      "INSERT INTO message_recipients (message_id, profile, handle, delivery_state, claim_holder, "
      "lease_expires_at) VALUES ('msg_1','acme.writer','acme.writer','claimed','session:sess_x:gen_x',"
      "'2999-01-01T00:00:00.000000000Z');"));
  // The claim holder names both session id and generation, and the lease ends far in the future,
  // so the claim counts as live.
  SessionFlagResult held = sessionHasActiveClaimLocked(sessions_, Context::Background(), session);
  EXPECT_FALSE(held.error);
  EXPECT_TRUE(held.value);
  SessionRecord otherGeneration = session;
  otherGeneration.Generation = "gen_y";
  // The same session id with another generation does not match that holder.
  EXPECT_FALSE(sessionHasActiveClaimLocked(sessions_, Context::Background(), otherGeneration).value);
}

TEST_F(ManagedSessionsTest, SocketHandlersWithoutSessions) {
  SocketRequest request;
  request.Op = "sessions.start";
  // Owner auth: enough to reach each handler's own checks, but not a session's.
  request.Auth = SocketAuth{.Mode = "owner", .Capability = "cap"};
  auto started = startSession(sessions_, Context::Background(), request, SessionStartParams{}, "acme.lonely",
                              "ghost");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Code, "NOT_FOUND");
  EXPECT_EQ(started.error().Message, "bot profile is not loaded");
  auto disabled = startSession(sessions_, Context::Background(), request, SessionStartParams{},
                               "acme.reviewer", "reviewer");
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().Code, "CONFLICT");
  EXPECT_EQ(disabled.error().Message, "bot is not configured for managed sessions");

  // Stopping needs a selector; empty params are refused before any lookup.
  auto unselected = stopSession(sessions_, Context::Background(), request, SessionStopParams{});
  ASSERT_FALSE(unselected);
  EXPECT_EQ(unselected.error().Message, "session operation requires a session selector");
  SessionNudgeParams nudge;
  nudge.SessionID = "sess_x";
  nudge.MessageID = "msg_x";
  auto missing = nudgeSession(sessions_, Context::Background(), request, nudge);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code, "NOT_FOUND");
  EXPECT_EQ(missing.error().Message, "session not found");
  // With no records, status is an empty list rather than an error.
  auto listed = sessionStatus(sessions_, Context::Background(), request, SessionLookupParams{});
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  // Owner auth fails the first check of the reset handler, before any lock or lookup.
  auto reset = completeSessionDailyReset(sessions_, Context::Background(), request, SessionResetCompleteParams{});
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().Code, "FORBIDDEN");
  EXPECT_EQ(reset.error().Message, "kestrune session reset requires managed session auth");
  EXPECT_FALSE(reset.error().Retryable);
}

TEST_F(ManagedSessionsTest, DailyResetLoopEndsWithItsContext) {
  // A context that has already ended: the loop returns at once.
  auto [ended, cancelEnded] = WithCancel(Context::Background());
  cancelEnded();
  // Returns at once, because the sleep sees the ended context straight away.
  runManagedSessionDailyResetLoop(sessions_, ended);

  // A live context: the loop waits out its 60 s period until the context
  // ends, and the end wakes it mid-wait.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> returned{false};
  // ctx is copied into the thread, so the thread does not depend on the structured binding.
  std::thread loop([&, ctx = ctx] {
    runManagedSessionDailyResetLoop(sessions_, ctx);
    returned = true;
  });
  // Only a quick check that the loop has not ended on its own; the later wait shows cancel is what
  // ends it.
  EXPECT_FALSE(returned);
  cancel();
  // Gives the loop up to ten seconds after cancel, polling every 5 ms, so a slow machine does not
  // fail the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!returned && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(returned);
  loop.join();

  // A period of zero or less ends the loop at once, even with a live context.
  SessionPartOptions noReset;
  noReset.DailyResetInterval = Duration::zero();
  SessionPart once(paths_, clock_, diagnostics_, messages_, profiles_, cloud_, std::move(noReset));
  // With a zero interval this must return even under a context that never ends; otherwise the test
  // would hang.
  runManagedSessionDailyResetLoop(once, Context::Background());
}

}  // namespace managed_sessions_test
}  // namespace vantle::bus
