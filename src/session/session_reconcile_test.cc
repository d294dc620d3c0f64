/*
 * Tests how one profile scope's session records are reconciled, and the order in which one record
 * is preferred over another. The fixture builds a temporary home with a runtime executable, a
 * message store, a captured log and a session part whose tmux controller can be told to fail
 * kills. Each test registers records, starts private tmux servers for them and claims messages on
 * their behalf. It then runs the locked reconcile for kBot's profile scope. The assertions check
 * the returned fields, the stored record files and states, the delivery state of each claimed
 * message, which servers still run, and the structured log events.
 */
#include "session/session_reconcile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "session/runtime_command.h"
#include "session/session_records.h"
#include "store/inbox.h"
#include "store/store.h"
#include "testing/capture_log_writer.h"
#include "testing/cli_process.h"
#include "testing/message_rows.h"
#include "testing/session_fixture.h"
#include "testing/temp_dir.h"
#include "testing/tmux_server.h"

namespace vantle::bus {
namespace session_reconcile_test {

using ::vantle::testing::At;
using ::vantle::testing::CaptureLogWriter;
using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::TempDir;
using ::vantle::testing::TmuxTestServer;
using ::vantle::testing::WaitUntil;

// Tests compare the result with "" wherever reconciliation is expected to succeed.
std::string Answer(const std::optional<SocketError>& e) { return testing::SocketErrorText(e); }

// The real controller, but a kill may be told to fail.
class KillFailingTmux : public ExecTmuxController {
 public:
  // When set, every KillSession returns this error without reaching tmux. Resetting it restores
  // the real kill, which KillOutcomes does between cases.
  std::optional<Error> killFails;
  Status KillSession(const Context& ctx, const std::string& session) override {
    if (killFails) return Fail(*killFails);
    return ExecTmuxController::KillSession(ctx, session);
  }
};

// The one scope reconciled here is of type "profile" with this id. Register also uses it as every
// record's profile.
const std::string kProfile = "team.alpha";
const std::string kBot = "alpha";

// A home with the stand-in runtime at ~/.local/bin/claude, a message store,
// a captured log, and session records of alpha's profile scope, each with a
// private tmux server of its own.
class SessionReconcileTest : public ::testing::Test {
 protected:
  // The order matters: the vantle directory must exist before ResolvePaths, and the base
  // directories before the message store is attached.
  void SetUp() override {
    ASSERT_EQ(::mkdir(tmp_.Join("vantle").c_str(), 0700), 0);
    standIn_ = testing::MakeStandInHome(tmp_, "log");
    ASSERT_FALSE(standIn_.empty());
    paths_ = *ResolvePaths(tmp_.Join("vantle"));
    ASSERT_TRUE(EnsureBaseDirs(paths_));
    testing::AttachMessageStore(messages_, paths_);
    // A fatal assertion inside AttachMessageStore only returns from that helper, so SetUp stops
    // here instead of wiring a logger to a half-built home.
    if (HasFatalFailure()) return;
    diagnostics_.setLogger(*newStructuredLogger(&log_, &clock_, paths_));
  }

  // A new tmux server whose one pane runs command; its session name.
  std::string StartServer(const std::string& command) {
    // Each server is kept in servers_ for the fixture's lifetime. Its own name doubles as the name
    // of its one session.
    servers_.push_back(std::make_unique<TmuxTestServer>(tmp_.Join("home")));
    const std::string name = servers_.back()->name();
    EXPECT_TRUE(servers_.back()->Run({"new-session", "-d", "-s", name, command}));
    return name;
  }

  // Only servers started through StartServer are looked up, so an unknown name, or home_, counts
  // as not running. A successful has-session counts as running.
  bool ServerRunning(const std::string& name) {
    for (const auto& s : servers_) {
      if (s->name() == name) return s->Run({"has-session", "-t", name}).has_value();
    }
    return false;
  }

  // Registers a session (id "sess_" + 26 times c) of the scope in state with
  // its runtime pinned to the stand-in; session name and pane target are
  // those of the server named.
  SessionRecord Register(char c, const std::string& state, const std::string& created,
                         const std::string& server, std::string bot = kBot) {
    // The fixed ids let tests choose their order: 'a' sorts before 'b'. An empty server leaves
    // both SessionName and PaneTarget empty, so the record has no tmux session at all.
    SessionRegistration input{.Profile = kProfile, .BotName = bot, .ScopeType = "profile",
                              .ScopeID = kProfile, .SessionID = "sess_" + std::string(26, c),
                              .Generation = "gen_" + std::string(20, c), .SessionName = server,
                              .PaneTarget = server.empty() ? "" : server + ":0.0", .State = state,
                              .CreatedAt = At(created.c_str())};
    Result<SessionRecord> record = RegisterSession(paths_, input);
    EXPECT_TRUE(record) << record.error().message();
    // On failure an empty record is returned, so the test goes on with the failed expectation
    // already reported.
    if (!record) return {};
    // The resolved paths are written back into the record file. validateRuntimeCommand then
    // requires both to be absolute and RuntimeCommandPath to end in the runtime's name.
    Result<ResolvedRuntimeCommand> pinned = resolveRuntimeCommandReference(*record);
    EXPECT_TRUE(pinned) << pinned.error().message();
    if (!pinned) return {};
    EXPECT_EQ(pinned->commandPath, standIn_) << "another claude is found before the stand-in";
    record->RuntimeCommandPath = pinned->commandPath;
    record->RuntimePath = pinned->executable;
    EXPECT_TRUE(WriteSessionRecord(paths_, *record));
    return *record;
  }

  // A local message of bot claimed by record's holder with an unexpired lease.
  void Claim(char c, const SessionRecord& record) {
    // The row is inserted directly under the message part's mutex. Its holder, session, scope and
    // generation tie it to record, and these are what reconciliation uses to release it once the
    // record goes stale.
    MutexLock bus(messages_.mu());
    testing::InsertMessageRow(
        messages_.store()->db(),
        testing::MessageRow{.id = MsgID(c), .profile = kProfile, .bot = record.BotName,
                            .state = "claimed",
                            .holder = sessionClaimHolder(record.SessionID, record.Generation),
                            .lease = "2200-01-01T00:00:00.000000000Z",
                            .session = record.SessionID, .scopeType = "profile",
                            .scopeID = kProfile, .generation = record.Generation});
  }

  // Failures come back as "error: ..." text rather than aborting, so a missing message shows up in
  // the comparison.
  std::string DeliveryState(char c) {
    MutexLock bus(messages_.mu());
    Result<MessageEnvelope> m = GetInboxMessage(*messages_.store(), kProfile, MsgID(c));
    return m ? m->Delivery.State : "error: " + m.error().message();
  }

  // Returns the raw file bytes, or an empty string if the file is missing. Tests compare the bytes
  // to prove a record was not rewritten.
  std::string Stored(const SessionRecord& r) {
    return ReadFileOrEmpty(paths_.Sessions + "/" + r.SessionID + ".json");
  }
  // Reads through full validation, so a record that no longer validates shows as "error: ...".
  std::string StoredState(const SessionRecord& r) {
    Result<SessionRecord> read = ReadSessionRecord(paths_, r.SessionID);
    return read ? read->State : "error: " + read.error().message();
  }

  // The Locked function expects its caller to hold sessions.mu(). The lock here covers just the
  // one call.
  ScopeReconciliation Reconcile(SessionPart& sessions) {
    MutexLock lock(sessions.mu());
    return reconcileLiveSessionForScopeLocked(sessions, kProfile, kBot, "profile", kProfile);
  }

  static std::string MsgID(char c) { return "msg_" + std::string(28, c); }

  TempDir tmp_;
  // Sets HOME (the stand-in is found under it) and is itself never started.
  TmuxTestServer home_{tmp_.Join("home")};
  std::vector<std::unique_ptr<TmuxTestServer>> servers_;
  std::string standIn_;
  Paths paths_;
  FakeClock clock_{Time(std::chrono::seconds(1767225600))};
  CaptureLogWriter log_;
  DiagnosticsPart diagnostics_;
  MessagePart messages_{diagnostics_};
  ProfilePart profiles_{"", ""};
  // Shared with sessions_, so a test can flip killFails, or query HasSession and
  // PaneCurrentCommand, on the very controller that reconciliation uses.
  std::shared_ptr<KillFailingTmux> tmux_ = std::make_shared<KillFailingTmux>();
  SessionPart sessions_{paths_, clock_, diagnostics_, messages_, profiles_, cloud_, {.Tmux = tmux_}};
  CloudPart cloud_{paths_, clock_, diagnostics_, messages_, profiles_, sessions_, nullptr, false};
};

// The cases pin down sessionRecordPreferredOver. A later parsed CreatedAt wins whatever the id. An
// unparseable time loses to any parseable one. When neither time parses, or both are equal, the
// greater SessionID wins, and with the same id the greater Generation wins. For example, 01:00 at
// +01:00 is the same instant as 00:00Z, so the ids decide: lowID against highID, and a is not
// preferred. Identical records give false, so the relation is strict.
TEST(SessionRecordPreference, Table) {
  struct Case {
    std::string name, aCreated, aID, aGen, bCreated, bID, bGen;
    bool aPreferred;
  };
  const std::string early = "2026-01-01T00:00:00Z", late = "2026-01-01T00:00:05Z";
  const std::string lowID = "sess_" + std::string(26, 'a'), highID = "sess_" + std::string(26, 'b');
  const std::vector<Case> cases = {
      {"later created wins over a greater id", late, lowID, "gen_1", early, highID, "gen_1", true},
      {"earlier created loses", early, highID, "gen_1", late, lowID, "gen_1", false},
      {"same second: greater id", early, highID, "gen_1", early, lowID, "gen_1", true},
      {"same instant in another form", "2026-01-01T01:00:00+01:00", lowID, "gen_1", early, highID,
       "gen_1", false},
      {"fraction counts", "2026-01-01T00:00:00.5Z", lowID, "gen_1", early, highID, "gen_1", true},
      {"unparseable loses whatever its id", "yesterday", highID, "gen_1", early, lowID, "gen_1",
       false},
      {"parseable beats unparseable", early, lowID, "gen_1", "", highID, "gen_1", true},
      {"neither parses: greater id", "x", highID, "gen_1", "y", lowID, "gen_1", true},
      {"same id: greater generation", early, lowID, "gen_2", early, lowID, "gen_1", true},
      {"identical: not preferred", early, lowID, "gen_1", early, lowID, "gen_1", false},
  };
  for (const Case& c : cases) {
    SessionRecord a{.SessionID = c.aID, .Generation = c.aGen, .CreatedAt = c.aCreated};
    SessionRecord b{.SessionID = c.bID, .Generation = c.bGen, .CreatedAt = c.bCreated};
    EXPECT_EQ(sessionRecordPreferredOver(a, b), c.aPreferred) << c.name;
  }
}

// Both records are alive with running servers, and the newer was created 7 seconds later. The
// older one's server is killed, its record is marked stale and its claim on message '1' is
// released. The newer one's claim and file stay as they were.
TEST_F(SessionReconcileTest, DuplicateAliveSessionsAreFenced) {
  // The later-created record has the smaller id and is kept all the same.
  SessionRecord older = Register('b', "alive", "2026-01-01T00:00:00Z", StartServer(standIn_));
  SessionRecord newer = Register('a', "alive", "2026-01-01T00:00:07Z", StartServer(standIn_));
  Claim('1', older);
  Claim('2', newer);
  // Saved before reconciling, for the byte-for-byte check that the kept record is not rewritten.
  const std::string newerFile = Stored(newer);

  ScopeReconciliation got = Reconcile(sessions_);
  ASSERT_EQ(Answer(got.error), "");
  EXPECT_TRUE(got.found);
  EXPECT_TRUE(got.restarted);
  EXPECT_EQ(got.live.SessionID, newer.SessionID);
  EXPECT_EQ(got.released, std::vector<std::string>{MsgID('1')});

  EXPECT_FALSE(ServerRunning(older.SessionName));
  EXPECT_TRUE(ServerRunning(newer.SessionName));
  EXPECT_EQ(StoredState(older), "stale");
  EXPECT_EQ(Stored(newer), newerFile) << "the kept record is not rewritten";
  EXPECT_EQ(DeliveryState('1'), "unclaimed");
  EXPECT_EQ(DeliveryState('2'), "claimed");

  // Fencing logs one warn event for the kept session and one stale event for each fenced record.
  std::vector<SortedJSON> fenced = log_.Events("session.duplicates_fenced");
  ASSERT_EQ(fenced.size(), 1u);
  EXPECT_EQ(fenced[0]["level"], "warn");
  EXPECT_EQ(fenced[0]["data"]["session_id"], newer.SessionID);
  EXPECT_EQ(fenced[0]["data"]["duplicates_fenced"], 1);
  EXPECT_EQ(fenced[0]["data"]["released_messages"], 1);
  std::vector<SortedJSON> stale = log_.Events("session.stale");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0]["data"]["session_id"], older.SessionID);
  EXPECT_EQ(stale[0]["data"]["reason"], "duplicate_live_session_fenced");
  EXPECT_EQ(stale[0]["data"]["released_messages"], 1);

  // Once fenced, the scope settles: the stale one is released again, the
  // kept one returned as it is.
  got = Reconcile(sessions_);
  ASSERT_EQ(Answer(got.error), "");
  EXPECT_TRUE(got.found);
  EXPECT_TRUE(got.restarted);
  EXPECT_EQ(got.live.SessionID, newer.SessionID);
  EXPECT_TRUE(got.released.empty());
  EXPECT_EQ(log_.Events("session.duplicates_fenced").size(), 1u);
}

// Covers a record already stale, a dead one, an alive one with a running server but no pane
// target, and another bot's record. Only the pane-less record is newly marked stale, and only it
// is logged: the record that was already stale is released but not logged again.
TEST_F(SessionReconcileTest, StaleDeadAndPanelessRecords) {
  SessionRecord stale = Register('a', "stale", "2026-01-01T00:00:00Z", "");
  SessionRecord dead = Register('b', "dead", "2026-01-01T00:00:00Z", "");
  const std::string server = StartServer(standIn_);
  SessionRecord paneless = Register('c', "alive", "2026-01-01T00:00:00Z", server);
  // WriteSessionRecord replaces the file, so the stored record now lacks a pane target while its
  // server keeps running.
  paneless.PaneTarget.clear();
  ASSERT_TRUE(WriteSessionRecord(paths_, paneless));
  // Another bot's record of the same profile is not this scope's.
  SessionRecord otherBot = Register('d', "alive", "2026-01-01T00:00:00Z", "", "beta");
  Claim('1', stale);
  Claim('2', dead);
  Claim('3', otherBot);
  const std::string deadFile = Stored(dead), otherFile = Stored(otherBot);

  ScopeReconciliation got = Reconcile(sessions_);
  ASSERT_EQ(Answer(got.error), "");
  EXPECT_FALSE(got.found);
  EXPECT_TRUE(got.restarted);
  // Only the stale record's claim is released. The pane-less record holds no claim, the dead one
  // is skipped, and message '3' belongs to another scope.
  EXPECT_EQ(got.released, std::vector<std::string>{MsgID('1')});
  EXPECT_EQ(DeliveryState('1'), "unclaimed");
  EXPECT_EQ(DeliveryState('2'), "claimed") << "a dead record is never touched";
  EXPECT_EQ(DeliveryState('3'), "claimed");
  EXPECT_EQ(Stored(dead), deadFile);
  EXPECT_EQ(Stored(otherBot), otherFile);
  EXPECT_EQ(StoredState(paneless), "stale");
  EXPECT_TRUE(ServerRunning(server)) << "marking stale never kills";
  std::vector<SortedJSON> staleLines = log_.Events("session.stale");
  ASSERT_EQ(staleLines.size(), 1u);
  EXPECT_EQ(staleLines[0]["data"]["session_id"], paneless.SessionID);
  EXPECT_EQ(staleLines[0]["data"]["reason"], "tmux_session_missing");

  // A stale record alone: restarted even though nothing is released.
  got = Reconcile(sessions_);
  ASSERT_EQ(Answer(got.error), "");
  EXPECT_FALSE(got.found);
  EXPECT_TRUE(got.restarted);
  EXPECT_TRUE(got.released.empty());
}

// A starting record whose pane runs the runtime is promoted to alive and written, with restarted
// false. The same record goes stale once its server is killed. A starting pane running a shell
// goes stale with its own reason.
TEST_F(SessionReconcileTest, StartingRecordsAndGoneServers) {
  // Shows the runtime: promoted to alive and written.
  SessionRecord shows = Register('a', "starting", "2026-01-01T00:00:00Z", StartServer(standIn_));
  ScopeReconciliation got = Reconcile(sessions_);
  ASSERT_EQ(Answer(got.error), "");
  EXPECT_TRUE(got.found);
  EXPECT_FALSE(got.restarted);
  EXPECT_EQ(got.live.State, "alive");
  EXPECT_EQ(StoredState(shows), "alive");

  // Its server goes: stale, and nothing live remains.
  for (const auto& s : servers_) ASSERT_TRUE(s->Run({"kill-server"}));
  // Until the server has gone, tmux may answer without saying so.
  ASSERT_TRUE(WaitUntil([&] {
    Result<bool> has = tmux_->HasSession(Context::Background(), shows.SessionName);
    return has && !*has;
  }));
  got = Reconcile(sessions_);
  ASSERT_EQ(Answer(got.error), "");
  EXPECT_FALSE(got.found);
  EXPECT_TRUE(got.restarted);
  EXPECT_EQ(StoredState(shows), "stale");

  // A starting pane that never shows the runtime.
  SessionRecord shell =
      Register('b', "starting", "2026-01-01T00:00:00Z", StartServer("/bin/bash --norc"));
  // Waits until the pane reports bash, so that reconciliation sees the shell as the pane's
  // command.
  ASSERT_TRUE(WaitUntil([&] {
    Result<std::string> c = tmux_->PaneCurrentCommand(Context::Background(), shell.PaneTarget);
    return c && *c == "bash";
  }));
  got = Reconcile(sessions_);
  ASSERT_EQ(Answer(got.error), "");
  EXPECT_FALSE(got.found);
  EXPECT_EQ(StoredState(shell), "stale");
  std::vector<SortedJSON> stale = log_.Events("session.stale");
  // The events come in the order the records went stale: the gone server first, then the shell
  // pane.
  ASSERT_EQ(stale.size(), 2u);
  EXPECT_EQ(stale[0]["data"]["reason"], "tmux_session_missing");
  EXPECT_EQ(stale[1]["data"]["reason"], "runtime_not_running");
}

// A kill error that says the session is not running counts as the server being gone: there is no
// error and the older record becomes stale. Any other kill error is returned as a retryable
// upstream error, and the older record's file stays alive.
TEST_F(SessionReconcileTest, KillOutcomes) {
  struct Case {
    std::string name;
    Error kill;
    std::string answer, olderState;
  };
  const std::vector<Case> cases = {
      {"gone between the check and the kill", errTmuxSessionNotRunning(), "", "stale"},
      {"kill failed", Error("exit status 1"),
       "UPSTREAM_ERROR could not stop duplicate tmux session (retryable)", "alive"},
  };
  // Each case uses two fresh ids ('a'/'b', then 'c'/'d'), and the newer record is created 9
  // seconds after the older one.
  char id = 'a';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRecord older = Register(id++, "alive", "2026-01-01T00:00:00Z", StartServer(standIn_));
    SessionRecord newer = Register(id++, "alive", "2026-01-01T00:00:09Z", StartServer(standIn_));
    tmux_->killFails = c.kill;
    ScopeReconciliation got = Reconcile(sessions_);
    EXPECT_EQ(Answer(got.error), c.answer);
    EXPECT_EQ(StoredState(older), c.olderState);
    EXPECT_EQ(StoredState(newer), "alive");
    // Settle the scope for the next case.
    tmux_->killFails.reset();
    // Marking both records dead takes them out of the next case's scope, since reconciliation
    // leaves dead records untouched.
    for (const SessionRecord& r : {older, newer}) {
      SessionRecord done = r;
      done.State = "dead";
      ASSERT_TRUE(WriteSessionRecord(paths_, done));
    }
  }
  std::vector<SortedJSON> failed = log_.Events("session.duplicate_kill_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "warn");
  EXPECT_EQ(failed[0]["data"]["state"], "stale");
  EXPECT_EQ(failed[0]["data"]["previous_state"], "alive");
  EXPECT_EQ(failed[0]["data"]["error"], "exit status 1");
  // Only the first case fences. In the second, the failed kill leaves the duplicate in place, so
  // no fenced event is logged.
  EXPECT_EQ(log_.Events("session.duplicates_fenced").size(), 1u);
}

// The malformed file has a valid session-id name and private mode, so it passes the name and trust
// checks and fails at decoding. ListSessionRecords then fails as a whole, so even the valid record
// is not found.
TEST_F(SessionReconcileTest, UnreadableRecordFailsEveryScope) {
  Register('a', "alive", "2026-01-01T00:00:00Z", "");
  testing::WriteFileOrDie(paths_.Sessions + "/sess_" + std::string(26, 'z') + ".json", "{", 0600);
  ScopeReconciliation got = Reconcile(sessions_);
  EXPECT_EQ(Answer(got.error), "UPSTREAM_ERROR could not read sessions");
  EXPECT_FALSE(got.found);
}

}  // namespace session_reconcile_test
}  // namespace vantle::bus
