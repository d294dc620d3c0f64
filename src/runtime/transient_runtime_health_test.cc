/*
 * Tests verifyTransientRuntime first through a scripted tmux controller, whose answers each case
 * sets and whose call counts it reads, then against real panes of a test tmux server. The fixture
 * writes two trusted scripts and a link to the first one. It records the link as command path and
 * the first script as runtime path, and derives the expected names from that record, so the
 * default answers describe a healthy pane id target. Each table case overrides one answer to reach
 * one failure branch.
 */
#include "runtime/transient_runtime_health.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "runtime/transient_runtime_launch.h"
#include "testing/cli_process.h"
#include "testing/scripted_tmux.h"
#include "testing/session_fixture.h"
#include "testing/temp_dir.h"
#include "testing/tmux_server.h"
#include "testing/transient_runtime_fixture.h"

namespace vantle::bus {
namespace transient_runtime_health_test {

using ::vantle::testing::SampleTransientRuntimeRecord;
using ::vantle::testing::ScriptedTmux;
using ::vantle::testing::SocketErrorText;
using ::vantle::testing::StandInRuntime;
using ::vantle::testing::TempDir;
using ::vantle::testing::TmuxTestServer;
using ::vantle::testing::WaitUntil;
using ::vantle::testing::WriteFileOrDie;

// A tracked runtime whose binary is a trusted file on disk and whose command
// path is a link to it, checked through a scripted controller that answers
// as a healthy pane id target would.
class TransientRuntimeHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(tmp_.Join("opt").c_str(), 0755), 0);
    // The assertion after the expected names are derived relies on these scripts' interpreter
    // being among them.
    WriteFileOrDie(tmp_.Join("opt/claude-1"), "#!/usr/bin/env node\n", 0755);
    WriteFileOrDie(tmp_.Join("opt/claude-2"), "#!/usr/bin/env node\n", 0755);
    // The second script stays unlinked until the binary-change test points the link at it.
    ASSERT_EQ(::symlink(tmp_.Join("opt/claude-1").c_str(), tmp_.Join("opt/claude").c_str()), 0);
    runtime_.record = SampleTransientRuntimeRecord();
    // A pane id target, so the check must ask tmux about the session.
    runtime_.record.PaneTarget = "%3";
    runtime_.record.RuntimeCommandPath = tmp_.Join("opt/claude");
    runtime_.record.RuntimePath = tmp_.Join("opt/claude-1");
    runtime_.expectedNames = expectedTransientRuntimeCommandNames(runtime_.record);
    ASSERT_TRUE(runtime_.expectedNames.contains("node"));

    // The default answers of a healthy runtime; cases replace one of them at a time.
    tmux_.hasSession = [](const Context&, const std::string&) -> Result<bool> { return true; };
    tmux_.paneBelongsToSession = [](const Context&, const std::string&,
                                    const std::string&) -> Result<bool> { return true; };
    tmux_.paneCurrentCommand = [](const Context&, const std::string&) -> Result<std::string> {
      return std::string("node");
    };
  }
  // An empty string means healthy. Otherwise the text is the code and message, marked
  // "(retryable)" where that applies.
  std::string Verify() {
    return SocketErrorText(verifyTransientRuntime(tmux_, Context::Background(), runtime_));
  }

  TempDir tmp_;
  TransientRuntime runtime_;
  ScriptedTmux tmux_;
};

TEST_F(TransientRuntimeHealthTest, PaneTargetChecksWithoutTmux) {
  runtime_.record.PaneTarget = "";
  EXPECT_EQ(Verify(), "CONFLICT runtime pane is not available");
  runtime_.record.PaneTarget = "vantle-other:0.0";
  EXPECT_EQ(Verify(), "CONFLICT runtime pane is not in runtime session");
  // Both pane-target failures are decided with no tmux call at all.
  EXPECT_EQ(tmux_.totalCalls(), 0);

  // The runtime's own session: tmux is asked only for the pane's command.
  runtime_.record.PaneTarget = runtime_.record.SessionName + ":0.0";
  // A named target in the runtime's own session skips both session questions, so the pane's
  // command is the only call.
  EXPECT_EQ(Verify(), "");
  EXPECT_EQ(tmux_.totalCalls(), 1);
  EXPECT_EQ(tmux_.calls("PaneCurrentCommand"), 1);
}

TEST_F(TransientRuntimeHealthTest, PaneIDTargetAsksTmuxAboutTheSession) {
  EXPECT_EQ(Verify(), "");
  EXPECT_EQ(tmux_.calls("HasSession"), 1);
  EXPECT_EQ(tmux_.calls("PaneBelongsToSession"), 1);

  struct Case {
    std::string name;
    Result<bool> hasSession, belongs;
    std::string answer;
  };
  // Each case fails one of the two session questions, and a failure there must stop the check
  // before PaneCurrentCommand.
  const std::vector<Case> cases = {
      {"session gone", false, true, "CONFLICT runtime session is not running"},
      {"has-session failed", Fail("exit status 1"), true,
       "UPSTREAM_ERROR could not inspect tmux runtime (retryable)"},
      {"pane gone", true, Fail(errTmuxSessionNotRunning()), "CONFLICT runtime pane is not running"},
      {"pane lookup failed", true, Fail("exit status 1"),
       "UPSTREAM_ERROR could not inspect tmux pane session (retryable)"},
      {"pane of another session", true, false, "CONFLICT runtime pane is not in runtime session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures the case by reference; the loop's const reference stays valid through the Verify
    // call below.
    tmux_.hasSession = [&c](const Context&, const std::string&) { return c.hasSession; };
    tmux_.paneBelongsToSession = [&c](const Context&, const std::string&, const std::string&) {
      return c.belongs;
    };
    // Counts are reset so that each case's PaneCurrentCommand count is its own.
    tmux_.clearCalls();
    EXPECT_EQ(Verify(), c.answer);
    EXPECT_EQ(tmux_.calls("PaneCurrentCommand"), 0);
  }
}

TEST_F(TransientRuntimeHealthTest, PaneCommand) {
  struct Case {
    std::string name;
    Result<std::string> command;
    std::string answer;
  };
  // The link's own name passes just like the interpreter's. A shell in the foreground is busy
  // rather than gone, and a gone session or an unreadable name maps as the health check describes.
  const std::vector<Case> cases = {
      {"script interpreter", std::string("node"), ""},
      {"the link's name", std::string("claude"), ""},
      {"a shell started from it", std::string("bash"),
       "PANE_BUSY runtime pane is busy (retryable)"},
      {"session gone", Fail(errTmuxSessionNotRunning()), "CONFLICT runtime session is not running"},
      {"unreadable name", Fail(errTmuxPaneCommandInvalid()),
       "UPSTREAM_ERROR could not inspect tmux pane command (retryable)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmux_.paneCurrentCommand = [&c](const Context&, const std::string&) { return c.command; };
    EXPECT_EQ(Verify(), c.answer);
  }
}

TEST_F(TransientRuntimeHealthTest, BinaryChangedSinceTheStart) {
  // The link now leads to another trusted file.
  ASSERT_EQ(::unlink(tmp_.Join("opt/claude").c_str()), 0);
  ASSERT_EQ(::symlink(tmp_.Join("opt/claude-2").c_str(), tmp_.Join("opt/claude").c_str()), 0);
  EXPECT_EQ(Verify(), "UPSTREAM_ERROR could not verify runtime command (retryable)");
  EXPECT_EQ(tmux_.calls("PaneCurrentCommand"), 0);
  // Back as it was: healthy again.
  ASSERT_EQ(::unlink(tmp_.Join("opt/claude").c_str()), 0);
  ASSERT_EQ(::symlink(tmp_.Join("opt/claude-1").c_str(), tmp_.Join("opt/claude").c_str()), 0);
  EXPECT_EQ(Verify(), "");

  // Group write permission makes the binary untrusted, failing the binary check before the command
  // check runs.
  ASSERT_EQ(::chmod(tmp_.Join("opt/claude-1").c_str(), 0775), 0);
  EXPECT_EQ(Verify(), "UPSTREAM_ERROR could not verify runtime binary (retryable)");
  ASSERT_EQ(::chmod(tmp_.Join("opt/claude-1").c_str(), 0755), 0);
  // The runtime path must be the file itself, not a way to it.
  runtime_.record.RuntimePath = tmp_.Join("opt/claude");
  EXPECT_EQ(Verify(), "UPSTREAM_ERROR could not verify runtime binary (retryable)");
  runtime_.record.RuntimePath = tmp_.Join("opt/claude-1");
  // Once the link is removed, the command path resolves to nothing and the command check fails.
  ASSERT_EQ(::unlink(tmp_.Join("opt/claude").c_str()), 0);
  EXPECT_EQ(Verify(), "UPSTREAM_ERROR could not verify runtime command (retryable)");
}

// The stand-ins in real panes: healthy, busy, and gone.
TEST(TransientRuntimeHealthPaneTest, RealPanes) {
  TempDir tmp;
  TmuxTestServer server(tmp.Join("home"));
  const std::string runtime =
      testing::MakeStandInHome(tmp, "log", StandInRuntime::kReadsLines, "runtime");
  const std::string busy =
      testing::MakeStandInHome(tmp, "log", StandInRuntime::kBusy, "busy-runtime");
  ASSERT_FALSE(runtime.empty());
  ASSERT_FALSE(busy.empty());

  ExecTmuxController tmux;
  auto tracked = [&](const std::string& path, const std::string& window) {
    auto r = std::make_unique<TransientRuntime>();
    r->record = SampleTransientRuntimeRecord();
    r->record.SessionName = server.name();
    r->record.PaneTarget = server.name() + ":" + window + ".0";
    r->record.RuntimeCommand = {BaseName(path)};
    r->record.RuntimeCommandPath = path;
    r->record.RuntimePath = path;
    r->expectedNames = expectedTransientRuntimeCommandNames(r->record);
    return r;
  };
  std::unique_ptr<TransientRuntime> healthy = tracked(runtime, "0");
  std::unique_ptr<TransientRuntime> occupied = tracked(busy, "1");
  ASSERT_TRUE(server.Run({"new-session", "-d", "-s", server.name(), runtime}));
  ASSERT_TRUE(server.Run({"new-window", "-d", "-t", server.name() + ":1", busy}));

  auto answer = [&](const TransientRuntime& r) {
    return SocketErrorText(verifyTransientRuntime(tmux, Context::Background(), r));
  };
  // The answers are polled with WaitUntil because a freshly started pane may not yet report the
  // expected command.
  EXPECT_TRUE(WaitUntil([&] { return answer(*healthy).empty(); })) << answer(*healthy);
  EXPECT_TRUE(WaitUntil([&] {
    return answer(*occupied) == "PANE_BUSY runtime pane is busy (retryable)";
  })) << answer(*occupied);

  // After kill-server, the named target still passes the local session check, and the pane-command
  // step reports the session as gone.
  ASSERT_TRUE(server.Run({"kill-server"}));
  EXPECT_TRUE(WaitUntil([&] {
    return answer(*healthy) == "CONFLICT runtime session is not running";
  })) << answer(*healthy);
}

}  // namespace transient_runtime_health_test
}  // namespace vantle::bus
