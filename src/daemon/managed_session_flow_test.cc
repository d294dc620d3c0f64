// Managed sessions through a real daemon, real tmux and the stand-in runtime:
// sessions.start, stop, status and nudge, and local delivery nudging the head
// of a bot's ready queue into the session's pane.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <re2/re2.h>

#include "session/session_records.h"
#include "session/tmux_controller.h"
#include "session/tmux_names.h"
#include "testing/local_bus_daemon.h"

namespace vantle::bus {
namespace managed_session_flow_test {

const std::string kReplayKey = "op_" + std::string(28, 'K');
using ::vantle::testing::FileLines;
using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::WriteFileOrDie;
using ::vantle::testing::WaitUntil;

class ManagedSessionFlowTest : public ::vantle::testing::ManagedSessionDaemonTest {
 protected:
  // sessions.start for scribe; the session object, null on an error.
  nlohmann::json Start(const nlohmann::json& params = {{"bot", "scribe"}}) {
    SocketResponse started = Call("sessions.start", params, "");
    nlohmann::json result = ResultOf(started);
    if (!result.is_object()) {
      ADD_FAILURE() << "start failed: " << (started.Error ? started.Error->Message : "");
      return nullptr;
    }
    return result["session"];
  }

  // Sends one message from acme.sender to team.alpha; the send's result.
  nlohmann::json SendToAlpha(const std::string& content, const std::string& key = "") {
    SocketResponse sent = Call("messages.send", SendParams({"team.alpha"}, content, key), "acme.sender");
    EXPECT_TRUE(sent.OK) << (sent.Error ? sent.Error->Code + " " + sent.Error->Message : "");
    return ResultOf(sent);
  }

  // The lines the stand-in runtime has read, startup instruction first.
  std::vector<std::string> TypedLines() { return FileLines(RuntimeLog() + "/lines"); }

  // The nudge line of messageID.
  static std::string NudgeLine(const std::string& messageID) { return *formatTmuxNudge("scribe", messageID); }

  // Waits until the stand-in has read count lines.
  bool WaitForLines(size_t count) {
    return WaitUntil([&] { return TypedLines().size() >= count; }, std::chrono::seconds(30));
  }

  // Runs tmux on the private server of a session; whether it succeeded.
  static bool TmuxOnSessionServer(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), {"-L", name});
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    Result<CapturedProcess> ran =
        RunCaptured(ctx, "/usr/bin/tmux", args, ::vantle::safeProcessEnv(ProcessEnviron()),
                    std::nullopt, CaptureOutput::kCombined);
    cancel();
    EXPECT_TRUE(ran && ran->exitCode == 0) << (ran ? ran->output : ran.error().message());
    return ran && ran->exitCode == 0;
  }

  // A session record registered directly (no tmux session) in state.
  SessionRecord Register(const std::string& state, const std::string& profile = "team.alpha",
                         const std::string& bot = "scribe") {
    Result<SessionRecord> record = RegisterSession(
        paths_, {.Profile = profile, .BotName = bot, .ScopeType = "profile", .ScopeID = profile, .State = state});
    EXPECT_TRUE(record) << record.error().message();
    return record ? *record : SessionRecord{};
  }
};

TEST_F(ManagedSessionFlowTest, StartLaunchesTheSessionAndReusesIt) {
  nlohmann::json session = Start();
  ASSERT_TRUE(session.is_object());
  EXPECT_EQ(session["state"], "alive");
  EXPECT_EQ(session["scope_type"], "profile");
  EXPECT_EQ(session["scope_id"], "team.alpha");
  EXPECT_EQ(session["profile"], "team.alpha");
  EXPECT_EQ(session["bot_name"], "scribe");
  EXPECT_EQ(session["runtime"], "claude");
  EXPECT_EQ(session["runtime_command"],
            nlohmann::json({"claude", "--agent", "scribe", "--dangerously-skip-permissions"}));
  const std::string name = session["session_name"];
  EXPECT_TRUE(RE2::FullMatch(name, "vantle-scribe-[0-9a-f]{12}")) << name;
  EXPECT_EQ(session["runtime_path"], userHome_ + "/.local/bin/claude");
  EXPECT_EQ(session["runtime_command_path"], userHome_ + "/.local/bin/claude");
  Result<std::string> pane = ExecTmuxController().PaneTarget(Context::Background(), name);
  ASSERT_TRUE(pane) << pane.error().message();
  EXPECT_EQ(session["pane_target"], *pane);
  ASSERT_EQ(LogEvents("session.started").size(), 1u);
  EXPECT_TRUE(LogEvents("session.restarted").empty());

  // The runtime's first line is the plain startup instruction.
  ASSERT_TRUE(WaitForLines(1));
  EXPECT_NE(TypedLines()[0].find(BaseURL() + "/llms.txt"), std::string::npos) << TypedLines()[0];

  // A second start answers the same session and launches nothing.
  nlohmann::json again = Start();
  ASSERT_TRUE(again.is_object());
  EXPECT_EQ(again["session_id"], session["session_id"]);
  EXPECT_EQ(ListSessionRecords(paths_)->size(), 1u);
  EXPECT_EQ(LogEvents("session.started").size(), 1u);
  EXPECT_TRUE(ServerRuns(name));
}

TEST_F(ManagedSessionFlowTest, StartRefusals) {
  const struct {
    nlohmann::json params;
    std::string code, message;
  } cases[] = {
      {{{"bot", "scribe"}, {"expected_runtime", "codex"}},
       "CONFLICT",
       R"(managed session for team.alpha uses runtime "claude")"},
      {{{"bot", "ghost"}}, "NOT_FOUND", "bot profile is not loaded"},
      {{{"bot", "quill"}}, "CONFLICT", "bot is not configured for managed sessions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    ExpectError(Call("sessions.start", c.params, ""), c.code, c.message);
  }
  // Nothing was registered, not even for the runtime check.
  EXPECT_TRUE(ListSessionRecords(paths_)->empty());
}

TEST_F(ManagedSessionFlowTest, RuntimeThatNeverShowsLeavesADeadRecordAndNoServer) {
  // A vantle program that never becomes the runtime: the pane runs sleep.
  vantleProgram_ = userHome_ + "/idle-vantle";
  WriteFileOrDie(vantleProgram_, "#!/bin/sh\nexec /bin/sleep 30\n", 0755);
  ExpectError(Call("sessions.start", {{"bot", "scribe"}}, ""), "UPSTREAM_ERROR", "session runtime did not start",
              true);
  Result<std::vector<SessionRecord>> records = ListSessionRecords(paths_);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].State, "dead");
  EXPECT_FALSE(ServerRuns((*records)[0].SessionName));
  std::vector<nlohmann::json> dead = LogEvents("session.dead");
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0]["data"]["reason"], "runtime_start_failed");
  EXPECT_EQ(dead[0]["data"]["live_before_stop"], true);
  EXPECT_EQ(dead[0]["data"]["previous_state"], "starting");
}

TEST_F(ManagedSessionFlowTest, StaleSessionIsRestartedAndStopped) {
  nlohmann::json first = Start();
  ASSERT_TRUE(first.is_object());
  const std::string firstName = first["session_name"];

  // Status lists the record; after its server is gone it reads stale.
  nlohmann::json status = ResultOf(Call("sessions.status", nlohmann::json::object(), ""));
  ASSERT_EQ(status["sessions"].size(), 1u);
  EXPECT_EQ(status["sessions"][0]["state"], "alive");
  KillServer(firstName);
  status = ResultOf(Call("sessions.status", nlohmann::json::object(), ""));
  ASSERT_EQ(status["sessions"].size(), 1u);
  EXPECT_EQ(status["sessions"][0]["state"], "stale");
  std::vector<nlohmann::json> stale = LogEvents("session.stale");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0]["data"]["reason"], "tmux_session_missing");

  // A new start after the stale record is a restart.
  nlohmann::json second = Start();
  ASSERT_TRUE(second.is_object());
  EXPECT_NE(second["session_id"], first["session_id"]);
  EXPECT_EQ(LogEvents("session.started").size(), 2u);
  EXPECT_EQ(LogEvents("session.restarted").size(), 1u);
  const std::string secondName = second["session_name"];

  // The bot selector means the alive session, not the stale one.
  SocketResponse stopped = Call("sessions.stop", {{"bot", "scribe"}}, "");
  nlohmann::json result = ResultOf(stopped);
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result.dump(), nlohmann::json::parse(R"({"ok":true,"session_id":")" +
                                                 second["session_id"].get<std::string>() +
                                                 R"(","state":"dead","released_messages":[]})")
                               .dump());
  EXPECT_FALSE(ServerRuns(secondName));
  std::vector<nlohmann::json> dead = LogEvents("session.dead");
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0]["data"]["previous_state"], "alive");
  EXPECT_EQ(dead[0]["data"]["reason"], "session_stopped");
  EXPECT_EQ(dead[0]["data"]["live_before_stop"], true);

  // A dead record named by its id is stopped again, not live any more.
  ASSERT_TRUE(ResultOf(Call("sessions.stop", {{"session_id", second["session_id"]}, {"reason", ""}}, ""))
                  .is_object());
  dead = LogEvents("session.dead");
  ASSERT_EQ(dead.size(), 2u);
  EXPECT_EQ(dead[1]["data"]["previous_state"], "dead");
  EXPECT_EQ(dead[1]["data"]["reason"], "session_stopped");
  EXPECT_EQ(dead[1]["data"]["live_before_stop"], false);

  // The owner's status lists every record, dead and stale ones unexamined.
  status = ResultOf(Call("sessions.status", nlohmann::json::object(), ""));
  ASSERT_EQ(status["sessions"].size(), 2u);
}

TEST_F(ManagedSessionFlowTest, OwnerSelectionOfAStop) {
  // Records without a tmux session: the stop asks tmux nothing.
  const SessionRecord aliveA = Register("alive");
  const SessionRecord staleB = Register("stale");
  const SessionRecord other = Register("alive", "acme.other", "quill");
  const struct {
    nlohmann::json params;
    std::string authProfile;
    std::string code, message, stopped;
  } cases[] = {
      {{{"session_id", "sess_" + std::string(28, 'z')}}, "", "NOT_FOUND", "session not found", ""},
      {{{"bot", "scribe"}}, "acme.worker", "FORBIDDEN", "owner profile does not match session", ""},
      {nlohmann::json::object(), "", "VALIDATION_ERROR", "missing session selector", ""},
      // With a session_id there is no preference for alive records.
      {{{"session_id", staleB.SessionID}}, "team.alpha", "", "", staleB.SessionID},
      // Alive beats stale.
      {{{"bot", "scribe"}}, "", "", "", aliveA.SessionID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    SocketResponse response = Call("sessions.stop", c.params, c.authProfile);
    if (c.code.empty()) {
      nlohmann::json result = ResultOf(response);
      ASSERT_TRUE(result.is_object());
      EXPECT_EQ(result["session_id"], c.stopped);
    } else {
      ExpectError(response, c.code, c.message);
    }
  }
  EXPECT_EQ(LogEvents("session.dead")[0]["data"]["live_before_stop"], false);

  // Two alive records of one bot, and two dead ones, are ambiguous.
  Register("alive");
  Register("alive");
  ExpectError(Call("sessions.stop", {{"bot", "scribe"}}, ""), "CONFLICT", "session selector is ambiguous");
  ExpectError(Call("sessions.stop", {{"profile", "team.alpha"}, {"bot", "quill"}}, ""), "NOT_FOUND",
              "session not found");

  // A session may name only itself.
  ExpectError(SessionCall(other, "sessions.stop", {{"session_id", aliveA.SessionID}}), "FORBIDDEN",
              "session profile mismatch");
  // A session's status naming another bot is an empty list.
  nlohmann::json listed = ResultOf(SessionCall(other, "sessions.status", {{"bot", "scribe"}}));
  ASSERT_TRUE(listed.is_object());
  EXPECT_EQ(listed["sessions"], nlohmann::json::array());
}

TEST_F(ManagedSessionFlowTest, SendNudgesTheHeadIntoTheLiveSession) {
  // No session yet: the send launches one and nudges its message.
  nlohmann::json sent = SendToAlpha("first", kReplayKey);
  ASSERT_TRUE(sent.is_object());
  EXPECT_FALSE(sent.contains("dispatch_errors")) << sent.dump();
  const std::string m1 = sent["messages"][0]["id"];
  ASSERT_TRUE(WaitForLines(2)) << TypedLines().size();
  EXPECT_EQ(TypedLines()[1], NudgeLine(m1));
  Result<std::vector<SessionRecord>> records = ListSessionRecords(paths_);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  const SessionRecord session = (*records)[0];
  nlohmann::json spool =
      nlohmann::json::parse(ReadFileOrEmpty(paths_.Spool + "/team.alpha/" + m1 + ".json"), nullptr, false);
  ASSERT_TRUE(spool.is_object());
  EXPECT_NE(spool.dump().find(session.SessionID), std::string::npos) << spool.dump();
  EXPECT_EQ(LogEvents("tmux.nudge_attempted").size(), 1u);
  EXPECT_EQ(LogEvents("tmux.nudge_succeeded").size(), 1u);

  // A replay of that send types nothing: its head already reached this pane.
  nlohmann::json replay = SendToAlpha("first", kReplayKey);
  EXPECT_FALSE(replay.contains("dispatch_errors")) << replay.dump();
  // A second message: the idle session is nudged about the head, m1, again.
  const std::string m2 = SendToAlpha("second")["messages"][0]["id"];
  const std::string m3 = SendToAlpha("third")["messages"][0]["id"];
  ASSERT_TRUE(WaitForLines(4));
  EXPECT_EQ(TypedLines(), (std::vector<std::string>{TypedLines()[0], NudgeLine(m1), NudgeLine(m1), NudgeLine(m1)}));

  // The session takes m1: while it holds the claim nothing more is nudged.
  ASSERT_TRUE(ResultOf(SessionCall(session, "messages.receive", {{"message_id", m1}})).is_object());
  const std::string m4 = SendToAlpha("fourth")["messages"][0]["id"];
  EXPECT_EQ(TypedLines().size(), 4u);
  // sessions.nudge about another message while it holds m1 is refused, about
  // m1 itself it types again.
  ExpectError(Call("sessions.nudge", {{"bot", "scribe"}, {"message_id", m2}}, ""), "CONFLICT",
              "message is not receivable by session");
  const std::string line = RawCall(R"({"id":"req_)" + std::string(28, 'n') +
                                    R"(","op":"sessions.nudge","auth":)" + OwnerAuthJSON("") +
                                    R"(,"params":{"bot":"scribe","message_id":")" + m1 + "\"}}\n");
  // The result's keys on the wire, in their order.
  nlohmann::ordered_json nudged = nlohmann::ordered_json::parse(line, nullptr, false)["result"];
  ASSERT_TRUE(nudged.is_object()) << line;
  std::vector<std::string> keys;
  for (auto it = nudged.begin(); it != nudged.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "message_id", "session_id", "attempted_at", "succeeded_at"}));
  EXPECT_EQ(nudged["session_id"], session.SessionID);
  ASSERT_TRUE(WaitForLines(5));
  EXPECT_EQ(TypedLines()[4], NudgeLine(m1));

  // The session's ack nudges the next head.
  ASSERT_TRUE(ResultOf(SessionCall(session, "messages.ack", {{"message_id", m1}})).is_object());
  ASSERT_TRUE(WaitForLines(6));
  EXPECT_EQ(TypedLines()[5], NudgeLine(m2));
  (void)m3;
  (void)m4;
}

TEST_F(ManagedSessionFlowTest, NudgeRefusals) {
  nlohmann::json started = Start();
  ASSERT_TRUE(started.is_object());
  const std::string m1 = SendToAlpha("first")["messages"][0]["id"];
  ASSERT_TRUE(WaitForLines(2));
  SessionRecord session = Record(started["session_id"]);

  // A starting session is not alive.
  const SessionRecord starting = Register("starting", "acme.other", "quill");
  ExpectError(Call("sessions.nudge", {{"session_id", starting.SessionID}, {"message_id", m1}}, ""), "CONFLICT",
              "session is not alive");
  // A message of the profile that another bot serves is not the session's.
  const std::string ghost = "msg_" + std::string(28, 'h');
  InsertCloudMessageFor("team.alpha", "ghost", "doc.mention", ghost, "unclaimed", "",
                        daemon_->Now() + std::chrono::minutes(10), "{}", daemon_->Now());
  ExpectError(Call("sessions.nudge", {{"bot", "scribe"}, {"message_id", ghost}}, ""), "FORBIDDEN",
              "message bot does not match session");
  EXPECT_EQ(LogEvents("tmux.nudge_attempted").size(), 1u);
  // A session whose daily reset was requested: no nudge, sessions.nudge refused.
  session.DailyReset = DailyResetRecord{.Date = "2030-01-01",
                                        .State = "requested",
                                        .Reason = "daily",
                                        .RequestedAt = "2030-01-01T02:00:00Z",
                                        .DeadlineAt = "2030-01-01T02:10:00Z",
                                        .LogPath = userHome_ + "/handoff.md"};
  ASSERT_TRUE(WriteSessionRecord(paths_, session));
  ExpectError(Call("sessions.nudge", {{"bot", "scribe"}, {"message_id", m1}}, ""), "CONFLICT",
              "session is resetting");
  nlohmann::json sent = SendToAlpha("second");
  EXPECT_FALSE(sent.contains("dispatch_errors")) << sent.dump();
  EXPECT_EQ(TypedLines().size(), 2u);
}

TEST_F(ManagedSessionFlowTest, AnOwnersAckNudgesNothing) {
  ASSERT_TRUE(Start().is_object());
  const std::string m1 = SendToAlpha("first")["messages"][0]["id"];
  const std::string m2 = SendToAlpha("second")["messages"][0]["id"];
  ASSERT_TRUE(WaitForLines(3));
  EXPECT_EQ(TypedLines()[2], NudgeLine(m1));

  // The owner takes m1 and acks it: the idle session is not told about m2.
  ASSERT_TRUE(ResultOf(Call("messages.receive", {{"message_id", m1}}, "team.alpha")).is_object());
  const size_t attempts = LogEvents("tmux.nudge_attempted").size();
  nlohmann::json acked = ResultOf(Call("messages.ack", {{"message_id", m1}}, "team.alpha"));
  ASSERT_TRUE(acked.is_object());
  EXPECT_EQ(acked["state"], "acked");
  // The ack's follow-up runs before its answer: nothing was attempted.
  EXPECT_EQ(LogEvents("tmux.nudge_attempted").size(), attempts);
  EXPECT_EQ(TypedLines().size(), 3u);
  (void)m2;
}

TEST_F(ManagedSessionFlowTest, AStaleTaskHeadIsQuarantinedAndTheNextHeadNudged) {
  nlohmann::json started = Start();
  ASSERT_TRUE(started.is_object());
  ASSERT_TRUE(WaitForLines(1));
  // The oldest ready message is a bot task whose target no longer matches:
  // scribe has no brain reference.
  const std::string task = "msg_" + std::string(28, 't');
  const std::string refs =
      R"({"notification_type":"kestrune_task","run_id":"ktr_)" + std::string(32, 'b') +
      R"(","task_kind":"scheduled","owner_agent_id":"agt_owner","bot_agent_id":"agt_bot",)"
      R"("bot_slug":"scribe","bot_name":"Scribe","bot_handle":"team.alpha",)"
      R"("scheduled_for":"2026-03-01T09:00:00Z","enqueued_at":"2026-03-01T09:00:01Z",)"
      R"("schedule_version":2,"execution_generation":5,"setup_generation":3,)"
      R"("cron":"0 9 * * *","timezone":"Europe/Berlin"})";
  InsertCloudMessageFor("team.alpha", "scribe", "kestrune.task", task, "unclaimed", "",
                        daemon_->Now() + std::chrono::minutes(10), refs,
                        daemon_->Now() - std::chrono::minutes(1));

  // The send's nudge finds the task first, quarantines it and nudges m1.
  nlohmann::json sent = SendToAlpha("first");
  ASSERT_TRUE(sent.is_object());
  EXPECT_FALSE(sent.contains("dispatch_errors")) << sent.dump();
  const std::string m1 = sent["messages"][0]["id"];
  ASSERT_TRUE(WaitForLines(2));
  EXPECT_EQ(TypedLines(), (std::vector<std::string>{TypedLines()[0], NudgeLine(m1)}));
  EXPECT_EQ(LogEvents("tmux.nudge_attempted").size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM message_recipients WHERE message_id = '" + task +
                  "' AND delivery_state = 'released'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE message_id = '" + task +
                  "' AND event_type = 'message.released' AND "
                  "json_extract(redacted_json, '$.reason') = 'kestrune_task_target_stale'"),
            1);
  // The session lock was taken back: the session goes on being used.
  EXPECT_EQ(Record(started["session_id"]).State, "alive");
}

TEST_F(ManagedSessionFlowTest, AVanishedPaneIsStaleAndTheNextStartRelaunches) {
  nlohmann::json first = Start();
  ASSERT_TRUE(first.is_object());
  const std::string name = first["session_name"];
  const std::string pane = first["pane_target"];
  const std::string m1 = SendToAlpha("first")["messages"][0]["id"];
  ASSERT_TRUE(WaitForLines(2));

  // The recorded pane's window goes while another window keeps the tmux
  // session alive; tmux then answers questions about the gone pane with
  // another pane of the session.
  ASSERT_TRUE(TmuxOnSessionServer(name, {"new-window", "-d", "-t", name, "exec /bin/sleep 600"}));
  ASSERT_TRUE(TmuxOnSessionServer(name, {"kill-window", "-t", pane.substr(0, pane.rfind('.'))}));
  ASSERT_TRUE(ServerRuns(name));

  // A nudge finds the pane gone, not busy, and the session stale.
  ExpectError(Call("sessions.nudge", {{"bot", "scribe"}, {"message_id", m1}}, ""), "CONFLICT",
              "session is not running");
  EXPECT_EQ(Record(first["session_id"]).State, "stale");
  std::vector<nlohmann::json> stale = LogEvents("session.stale");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0]["data"]["reason"], "tmux_session_missing");

  // The next start launches a new session, which is told about m1.
  nlohmann::json second = Start();
  ASSERT_TRUE(second.is_object());
  EXPECT_NE(second["session_id"], first["session_id"]);
  EXPECT_EQ(second["state"], "alive");
  EXPECT_EQ(LogEvents("session.restarted").size(), 1u);
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::vector<std::string> lines = TypedLines();
        return lines.size() >= 4 && lines.back() == NudgeLine(m1);
      },
      std::chrono::seconds(30)))
      << TypedLines().size();
}

}  // namespace managed_session_flow_test
}  // namespace vantle::bus
