#include "session/session_runtime_health.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "session/runtime_command.h"
#include "store/store.h"
#include "session/session_records.h"
#include "testing/cli_process.h"
#include "testing/scripted_tmux.h"
#include "testing/session_fixture.h"
#include "testing/temp_dir.h"
#include "testing/tmux_server.h"

namespace vantle::bus {
namespace session_runtime_health_test {

using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::ScriptedTmux;
using ::vantle::testing::TempDir;
using ::vantle::testing::TmuxTestServer;
using ::vantle::testing::WaitUntil;

// Turns an optional error into the text the expectations compare with; an empty string means no
// error.
std::string Answer(const std::optional<SocketError>& e) { return testing::SocketErrorText(e); }

// A home with the stand-in runtime at ~/.local/bin/claude, a private tmux
// server, and a session record of the bot alpha pinned to the stand-in.
class SessionRuntimeHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The home directory must be created before paths are resolved inside it; 0700 keeps it
    // private to the test user.
    ASSERT_EQ(::mkdir(tmp_.Join("vantle").c_str(), 0700), 0);
    standIn_ = testing::MakeStandInHome(tmp_, "log");
    ASSERT_FALSE(standIn_.empty());
    paths_ = *ResolvePaths(tmp_.Join("vantle"));
    ASSERT_TRUE(EnsureBaseDirs(paths_));
    // Marking a session stale hands its claims back through the store.
    testing::AttachMessageStore(messages_, paths_);
    // An ASSERT inside a helper only leaves that helper, so SetUp checks for a fatal failure
    // before building the record.
    if (HasFatalFailure()) return;

    record_.SessionID = "sess_abcdefghijklmnopqrstuvwxyz01";
    record_.Profile = "team.alpha";
    record_.BotName = "alpha";
    // The session and the tmux server share one name, so the pane target names window 0, pane 0 of
    // that session.
    record_.SessionName = server_.name();
    record_.PaneTarget = server_.name() + ":0.0";
    record_.Runtime = "claude";
    record_.RuntimeCommand = {"claude"};
    record_.State = "alive";
    // Resolving the record's runtime command pins both the command path and the executable that
    // the trust check later re-reads.
    Result<ResolvedRuntimeCommand> pinned = resolveRuntimeCommandReference(record_);
    ASSERT_TRUE(pinned) << pinned.error().message();
    ASSERT_EQ(pinned->commandPath, standIn_) << "another claude is found before the stand-in";
    record_.RuntimeCommandPath = pinned->commandPath;
    record_.RuntimePath = pinned->executable;
  }

  // Starts the session's pane running command.
  void StartPane(const std::string& command) {
    // The session is started detached with command as its only pane process, so the pane's
    // foreground command is that command.
    ASSERT_TRUE(server_.Run({"new-session", "-d", "-s", server_.name(), command}));
  }

  TempDir tmp_;
  TmuxTestServer server_{tmp_.Join("home")};
  std::string standIn_;
  Paths paths_;
  SessionRecord record_;
  // A fixed fake time, so nothing in these checks depends on the wall clock.
  FakeClock clock_{Time(std::chrono::seconds(1767225600))};
  DiagnosticsPart diagnostics_;
  MessagePart messages_{diagnostics_};
  ProfilePart profiles_{"", ""};
  SessionPart sessions_{paths_, clock_, diagnostics_, messages_, profiles_, cloud_, {}};
  CloudPart cloud_{paths_, clock_, diagnostics_, messages_, profiles_, sessions_, nullptr, false};
};

TEST_F(SessionRuntimeHealthTest, ExpectedNames) {
  EXPECT_EQ(expectedSessionRuntimeCommandNames(record_), (std::set<std::string>{"claude", "sh"}));

  const std::string script = tmp_.Join("home/.local/bin/runtime.js");
  // The script's interpreter line makes both "env" and "node" expected pane command names.
  testing::WriteFileOrDie(script, "#!/usr/bin/env node\n", 0755);
  SessionRecord r;
  r.RuntimeCommand = {"/opt/tools/claude", "--flag"};
  r.RuntimeCommandPath = "/usr/local/bin/claude-link";
  r.RuntimePath = script;
  // Traced: "/opt/tools/claude" gives "claude", the command path gives "claude-link", the script
  // gives "runtime.js" plus "env" and "node"; the argument "--flag" adds nothing.
  EXPECT_EQ(expectedSessionRuntimeCommandNames(r),
            (std::set<std::string>{"claude", "claude-link", "runtime.js", "env", "node"}));
  EXPECT_TRUE(sessionPaneRunsExpectedRuntime("node", r));
  EXPECT_FALSE(sessionPaneRunsExpectedRuntime("", r));
  EXPECT_FALSE(sessionPaneRunsExpectedRuntime("bash", r));

  SessionRecord unsafe;
  // Neither a 129-character name nor this command path's last element is accepted, so the set is
  // empty.
  unsafe.RuntimeCommand = {"/opt/" + std::string(129, 'n')};
  unsafe.RuntimeCommandPath = "/opt/ntf_abcdef";
  EXPECT_TRUE(expectedSessionRuntimeCommandNames(unsafe).empty());
  // An empty first word adds no name either, and the command path still adds none.
  unsafe.RuntimeCommand = {""};
  EXPECT_TRUE(expectedSessionRuntimeCommandNames(unsafe).empty());
}

TEST_F(SessionRuntimeHealthTest, RuntimePaneAndBusyPane) {
  StartPane(standIn_);
  // Every check below expects the caller to already hold the session lock.
  MutexLock lock(sessions_.mu());
  EXPECT_EQ(Answer(waitForSessionRuntimeLockedWithContext(sessions_, Context::Background(),
                                                          std::chrono::seconds(5), record_)),
            "");
  EXPECT_EQ(Answer(verifySessionRuntimeForNudgeLocked(sessions_, Context::Background(), record_)), "");
  EXPECT_EQ(Answer(verifySessionRuntimeTrustLocked(sessions_, Context::Background(), record_)), "");
  SessionRuntimeIssue issue = sessionRuntimeIssueLocked(sessions_, true, record_);
  EXPECT_EQ(issue.reason, "");
  EXPECT_FALSE(issue.error);

  // The runtime ended and bash runs in the pane: still a session, but busy.
  ASSERT_TRUE(server_.Run({"respawn-pane", "-k", "-t", record_.PaneTarget, "/bin/bash --norc"}));
  // Respawning is not instant, so the test waits until tmux actually reports bash before checking.
  ASSERT_TRUE(WaitUntil([&] {
    Result<std::string> c = sessions_.tmux().PaneCurrentCommand(Context::Background(), record_.PaneTarget);
    return c && *c == "bash";
  }));
  // Without waiting, a pane showing another command is still a usable session: no reason and no
  // error.
  issue = sessionRuntimeIssueLocked(sessions_, false, record_);
  EXPECT_EQ(issue.reason, "");
  EXPECT_FALSE(issue.error);
  EXPECT_EQ(Answer(verifySessionRuntimeForNudgeLocked(sessions_, Context::Background(), record_)),
            "CONFLICT session pane is busy");

  // A starting session whose pane never shows the runtime: about 2 s of polls.
  const auto start = std::chrono::steady_clock::now();
  // With wait true the same pane is polled for the full 2 s; the lower bound allows a little
  // timing slack.
  issue = sessionRuntimeIssueLocked(sessions_, true, record_);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(issue.reason, "runtime_not_running");
  EXPECT_GE(waited, std::chrono::milliseconds(1950));
  // The launch wait gives up at its own limit.
  EXPECT_EQ(Answer(waitForSessionRuntimeLockedWithContext(sessions_, Context::Background(),
                                                          std::chrono::milliseconds(200), record_)),
            "UPSTREAM_ERROR session runtime did not start (retryable)");
}

TEST_F(SessionRuntimeHealthTest, GoneSessionAndMissingPane) {
  StartPane(standIn_);
  // Killing the server takes the session and its pane away.
  ASSERT_TRUE(server_.Run({"kill-server"}));
  // Until the server has gone, tmux may answer without saying so.
  ASSERT_TRUE(WaitUntil([&] {
    Result<std::string> c = sessions_.tmux().PaneCurrentCommand(Context::Background(), record_.PaneTarget);
    return !c && c.error().Is(errTmuxSessionNotRunning());
  }));
  MutexLock lock(sessions_.mu());
  // Asked without marking, a gone session only yields the reason; no error is returned.
  SessionRuntimeIssue issue = sessionRuntimeIssueLocked(sessions_, false, record_);
  EXPECT_EQ(issue.reason, "tmux_session_missing");
  EXPECT_FALSE(issue.error);
  // The nudge check marks the session stale before answering.
  EXPECT_EQ(Answer(verifySessionRuntimeForNudgeLocked(sessions_, Context::Background(), record_)),
            "CONFLICT session is not running");
  EXPECT_NE(ReadFileOrEmpty(paths_.Sessions + "/" + record_.SessionID + ".json")
                .find("\"state\": \"stale\""),
            std::string::npos);
  // The launch wait treats a gone session like any other pane inspection failure.
  EXPECT_EQ(Answer(waitForSessionRuntimeLockedWithContext(sessions_, Context::Background(),
                                                          std::chrono::seconds(1), record_)),
            "UPSTREAM_ERROR could not inspect tmux pane command (retryable)");

  // Without a pane target, every check answers before tmux is ever asked.
  SessionRecord noPane = record_;
  noPane.PaneTarget.clear();
  EXPECT_EQ(sessionRuntimeIssueLocked(sessions_, true, noPane).reason, "tmux_session_missing");
  EXPECT_EQ(Answer(verifySessionRuntimeForNudgeLocked(sessions_, Context::Background(), noPane)),
            "CONFLICT session pane is not available");
  EXPECT_EQ(Answer(waitForSessionRuntimeLockedWithContext(sessions_, Context::Background(),
                                                          std::chrono::seconds(1), noPane)),
            "CONFLICT session pane is not available");
}

TEST_F(SessionRuntimeHealthTest, UntrustedRuntime) {
  StartPane(standIn_);
  ASSERT_EQ(::chmod(standIn_.c_str(), 0777), 0);
  MutexLock lock(sessions_.mu());
  EXPECT_EQ(sessionRuntimeIssueLocked(sessions_, false, record_).reason, "runtime_untrusted");
  EXPECT_EQ(Answer(waitForSessionRuntimeLockedWithContext(sessions_, Context::Background(),
                                                          std::chrono::seconds(1), record_)),
            "UPSTREAM_ERROR could not verify session runtime (retryable)");
  // The trust check marks the session stale and still answers the retryable upstream error.
  EXPECT_EQ(Answer(verifySessionRuntimeTrustLocked(sessions_, Context::Background(), record_)),
            "UPSTREAM_ERROR could not verify session runtime (retryable)");
  EXPECT_NE(ReadFileOrEmpty(paths_.Sessions + "/" + record_.SessionID + ".json")
                .find("\"state\": \"stale\""),
            std::string::npos)
      << "marked stale before answering";
  // The nudge check runs the trust check before looking at the pane, so it gives the same answer.
  EXPECT_EQ(Answer(verifySessionRuntimeForNudgeLocked(sessions_, Context::Background(), record_)),
            "UPSTREAM_ERROR could not verify session runtime (retryable)");
}

TEST_F(SessionRuntimeHealthTest, LaunchWaitCancellation) {
  auto tmux = std::make_shared<ScriptedTmux>();
  // The scripted tmux replaces the real one, so each pane answer and each call count is controlled
  // by the test.
  SessionPart sessions(paths_, clock_, diagnostics_, messages_, profiles_, cloud_, {.Tmux = tmux});
  MutexLock lock(sessions.mu());

  // Cancelled during a pause between two questions.
  auto [paused, cancelPaused] = WithCancel(Context::Background());
  // Every answer is "bash", so the wait keeps polling; the third call cancels the context.
  tmux->paneCurrentCommand = [&, cancel = cancelPaused](const Context&,
                                                        const std::string&) -> Result<std::string> {
    if (tmux->calls("PaneCurrentCommand") == 3) cancel();
    return std::string("bash");
  };
  EXPECT_EQ(Answer(waitForSessionRuntimeLockedWithContext(sessions, paused, std::chrono::seconds(5), record_)),
            "CONFLICT session startup canceled");
  // Cancellation is noticed in the pause after the third answer, so no fourth question is asked.
  EXPECT_EQ(tmux->calls("PaneCurrentCommand"), 3);

  // Cancelled while tmux is being asked: the call fails with the context.
  tmux->clearCalls();
  auto [asking, cancelAsking] = WithCancel(Context::Background());
  tmux->paneCurrentCommand = [cancel = cancelAsking](const Context& ctx,
                                                     const std::string&) -> Result<std::string> {
    cancel();
    // The call fails with the context's own error, as a real tmux call would when its context
    // ends.
    return Fail(*ctx.Err());
  };
  // A failed question is reported as an inspection failure, not as a canceled startup.
  EXPECT_EQ(Answer(waitForSessionRuntimeLockedWithContext(sessions, asking, std::chrono::seconds(5), record_)),
            "UPSTREAM_ERROR could not inspect tmux pane command (retryable)");

  // Already ended: tmux is not asked.
  tmux->clearCalls();
  // The context from the previous case has already ended, so the wait answers before asking
  // anything.
  EXPECT_EQ(Answer(waitForSessionRuntimeLockedWithContext(sessions, asking, std::chrono::seconds(5), record_)),
            "CONFLICT session startup canceled");
  EXPECT_EQ(tmux->totalCalls(), 0);

  // The runtime issue and the nudge check ask on a background context: the
  // pane command error that is not a gone session is an upstream error.
  tmux->paneCurrentCommand = [](const Context&, const std::string&) -> Result<std::string> {
    // A failure that is not a gone session.
    return Fail("exit status 1");
  };
  // Even with wait true, a pane error returns at once, with an empty reason and the error set.
  SessionRuntimeIssue issue = sessionRuntimeIssueLocked(sessions, true, record_);
  EXPECT_EQ(issue.reason, "");
  EXPECT_EQ(Answer(issue.error), "UPSTREAM_ERROR could not inspect tmux pane command (retryable)");
  EXPECT_EQ(Answer(verifySessionRuntimeForNudgeLocked(sessions, Context::Background(), record_)),
            "UPSTREAM_ERROR could not inspect tmux pane command (retryable)");
}

}  // namespace session_runtime_health_test
}  // namespace vantle::bus
