/*
 * Tests the sync worker's periodic pass, dirty scan and live stream tasks against WorkerWorld,
 * which swaps every dependency the worker takes for a lambda that counts its calls in one
 * mutex-guarded Shared block. Tasks run on the world's threads under one cancellable context. The
 * tests move a manual clock by hand, and wait until the worker is sleeping on a given duration
 * before advancing it, so each step happens in a fixed order. Results are checked through the call
 * counters and by parsing the JSONL log the worker writes into the home's log folder. Stop cancels
 * and joins; the destructor calls it, so no task outlives the shared state.
 */
#include "sync/sync_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "net/http_client.h"
#include "sync/sync_http.h"
#include "testing/manual_time.h"
#include "testing/stalling_http_peer.h"
#include "testing/temp_dir.h"

namespace vantle::sync {
namespace sync_worker_test {

using namespace std::chrono_literals;

// A real-time bound on waiting for worker threads; the manual clock never moves on its own, so
// only this limit keeps a broken test from hanging.
constexpr auto kWorkerWait = std::chrono::seconds(10);

// Polls pred every 5 ms against the steady clock and returns false once ten seconds pass without
// it holding, so an ASSERT fails instead of blocking forever.
bool WorkerEventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + kWorkerWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Stand-ins for everything the worker calls, counting their calls, on a
// hand-moved clock; the state is shared so that tasks never outlive it.
struct WorkerWorld {
  // Held by shared_ptr and captured by value in each lambda, so deps copied into worker threads
  // keep it alive; every field is read and written under mu.
  struct Shared {
    std::mutex mu;
    SyncStatus status;
    // When set, the status read fails with this text instead of returning status.
    std::optional<std::string> statusError;
    // When set, the full pass fails with this text instead of returning its fixed result.
    std::optional<std::string> passError;
    // Each scan pops the front result; with the deque empty a scan returns a default
    // RecoveryScanResult.
    std::deque<Result<RecoveryScanResult>> scans;
    // Each live run takes the next script entry; with none left it waits
    // for its context and ends with the context's error.
    std::deque<std::function<LiveRunEnd(const Context&)>> liveScript;
    // Call counters, read from the test through Count.
    int statusReads = 0;
    int passes = 0;
    int scanCalls = 0;
    int liveRuns = 0;
  };

  WorkerWorld() {
    // Also checks that the worker hands over options with a non-empty Home.
    deps.ReadStatus = [s = shared](const SyncOptions& options) -> Result<SyncStatus> {
      std::lock_guard<std::mutex> lock(s->mu);
      ++s->statusReads;
      EXPECT_FALSE(options.Home.empty());
      if (s->statusError) return Fail(*s->statusError);
      return s->status;
    };
    deps.FullPass = [s = shared](const Context&, const SyncOptions&) -> Result<OnceResult> {
      std::lock_guard<std::mutex> lock(s->mu);
      ++s->passes;
      if (s->passError) return Fail(*s->passError);
      return OnceResult{.SnapshotID = "snap_9",
                        .DocumentsWritten = 3,
                        .DocumentsRemoved = 1,
                        .RecoveriesPreserved = 2};
    };
    deps.ScanDirty = [s = shared](const Context&,
                                  const SyncOptions&) -> Result<RecoveryScanResult> {
      std::lock_guard<std::mutex> lock(s->mu);
      ++s->scanCalls;
      // Once the scripted results run out, scans report nothing found.
      if (s->scans.empty()) return RecoveryScanResult{};
      Result<RecoveryScanResult> next = s->scans.front();
      s->scans.pop_front();
      return next;
    };
    // The script step is taken under the lock but run outside it, so a step that stalls on a
    // request or advances the clock does not hold mu while the worker reads status.
    deps.RunLive = [s = shared](const Context& ctx, const SyncOptions&) {
      std::function<LiveRunEnd(const Context&)> step;
      {
        std::lock_guard<std::mutex> lock(s->mu);
        ++s->liveRuns;
        if (!s->liveScript.empty()) {
          step = s->liveScript.front();
          s->liveScript.pop_front();
        }
      }
      if (step) return step(ctx);
      // With no step left, the run lasts until its context ends (the monitor's cancellation or
      // Stop) and reports that context's error.
      ctx.Wait();
      return LiveRunEnd{{}, *ctx.Err()};
    };
    // Clock and sleep both go to the one ManualTime, so WaitForWaiting can see each pending sleep
    // and Advance can end it.
    deps.ClockSource = time;
    deps.Sleep = [t = time](const Context& ctx, Duration d) { return t->Sleep(ctx, d); };
  }
  // Stops before members are destroyed, so no task thread still uses deps, shared or ctx.
  ~WorkerWorld() { Stop(); }

  // Replaces the whole status under the lock, so a worker thread never reads half of an update;
  // generation defaults to 1.
  void SetStatus(bool configured, bool background, bool live, int64_t generation = 1) {
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->status = SyncStatus{};
    shared->status.Configured = configured;
    shared->status.BackgroundSync = background;
    shared->status.LiveSyncEnabled = live;
    shared->status.ConfigGeneration = generation;
  }
  // Takes a member pointer such as &Shared::passes and reads it under the lock.
  int Count(int Shared::*field) {
    std::lock_guard<std::mutex> lock(shared->mu);
    return (*shared).*field;
  }
  // Runs task on a thread of the world, stopped by Stop.
  void Run(std::function<void(const Context&)> task) {
    // Each thread captures a copy of ctx, so the cancel that Stop calls reaches every task.
    threads.emplace_back([task = std::move(task), ctx = ctx] { task(ctx); });
  }
  // Cancels before joining, since tasks waiting on the context would otherwise never end; clearing
  // lets Stop run again from the destructor.
  void Stop() {
    cancel();
    for (std::thread& t : threads) t.join();
    threads.clear();
  }
  // The sync lines of the log, in order.
  std::vector<SortedJSON> Lines() {
    std::vector<SortedJSON> lines;
    // A missing log reads as empty and yields no lines. Example: "a\nb\n" gives "a" (at 0, end 1),
    // then "b" (at 2, end 3), then at reaches 4, the size, and the loop ends; a last line without
    // '\n' is taken up to the end.
    const std::string text = testing::ReadFileOrEmpty(paths.Logs + "/vantled.jsonl");
    size_t at = 0;
    while (at < text.size()) {
      const size_t end = text.find('\n', at);
      lines.push_back(ParseJSON(text.substr(at, end - at)));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }
  // Missing msg fields come back as empty strings.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const SortedJSON& line : Lines()) out.push_back(line.value("msg", ""));
    return out;
  }

  testing::TempDir dir;
  // Paths resolve under the temporary folder, so the log Lines reads lives there too.
  bus::Paths paths = *bus::ResolvePaths(dir.Join("home"));
  std::shared_ptr<testing::ManualTime> time =
      std::make_shared<testing::ManualTime>(*ParseRFC3339("2026-05-06T07:08:09Z"));
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  SyncWorkerDeps deps;
  // The root context of every task; ctx and cancel are references into this pair.
  std::pair<Context, CancelFunc> scope = WithCancel(Context::Background());
  Context& ctx = scope.first;
  CancelFunc& cancel = scope.second;
  std::vector<std::thread> threads;
};

// Runs a single cycle directly on the test thread and checks, per switch and failure, how many
// passes ran and the one log line expected; cycles that skip the pass log nothing.
TEST(SyncWorkerTest, APeriodicCycleRunsAPassOnlyWithBackgroundSync) {
  struct Case {
    std::string name;
    bool configured, background;
    std::optional<std::string> statusError, passError;
    int passes;
    std::string msg, level;
  };
  for (const Case& c : std::vector<Case>{
           {"unconfigured", false, false, {}, {}, 0, "", ""},
           {"background off", true, false, {}, {}, 0, "", ""},
           {"status unreadable", true, true, "config broken", {}, 0, "sync.status_failed", "warn"},
           {"pass fails", true, true, {}, "snapshot failed", 1, "sync.once_failed", "error"},
           {"pass succeeds", true, true, {}, {}, 1, "sync.once_complete", "info"},
       }) {
    SCOPED_TRACE(c.name);
    WorkerWorld w;
    w.SetStatus(c.configured, c.background, true);
    w.shared->statusError = c.statusError;
    w.shared->passError = c.passError;
    // Called synchronously, so no thread, clock advance or Stop is needed before reading the log.
    runSyncWorkerOnce(w.ctx, w.paths, w.deps);
    EXPECT_EQ(w.Count(&WorkerWorld::Shared::passes), c.passes);
    std::vector<SortedJSON> lines = w.Lines();
    if (c.msg.empty()) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["msg"], c.msg);
    EXPECT_EQ(lines[0]["level"], c.level);
    EXPECT_EQ(lines[0]["component"], "sync.library");
    if (c.msg == "sync.once_complete") {
      EXPECT_EQ(lines[0]["data"], ParseJSON(R"({"snapshot_id":"snap_9","documents_written":3,)"
                                            R"("documents_removed":1,"recoveries_preserved":2})"));
    } else {
      // In a failing case the error field is whichever error the case set, the status error taking
      // precedence.
      EXPECT_EQ(lines[0]["data"]["error"], c.statusError.value_or(c.passError.value_or("")));
    }
  }
}

// Three scripted scans: all not modified, one projection refresh, then a failure. Only the last
// two should produce a line.
TEST(SyncWorkerTest, TheDirtyScanRunsTwoSecondsAfterEachEndsAndLogsOnlyWork) {
  WorkerWorld w;
  w.SetStatus(true, true, false);
  w.shared->scans = {RecoveryScanResult{.Checked = 4, .NotModified = 4},
                     RecoveryScanResult{.Checked = 4, .ProjectionRefreshes = 1, .NotModified = 3},
                     Fail("scan broke")};
  w.Run([&](const Context& ctx) { runSyncFileWatchWorker(ctx, w.paths, w.deps); });
  for (int scan = 1; scan <= 3; ++scan) {
    // Before each scan the task must be sleeping 2 s with the previous scan already counted, so
    // each scan is triggered only by this advance.
    ASSERT_TRUE(w.time->WaitForWaiting(2s, 1, kWorkerWait));
    EXPECT_EQ(w.Count(&WorkerWorld::Shared::scanCalls), scan - 1);
    w.time->Advance(2s);
    ASSERT_TRUE(WorkerEventually([&] { return w.Count(&WorkerWorld::Shared::scanCalls) == scan; }));
  }
  // After the failed scan the task is back in its 2 s sleep: a failing scan does not end the task.
  ASSERT_TRUE(w.time->WaitForWaiting(2s, 1, kWorkerWait));
  w.Stop();
  std::vector<SortedJSON> lines = w.Lines();
  // Two lines, not three: the first scan found nothing to do and logs nothing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["msg"], "sync.watch.recovery_complete");
  EXPECT_EQ(
      lines[0]["data"],
      ParseJSON(R"({"checked":4,"projection_refreshes":1,"snapshot_refreshes":0,)"
                R"("recoveries_preserved":0,"not_modified":3,"scan_interval_millisecs":2000})"));
  EXPECT_EQ(lines[1]["msg"], "sync.watch.recovery_failed");
  EXPECT_EQ(lines[1]["level"], "warn");
  EXPECT_EQ(lines[1]["data"]["error"], "scan broke");
}

// Script: seven refused connections, a run that processed one event, a run lasting 60 s, a
// cancelled run and one more refusal; after that, runs wait on their context.
TEST(SyncWorkerTest, FailedLiveRunsBackOffFromTwoToSixtySeconds) {
  WorkerWorld w;
  w.SetStatus(true, true, true);
  auto refused = [](const Context&) {
    return LiveRunEnd{{}, Error("dial tcp 127.0.0.1:9: connect: connection refused")};
  };
  auto counted = [](const Context&) { return LiveRunEnd{{.EventsProcessed = 1}, Error("EOF")}; };
  // Moves the manual clock 60 s within the run, so the worker measures a run of 60 s.
  auto longRun = [t = w.time](const Context&) {
    t->Advance(60s);
    return LiveRunEnd{{}, Error("live sync websocket pong timeout")};
  };
  auto cancelled = [](const Context&) { return LiveRunEnd{{}, ErrContextCanceled()}; };
  for (int i = 0; i < 7; ++i) w.shared->liveScript.push_back(refused);
  w.shared->liveScript.push_back(counted);
  w.shared->liveScript.push_back(longRun);
  w.shared->liveScript.push_back(cancelled);
  w.shared->liveScript.push_back(refused);
  w.Run([&](const Context& ctx) { runSyncLiveWorker(ctx, w.paths, w.deps); });

  // Each wait is announced by its line: 2, 4, 8, 16, 32, 60, 60 s; a run
  // with a count, or one of 60 s, brings it back to 2 s; a cancelled run
  // reconnects at once without a line.
  const std::vector<int> waits = {2, 4, 8, 16, 32, 60, 60, 2, 2, 2};
  // WaitForStarted takes a running count per duration, so this counts sleeps of each length; e.g.
  // the last wait (index 9) is the fourth 2 s sleep, after indexes 0, 7 and 8.
  std::map<int, size_t> started;
  for (size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    const Duration wait = std::chrono::seconds(waits[i]);
    ASSERT_TRUE(w.time->WaitForStarted(wait, ++started[waits[i]], kWorkerWait));
    std::vector<SortedJSON> lines = w.Lines();
    ASSERT_EQ(lines.size(), i + 1);
    EXPECT_EQ(lines[i]["msg"], "sync.live.disconnected");
    EXPECT_EQ(lines[i]["level"], "warn");
    EXPECT_EQ(lines[i]["data"]["reconnect_after_ms"], waits[i] * 1000);
    // Only the line after the counted run (index 7) reports an event.
    EXPECT_EQ(lines[i]["data"]["events_processed"], i == 7 ? 1 : 0);
    w.time->Advance(wait);
  }
  // Twelve runs: eleven scripted ones plus the last, which waits on its context.
  ASSERT_TRUE(WorkerEventually([&] { return w.Count(&WorkerWorld::Shared::liveRuns) == 12; }));
  EXPECT_EQ(w.Lines()[0]["data"],
            ParseJSON(R"({"error":"dial tcp 127.0.0.1:9: connect: connection refused",)"
                      R"("reconnect_after_ms":2000,"events_processed":0,)"
                      R"("projection_refreshes":0,"snapshot_refreshes":0,"not_modified":0})"));
  w.Stop();
  // The run ended by Stop's cancellation adds no line.
  EXPECT_EQ(w.Lines().size(), waits.size());
}

// Background off with live on still keeps the live task from streaming: it sleeps 30 s per check
// and never starts a run.
TEST(SyncWorkerTest, LiveOffOrAnUnreadableStatusWaitsThirtySeconds) {
  WorkerWorld w;
  w.SetStatus(true, false, true);
  w.Run([&](const Context& ctx) { runSyncLiveWorker(ctx, w.paths, w.deps); });
  ASSERT_TRUE(w.time->WaitForWaiting(30s, 1, kWorkerWait));
  EXPECT_TRUE(w.Messages().empty());
  {
    std::lock_guard<std::mutex> lock(w.shared->mu);
    // Set under the lock because the worker thread reads it on its next check.
    w.shared->statusError = "status broke";
  }
  w.time->Advance(30s);
  ASSERT_TRUE(WorkerEventually([&] { return w.Messages().size() == 1; }));
  EXPECT_EQ(w.Messages()[0], "sync.live.status_failed");
  ASSERT_TRUE(w.time->WaitForWaiting(30s, 1, kWorkerWait));
  w.Stop();
  EXPECT_EQ(w.Count(&WorkerWorld::Shared::liveRuns), 0);
}

// The single run here has no script and lasts until its context ends, so only the monitor,
// checking every 5 s, can end it.
TEST(SyncWorkerTest, TheMonitorEndsTheStreamOnASwitchOrANewGeneration) {
  WorkerWorld w;
  w.SetStatus(true, true, true, 1);
  w.Run([&](const Context& ctx) { runSyncLiveWorker(ctx, w.paths, w.deps); });
  ASSERT_TRUE(WorkerEventually([&] { return w.Count(&WorkerWorld::Shared::liveRuns) == 1; }));
  // An unchanged status keeps the stream.
  ASSERT_TRUE(w.time->WaitForWaiting(5s, 1, kWorkerWait));
  w.time->Advance(5s);
  // The second 5 s check has begun and there is still only one run, so an unchanged status left
  // the stream alone.
  ASSERT_TRUE(w.time->WaitForStarted(5s, 2, kWorkerWait));
  EXPECT_EQ(w.Count(&WorkerWorld::Shared::liveRuns), 1);

  // A new generation with live sync on: the stream reconnects at once.
  w.SetStatus(true, true, true, 2);
  ASSERT_TRUE(w.time->WaitForWaiting(5s, 1, kWorkerWait));
  w.time->Advance(5s);
  ASSERT_TRUE(WorkerEventually([&] { return w.Count(&WorkerWorld::Shared::liveRuns) == 2; }));

  // Live sync off: the stream ends within one check, and the task waits.
  w.SetStatus(true, true, false, 3);
  ASSERT_TRUE(w.time->WaitForWaiting(5s, 1, kWorkerWait));
  w.time->Advance(5s);
  ASSERT_TRUE(w.time->WaitForWaiting(30s, 1, kWorkerWait));
  w.Stop();
  EXPECT_EQ(w.Count(&WorkerWorld::Shared::liveRuns), 2);
  EXPECT_TRUE(w.Messages().empty());
}

// A run whose request is cut short when the monitor sees a new generation
// ends with the transport's error, which carries the cancellation: the
// stream reconnects at once without a line.
TEST(SyncWorkerTest, ARequestCutShortByTheMonitorReconnectsAtOnce) {
  testing::StallingHTTPPeer peer("");
  WorkerWorld w;
  w.SetStatus(true, true, true, 1);
  // Makes a real request to the stalling peer using the run's context; an answer is turned into an
  // "answered" error, which would make the test see a line.
  w.shared->liveScript.push_back([&peer](const Context& ctx) {
    HTTPRequest request;
    request.Method = "GET";
    request.URL = peer.URL("/docs/guide?projection=library-sync");
    Result<HTTPResponse> answered = newSyncHTTPClient(kSyncPassRequestLimit)->Do(ctx, request);
    return LiveRunEnd{{}, answered ? Error("answered") : answered.error()};
  });
  w.Run([&](const Context& ctx) { runSyncLiveWorker(ctx, w.paths, w.deps); });
  // The request must be stalled at the peer before the generation changes, so the cancellation
  // cuts it off mid-request.
  ASSERT_TRUE(peer.WaitStalled(kWorkerWait));

  w.SetStatus(true, true, true, 2);
  ASSERT_TRUE(w.time->WaitForWaiting(5s, 1, kWorkerWait));
  w.time->Advance(5s);
  ASSERT_TRUE(WorkerEventually([&] { return w.Count(&WorkerWorld::Shared::liveRuns) == 2; }));
  w.Stop();
  // No line shows that the transport's error was taken as a cancellation, not as a failure.
  EXPECT_TRUE(w.Messages().empty());
}

// Starts all tasks through startSyncWorkerWith with a spawner that puts each on the world's
// threads, so Stop joins them.
TEST(SyncWorkerTest, TheWorkerStartsItsTasksByTheSwitches) {
  struct Case {
    std::string name;
    bool configured, background, live;
  };
  for (const Case& c : std::vector<Case>{{"unconfigured", false, false, false},
                                         {"background off", true, false, true},
                                         {"background on", true, true, false},
                                         {"live on", true, true, true}}) {
    SCOPED_TRACE(c.name);
    WorkerWorld w;
    w.SetStatus(c.configured, c.background, c.live);
    startSyncWorkerWith(w.ctx, w.paths, w.deps, [&](std::function<void()> task) {
      w.threads.emplace_back(std::move(task));
    });
    // The pass and the scan only do work when the home is configured and background sync is on.
    const bool on = c.configured && c.background;
    // The pass runs at once; the first scan waits 2 s; the live task either
    // runs the stream at once or waits 30 s.
    ASSERT_TRUE(w.time->WaitForWaiting(30s, 1, kWorkerWait));
    ASSERT_TRUE(w.time->WaitForWaiting(2s, 1, kWorkerWait));
    if (c.live && on) {
      ASSERT_TRUE(WorkerEventually([&] { return w.Count(&WorkerWorld::Shared::liveRuns) == 1; }));
    } else {
      ASSERT_TRUE(w.time->WaitForWaiting(30s, 2, kWorkerWait));
    }
    // The pass ran once, before any clock advance, and only when on.
    EXPECT_EQ(w.Count(&WorkerWorld::Shared::passes), on ? 1 : 0);
    EXPECT_EQ(w.Count(&WorkerWorld::Shared::scanCalls), 0);
    // Once the scan task has begun its second 2 s sleep, the first scan slot is over; when off,
    // the task still sleeps but never scans.
    w.time->Advance(2s);
    ASSERT_TRUE(w.time->WaitForStarted(2s, 2, kWorkerWait));
    EXPECT_EQ(w.Count(&WorkerWorld::Shared::scanCalls), on ? 1 : 0);
    w.Stop();
    std::vector<std::string> messages = w.Messages();
    // The only line is the pass's success: the default scan result and the live run log nothing.
    EXPECT_EQ(messages,
              on ? std::vector<std::string>{"sync.once_complete"} : std::vector<std::string>{});
  }
}

}  // namespace sync_worker_test
}  // namespace vantle::sync
