/*
 * Checks the session log writers against a capturing writer. The fixture resolves profile paths in
 * a temporary directory and builds a diagnostics part whose lines are captured. Each test calls a
 * writer, then compares the msg, level and data of the lines it produced. Expected data is mostly
 * derived from sessionLogData rather than spelled out.
 */
#include "session/session_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/captured_diagnostics.h"
#include "testing/profile_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace session_log_test {

// A diagnostics part whose log goes to a capturing writer.
class SessionLogTest : public ::testing::Test {
 protected:

  testing::TempDir tmp_;
  // Declared after tmp_ so the temporary directory exists before its paths are resolved, since
  // members are built in declaration order.
  testing::CapturedDiagnostics log_{*ResolvePaths(tmp_.Join("vantle"))};
};

// A plain test with no logger: unset fields still appear, as empty strings.
TEST(SessionLogDataTest, SessionFieldsAreAlwaysPresent) {
  SessionRecord s{.SessionID = "sess_1", .Profile = "acme.reviewer", .Generation = "gen_1", .State = "alive"};
  EXPECT_EQ(sessionLogData(s), SortedJSON::parse(R"({"profile":"acme.reviewer","bot_name":"","session_id":"sess_1",
      "session_generation":"gen_1","scope_type":"","scope_id":"","state":"alive","session_name":"",
      "pane_target":""})"));
}

TEST_F(SessionLogTest, SessionEvents) {
  SessionRecord s{.SessionID = "sess_1", .Profile = "acme.reviewer", .BotName = "reviewer", .State = "stale"};
  // Expected data is taken from sessionLogData itself, so each event check reduces to the record
  // fields plus its own keys.
  const SortedJSON fields = sessionLogData(s);

  logSessionStarted(log_.diagnostics, s, true);
  std::vector<SortedJSON> lines = log_.writer.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Marks both restart lines as seen before the OnlyLine checks that follow.
  log_.seen = 2;
  EXPECT_EQ(lines[0]["msg"], "session.started");
  EXPECT_EQ(lines[1]["msg"], "session.restarted");
  EXPECT_EQ(lines[0]["data"], fields);
  EXPECT_EQ(lines[1]["data"], fields);
  logSessionStarted(log_.diagnostics, s, false);
  EXPECT_EQ(log_.OnlyLine()["msg"], "session.started");

  // An error with an empty code. It shows that presence matters for stale (warn with
  // "error_code":"") but not for the startup failure line, whose data stays equal to fields.
  const SocketError emptyCode{"", "", false};
  logSessionStale(log_.diagnostics, s, "duplicate_live_session_fenced", {"msg_1", "msg_2"}, emptyCode);
  SortedJSON stale = log_.OnlyLine();
  EXPECT_EQ(stale["level"], "warn");
  EXPECT_EQ(stale["data"]["error_code"], "");
  EXPECT_EQ(stale["data"]["released_messages"], 2);
  EXPECT_EQ(stale["data"]["reason"], "duplicate_live_session_fenced");
  // No error gives info and no error_code key at all.
  logSessionStale(log_.diagnostics, s, "tmux_session_missing", {}, std::nullopt);
  SortedJSON quiet = log_.OnlyLine();
  EXPECT_EQ(quiet["level"], "info");
  EXPECT_FALSE(quiet["data"].contains("error_code"));

  logStartupInstructionFailed(log_.diagnostics, s, emptyCode);
  SortedJSON startup = log_.OnlyLine();
  EXPECT_EQ(startup["msg"], "tmux.startup_instruction_failed");
  EXPECT_EQ(startup["level"], "warn");
  EXPECT_EQ(startup["data"], fields);
  logStartupInstructionFailed(log_.diagnostics, s, SocketError{"PANE_BUSY", "busy", true});
  EXPECT_EQ(log_.OnlyLine()["data"]["error_code"], "PANE_BUSY");

  // No error text is passed, so expected is fields plus exactly four keys and no "error".
  logSessionDead(log_.diagnostics, s, "alive", "session_stopped", 3, true);
  SortedJSON dead = log_.OnlyLine();
  EXPECT_EQ(dead["level"], "info");
  SortedJSON expected = fields;
  expected["previous_state"] = "alive";
  expected["reason"] = "session_stopped";
  expected["released_messages"] = 3;
  expected["live_before_stop"] = true;
  EXPECT_EQ(dead["data"], expected);

  // A failed launch says why; a text with a credential-like value is withheld.
  const struct {
    std::string error, logged;
  } failures[] = {
      {"could not trust runtime binary: look up claude on PATH: gone",
       "could not trust runtime binary: look up claude on PATH: gone"},
      {"could not launch tmux session: " + testing::TestAgentSecret(),
       std::string(kWithheldSessionErrorText)},
  };
  for (const auto& f : failures) {
    logSessionDead(log_.diagnostics, s, "starting", "launch_failed", 0, false, f.error);
    SortedJSON failed = log_.OnlyLine();
    EXPECT_EQ(failed["data"]["error"], f.logged);
    EXPECT_EQ(failed["data"]["reason"], "launch_failed");
  }
}

TEST_F(SessionLogTest, NudgeEvents) {
  SessionRecord s{.SessionID = "sess_1", .Profile = "acme.reviewer"};
  logNudgeAttempted(log_.diagnostics, s, "msg_1");
  SortedJSON attempted = log_.OnlyLine();
  EXPECT_EQ(attempted["msg"], "tmux.nudge_attempted");
  EXPECT_EQ(attempted["data"]["message_id"], "msg_1");
  logNudgeSucceeded(log_.diagnostics, s, "msg_1");
  EXPECT_EQ(log_.OnlyLine()["msg"], "tmux.nudge_succeeded");

  // An empty error code omits the key; a non-empty one such as PANE_BUSY is logged.
  logNudgeFailed(log_.diagnostics, s, "msg_1", "paste", "");
  SortedJSON failed = log_.OnlyLine();
  EXPECT_EQ(failed["level"], "warn");
  EXPECT_EQ(failed["data"]["stage"], "paste");
  EXPECT_FALSE(failed["data"].contains("error_code"));
  logNudgeFailed(log_.diagnostics, s, "msg_1", "enter", "PANE_BUSY");
  EXPECT_EQ(log_.OnlyLine()["data"]["error_code"], "PANE_BUSY");
}

}  // namespace session_log_test
}  // namespace vantle::bus
