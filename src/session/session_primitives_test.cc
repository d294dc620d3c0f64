/*
 * Tests the session primitives against a scripted tmux controller and a fake clock, with a real
 * session part built over a temporary Vantle home. The liveness test runs a table of name, pane
 * and tmux-answer cases and checks the live flag and the error fields. The clock test advances the
 * fake clock, then exercises the default record writer and a replaced one.
 */
#include "session/session_primitives.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "session/session_records.h"
#include "testing/scripted_tmux.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace session_primitives_test {

using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::ScriptedTmux;

class SessionPrimitivesTest : public ::testing::Test {
 protected:
  SessionPrimitivesTest() : paths_(*ResolvePaths(tmp_.Join("vantle"))) {}

  SessionRecord Record(const std::string& name, const std::string& pane) const {
    SessionRecord r;
    r.SessionID = "sess_abcdefghijklmnopqrstuvwxyz01";
    r.SessionName = name;
    r.PaneTarget = pane;
    return r;
  }
  // Takes the session lock first, as liveTmuxSessionLocked requires.
  TmuxLiveness Probe(const SessionRecord& r) {
    MutexLock lock(sessions_.mu());
    return liveTmuxSessionLocked(sessions_, r);
  }

  testing::TempDir tmp_;
  Paths paths_;
  // 2026-01-01T00:00:00Z.
  FakeClock clock_{Time(std::chrono::seconds(1767225600))};
  DiagnosticsPart diagnostics_;
  MessagePart messages_{diagnostics_};
  ProfilePart profiles_{"", ""};
  std::shared_ptr<ScriptedTmux> tmux_ = std::make_shared<ScriptedTmux>();
  SessionPart sessions_{paths_, clock_, diagnostics_, messages_, profiles_, cloud_, {.Tmux = tmux_}};
  CloudPart cloud_{paths_, clock_, diagnostics_, messages_, profiles_, sessions_, nullptr, false};
};

TEST_F(SessionPrimitivesTest, LivenessProbe) {
  // This runs before any hasSession script is set: an empty name must return without reaching
  // tmux, so totalCalls stays zero.
  TmuxLiveness unnamed = Probe(Record("", "vantle-x:0.0"));
  EXPECT_FALSE(unnamed.live);
  EXPECT_FALSE(unnamed.error);
  EXPECT_EQ(tmux_->totalCalls(), 0) << "no name, no question to tmux";

  struct Case {
    std::string name, pane;
    Result<bool> answer;
    bool live;
    std::string code, message;
    bool retryable;
  };
  // The rows cover a live session, a tmux answer of false, a pane id target, a name the validator
  // rejects, a malformed pane index and a failing HasSession, which is the only retryable row.
  const std::vector<Case> cases = {
      {"vantle-abc", "", true, true, "", "", false},
      {"vantle-abc", "vantle-abc:0.0", false, false, "", "", false},
      {"vantle-abc", "%7", true, true, "", "", false},
      {"abc", "", true, false, "VALIDATION_ERROR", "invalid tmux session name", false},
      {"vantle-abc", "vantle-abc:x", true, false, "VALIDATION_ERROR", "invalid tmux pane target", false},
      {"vantle-abc", "", Fail("exit status 1"), false, "UPSTREAM_ERROR", "could not inspect tmux session", true},
  };
  for (const Case& c : cases) {
    // Each row scripts HasSession to return its answer whatever the name; the validation rows fail
    // before it is called.
    tmux_->hasSession = [answer = c.answer](const Context&, const std::string&) { return answer; };
    TmuxLiveness got = Probe(Record(c.name, c.pane));
    SCOPED_TRACE(c.name + " " + c.pane);
    EXPECT_EQ(got.live, c.live);
    ASSERT_EQ(got.error.has_value(), !c.code.empty());
    if (got.error) {
      EXPECT_EQ(got.error->Code, c.code);
      EXPECT_EQ(got.error->Message, c.message);
      EXPECT_EQ(got.error->Retryable, c.retryable);
    }
  }
}

TEST_F(SessionPrimitivesTest, ClockAndRecordWriter) {
  EXPECT_EQ(currentTime(sessions_), Time(std::chrono::seconds(1767225600)));
  clock_.Advance(std::chrono::hours(1));
  // One hour adds 3600 seconds, so 1767225600 + 3600 = 1767229200, read back through the session
  // part's clock.
  EXPECT_EQ(currentTime(sessions_), Time(std::chrono::seconds(1767229200)));

  SessionRecord record = Record("", "");
  record.State = "alive";
  {
    MutexLock lock(sessions_.mu());
    ASSERT_TRUE(writeSessionRecordLocked(sessions_, record));
  }
  // The default writer stores the record as its id plus .json under the sessions directory, byte
  // for byte equal to encodeSessionRecord.
  EXPECT_EQ(ReadFileOrEmpty(paths_.Sessions + "/" + record.SessionID + ".json"), encodeSessionRecord(record));

  std::vector<std::string> written;
  sessions_.setSessionRecordWriter([&](const Paths& p, const SessionRecord& r) -> Status {
    written.push_back(p.Home + " " + r.State);
    return Fail("disk full");
  });
  record.State = "stale";
  MutexLock lock(sessions_.mu());
  Status failed = writeSessionRecordLocked(sessions_, record);
  // A replaced writer receives the part's own paths, and its failure passes through unchanged; the
  // recorded call shows the state it was given, stale.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "disk full");
  EXPECT_EQ(written, (std::vector<std::string>{paths_.Home + " stale"}));
}

}  // namespace session_primitives_test
}  // namespace vantle::bus
