/*
 * Checks the poll loop against scripted tmux pane results and stubbed cloud clients, judging each
 * run by the poller's log lines. Also checks the whole poller task through tracking, a runtime
 * that goes away, and shutdown. PollLoop runs the loop on its own thread under a cancelable
 * context and cancels and joins it on destruction, so every test ends its loop even when an
 * assertion returns early.
 */
#include "runtime/runtime_poller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/notification_wake.h"
#include "runtime/runtime_table.h"
#include "runtime/runtime_task.h"
#include "runtime/transient_runtimes.h"
#include "session/tmux_controller.h"
#include "testing/cli_process.h"
#include "testing/runtime_parts.h"
#include "testing/stub_notification_client.h"

namespace vantle::bus {
namespace runtime_poller_test {

using ::vantle::testing::MessageRow;
using ::vantle::testing::RuntimeParts;
using ::vantle::testing::StubNotificationClient;
using ::vantle::testing::WaitUntil;

const std::string kRun = "sess_aaaaaaaaaaaaaaaaaaaaaaaaaaaa";
// MsgID('a') is "msg_" followed by 28 copies of 'a', so each character gives a distinct id.
std::string MsgID(char c) { return "msg_" + std::string(28, c); }

// "<event> <error_code>" of every poller line so far, in order.
std::vector<std::string> PollLines(RuntimeParts& parts) {
  std::vector<std::string> out;
  for (const SortedJSON& line : parts.log.Lines()) {
    const std::string event = line["msg"];
    // rfind at position 0 is a prefix test: runtime.poller_* lines and notification_poll_failed
    // are kept, all others skipped.
    if (event.rfind("runtime.poller_", 0) != 0 && event != "runtime.notification_poll_failed") {
      continue;
    }
    EXPECT_EQ(line["data"]["run_id"], kRun);
    out.push_back(event + " " + line["data"].value("error_code", std::string()));
  }
  return out;
}

size_t Succeeded(RuntimeParts& parts) { return parts.log.Events("runtime.nudge_succeeded").size(); }

// The poll loop alone, on a thread; joined by the destructor.
class PollLoop {
 public:
  // thread_ is declared last, so the thread starts only after pair_, ctx_, cancel_ and ended_ are
  // initialized; the lambda copies ctx_ at that point.
  PollLoop(RuntimeParts& parts, TransientRuntime& runtime)
      : thread_([this, &parts, &runtime, ctx = ctx_] {
          runTransientRuntimePollLoop(parts.runtimes, ctx, runtime);
          ended_ = true;
        }) {}
  ~PollLoop() {
    // The loop runs until its context ends, so without cancelling first the join would block
    // forever.
    cancel_();
    thread_.join();
  }
  bool ended() const { return ended_; }

 private:
  std::pair<Context, CancelFunc> pair_ = WithCancel(Context::Background());
  Context ctx_ = pair_.first;
  CancelFunc cancel_ = pair_.second;
  std::atomic<bool> ended_ = false;
  std::thread thread_;
};

// The code of a failure is written once for a run of failures with that
// code; a nudge in between forgets it; a gone runtime stops the loop.
TEST(RuntimePollLoopTest, BacksOffAndWritesALineOnlyWhenTheCodeChanges) {
  RuntimeParts parts;
  parts.ScriptHealthyPane();
  std::shared_ptr<TransientRuntime> runtime = parts.Runtime("main", kRun);
  parts.Insert(MessageRow{.id = MsgID('a')});
  const Result<std::string> healthy = std::string("claude"), busy = std::string("vim"),
                            unchecked = Fail("exit status 1"),
                            gone = Fail(errTmuxSessionNotRunning());
  // Trace: checks 1-3 fail with UPSTREAM_ERROR and write one line, and 4-5 are PANE_BUSY and write
  // one. Check 6 is healthy, so the head is delivered with one SendEnter and the code is
  // forgotten. The new head's check 7 fails and writes UPSTREAM_ERROR again, and check 8 finds the
  // session gone, giving CONFLICT.
  const std::vector<Result<std::string>> pane = {unchecked, unchecked, unchecked, busy,
                                                 busy,      healthy,   unchecked, gone};
  std::atomic<size_t> checks = 0;
  parts.tmux->paneCurrentCommand = [&](const Context&, const std::string&) {
    // fetch_add numbers the checks across threads; std::min keeps any extra call on the last
    // entry, the gone session.
    return pane[std::min(checks.fetch_add(1), pane.size() - 1)];
  };
  {
    PollLoop loop(parts, *runtime);
    ASSERT_TRUE(WaitUntil([&] { return Succeeded(parts) == 1; }));
    // A new head: its check fails again, and then the runtime is gone.
    {
      // Acking 'a' through SQL under the bus lock takes it off the queue, so 'b', inserted next,
      // becomes the head.
      MutexLock bus(parts.messages.mu());
      ASSERT_TRUE(parts.messages.store()->db().Exec(
          "UPDATE message_recipients SET delivery_state = 'acked' WHERE message_id = '" +
          MsgID('a') + "'"));
    }
    parts.Insert(MessageRow{.id = MsgID('b'), .created = "2026-03-01T09:05:00.000000000Z"});
    ASSERT_TRUE(WaitUntil([&] { return loop.ended(); })) << "a CONFLICT ends the loop";
  }
  // Exactly eight checks: the loop stopped at the gone session and asked tmux no more.
  EXPECT_EQ(checks, pane.size());
  EXPECT_EQ(PollLines(parts), (std::vector<std::string>{
                                  "runtime.poller_error UPSTREAM_ERROR",
                                  "runtime.poller_paused PANE_BUSY",
                                  "runtime.poller_error UPSTREAM_ERROR",
                                  "runtime.poller_stopped CONFLICT",
                              }));
  EXPECT_EQ(parts.tmux->calls("SendEnter"), 1);
}

TEST(RuntimePollLoopTest, ANudgeTextThatCannotBeBuiltStopsIt) {
  RuntimeParts parts;
  parts.ScriptHealthyPane();
  // The third argument puts "$x" into a path; per the expected VALIDATION_ERROR the nudge text
  // cannot be built, a non-retryable failure that stops the loop before any SendLiteral.
  std::shared_ptr<TransientRuntime> runtime = parts.Runtime("main", kRun, "/home/$x/bin/vantle");
  parts.Insert(MessageRow{.id = MsgID('a')});
  {
    PollLoop loop(parts, *runtime);
    ASSERT_TRUE(WaitUntil([&] { return loop.ended(); }));
  }
  EXPECT_EQ(PollLines(parts), std::vector<std::string>{"runtime.poller_stopped VALIDATION_ERROR"});
  EXPECT_EQ(parts.tmux->calls("SendLiteral"), 0);
}

// With an empty queue the loop runs the cloud pass; its failures, revoked
// credentials included, are written and backed off from, never stopping it.
TEST(RuntimePollLoopTest, CloudPassFailuresAreWrittenAndOutlived) {
  // Each case scripts one way the stub cloud client fails, together with the error code its lines
  // must carry.
  struct Case {
    std::string name;
    std::function<void(StubNotificationClient&)> script;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"intake failed",
       [](StubNotificationClient& client) {
         client.SetLease([](const Context&,
                            const AgentProfile&) -> Result<std::optional<CloudNotificationLease>> {
           return Fail("connection refused");
         });
       },
       "UPSTREAM_ERROR"},
      {"credentials revoked",
       [](StubNotificationClient& client) {
         client.SetWake([](const Context&) -> Result<CloudNotificationWake> {
           return Fail(errNotificationWakeAuthRevoked());
         });
       },
       "AGENT_AUTH_REVOKED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<StubNotificationClient>();
    c.script(*client);
    RuntimeParts parts({.client = client});
    parts.ScriptHealthyPane();
    std::shared_ptr<TransientRuntime> runtime = parts.Runtime("main", kRun);
    {
      PollLoop loop(parts, *runtime);
      // Two lines show the loop failed, paused and came back for another pass rather than
      // stopping.
      ASSERT_TRUE(WaitUntil([&] { return PollLines(parts).size() >= 2; }));
      EXPECT_FALSE(loop.ended());
    }
    const std::vector<std::string> lines = PollLines(parts);
    for (const std::string& line : lines) {
      // With an empty queue no poller_* line appears; every line is the cloud pass failure.
      EXPECT_EQ(line, "runtime.notification_poll_failed " + c.code);
    }
    EXPECT_EQ(parts.tmux->totalCalls(), 0) << "nothing to nudge";
  }
}

// The whole task of a main runtime: its watcher finds the runtime gone, the
// loop ends, the runtime is removed with its row.
TEST(RuntimePollerTaskTest, AGoneMainRuntimeIsRemovedWithItsRow) {
  RuntimeParts parts;
  parts.ScriptHealthyPane();
  std::shared_ptr<TransientRuntime> model = parts.Runtime("main", kRun);
  // Stored first so the test can show that removal deletes the row.
  ASSERT_TRUE(putStoredTransientRuntime(parts.runtimes, model->record));
  std::atomic<bool> gone = false;
  parts.tmux->paneCurrentCommand = [&](const Context&, const std::string&) -> Result<std::string> {
    if (gone) return Fail(errTmuxSessionNotRunning());
    return std::string("claude");
  };
  ASSERT_TRUE(reserveTransientRuntime(parts.runtimes, RuntimeParts::kProfile, "main", kRun));
  std::shared_ptr<TransientRuntime> tracked =
      trackTransientRuntime(parts.runtimes, model->record, model->expectedNames);
  ASSERT_NE(tracked, nullptr);
  ASSERT_EQ(activeMainTransientRuntime(parts.runtimes, RuntimeParts::kProfile), tracked);
  // Two pane checks show the task is running against a healthy pane before the session is made to
  // go.
  ASSERT_TRUE(WaitUntil([&] { return parts.tmux->calls("PaneCurrentCommand") >= 2; }));
  gone = true;
  // done is counted down only after removal, so waiting on it puts the checks below after the row
  // is deleted and the slot is freed.
  tracked->done.wait();
  EXPECT_EQ(parts.StoredRows(kRun), 0);
  EXPECT_EQ(activeMainTransientRuntime(parts.runtimes, RuntimeParts::kProfile), nullptr);
  EXPECT_TRUE(reserveTransientRuntime(parts.runtimes, RuntimeParts::kProfile, "main", kRun))
      << "the main slot is free again";
  const std::vector<std::string> lines = PollLines(parts);
  ASSERT_FALSE(lines.empty());
  // The gone session reaches the loop as a CONFLICT, which stops it with no failure line before.
  EXPECT_EQ(lines.front(), "runtime.poller_stopped CONFLICT");
}

// Shutdown takes the runtime out first: its task ends and its row stays.
TEST(RuntimePollerTaskTest, ShutdownKeepsTheRow) {
  RuntimeParts parts;
  parts.ScriptHealthyPane();
  std::shared_ptr<TransientRuntime> model = parts.Runtime("main", kRun);
  ASSERT_TRUE(putStoredTransientRuntime(parts.runtimes, model->record));
  std::shared_ptr<TransientRuntime> tracked =
      trackTransientRuntime(parts.runtimes, model->record, model->expectedNames);
  ASSERT_NE(tracked, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return parts.tmux->calls("PaneCurrentCommand") >= 2; }));
  stopAllTransientRuntimes(parts.runtimes);
  EXPECT_TRUE(tracked->done.try_wait()) << "the task ended before the stop returned";
  EXPECT_EQ(parts.StoredRows(kRun), 1);
  // An empty list shows the stop was not logged as a CONFLICT or any other failure.
  EXPECT_TRUE(PollLines(parts).empty());
  EXPECT_TRUE(parts.BackgroundDone());
}

}  // namespace runtime_poller_test
}  // namespace vantle::bus
