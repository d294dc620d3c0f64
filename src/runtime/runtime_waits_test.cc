/*
 * Tests both waits, first against a scripted tmux and then against a real tmux server running test
 * runtime programs that show, never show, or exit at once. The foreground tests count pane-command
 * calls and time the wait around its 2 s limit. The settle tests script pane pictures by elapsed
 * time and run each case on its own thread. Each settle wait must end within a lateness window
 * after its due time.
 */
#include "runtime/runtime_waits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/transient_runtime_launch.h"
#include "testing/cli_process.h"
#include "testing/scripted_tmux.h"
#include "testing/session_fixture.h"
#include "testing/temp_dir.h"
#include "testing/tmux_server.h"
#include "testing/transient_runtime_fixture.h"

namespace vantle::bus {
namespace runtime_waits_test {

using namespace std::chrono_literals;
using ::vantle::testing::SampleTransientRuntimeRecord;
using ::vantle::testing::ScriptedTmux;
using ::vantle::testing::SocketErrorText;
using ::vantle::testing::StandInRuntime;
using ::vantle::testing::TempDir;
using ::vantle::testing::TmuxTestServer;
using SteadyClock = std::chrono::steady_clock;

// How far past its due time a wait may end: one capture pause and the
// scheduler's delay.
constexpr auto kLateness = 300ms;

// Wraps a name in a successful Result, so these lambdas return one type on every path.
Result<std::string> Command(std::string name) { return name; }

TEST(TransientRuntimeStartWaitTest, ScriptedPane) {
  const TransientRuntimeRecord record = SampleTransientRuntimeRecord();
  const std::set<std::string> expected = {"claude", "node"};
  ScriptedTmux tmux;

  // Already in the foreground: one look, no pause.
  tmux.paneCurrentCommand = [](const Context&, const std::string&) { return Command("node"); };
  // A zero limit still gets exactly one look, since the deadline is checked only after looking.
  EXPECT_EQ(SocketErrorText(waitForTransientRuntime(tmux, expected, 0s, record)), "");
  EXPECT_EQ(tmux.calls("PaneCurrentCommand"), 1);

  // A command that reads empty while the pane's process execs is not there yet.
  tmux.clearCalls();
  tmux.paneCurrentCommand = [&tmux](const Context&, const std::string&) -> Result<std::string> {
    // The first two calls read as invalid and the third as "claude", so the wait makes three calls
    // with two 50 ms pauses between them.
    if (tmux.calls("PaneCurrentCommand") < 3) return Fail(errTmuxPaneCommandInvalid());
    return Command("claude");
  };
  EXPECT_EQ(SocketErrorText(waitForTransientRuntime(tmux, expected, 10s, record)), "");
  EXPECT_EQ(tmux.calls("PaneCurrentCommand"), 3);

  tmux.paneCurrentCommand = [](const Context&, const std::string&) -> Result<std::string> {
    // A failure that is neither a gone session nor an invalid command ends the wait at once, long
    // before the 10 s limit.
    return Fail("exit status 1");
  };
  EXPECT_EQ(SocketErrorText(waitForTransientRuntime(tmux, expected, 10s, record)),
            "UPSTREAM_ERROR could not inspect tmux pane command (retryable)");
  tmux.paneCurrentCommand = [](const Context&, const std::string&) -> Result<std::string> {
    return Fail(errTmuxSessionNotRunning());
  };
  // No "(retryable)" suffix is expected, because the gone-session error is built as not retryable.
  EXPECT_EQ(SocketErrorText(waitForTransientRuntime(tmux, expected, 10s, record)),
            "CONFLICT runtime session is not running");
}

// The stand-ins in real panes: one that shows, one that never does, one that
// exits at once.
TEST(TransientRuntimeStartWaitTest, RealPanes) {
  TempDir tmp;
  TmuxTestServer server(tmp.Join("home"));
  const std::string shows =
      testing::MakeStandInHome(tmp, "log", StandInRuntime::kReadsLines, "runtime");
  const std::string never =
      testing::MakeStandInHome(tmp, "log", StandInRuntime::kNeverShows, "never-runtime");
  const std::string exits =
      testing::MakeStandInHome(tmp, "log", StandInRuntime::kExitsAtOnce, "exit-runtime");
  ASSERT_FALSE(shows.empty());
  ASSERT_FALSE(never.empty());
  ASSERT_FALSE(exits.empty());
  ExecTmuxController tmux;

  auto record = [&](const std::string& path, const std::string& window) {
    TransientRuntimeRecord r = SampleTransientRuntimeRecord();
    r.SessionName = server.name();
    r.PaneTarget = server.name() + ":" + window + ".0";
    r.RuntimeCommand = {path};
    r.RuntimeCommandPath = path;
    r.RuntimePath = path;
    return r;
  };
  const TransientRuntimeRecord showing = record(shows, "0");
  const TransientRuntimeRecord hidden = record(never, "1");
  EXPECT_EQ(expectedTransientRuntimeCommandNames(hidden),
            (std::set<std::string>{"never-runtime", testing::kStandInUnstartedProgram}))
      << "the pane's sh is not among them";
  // Window 0 runs the program that shows and window 1 the one that never does, matching the pane
  // targets record built above.
  ASSERT_TRUE(server.Run({"new-session", "-d", "-s", server.name(), shows}));
  ASSERT_TRUE(server.Run({"new-window", "-d", "-t", server.name() + ":1", never}));

  EXPECT_EQ(
      SocketErrorText(waitForTransientRuntime(tmux, expectedTransientRuntimeCommandNames(showing),
                                              kTransientRuntimeStartWait, showing)),
      "");
  const auto start = SteadyClock::now();
  EXPECT_EQ(
      SocketErrorText(waitForTransientRuntime(tmux, expectedTransientRuntimeCommandNames(hidden),
                                              kTransientRuntimeStartWait, hidden)),
      "UPSTREAM_ERROR runtime did not start (retryable)");
  const auto waited = SteadyClock::now() - start;
  // The wait returns only after a look at or past its deadline, so at least 2 s must pass. The
  // upper bound allows one 50 ms pause plus slow tmux calls.
  EXPECT_GE(waited, 2s);
  EXPECT_LT(waited, 2s + 1s) << "the last look is at or just after the limit";

  // A session of its own, which closes with its runtime.
  TmuxTestServer exitServer(tmp.Join("home"));
  // The pane target is rebuilt for exitServer, because record takes its names from the first
  // server.
  TransientRuntimeRecord exited = record(exits, "0");
  exited.SessionName = exitServer.name();
  exited.PaneTarget = exitServer.name() + ":0.0";
  ASSERT_TRUE(exitServer.Run({"new-session", "-d", "-s", exitServer.name(), exits}));
  // Asked while it shuts down, a tmux server can answer "server exited
  // unexpectedly", which is no sign of a gone session: wait until it is gone.
  ASSERT_TRUE(testing::WaitUntil([&] {
    Result<std::string> probe = exitServer.Run({"has-session"});
    return !probe && probe.error().message().find("no server running") != std::string::npos;
  }));
  EXPECT_EQ(
      SocketErrorText(waitForTransientRuntime(tmux, expectedTransientRuntimeCommandNames(exited),
                                              kTransientRuntimeStartWait, exited)),
      "CONFLICT runtime session is not running");
}

TEST(TransientRuntimeSettleWaitTest, NormalizedSnapshot) {
  EXPECT_EQ(normalizeStartupPaneSnapshot("a\r\nb\rc\n"), "a\nb\nc");
  EXPECT_EQ(normalizeStartupPaneSnapshot("\r\n \t > \r\r\n"), ">");
  // A capture made only of line ends and spacing normalizes to empty, which the settle wait passes
  // over as blank.
  EXPECT_EQ(normalizeStartupPaneSnapshot(" \r\n\t\xc2\xa0"), "");
  // Two CR LFs in a row give two newlines: only the LF right after each CR is skipped.
  EXPECT_EQ(normalizeStartupPaneSnapshot("a\r\n\r\nb"), "a\n\nb");
}

// Panes whose picture changes at fixed times after the wait began; each case
// runs on a thread of its own so that the five-second ones overlap.
TEST(TransientRuntimeSettleWaitTest, EndsOnceTheScreenSettled) {
  struct Case {
    std::string name;
    // The pane's text at an elapsed time; an unset text is a failed capture.
    std::function<Result<std::string>(SteadyClock::duration)> pane;
    SteadyClock::duration due;
    StartupSettleTimings timings{};
  };
  // Returns, for an elapsed time, the last picture whose start has passed. The text "fail" is
  // turned into a failed capture.
  auto at = [](std::vector<std::pair<SteadyClock::duration, std::string>> pictures) {
    return [pictures](SteadyClock::duration elapsed) -> Result<std::string> {
      std::string text = pictures.front().second;
      for (const auto& [from, picture] : pictures) {
        if (elapsed >= from) text = picture;
      }
      if (text == "fail") return Fail("exit status 1");
      return text;
    };
  };
  // Due times under the default 5 s maxWait and 1250 ms quiet period. The "unchanged" case never
  // changes, and in the line-end case the normalized texts match, so both run to 5 s. The others
  // settle at the last change plus 1.25 s: 1 s gives 2.25 s and 2 s gives 3.25 s. In the
  // blank-and-failing case, "starting" at 600 ms is the first picture. With zero settings, the
  // pace becomes 100 ms and the quiet period becomes the whole 1 s wait, so a change at 200 ms
  // cannot settle before maxWait ends at 1 s.
  const std::vector<Case> cases = {
      {"unchanged", at({{0s, "> ready"}}), 5s},
      {"blank", at({{0s, " \r\n\t\n"}}), 5s},
      {"second picture", at({{0s, "starting"}, {1s, "> ready"}}), 2250ms},
      {"back to the first", at({{0s, "> ready"}, {1s, "loading"}, {2s, "> ready"}}), 3250ms},
      {"blank and failing first",
       at({{0s, "fail"}, {300ms, ""}, {600ms, "starting"}, {1s, "> ready"}}), 2250ms},
      {"same text, other line ends", at({{0s, "a\r\nb"}, {500ms, "a\nb\n"}}), 5s},
      {"quiet period of the whole wait",
       at({{0s, "starting"}, {200ms, "> ready"}}),
       1s,
       {.maxWait = 1s, .captureInterval = 0s, .quietPeriod = 0s}},
  };
  // Each thread writes only its own slot of waited, sized before the threads start, and all reads
  // come after the joins.
  std::vector<SteadyClock::duration> waited(cases.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < cases.size(); ++i) {
    threads.emplace_back([&, i] {
      ScriptedTmux tmux;
      const auto start = SteadyClock::now();
      tmux.capturePane = [&](const Context&, const std::string&, int lines) -> Result<std::string> {
        // The settle wait must ask for exactly 80 lines each time.
        EXPECT_EQ(lines, 80);
        return cases[i].pane(SteadyClock::now() - start);
      };
      waitForTransientRuntimeStartupInput(tmux, Context::Background(),
                                          SampleTransientRuntimeRecord(), cases[i].timings);
      waited[i] = SteadyClock::now() - start;
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_GE(waited[i], cases[i].due);
    // kLateness allows one capture pause plus scheduling delay beyond the due time.
    EXPECT_LT(waited[i], cases[i].due + kLateness);
  }
}

TEST(TransientRuntimeSettleWaitTest, EndsEarly) {
  TransientRuntimeRecord record = SampleTransientRuntimeRecord();
  ScriptedTmux tmux;
  // A gone session on the first capture ends the wait before any pause.
  tmux.capturePane = [](const Context&, const std::string&, int) -> Result<std::string> {
    return Fail(errTmuxSessionNotRunning());
  };
  const auto start = SteadyClock::now();
  waitForTransientRuntimeStartupInput(tmux, Context::Background(), record);
  EXPECT_EQ(tmux.calls("CapturePane"), 1) << "a gone session ends the wait";

  // The end of the context cuts a pause short.
  tmux.clearCalls();
  auto [ctx, cancel] = WithCancel(Context::Background());
  tmux.capturePane = [&tmux, cancel = cancel](const Context&, const std::string&,
                                              int) -> Result<std::string> {
    // Cancelling during the third capture makes the pause after it fail, so no fourth capture
    // happens.
    if (tmux.calls("CapturePane") == 3) cancel();
    return std::string("> ready");
  };
  waitForTransientRuntimeStartupInput(tmux, ctx, record);
  EXPECT_EQ(tmux.calls("CapturePane"), 3);
  tmux.clearCalls();
  waitForTransientRuntimeStartupInput(tmux, ctx, record);
  // With ctx already ended, the loop condition fails before any capture.
  EXPECT_EQ(tmux.calls("CapturePane"), 0) << "an ended context asks nothing";

  // No pane or no wait: nothing is asked.
  record.PaneTarget.clear();
  waitForTransientRuntimeStartupInput(tmux, Context::Background(), record);
  record.PaneTarget = "%3";
  // A maxWait of zero turns the wait off before any capture.
  waitForTransientRuntimeStartupInput(tmux, Context::Background(), record, {.maxWait = 0s});
  EXPECT_EQ(tmux.totalCalls(), 0);
  // The bound shows that none of these calls ran to the default 5 s maxWait.
  EXPECT_LT(SteadyClock::now() - start, 2s);
}

}  // namespace runtime_waits_test
}  // namespace vantle::bus
