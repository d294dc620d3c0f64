// The daily reset of managed sessions through a real daemon on a fake clock,
// real tmux and the stand-in runtime: the request and its prompt, the agent's
// confirmation, the fallback, and the continuation of pending resets. Passes
// are run by the test; one test runs the loop itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/private_file.h"
#include "base/timefmt.h"
#include "session/daily_reset.h"
#include "session/managed_sessions.h"
#include "session/session_launch.h"
#include "session/session_records.h"
#include "session/tmux_controller.h"
#include "store/bus_time.h"
#include "testing/local_bus_daemon.h"
#include "testing/settled_launch_tmux.h"

namespace vantle::bus {
namespace daily_reset_flow_test {

using namespace std::chrono_literals;
using ::vantle::testing::FileLines;
using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::WaitUntil;
using ::vantle::testing::WriteFileOrDie;

// The fixture's controller with one-shot faults: a SendLiteral that finds the
// session gone, a KillSession that fails.
class FaultyTmux : public TmuxController {
 public:
  // One-shot fault counters: each faulting method swaps the counter to zero, so setting it to any
  // positive value fails only the next call.
  std::atomic<int> literalGone{0};
  std::atomic<int> killFails{0};

  Result<std::string> CapturePane(const Context& c, const std::string& t, int n) override {
    return real_.CapturePane(c, t, n);
  }
  Result<bool> HasSession(const Context& c, const std::string& s) override { return real_.HasSession(c, s); }
  Status KillSession(const Context& c, const std::string& s) override {
    // The exchange reads and clears in one step, so exactly one kill fails even if another call
    // races with it.
    if (killFails.exchange(0) > 0) return Fail("tmux refused to kill the session");
    return real_.KillSession(c, s);
  }
  Status NewSession(const Context& c, const TmuxNewSessionOptions& o) override { return real_.NewSession(c, o); }
  Result<bool> PaneBelongsToSession(const Context& c, const std::string& s, const std::string& t) override {
    return real_.PaneBelongsToSession(c, s, t);
  }
  Result<std::string> PaneCurrentCommand(const Context& c, const std::string& t) override {
    return real_.PaneCurrentCommand(c, t);
  }
  Result<std::string> PaneTarget(const Context& c, const std::string& s) override { return real_.PaneTarget(c, s); }
  Result<std::optional<std::string>> SessionEnvironment(const Context& c, const std::string& s,
                                                        const std::string& n) override {
    return real_.SessionEnvironment(c, s, n);
  }
  Status PasteText(const Context& c, const std::string& t, const std::string& x) override {
    return real_.PasteText(c, t, x);
  }
  Status SendEnter(const Context& c, const std::string& t) override { return real_.SendEnter(c, t); }
  Status SendLiteral(const Context& c, const std::string& t, const std::string& x) override {
    // Fails with the "not running" error, which the reset flow handles as the session being gone.
    if (literalGone.exchange(0) > 0) return Fail(errTmuxSessionNotRunning());
    return real_.SendLiteral(c, t, x);
  }

 private:
  ::vantle::testing::SettledLaunchTmux real_;
};

// The first 02:00 UTC after t.
Time NextBoundary(Time t) {
  // Flooring to days gives midnight UTC of t's day. For t at 01:30 the result is 02:00 that day;
  // for t at exactly 02:00 the boundary is not after t, so the next day's 02:00 is returned.
  Time day = std::chrono::floor<std::chrono::days>(t);
  Time boundary = day + 2h;
  return boundary > t ? boundary : boundary + std::chrono::days(1);
}

// The first ten characters of the RFC 3339 text are the YYYY-MM-DD date.
std::string DateOf(Time t) { return FormatRFC3339Seconds(t).substr(0, 10); }

class DailyResetFlowTest : public ::vantle::testing::ManagedSessionDaemonTest {
 protected:
  // The daemon gets the test's fake clock and fault-injecting tmux; the reset loop interval comes
  // from a virtual method so a subclass can turn the loop on.
  void ConfigureDaemon(DaemonOptions& options) override {
    ManagedSessionDaemonTest::ConfigureDaemon(options);
    options.Now = clock_;
    options.Tmux = tmux_;
    options.DailyResetInterval = LoopInterval();
  }
  // The loop's interval; off unless a test runs the loop.
  virtual Duration LoopInterval() const { return Duration::zero(); }

  // sessions.start for scribe; its record.
  SessionRecord StartScribe() {
    SocketResponse started = Call("sessions.start", {{"bot", "scribe"}}, "");
    nlohmann::json result = ResultOf(started);
    if (!result.is_object()) {
      ADD_FAILURE() << "start failed: " << (started.Error ? started.Error->Message : "");
      return {};
    }
    // Re-reads the stored record by id so later fields reflect what the daemon wrote.
    return Record(result["session"]["session_id"]);
  }

  // One pass at the fake clock's time; its failures must be none.
  void Pass() {
    // Runs a single reconcile pass directly, on the calling thread, instead of waiting for the
    // loop.
    std::vector<MessageDispatchError> failures =
        runManagedSessionDailyResetOnce(daemon_->sessions, Context::Background());
    for (const MessageDispatchError& f : failures) ADD_FAILURE() << f.Profile << ": " << f.Code << " " << f.Message;
  }

  std::string LogPathFor(const std::string& date) const {
    // The expected log layout: the Kestrune home, then logs, the handle with its dot written as an
    // underscore, the bot name and the date as a Markdown file.
    return tmp_.Join("kestrune") + "/logs/team_alpha/scribe/" + date + ".md";
  }

  // Each line the runtime receives in its pane is appended to this file, so its line count shows
  // how many inputs have been typed.
  std::vector<std::string> TypedLines() { return FileLines(RuntimeLog() + "/lines"); }
  bool WaitForLines(size_t count) {
    return WaitUntil([&] { return TypedLines().size() >= count; }, std::chrono::seconds(30));
  }

  static BotRegistryEntry Scribe() {
    BotRegistryEntry bot;
    bot.Name = "scribe";
    bot.Handle = "team.alpha";
    return bot;
  }

  // The session's auth object as JSON text.
  std::string SessionAuthJSON(const SessionRecord& record) const {
    // Trailing newlines are stripped so the capability can be spliced into the JSON string.
    std::string cap = ReadFileOrEmpty(record.CapabilityFile);
    while (!cap.empty() && cap.back() == '\n') cap.pop_back();
    return R"({"mode":"session","capability":")" + cap + R"(","profile":")" + record.Profile +
           R"(","session_id":")" + record.SessionID + R"(","session_generation":")" + record.Generation + "\"}";
  }

  // A record of scribe registered directly (no tmux), created at createdAt,
  // with a reset of date in resetState.
  SessionRecord RegisterWithReset(const std::string& state, Time createdAt, const std::string& date,
                                  const std::string& resetState) {
    // Registered without tmux so the test chooses the state and creation time; records made here
    // have no live pane.
    Result<SessionRecord> record = RegisterSession(paths_, {.Profile = "team.alpha",
                                                            .BotName = "scribe",
                                                            .ScopeType = "profile",
                                                            .ScopeID = "team.alpha",
                                                            .State = state,
                                                            .CreatedAt = createdAt});
    EXPECT_TRUE(record) << record.error().message();
    if (!record) return {};
    // The reset is written straight into the record, with a deadline one hour after the fake
    // clock's current time.
    record->DailyReset = DailyResetRecord{.Date = date,
                                          .State = resetState,
                                          .Reason = "daily_reset",
                                          .RequestedAt = busTime(clock_->Now()),
                                          .DeadlineAt = busTime(clock_->Now() + 1h),
                                          .LogPath = tmp_.Join("resets") + "/" + record->SessionID + ".md"};
    EXPECT_TRUE(WriteSessionRecord(paths_, *record));
    return *record;
  }

  // The start time is floored to whole seconds so times derived from it format without a
  // sub-second part.
  const Time start_ = std::chrono::floor<std::chrono::seconds>(SystemClock().Now());
  // Declaration order matters: start_ must be set before boundary_ and clock_, which are built
  // from it.
  const Time boundary_ = NextBoundary(start_);
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(start_);
  std::shared_ptr<FaultyTmux> tmux_ = std::make_shared<FaultyTmux>();
};

TEST_F(DailyResetFlowTest, RequestPromptAndConfirmation) {
  const SessionRecord old = StartScribe();
  ASSERT_FALSE(old.SessionID.empty());
  // The first typed line comes from launch; the message delivered next becomes the second.
  ASSERT_TRUE(WaitForLines(1));
  SocketResponse sent = Call("messages.send", SendParams({"team.alpha"}, "hello"), "acme.sender");
  const std::string m1 = ResultOf(sent)["messages"][0]["id"];
  ASSERT_TRUE(WaitForLines(2));
  // Receiving claims m1 for the old session, so the reset later has a message to release.
  ASSERT_TRUE(ResultOf(SessionCall(old, "messages.receive", {{"message_id", m1}})).is_object());
  // With no reset pending, confirmation is refused as a conflict.
  ExpectError(SessionCall(old, "sessions.reset-complete", nlohmann::json::object()), "CONFLICT",
              "no daily reset is pending for this session");

  // Before 02:00 nothing happens.
  clock_->Set(boundary_ - 1min);
  Pass();
  EXPECT_FALSE(Record(old.SessionID).DailyReset);

  // Thirty seconds past 02:00, so the date and log path are those of the boundary's day.
  const Time at = boundary_ + 30s;
  const std::string date = DateOf(at);
  const std::string logPath = LogPathFor(date);
  clock_->Set(at);
  Pass();
  const SessionRecord requested = Record(old.SessionID);
  ASSERT_TRUE(requested.DailyReset);
  EXPECT_EQ(requested.State, "alive");
  const DailyResetRecord& reset = *requested.DailyReset;
  EXPECT_EQ(reset.Date, date);
  EXPECT_EQ(reset.State, "requested");
  EXPECT_EQ(reset.Reason, "daily_reset");
  EXPECT_EQ(reset.RequestedAt, busTime(at));
  // The deadline is 600 seconds after the request, and the prompt is sent in the same pass.
  EXPECT_EQ(reset.DeadlineAt, busTime(at + 600s));
  EXPECT_EQ(reset.PromptedAt, busTime(at));
  EXPECT_EQ(reset.LogPath, logPath);
  struct stat st{};
  ASSERT_EQ(::stat(tmp_.Join("kestrune/logs/team_alpha/scribe").c_str(), &st), 0);
  // The log directory is created with owner-only permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<nlohmann::json> requestedLog = LogEvents("session.daily_reset_requested");
  ASSERT_EQ(requestedLog.size(), 1u);
  EXPECT_EQ(requestedLog[0]["data"]["date"], date);
  EXPECT_EQ(requestedLog[0]["data"]["timezone"], "UTC");
  EXPECT_EQ(requestedLog[0]["data"]["log_path"], logPath);
  EXPECT_EQ(requestedLog[0]["data"]["session_id"], old.SessionID);
  ASSERT_TRUE(WaitForLines(3));
  // The third typed line is the prompt exactly as formatDailyResetPrompt renders it for this
  // record.
  EXPECT_EQ(TypedLines()[2], formatDailyResetPrompt("UTC", Scribe(), requested, reset));

  // A prompted reset before its deadline is left alone.
  clock_->Set(at + 5min);
  Pass();
  // Comparing the encoded records shows the pass wrote nothing, not even a timestamp.
  EXPECT_EQ(encodeSessionRecord(Record(old.SessionID)), encodeSessionRecord(requested));
  EXPECT_EQ(LogEvents("session.daily_reset_requested").size(), 1u);

  // While requested the session receives nothing and is not nudged.
  ExpectError(SessionCall(old, "messages.receive", {{"message_id", m1}}), "CONFLICT", "session is resetting");
  ExpectError(Call("sessions.nudge", {{"bot", "scribe"}, {"message_id", m1}}, ""), "CONFLICT",
              "session is resetting");

  // Refusals, none of which changes the reset.
  ExpectError(Call("sessions.reset-complete", {{"log_path", logPath}}, ""), "FORBIDDEN",
              "kestrune session reset requires managed session auth");
  // Each row names another bot, profile, session or log path and is refused as a mismatch; the
  // last matches, but the log file does not exist yet, so it is not ready.
  const struct {
    nlohmann::json params;
    std::string code, message;
  } refusals[] = {
      {{{"bot", "quill"}}, "FORBIDDEN", "session profile mismatch"},
      {{{"profile", "acme.other"}}, "FORBIDDEN", "session profile mismatch"},
      {{{"session_id", "sess_" + std::string(26, 'z')}}, "FORBIDDEN", "session profile mismatch"},
      {{{"log_path", logPath + ".other"}}, "FORBIDDEN", "daily reset log path does not match pending reset"},
      {{{"bot", "scribe"}, {"log_path", logPath}}, "CONFLICT", "daily reset log is not ready"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.params.dump());
    ExpectError(SessionCall(old, "sessions.reset-complete", r.params), r.code, r.message);
  }
  // An empty file still counts as not ready.
  WriteFileOrDie(logPath, "");
  ExpectError(SessionCall(old, "sessions.reset-complete", nlohmann::json::object()), "CONFLICT",
              "daily reset log is not ready");
  EXPECT_EQ(encodeSessionRecord(Record(old.SessionID)), encodeSessionRecord(requested));

  // The agent's handoff: the old session is retired and replaced.
  WriteFileOrDie(logPath, "# handoff\n");
  // Sent raw so the result's key order can be checked with ordered_json, which keeps keys in the
  // order they arrive.
  const std::string line =
      RawCall(R"({"id":"req_)" + std::string(28, 'r') + R"(","op":"sessions.reset-complete","auth":)" +
              SessionAuthJSON(old) + R"(,"params":{"log_path":")" + logPath + "\"}}\n");
  nlohmann::ordered_json result = nlohmann::ordered_json::parse(line, nullptr, false)["result"];
  ASSERT_TRUE(result.is_object()) << line;
  std::vector<std::string> keys;
  for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "session_id", "state", "log_path", "replacement_session_id",
                                            "released_messages"}));
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["session_id"], old.SessionID);
  EXPECT_EQ(result["state"], "dead");
  EXPECT_EQ(result["log_path"], logPath);
  // The message claimed earlier is released as part of retiring the old session.
  EXPECT_EQ(result["released_messages"], nlohmann::ordered_json::array({m1}));
  const std::string replacementID = result["replacement_session_id"];
  const SessionRecord replacement = Record(replacementID);
  EXPECT_EQ(replacement.State, "alive");
  EXPECT_TRUE(ServerRuns(replacement.SessionName));
  EXPECT_FALSE(ServerRuns(old.SessionName));
  const SessionRecord retired = Record(old.SessionID);
  EXPECT_EQ(retired.State, "dead");
  ASSERT_TRUE(retired.DailyReset);
  EXPECT_EQ(retired.DailyReset->State, "completed");
  EXPECT_EQ(retired.DailyReset->ReplacementSessionID, replacementID);
  // Completion is stamped with the fake clock, which still reads five minutes after the request.
  EXPECT_EQ(retired.DailyReset->CompletedAt, busTime(at + 5min));
  EXPECT_EQ(ReadFileOrEmpty(logPath), "# handoff\n");

  std::vector<nlohmann::json> dead = LogEvents("session.dead");
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0]["data"]["reason"], "daily_reset_complete");
  EXPECT_EQ(dead[0]["data"]["previous_state"], "alive");
  EXPECT_EQ(dead[0]["data"]["live_before_stop"], true);
  EXPECT_EQ(dead[0]["data"]["released_messages"], 1);
  // Two starts, the original and the replacement; only the replacement counts as a restart.
  EXPECT_EQ(LogEvents("session.started").size(), 2u);
  ASSERT_EQ(LogEvents("session.restarted").size(), 1u);
  EXPECT_EQ(LogEvents("session.restarted")[0]["data"]["session_id"], replacementID);
  std::vector<nlohmann::json> completed = LogEvents("session.daily_reset_completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["data"]["fallback"], false);
  EXPECT_EQ(completed[0]["data"]["replacement_session_id"], replacementID);
  EXPECT_EQ(completed[0]["data"]["released_messages"], 1);
  EXPECT_EQ(completed[0]["data"]["log_path"], logPath);

  // Confirming again answers the stored outcome; a later pass that day does nothing.
  nlohmann::json again = ResultOf(SessionCall(old, "sessions.reset-complete", {{"log_path", logPath}}));
  ASSERT_TRUE(again.is_object());
  EXPECT_EQ(again["replacement_session_id"], replacementID);
  EXPECT_EQ(again["released_messages"], nlohmann::json::array());
  clock_->Set(at + 20min);
  Pass();
  EXPECT_EQ(LogEvents("session.daily_reset_completed").size(), 1u);
  // The replacement was launched on the reset date, so a later pass that day gives it no reset of
  // its own.
  EXPECT_FALSE(Record(replacementID).DailyReset);
}

TEST_F(DailyResetFlowTest, FallbackAfterTheDeadline) {
  const SessionRecord first = StartScribe();
  ASSERT_FALSE(first.SessionID.empty());
  const Time at = boundary_ + 30s;
  clock_->Set(at);
  Pass();
  ASSERT_TRUE(Record(first.SessionID).DailyReset);

  // Exactly at the deadline the daemon writes the handoff itself.
  clock_->Set(at + 600s);
  Pass();
  const std::string logPath = LogPathFor(DateOf(at));
  EXPECT_EQ(ReadFileOrEmpty(logPath),
            "# Daily Reset Fallback: " + DateOf(at) + "\n\n- Bot handle: team.alpha\n- Bot name: scribe\n- Date: " +
                DateOf(at) + "\n- Runtime: claude\n- Session ID: " + first.SessionID +
                "\n- Reset reason: daily_reset_fallback\n- Requested at: " + busTime(at) +
                "\n- Fallback written at: " + busTime(at + 600s) +
                "\n\nThe runtime did not complete the daily reset handoff before the daemon fallback. Existing "
                "message claims were released or requeued before the replacement session was launched.\n");
  struct stat st{};
  ASSERT_EQ(::stat(logPath.c_str(), &st), 0);
  // The fallback log is written readable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const SessionRecord retired = Record(first.SessionID);
  EXPECT_EQ(retired.State, "dead");
  ASSERT_TRUE(retired.DailyReset);
  EXPECT_EQ(retired.DailyReset->State, "completed");
  const std::string secondID = retired.DailyReset->ReplacementSessionID;
  EXPECT_FALSE(ServerRuns(first.SessionName));
  std::vector<nlohmann::json> completed = LogEvents("session.daily_reset_completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["data"]["fallback"], true);
  std::vector<nlohmann::json> dead = LogEvents("session.dead");
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0]["data"]["reason"], "daily_reset_fallback");
  EXPECT_EQ(dead[0]["data"]["live_before_stop"], true);

  // The next day the replacement is reset in turn. Its agent wrote the log,
  // but its tmux session is gone before the deadline passes: nothing is
  // killed, the agent's log stays, and its late confirmation answers the
  // completed reset.
  const Time next = boundary_ + std::chrono::days(1) + 30s;
  // The next day the replacement gets its own request with a new date and log path.
  clock_->Set(next);
  Pass();
  const SessionRecord second = Record(secondID);
  ASSERT_TRUE(second.DailyReset);
  EXPECT_EQ(second.DailyReset->State, "requested");
  const std::string nextLog = LogPathFor(DateOf(next));
  WriteFileOrDie(nextLog, "# my own day\n");
  KillServer(second.SessionName);
  // One minute in, long before the deadline, the pass finds tmux gone and finishes the reset; the
  // agent's log is kept rather than overwritten by the fallback text.
  clock_->Set(next + 1min);
  Pass();
  EXPECT_EQ(ReadFileOrEmpty(nextLog), "# my own day\n");
  dead = LogEvents("session.dead");
  ASSERT_EQ(dead.size(), 2u);
  EXPECT_EQ(dead[1]["data"]["session_id"], secondID);
  EXPECT_EQ(dead[1]["data"]["reason"], "daily_reset_fallback");
  // The session was not live when stopped, so no kill was needed.
  EXPECT_EQ(dead[1]["data"]["live_before_stop"], false);
  const SessionRecord secondRetired = Record(secondID);
  ASSERT_TRUE(secondRetired.DailyReset);
  EXPECT_EQ(secondRetired.DailyReset->State, "completed");
  // A confirmation after the daemon finished answers the completed reset, including its
  // replacement.
  nlohmann::json late = ResultOf(SessionCall(second, "sessions.reset-complete", {{"log_path", nextLog}}));
  ASSERT_TRUE(late.is_object());
  EXPECT_EQ(late["state"], "dead");
  EXPECT_EQ(late["replacement_session_id"], secondRetired.DailyReset->ReplacementSessionID);
  EXPECT_EQ(late["released_messages"], nlohmann::json::array());
  EXPECT_EQ(Record(late["replacement_session_id"]).State, "alive");
}

TEST_F(DailyResetFlowTest, PromptThatFindsTmuxGoneFinishesAtOnce) {
  const SessionRecord old = StartScribe();
  ASSERT_FALSE(old.SessionID.empty());
  // The prompt's send finds the session gone, so the pass finishes the reset at once. No prompt
  // time or requested event is recorded, and the fallback log carries the tmux-missing reason.
  tmux_->literalGone = 1;
  clock_->Set(boundary_ + 30s);
  Pass();
  const SessionRecord retired = Record(old.SessionID);
  EXPECT_EQ(retired.State, "dead");
  ASSERT_TRUE(retired.DailyReset);
  EXPECT_EQ(retired.DailyReset->State, "completed");
  EXPECT_TRUE(retired.DailyReset->PromptedAt.empty());
  EXPECT_TRUE(LogEvents("session.daily_reset_requested").empty());
  std::vector<nlohmann::json> dead = LogEvents("session.dead");
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0]["data"]["reason"], "daily_reset_tmux_missing");
  EXPECT_NE(ReadFileOrEmpty(retired.DailyReset->LogPath).find("- Reset reason: daily_reset_tmux_missing\n"),
            std::string::npos);
}

TEST_F(DailyResetFlowTest, FailedKillLeavesTheResetRequested) {
  const SessionRecord old = StartScribe();
  ASSERT_FALSE(old.SessionID.empty());
  clock_->Set(boundary_ + 30s);
  Pass();
  const SessionRecord requested = Record(old.SessionID);
  ASSERT_TRUE(requested.DailyReset);
  WriteFileOrDie(requested.DailyReset->LogPath, "# handoff\n");

  // The next kill fails. Confirmation then reports a retryable upstream error and leaves the
  // record unchanged, logs a warning, and the session keeps running.
  tmux_->killFails = 1;
  ExpectError(SessionCall(old, "sessions.reset-complete", nlohmann::json::object()), "UPSTREAM_ERROR",
              "could not stop tmux session for daily reset", true);
  EXPECT_EQ(encodeSessionRecord(Record(old.SessionID)), encodeSessionRecord(requested));
  std::vector<nlohmann::json> failed = LogEvents("session.daily_reset_kill_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "warn");
  EXPECT_EQ(failed[0]["data"]["state"], "dead");
  EXPECT_EQ(failed[0]["data"]["error"], "tmux refused to kill the session");
  EXPECT_TRUE(ServerRuns(old.SessionName));

  // The fault was one-shot, so the retried confirmation stops the session and completes.
  nlohmann::json done = ResultOf(SessionCall(old, "sessions.reset-complete", nlohmann::json::object()));
  ASSERT_TRUE(done.is_object());
  EXPECT_FALSE(ServerRuns(old.SessionName));
}

TEST_F(DailyResetFlowTest, SecondLiveSessionBecomesTheReplacement) {
  const SessionRecord old = StartScribe();
  ASSERT_FALSE(old.SessionID.empty());
  clock_->Set(boundary_ + 30s);
  Pass();
  const SessionRecord requested = Record(old.SessionID);
  ASSERT_TRUE(requested.DailyReset);
  std::expected<SessionRecord, SocketError> other;
  {
    // A second live session for the same bot is launched by hand; the Locked function is called
    // with the sessions mutex held.
    std::expected<ManagedSessionBot, SocketError> bot = sessionBot(daemon_->sessions, "team.alpha", "scribe");
    ASSERT_TRUE(bot);
    MutexLock lock(daemon_->sessions.mu());
    other = createAndLaunchSessionLocked(daemon_->sessions, "team.alpha", "scribe", "profile", "team.alpha",
                                         bot->Bot, bot->KestruneHome, false);
  }
  ASSERT_TRUE(other) << other.error().Message;
  WriteFileOrDie(requested.DailyReset->LogPath, "# handoff\n");
  nlohmann::json done = ResultOf(SessionCall(old, "sessions.reset-complete", nlohmann::json::object()));
  ASSERT_TRUE(done.is_object());
  // Completion adopts the already live session as the replacement instead of launching one, so
  // there are still two starts and no restart.
  EXPECT_EQ(done["replacement_session_id"], other->SessionID);
  EXPECT_EQ(LogEvents("session.started").size(), 2u);
  EXPECT_TRUE(LogEvents("session.restarted").empty());
}

TEST_F(DailyResetFlowTest, LongPromptArrivesWhole) {
  // A Kestrune home long enough that the prompt is typed in pieces, with a
  // two-byte character across the first cut and a ";" ending a piece.
  const std::string prefix = "Daily reset handoff: write a complete Markdown summary of today's work to '";
  const std::string base = tmp_.Join("k;");
  std::string home = base + "/";
  while (prefix.size() + home.size() < 511) home += (home.size() - base.size()) % 100 == 0 ? '/' : 'x';
  home += "\xc3\xa9;";
  home += "/-dir";
  ASSERT_TRUE(MkdirAll(home, 0700));  // the session's pane starts there
  {
    WriterMutexLock lock(daemon_->profiles.mu());
    // The home is changed in the profile state under the writer lock before the session starts, so
    // its pane and log path use it.
    daemon_->profiles.mutableState().KestruneHome = home;
  }
  const SessionRecord old = StartScribe();
  ASSERT_FALSE(old.SessionID.empty());
  ASSERT_TRUE(WaitForLines(1));
  clock_->Set(boundary_ + 30s);
  Pass();
  const SessionRecord requested = Record(old.SessionID);
  ASSERT_TRUE(requested.DailyReset);
  EXPECT_EQ(requested.DailyReset->LogPath, home + "/logs/team_alpha/scribe/" + DateOf(boundary_) + ".md");
  const std::string prompt = formatDailyResetPrompt("UTC", Scribe(), requested, *requested.DailyReset);
  // The prompt is over 1024 bytes, so it cannot go in one piece.
  ASSERT_GT(prompt.size(), 1024u);
  ASSERT_EQ(prompt.substr(511, 2), "\xc3\xa9");
  ASSERT_TRUE(WaitForLines(2));
  // The runtime receives the prompt as one intact line, with no byte lost or split at the cuts.
  EXPECT_EQ(TypedLines()[1], prompt);
}

TEST_F(DailyResetFlowTest, ContinuationOfPendingResets) {
  // Each row runs on a day of its own, its records registered without tmux.
  const struct {
    std::string name;
    std::vector<std::string> resetStates;  // one record each, later ones created later
    std::vector<std::string> want;         // each record's reset state after the pass
  } rows[] = {
      {"the preferred of two pending resets goes on", {"requested", "requested"}, {"requested", "completed"}},
      {"a completed reset stops the date", {"completed", "requested"}, {"completed", "requested"}},
      {"a reset left replacing is retried", {"replacing"}, {"completed"}},
  };
  // Rows use successive days so each row's reset date is fresh.
  Time day = boundary_ + 1min;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    clock_->Set(day);
    std::vector<SessionRecord> records;
    for (size_t i = 0; i < row.resetStates.size(); ++i) {
      // Records are created 10 hours before the row's time and an hour apart, so later records are
      // newer; all are dead.
      records.push_back(RegisterWithReset("dead", day - 10h + std::chrono::hours(i), DateOf(day), row.resetStates[i]));
    }
    // A local message claimed by the last record comes back with the finish's
    // reason. (The send itself starts a session when none is live.)
    const std::string m = ResultOf(Call("messages.send", SendParams({"team.alpha"}, row.name), "acme.sender"))
                              ["messages"][0]["id"];
    const size_t startedBefore = LogEvents("session.started").size();
    {
      MutexLock bus(daemon_->messages.mu());
      // The message is marked claimed by the last record's session and generation directly in the
      // store, with a lease an hour ahead, under the messages mutex.
      Result<Statement> claim = daemon_->messages.store()->db().Prepare(
          "UPDATE message_recipients SET delivery_state = 'claimed', claim_holder = ?, lease_expires_at = ? "
          "WHERE message_id = ?");
      ASSERT_TRUE(claim);
      ASSERT_TRUE(claim->BindText(1, "session:" + records.back().SessionID + ":" + records.back().Generation));
      ASSERT_TRUE(claim->BindText(2, busTime(SystemClock().Now() + 1h)));
      ASSERT_TRUE(claim->BindText(3, m));
      ASSERT_TRUE(claim->StepAll());
    }
    Pass();
    for (size_t i = 0; i < records.size(); ++i) {
      const SessionRecord now = Record(records[i].SessionID);
      ASSERT_TRUE(now.DailyReset);
      EXPECT_EQ(now.DailyReset->State, row.want[i]) << i;
    }
    // A row finishes when the last record moves to completed from another state. A replacing reset
    // is retried with its own reason; others fall back.
    const bool finished = row.want.back() == "completed" && row.resetStates.back() != "completed";
    const std::string reason =
        row.resetStates.back() == "replacing" ? "daily_reset_replacement_retry" : "daily_reset_fallback";
    // Exactly one release event carries that reason when the row finishes, none otherwise.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE message_id = '" + m +
                    "' AND event_type = 'message.released' AND redacted_json LIKE '%" + reason + "%'"),
              finished ? 1 : 0);
    // When nothing finishes, the pass must not start a session.
    if (!finished) {
      EXPECT_EQ(LogEvents("session.started").size(), startedBefore);
    }
    day += std::chrono::days(1);
  }
}

class DailyResetLoopTest : public DailyResetFlowTest {
 protected:
  // A short interval runs the daemon's own loop, so passes happen without the test calling Pass.
  Duration LoopInterval() const override { return 20ms; }
};

TEST_F(DailyResetLoopTest, UnknownZoneFailsEveryPass) {
  {
    // The loader refuses such a zone; the state is changed behind its back.
    WriterMutexLock lock(daemon_->profiles.mu());
    daemon_->profiles.mutableState().BotRegistry.at("scribe").ManagedSession.Timezone = "Mars/Base";
  }
  // Waiting for two failure events shows each pass fails again, not only the first.
  ASSERT_TRUE(WaitUntil([&] { return LogEvents("session.daily_reset_reconcile_failed").size() >= 2; },
                        std::chrono::seconds(30)));
  nlohmann::json failure = LogEvents("session.daily_reset_reconcile_failed")[0];
  EXPECT_EQ(failure["level"], "warn");
  // The failure is reported per profile as a non-retryable validation error.
  EXPECT_EQ(failure["data"],
            nlohmann::json({{"profile", "team.alpha"},
                            {"code", "VALIDATION_ERROR"},
                            {"message", "invalid managed session reset timezone"},
                            {"retryable", false}}));
}

}  // namespace daily_reset_flow_test
}  // namespace vantle::bus
