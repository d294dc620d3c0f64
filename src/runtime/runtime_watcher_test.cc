/*
 * Tests the watcher loop and the task-runtime tracking path against a scripted pane command.
 * RuntimeParts supplies the runtime table, the scripted tmux and the log. Watcher lines are read
 * back from the log, filtered by event prefix and checked for run id, profile and bot name. Check
 * times are recorded to show which interval followed each check. The last test tracks a real task
 * and waits on its done latch.
 */
#include "runtime/runtime_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime_table.h"
#include "runtime/runtime_task.h"
#include "runtime/transient_runtimes.h"
#include "session/tmux_controller.h"
#include "testing/cli_process.h"
#include "testing/runtime_parts.h"

namespace vantle::bus {
namespace runtime_watcher_test {

using ::vantle::testing::RuntimeParts;

const std::string kRun = "sess_aaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// "<event> <error_code>" of every watcher line so far, in order.
std::vector<std::string> WatchLines(RuntimeParts& parts) {
  std::vector<std::string> out;
  for (const SortedJSON& line : parts.log.Lines()) {
    const std::string event = line["msg"];
    // rfind at position 0 is a prefix test, keeping only "runtime.poller_" events.
    if (event.rfind("runtime.poller_", 0) != 0) continue;
    EXPECT_EQ(line["data"]["run_id"], kRun);
    EXPECT_EQ(line["data"]["profile"], RuntimeParts::kProfile);
    EXPECT_EQ(line["data"]["bot_name"], RuntimeParts::kBot);
    EXPECT_EQ(line["level"], event == "runtime.poller_resumed" ? "info" : "warn");
    // value with a default gives an empty code for lines without error_code, hence the trailing
    // space in "runtime.poller_resumed ".
    out.push_back(event + " " + line["data"].value("error_code", std::string()));
  }
  return out;
}

// The times of the checks so far.
struct CheckTimes {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> at;
};

// The pane's command at each check, the last one repeated; each check's
// time is added to times when given.
void ScriptPane(RuntimeParts& parts, std::vector<Result<std::string>> answers,
                std::shared_ptr<CheckTimes> times = nullptr) {
  // The counter is shared, so every copy of the lambda advances one count. It is atomic because
  // the tracking test calls it from the detached task thread.
  auto calls = std::make_shared<std::atomic<size_t>>(0);
  parts.tmux->paneCurrentCommand = [answers, calls, times](const Context&, const std::string&) {
    if (times) {
      std::lock_guard<std::mutex> lock(times->mu);
      times->at.push_back(std::chrono::steady_clock::now());
    }
    const size_t i = calls->fetch_add(1);
    // Once the script runs out, the index clamps to the last answer, which then repeats.
    return answers[std::min(i, answers.size() - 1)];
  };
}

TEST(RuntimeWatcherTest, OneLinePerChangeUntilTheRuntimeIsGone) {
  RuntimeParts parts;
  std::shared_ptr<TransientRuntime> runtime = parts.Runtime("task", kRun);
  const Result<std::string> healthy = std::string("claude"), busy = std::string("vim"),
                            unchecked = Fail("exit status 1"),
                            gone = Fail(errTmuxSessionNotRunning());
  auto times = std::make_shared<CheckTimes>();
  // Trace of checks 0 to 10. Check 1 (busy) logs paused, and checks 2 and 3 add nothing. Check 4
  // (unchecked) logs error, and check 5 adds nothing. Check 6 logs resumed and check 7 adds
  // nothing. Check 8 logs paused, check 9 logs resumed, and check 10 (gone) logs stopped and
  // cancels. The twelfth answer is never asked for.
  ScriptPane(parts,
             {healthy, busy, busy, busy, unchecked, unchecked, healthy, healthy, busy, healthy,
              gone, healthy},
             times);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> cancels = 0;
  watchTransientRuntime(parts.runtimes, ctx, *runtime, [&, cancel = cancel] {
    cancels.fetch_add(1);
    cancel();
  });
  EXPECT_EQ(cancels, 1) << "the watch ends its own context once the runtime is gone";
  EXPECT_EQ(parts.tmux->calls("PaneCurrentCommand"), 11) << "no check after the runtime was gone";
  EXPECT_EQ(WatchLines(parts), (std::vector<std::string>{
                                   "runtime.poller_paused PANE_BUSY",
                                   "runtime.poller_error UPSTREAM_ERROR",
                                   "runtime.poller_resumed ",
                                   "runtime.poller_paused PANE_BUSY",
                                   "runtime.poller_resumed ",
                                   "runtime.poller_stopped CONFLICT",
                               }));
  // A healthy runtime is checked at the poll interval (30 ms), an unhealthy
  // one at the slow interval (60 ms).
  ASSERT_EQ(times->at.size(), 11u);
  // Checks 1 to 5 and 8 leave the state paused or errored, so the gap after each is at least the
  // slow interval. After check 0 the state is healthy, which gives the poll interval.
  for (size_t i : {1, 2, 3, 4, 5, 8}) {
    EXPECT_GE(times->at[i + 1] - times->at[i], std::chrono::milliseconds(60))
        << "after check " << i;
  }
  EXPECT_GE(times->at[1] - times->at[0], std::chrono::milliseconds(30));
}

TEST(RuntimeWatcherTest, AMissingPaneStopsIt) {
  RuntimeParts parts;
  std::shared_ptr<TransientRuntime> runtime = parts.Runtime("task", kRun);
  runtime->record.PaneTarget.clear();  // CONFLICT "runtime pane is not available", no tmux call
  auto [ctx, cancel] = WithCancel(Context::Background());
  watchTransientRuntime(parts.runtimes, ctx, *runtime, cancel);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(WatchLines(parts), std::vector<std::string>{"runtime.poller_stopped CONFLICT"});
}

TEST(RuntimeWatcherTest, AnEndedContextEndsTheWatchQuietly) {
  RuntimeParts parts;
  std::shared_ptr<TransientRuntime> runtime = parts.Runtime("task", kRun);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The check that sees the end: its failure is no failure.
  parts.tmux->paneCurrentCommand = [cancel = cancel](const Context&,
                                                     const std::string&) -> Result<std::string> {
    // Cancelling before the failure returns lets the watch drop that failure; the cancel passed to
    // the watch fails the test if it is ever called.
    cancel();
    return Fail("context canceled");
  };
  watchTransientRuntime(parts.runtimes, ctx, *runtime,
                        [] { ADD_FAILURE() << "cancelled by the watch"; });
  EXPECT_TRUE(WatchLines(parts).empty());

  cancel();
  parts.tmux->clearCalls();
  // Called on an already-ended context, the loop never starts, so tmux is not asked at all.
  watchTransientRuntime(parts.runtimes, ctx, *runtime, [] {});
  EXPECT_EQ(parts.tmux->totalCalls(), 0);
}

// The task of a task runtime: tracked and stored, it is dropped with its row
// once the watcher finds it gone.
TEST(RuntimeWatcherTest, AGoneTaskRuntimeIsRemovedWithItsRow) {
  RuntimeParts parts;
  std::shared_ptr<TransientRuntime> model = parts.Runtime("task", kRun);
  // The row is stored first, so the test can show that removal deletes it.
  ASSERT_TRUE(putStoredTransientRuntime(parts.runtimes, model->record));
  const Result<std::string> healthy = std::string("claude"),
                            gone = Fail(errTmuxSessionNotRunning());
  // The fourth check finds the session gone, which stops the watch; the task then removes the
  // runtime and counts down done.
  ScriptPane(parts, {healthy, healthy, healthy, gone});
  std::shared_ptr<TransientRuntime> tracked =
      trackTransientRuntime(parts.runtimes, model->record, model->expectedNames);
  ASSERT_NE(tracked, nullptr);
  // Blocks until the detached task thread has removed the runtime.
  tracked->done.wait();
  EXPECT_EQ(parts.StoredRows(kRun), 0);
  EXPECT_EQ(activeMainTransientRuntime(parts.runtimes, RuntimeParts::kProfile), nullptr);
  // The runtime table is read under its mutex.
  MutexLock lock(parts.runtimes.mu());
  EXPECT_TRUE(parts.runtimes.runtimes().empty());
}

}  // namespace runtime_watcher_test
}  // namespace vantle::bus
