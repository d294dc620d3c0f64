/*
 * Tests the table operations directly on RuntimeParts: main-slot reservation and activation,
 * refusal after shutdown, removal tied to the exact shared_ptr, clearing a main runtime only on a
 * CONFLICT verification, and shutdown's handling of tasks and rows. Helpers read the maps under
 * the runtime lock. WithTask gives a runtime a cancel function that releases done and counts its
 * calls, so tests can see cancellations without real tasks. tmux answers are scripted case by case
 * through paneCurrentCommand.
 */
#include "runtime/runtime_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/runtime_task.h"
#include "runtime/transient_runtime_store.h"
#include "runtime/transient_runtimes.h"
#include "session/tmux_controller.h"
#include "testing/runtime_parts.h"

namespace vantle::bus {
namespace runtime_table_test {

using ::vantle::testing::RuntimeParts;

const std::string kRunA = "sess_aaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kRunB = "sess_bbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kProfile = RuntimeParts::kProfile;

class RuntimeTableTest : public ::testing::Test {
 protected:
  // The run id in the profile's main slot ("" for none) and the number of
  // tracked runtimes.
  std::string Slot() {
    MutexLock lock(parts_.runtimes.mu());
    auto slot = parts_.runtimes.mainProfiles().find(kProfile);
    return slot == parts_.runtimes.mainProfiles().end() ? "" : slot->second;
  }
  size_t Tracked() {
    MutexLock lock(parts_.runtimes.mu());
    return parts_.runtimes.runtimes().size();
  }
  // Returns the mapped object itself, so tests compare identity rather than mere presence.
  std::shared_ptr<TransientRuntime> TrackedAs(const std::string& runID) {
    MutexLock lock(parts_.runtimes.mu());
    auto it = parts_.runtimes.runtimes().find(runID);
    return it == parts_.runtimes.runtimes().end() ? nullptr : it->second;
  }
  // A runtime whose cancel function ends its (stand-in) task at once,
  // counting its cancels.
  std::shared_ptr<TransientRuntime> WithTask(std::shared_ptr<TransientRuntime> runtime,
                                             std::atomic<int>& cancels) {
    // A raw pointer, because the lambda is stored inside the runtime it refers to; capturing the
    // shared_ptr would keep the runtime alive through itself.
    TransientRuntime* raw = runtime.get();
    runtime->cancel = [raw, &cancels] {
      // fetch_add returns the previous count, so only the first cancel counts done down; later
      // cancels only add to the count.
      if (cancels.fetch_add(1) == 0) raw->done.count_down();
    };
    return runtime;
  }
  void Store(const TransientRuntimeRecord& record) {
    ASSERT_TRUE(putStoredTransientRuntime(parts_.runtimes, record));
  }
  std::vector<SortedJSON> Events(const std::string& event) { return parts_.log.Events(event); }

  RuntimeParts parts_;
};

TEST_F(RuntimeTableTest, ReservationsAndActivation) {
  RuntimePart& table = parts_.runtimes;
  // Role task returns true and leaves the slot empty.
  EXPECT_TRUE(reserveTransientRuntime(table, kProfile, "task", kRunA));
  EXPECT_EQ(Slot(), "") << "a task runtime is never reserved";

  EXPECT_TRUE(reserveTransientRuntime(table, kProfile, "main", kRunA));
  EXPECT_EQ(Slot(), kRunA);
  EXPECT_FALSE(reserveTransientRuntime(table, kProfile, "main", kRunB)) << "a reservation holds";
  EXPECT_EQ(activeMainTransientRuntime(table, kProfile), nullptr) << "a reservation is no runtime";
  // Neither a different run id nor role task removes kRunA's reservation; only the matching main
  // call does.
  removeTransientRuntimeReservation(table, kProfile, "main", kRunB);
  EXPECT_EQ(Slot(), kRunA) << "another start's run id leaves the slot alone";
  removeTransientRuntimeReservation(table, kProfile, "task", kRunA);
  EXPECT_EQ(Slot(), kRunA);
  removeTransientRuntimeReservation(table, kProfile, "main", kRunA);
  EXPECT_EQ(Slot(), "");

  std::shared_ptr<TransientRuntime> main = parts_.Runtime("main", kRunA);
  std::shared_ptr<TransientRuntime> task = parts_.Runtime("task", kRunB);
  EXPECT_TRUE(reserveTransientRuntime(table, kProfile, "main", kRunA));
  // Activating the reserved run id adds the entry under the same slot, which
  // activeMainTransientRuntime then finds.
  EXPECT_TRUE(activateTransientRuntime(table, kProfile, "main", kRunA, main));
  EXPECT_TRUE(activateTransientRuntime(table, kProfile, "task", kRunB, task));
  EXPECT_EQ(activeMainTransientRuntime(table, kProfile), main);
  EXPECT_EQ(Slot(), kRunA) << "a task runtime does not take the slot";
  EXPECT_EQ(Tracked(), 2u);
  // The slot still holds kRunA, so any new main reservation fails.
  EXPECT_FALSE(
      reserveTransientRuntime(table, kProfile, "main", "sess_cccccccccccccccccccccccccccc"))
      << "an active main runtime holds the slot";
  EXPECT_EQ(activeMainTransientRuntime(table, "other.profile"), nullptr);
}

// After shutdown stopped the table a late start tracks nothing and starts no
// task; its reservation went with the shutdown.
TEST_F(RuntimeTableTest, AStoppedTableTracksNothing) {
  RuntimePart& table = parts_.runtimes;
  ASSERT_TRUE(reserveTransientRuntime(table, kProfile, "main", kRunA));
  // Shutdown runs while kRunA holds only a reservation.
  stopAllTransientRuntimes(table);
  EXPECT_EQ(Slot(), "") << "shutdown empties the slots, reservations included";
  // A stopped table refuses activation and writes neither map.
  EXPECT_FALSE(
      activateTransientRuntime(table, kProfile, "main", kRunA, parts_.Runtime("main", kRunA)));
  EXPECT_EQ(Slot(), "");
  EXPECT_EQ(Tracked(), 0u);

  // The pane is scripted healthy, so a refusal can come only from the stopped table; zero tmux
  // calls shows no task ran.
  parts_.ScriptHealthyPane();
  EXPECT_EQ(trackTransientRuntime(table, parts_.Runtime("task", kRunB)->record, {"claude"}),
            nullptr);
  EXPECT_EQ(Tracked(), 0u);
  EXPECT_EQ(parts_.tmux->totalCalls(), 0) << "no task was started";
}

TEST_F(RuntimeTableTest, RemovalActsOnlyOnTheVeryRuntime) {
  RuntimePart& table = parts_.runtimes;
  std::shared_ptr<TransientRuntime> runtime = parts_.Runtime("main", kRunA);
  Store(runtime->record);
  ASSERT_TRUE(activateTransientRuntime(table, kProfile, "main", kRunA, runtime));

  // Another object under the same run id, as a stop and a new start would leave it.
  removeTransientRuntime(table, parts_.Runtime("main", kRunA));
  EXPECT_EQ(TrackedAs(kRunA), runtime);
  EXPECT_EQ(Slot(), kRunA);
  EXPECT_EQ(parts_.StoredRows(kRunA), 1) << "a runtime someone else took out keeps its row";

  // The tracked object itself: entry, slot and row all go, with no delete warning.
  removeTransientRuntime(table, runtime);
  EXPECT_EQ(TrackedAs(kRunA), nullptr);
  EXPECT_EQ(Slot(), "");
  EXPECT_EQ(parts_.StoredRows(kRunA), 0);
  EXPECT_TRUE(Events("runtime.persist_delete_failed").empty());

  // A slot of another run id stays; a row that cannot be deleted is warned.
  std::shared_ptr<TransientRuntime> odd = parts_.Runtime("task", "sess_short");
  ASSERT_TRUE(reserveTransientRuntime(table, kProfile, "main", kRunB));
  ASSERT_TRUE(activateTransientRuntime(table, kProfile, "task", "sess_short", odd));
  removeTransientRuntime(table, odd);
  // The slot names kRunB, not this run id, so it stays.
  EXPECT_EQ(Slot(), kRunB);
  std::vector<SortedJSON> warned = Events("runtime.persist_delete_failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["data"]["run_id"], "sess_short");
  EXPECT_EQ(warned[0]["data"]["session_name"], odd->record.SessionName);
  EXPECT_EQ(warned[0]["data"]["state"], "alive");
  EXPECT_EQ(warned[0]["level"], "warn");
}

TEST_F(RuntimeTableTest, ClearingOnlyAGoneMainRuntime) {
  RuntimePart& table = parts_.runtimes;
  // With no slot, and with only a reservation, the answer is false and no tmux call is made.
  EXPECT_FALSE(clearInactiveTransientRuntime(table, kProfile)) << "no slot";
  ASSERT_TRUE(reserveTransientRuntime(table, kProfile, "main", kRunA));
  EXPECT_FALSE(clearInactiveTransientRuntime(table, kProfile)) << "a reservation";
  EXPECT_EQ(parts_.tmux->totalCalls(), 0);

  std::atomic<int> cancels = 0;
  std::shared_ptr<TransientRuntime> runtime = WithTask(parts_.Runtime("main", kRunA), cancels);
  Store(runtime->record);
  ASSERT_TRUE(activateTransientRuntime(table, kProfile, "main", kRunA, runtime));

  // Alive, busy or not checkable: kept.
  struct Case {
    std::string name;
    Result<std::string> pane;
  };
  // A healthy pane, a pane running another command, and a failed query: none counts as gone, so
  // each keeps the runtime and cancels nothing.
  const std::vector<Case> kept = {{"healthy", std::string("claude")},
                                  {"busy", std::string("vim")},
                                  {"unchecked", Fail("exit status 1")}};
  for (const Case& c : kept) {
    SCOPED_TRACE(c.name);
    parts_.tmux->paneCurrentCommand = [&c](const Context&, const std::string&) { return c.pane; };
    EXPECT_FALSE(clearInactiveTransientRuntime(table, kProfile));
    EXPECT_EQ(TrackedAs(kRunA), runtime);
  }
  EXPECT_EQ(cancels, 0);

  // Gone while another caller replaces it: true, and the replacement stays.
  std::shared_ptr<TransientRuntime> replacement = parts_.Runtime("main", kRunA);
  // While verification runs unlocked, the query swaps a replacement entry in under the table lock,
  // then reports the session not running.
  parts_.tmux->paneCurrentCommand = [&](const Context&, const std::string&) -> Result<std::string> {
    MutexLock lock(table.mu());
    table.runtimes()[kRunA] = replacement;
    return Fail(errTmuxSessionNotRunning());
  };
  // True because the runtime was found gone, but the re-check sees a different entry, so the
  // replacement, slot and row stay and nothing is logged.
  EXPECT_TRUE(clearInactiveTransientRuntime(table, kProfile));
  EXPECT_EQ(TrackedAs(kRunA), replacement);
  EXPECT_EQ(Slot(), kRunA);
  EXPECT_EQ(parts_.StoredRows(kRunA), 1);
  EXPECT_TRUE(Events("runtime.cleared_inactive").empty());

  // Gone: taken out, its task ended, its row deleted, the clearing warned.
  {
    MutexLock lock(table.mu());
    // The original goes back, so the next clearing finds slot and entry naming the same object.
    table.runtimes()[kRunA] = runtime;
  }
  parts_.tmux->paneCurrentCommand = [](const Context&, const std::string&) -> Result<std::string> {
    return Fail(errTmuxSessionNotRunning());
  };
  EXPECT_TRUE(clearInactiveTransientRuntime(table, kProfile));
  EXPECT_EQ(Tracked(), 0u);
  EXPECT_EQ(Slot(), "");
  // Exactly one cancel, after which the clearing waited for done.
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(parts_.StoredRows(kRunA), 0);
  std::vector<SortedJSON> cleared = Events("runtime.cleared_inactive");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0]["level"], "warn");
  EXPECT_EQ(cleared[0]["data"]["profile"], kProfile);
  EXPECT_EQ(cleared[0]["data"]["bot_name"], "reviewer");
  EXPECT_EQ(cleared[0]["data"]["run_id"], kRunA);
  // The CONFLICT code from verification is the only key added to the task log data.
  EXPECT_EQ(cleared[0]["data"]["error_code"], "CONFLICT");
}

// Shutdown takes everything out, ends every task and keeps the rows.
TEST_F(RuntimeTableTest, ShutdownEndsEveryTaskAndKeepsTheRows) {
  RuntimePart& table = parts_.runtimes;
  std::atomic<int> cancelsA = 0, cancelsB = 0;
  std::shared_ptr<TransientRuntime> a = WithTask(parts_.Runtime("main", kRunA), cancelsA);
  std::shared_ptr<TransientRuntime> b = WithTask(parts_.Runtime("task", kRunB), cancelsB);
  Store(a->record);
  Store(b->record);
  ASSERT_TRUE(activateTransientRuntime(table, kProfile, "main", kRunA, a));
  ASSERT_TRUE(activateTransientRuntime(table, kProfile, "task", kRunB, b));
  // Each task is cancelled once and both maps are emptied.
  stopAllTransientRuntimes(table);
  EXPECT_EQ(cancelsA, 1);
  EXPECT_EQ(cancelsB, 1);
  EXPECT_EQ(Tracked(), 0u);
  EXPECT_EQ(Slot(), "");
  // Unlike a stop or a clearing, shutdown keeps both rows.
  EXPECT_EQ(parts_.StoredRows(kRunA), 1);
  EXPECT_EQ(parts_.StoredRows(kRunB), 1);
}

}  // namespace runtime_table_test
}  // namespace vantle::bus
