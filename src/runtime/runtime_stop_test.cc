/*
 * Tests runtime.stop against real runtime parts. Each test tracks runtimes that have a store row
 * and a background task, calls stopTransientRuntimeForRequest through Stop, then inspects the
 * table, the store, the log and the tmux call counts. Answer turns either outcome into one string,
 * so a success and every error are compared the same way. The last test races stops against
 * forgetInactiveTransientRuntime on one runtime, checking that exactly one removal acts and that
 * each one that acts returns only after the task has ended.
 */
#include "runtime/runtime_stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime_inspect.h"
#include "runtime/runtime_table.h"
#include "runtime/runtime_task.h"
#include "runtime/transient_runtime.h"
#include "testing/runtime_parts.h"
#include "testing/session_fixture.h"

namespace vantle::bus {
namespace runtime_stop_test {

using ::vantle::testing::RuntimeParts;

const std::string kProfile = RuntimeParts::kProfile;
const std::string kRunID = "sess_" + std::string(28, 'm');

// runtime.stop on real parts: runtimes tracked with their background tasks
// on a healthy scripted pane, their rows in the store.
class RuntimeStopTest : public ::testing::Test {
 protected:
  // Runs before each test body, so every runtime that Track starts is tracked on the healthy
  // scripted pane.
  void SetUp() override { parts_.ScriptHealthyPane(); }

  // A runtime of role and runID stored and tracked with its task.
  std::shared_ptr<TransientRuntime> Track(const std::string& role, const std::string& runID) {
    std::shared_ptr<TransientRuntime> runtime = parts_.Runtime(role, runID);
    // The row is stored first, so the stop's deleteStoredTransientRuntime has a row to delete and
    // StoredRows starts at 1.
    EXPECT_TRUE(putStoredTransientRuntime(parts_.runtimes, runtime->record));
    std::shared_ptr<TransientRuntime> tracked =
        trackTransientRuntime(parts_.runtimes, runtime->record, runtime->expectedNames);
    // Null means nothing was tracked. EXPECT_NE reports that without ending the test, and the
    // caller then holds a null pointer.
    EXPECT_NE(tracked, nullptr);
    return tracked;
  }

  std::expected<OrderedJSON, SocketError> Stop(const std::string& runID,
                                               std::optional<std::string> authProfile = kProfile) {
    SocketRequest request;
    request.ID = "req_" + std::string(28, 'r');
    request.Op = "runtime.stop";
    request.Auth = SocketAuth{.Mode = "owner", .Capability = "cap", .Profile = authProfile};
    return stopTransientRuntimeForRequest(parts_.runtimes, Context::Background(), request,
                                          RuntimeStopParams{.RunID = runID});
  }

  static std::string Answer(const std::expected<OrderedJSON, SocketError>& answer) {
    // Success dumps the JSON in the order the handler set its keys. An error becomes the code text
    // followed by the message.
    return answer ? answer->dump() : testing::SocketErrorText(answer.error());
  }

  bool Tracked(const std::string& runID) {
    // The map is read under the runtime lock because stops on other threads may be erasing from
    // it.
    MutexLock lock(parts_.runtimes.mu());
    return parts_.runtimes.runtimes().contains(runID);
  }

  void Exec(const std::string& sql) {
    // Takes the same bus lock that putStoredTransientRuntime and deleteStoredTransientRuntime
    // take. A failing ASSERT here returns only from this helper.
    MutexLock bus(parts_.messages.mu());
    ASSERT_TRUE(parts_.messages.store()->db().Exec(sql));
  }

  RuntimeParts parts_;
};

TEST_F(RuntimeStopTest, StopEndsTrackingTaskAndRowButNotTheSession) {
  std::shared_ptr<TransientRuntime> runtime = Track("main", kRunID);
  EXPECT_EQ(Answer(Stop(kRunID)), R"({"ok":true,"run_id":")" + kRunID + R"(","state":"stopped"})");
  // try_wait rather than wait: the task must already have ended by the time Stop returns, because
  // the handler waits for it before deleting the row.
  EXPECT_TRUE(runtime->done.try_wait()) << "the stop returns after the task has ended";
  EXPECT_FALSE(Tracked(kRunID));
  EXPECT_EQ(activeMainTransientRuntime(parts_.runtimes, kProfile), nullptr);
  // Reserving main for a new run id succeeds only if the stop erased kRunID from the profile's
  // main slot.
  EXPECT_TRUE(
      reserveTransientRuntime(parts_.runtimes, kProfile, "main", "sess_" + std::string(28, 'n')))
      << "the main slot is free";
  EXPECT_EQ(parts_.StoredRows(kRunID), 0);
  // No KillSession call is made, because a stop leaves the tmux session running.
  EXPECT_EQ(parts_.tmux->calls("KillSession"), 0);

  std::vector<SortedJSON> stopped = parts_.log.Events("runtime.stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["level"], "info");
  const TransientRuntimeRecord& r = runtime->record;
  // All seven record keys appear, and state is the record's own "alive".
  EXPECT_EQ(stopped[0]["data"], (SortedJSON{{"profile", r.Profile},
                                            {"bot_name", r.BotName},
                                            {"run_id", r.RunID},
                                            {"session_name", r.SessionName},
                                            {"pane_target", r.PaneTarget},
                                            {"runtime", r.Runtime},
                                            {"state", "alive"}}));

  // A second stop of the same run id finds no tracked entry.
  EXPECT_EQ(Answer(Stop(kRunID)), "NOT_FOUND runtime is not active");
}

TEST_F(RuntimeStopTest, RefusedStopsChangeNothing) {
  const std::string task = "sess_" + std::string(28, 't');
  Track("task", task);
  struct Case {
    std::string name, runID;
    std::optional<std::string> authProfile;
    std::string answer;
  };
  const std::string reserved = "sess_" + std::string(28, 'v');
  // The slot holds only a reservation, so the table has no entry under reserved and the stop
  // answers NOT_FOUND before any profile check.
  ASSERT_TRUE(reserveTransientRuntime(parts_.runtimes, kProfile, "main", reserved));
  const std::vector<Case> cases = {
      {"never tracked", "sess_" + std::string(28, 'x'), kProfile,
       "NOT_FOUND runtime is not active"},
      {"a main start in progress", reserved, kProfile, "NOT_FOUND runtime is not active"},
      {"an owner without a profile", task, std::nullopt,
       "FORBIDDEN owner profile does not match runtime profile"},
      {"an empty owner profile", task, "",
       "FORBIDDEN owner profile does not match runtime profile"},
      {"another profile's owner", task, "acme.worker",
       "FORBIDDEN owner profile does not match runtime profile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is checked against the same untouched state, because a refused stop changes
    // nothing.
    EXPECT_EQ(Answer(Stop(c.runID, c.authProfile)), c.answer);
  }
  EXPECT_TRUE(Tracked(task));
  EXPECT_EQ(parts_.StoredRows(task), 1);
  EXPECT_TRUE(parts_.log.Events("runtime.stopped").empty());
  // at() throws if the slot was erased, which fails the test.
  MutexLock lock(parts_.runtimes.mu());
  EXPECT_EQ(parts_.runtimes.mainProfiles().at(kProfile), reserved) << "the reservation stays";
}

TEST_F(RuntimeStopTest, ARowThatCannotBeDeletedIsARetryableFailure) {
  std::shared_ptr<TransientRuntime> runtime = Track("task", kRunID);
  // Every delete on transient_runtimes now aborts, so deleteStoredTransientRuntime fails after the
  // runtime has already left the table and its task has ended.
  Exec(
      "CREATE TRIGGER keep_runtime BEFORE DELETE ON transient_runtimes "
      "BEGIN SELECT RAISE(ABORT, 'kept'); END");
  EXPECT_EQ(Answer(Stop(kRunID)), "UPSTREAM_ERROR could not forget runtime (retryable)");
  EXPECT_TRUE(runtime->done.try_wait());
  EXPECT_FALSE(Tracked(kRunID)) << "untracked all the same";
  EXPECT_EQ(parts_.StoredRows(kRunID), 1) << "left for the next daemon start";
  EXPECT_TRUE(parts_.log.Events("runtime.stopped").empty());
  // The error was retryable, but a retry answers NOT_FOUND because the entry is already gone.
  EXPECT_EQ(Answer(Stop(kRunID)), "NOT_FOUND runtime is not active");
}

// Stops and forgettings of one runtime at once: exactly one of them acts,
// and every one returns only after the runtime's task has ended.
TEST_F(RuntimeStopTest, OnlyOneOfConcurrentRemovalsActs) {
  // Five rounds, each with a freshly tracked runtime. Every round leaves kRunID untracked and
  // without a row, so Track can store and track it again.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::shared_ptr<TransientRuntime> runtime = Track("main", kRunID);
    std::atomic<int> acted{0}, otherwise{0}, endedEarly{0};
    std::vector<std::thread> threads;
    // Even threads stop through the handler; odd threads forget the same runtime object with
    // std::nullopt.
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        bool did = false;
        if (i % 2 == 0) {
          auto answer = Stop(kRunID);
          did = answer.has_value();
          // A stop that loses the race may fail only with NOT_FOUND; any other error counts as
          // otherwise.
          if (!answer && answer.error().Code != kNotFound) ++otherwise;
        } else {
          did = forgetInactiveTransientRuntime(parts_.runtimes, runtime, std::nullopt);
        }
        if (did) {
          ++acted;
          // Whoever acted must find the task already ended when its call returns.
          if (!runtime->done.try_wait()) ++endedEarly;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(acted.load(), 1);
    EXPECT_EQ(otherwise.load(), 0) << "each stop that did not act found none";
    EXPECT_EQ(endedEarly.load(), 0);
    EXPECT_EQ(parts_.StoredRows(kRunID), 0);
    EXPECT_FALSE(Tracked(kRunID));
  }
  // Across all rounds, neither removal path kills the session.
  EXPECT_EQ(parts_.tmux->calls("KillSession"), 0);
}

}  // namespace runtime_stop_test
}  // namespace vantle::bus
