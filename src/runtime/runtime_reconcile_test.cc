/*
 * Runs re-adoption on real store and table parts with scripted tmux. The fixture maps each session
 * to a pane command result, writes rows straight into the store, and reads back stored rows,
 * tracked run ids and log lines. The first test covers every branch in one pass; the second covers
 * the three ways the pass ends with an error.
 */
#include "runtime/runtime_reconcile.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "runtime/runtime_table.h"
#include "runtime/transient_runtime.h"
#include "runtime/transient_runtime_store.h"
#include "session/tmux_controller.h"
#include "testing/runtime_parts.h"

namespace vantle::bus {
namespace runtime_reconcile_test {

using ::vantle::testing::RuntimeParts;

const std::string kProfile = RuntimeParts::kProfile;

std::string RunID(char c) { return "sess_" + std::string(28, c); }
// Session('a') is "vantle-run-aaa", so each id character names its own session.
std::string Session(char c) { return std::string("vantle-run-") + c + c + c; }

// The re-adoption of stored rows on real parts: each row's session has a
// pane command the test scripts (default "claude", a healthy pane).
class RuntimeReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parts_.ScriptHealthyPane();
    parts_.tmux->paneCurrentCommand = [this](const Context&,
                                             const std::string& target) -> Result<std::string> {
      std::lock_guard<std::mutex> lock(mu_);
      // A target such as "vantle-run-aaa:0.0" is cut at ':' to its session; an unscripted session
      // answers "claude", a healthy pane.
      auto own = commands_.find(target.substr(0, target.find(':')));
      return own != commands_.end() ? own->second : Result<std::string>(std::string("claude"));
    };
  }

  // Stores a valid row of role and id started at startedAt.
  TransientRuntimeRecord Put(const std::string& role, char id, const std::string& startedAt) {
    // Copies a model runtime's record, then gives it its own session, pane and start time so rows
    // differ in session and in listing order.
    TransientRuntimeRecord r = parts_.Runtime(role, RunID(id))->record;
    r.SessionName = Session(id);
    r.PaneTarget = r.SessionName + ":0.0";
    r.StartedAt = startedAt;
    EXPECT_TRUE(putStoredTransientRuntime(parts_.runtimes, r));
    return r;
  }
  void Pane(char id, Result<std::string> command) {
    std::lock_guard<std::mutex> lock(mu_);
    commands_.insert_or_assign(Session(id), std::move(command));
  }
  void Exec(const std::string& sql) {
    MutexLock bus(parts_.messages.mu());
    // ASSERT in a void helper returns only from the helper; the failure still fails the test.
    ASSERT_TRUE(parts_.messages.store()->db().Exec(sql)) << sql;
  }
  // The run ids of the stored rows, in run id order.
  std::set<std::string> Rows() {
    MutexLock bus(parts_.messages.mu());
    Result<std::vector<transientRuntimeStoreRow>> rows =
        listTransientRuntimeRows(*parts_.messages.store());
    EXPECT_TRUE(rows);
    std::set<std::string> out;
    if (rows) {
      for (const transientRuntimeStoreRow& row : *rows) out.insert(row.RunID);
    }
    return out;
  }
  std::set<std::string> Tracked() {
    MutexLock lock(parts_.runtimes.mu());
    std::set<std::string> out;
    for (const auto& [runID, runtime] : parts_.runtimes.runtimes()) out.insert(runID);
    return out;
  }
  // The run ids (and error codes) of the log lines of event.
  std::vector<std::string> Logged(const std::string& event) {
    std::vector<std::string> out;
    for (SortedJSON& line : parts_.log.Events(event)) {
      std::string entry = line["data"]["run_id"];
      if (line["data"].contains("error_code"))
        entry += " " + line["data"]["error_code"].get<std::string>();
      out.push_back(entry);
    }
    return out;
  }

  // Guards commands_, which pane checks read from runtime task threads while the test thread
  // writes it.
  std::mutex mu_;
  std::map<std::string, Result<std::string>> commands_;
  // Declared last so it is destroyed first, before mu_ and commands_ that its pane checks use.
  RuntimeParts parts_;
};

TEST_F(RuntimeReconcileTest, AdoptsLiveRowsAndDropsTheOthers) {
  // Listing order by start: c, d, e, f, then 'bad' and a (equal start, so run id order), then b;
  // the expected logs follow this order.
  const TransientRuntimeRecord older = Put("main", 'a', "2026-03-01T09:00:00.000000000Z");
  Put("main", 'b', "2026-03-01T09:30:00.000000000Z");  // a second main, newer
  Put("task", 'c', "2026-03-01T08:00:00.000000000Z");  // gone
  Put("task", 'd', "2026-03-01T08:10:00.000000000Z");  // busy
  Put("task", 'e', "2026-03-01T08:20:00.000000000Z");  // tmux cannot be asked
  Put("task", 'f', "2026-03-01T08:30:00.000000000Z");  // its command list is unreadable
  // A null command list makes f's row not valid.
  Exec("UPDATE transient_runtimes SET runtime_command_json = 'null' WHERE run_id = '" + RunID('f') +
       "'");
  // A copy of a's row under run id 'bad', which the listing marks not valid and which is deleted
  // by that raw id.
  Exec(
      "INSERT INTO transient_runtimes SELECT 'bad', profile, role, bot_name, session_name, "
      "pane_target, runtime, runtime_command_json, runtime_command_path, vantle_command_path, "
      "output_log_path, runtime_path, cwd, state, started_at FROM transient_runtimes WHERE "
      "run_id = '" +
      RunID('a') + "'");
  // c's session is gone (CONFLICT, row deleted); d runs another command (PANE_BUSY) and e's tmux
  // call fails (UPSTREAM_ERROR), both adopted.
  Pane('c', Fail(errTmuxSessionNotRunning()));
  Pane('d', std::string("vim"));
  Pane('e', Fail("exit status 1: lost server"));

  ASSERT_TRUE(reconcileTransientRuntimes(parts_.runtimes, Context::Background()));

  const std::set<std::string> kept = {RunID('a'), RunID('d'), RunID('e')};
  EXPECT_EQ(Tracked(), kept);
  EXPECT_EQ(Rows(), kept);
  std::shared_ptr<TransientRuntime> main = activeMainTransientRuntime(parts_.runtimes, kProfile);
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->record.RunID, older.RunID) << "the oldest main is kept";
  // Re-adoption leaves the stored record unchanged apart from Env.
  EXPECT_EQ(transientRuntimeRecordJSON(main->record), transientRuntimeRecordJSON(older));
  EXPECT_TRUE(main->record.Env.empty());
  EXPECT_TRUE(main->expectedNames.contains("claude"));

  // In row order: oldest started_at first.
  EXPECT_EQ(Logged("runtime.reconciled"),
            (std::vector<std::string>{RunID('d'), RunID('e'), RunID('a')}));
  EXPECT_EQ(Logged("runtime.reconcile_degraded"),
            (std::vector<std::string>{RunID('d') + " PANE_BUSY", RunID('e') + " UPSTREAM_ERROR"}));
  EXPECT_EQ(Logged("runtime.reconcile_dropped"),
            (std::vector<std::string>{RunID('c') + " CONFLICT"}));
  EXPECT_EQ(Logged("runtime.reconcile_duplicate_main"), (std::vector<std::string>{RunID('b')}));
  EXPECT_EQ(Logged("runtime.reconcile_dropped_invalid"),
            (std::vector<std::string>{RunID('f'), "bad"}));
  std::vector<SortedJSON> reconciled = parts_.log.Events("runtime.reconciled");
  EXPECT_EQ(reconciled.back()["level"], "info");
  // The seven keys of the log data, as they appear on every reconcile line.
  EXPECT_EQ(reconciled.back()["data"], (SortedJSON{{"profile", kProfile},
                                                   {"bot_name", "reviewer"},
                                                   {"run_id", RunID('a')},
                                                   {"session_name", Session('a')},
                                                   {"pane_target", Session('a') + ":0.0"},
                                                   {"runtime", "claude"},
                                                   {"state", "alive"}}));
  EXPECT_EQ(parts_.tmux->calls("KillSession"), 0) << "dropped rows' sessions are not touched";
}

TEST_F(RuntimeReconcileTest, FailuresEndTheReadoption) {
  // The start-up context ended: nothing looked at.
  Put("main", 'a', "2026-03-01T09:00:00.000000000Z");
  // A context cancelled before the call stops the pass before the first row, so nothing is
  // tracked.
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  Status canceled = reconcileTransientRuntimes(parts_.runtimes, ended);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(ErrContextCanceled()));
  EXPECT_TRUE(Tracked().empty());

  // A delete that fails stops at that row; what was adopted stays tracked.
  Exec(
      "INSERT INTO transient_runtimes SELECT 'bad', profile, role, bot_name, session_name, "
      "pane_target, runtime, runtime_command_json, runtime_command_path, vantle_command_path, "
      "output_log_path, runtime_path, cwd, state, '2026-03-01T10:00:00.000000000Z' FROM "
      "transient_runtimes WHERE run_id = '" +
      RunID('a') + "'");
  // The 'bad' copy starts after a, so a is adopted first; this trigger then makes the delete of
  // 'bad' fail with a message containing "kept".
  Exec(
      "CREATE TRIGGER keep_runtime BEFORE DELETE ON transient_runtimes "
      "BEGIN SELECT RAISE(ABORT, 'kept'); END");
  Status kept = reconcileTransientRuntimes(parts_.runtimes, Context::Background());
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().message().find("kept"), std::string::npos) << kept.error().message();
  // a, adopted before the failure, stays tracked, and both rows remain.
  EXPECT_EQ(Tracked(), (std::set<std::string>{RunID('a')}));
  EXPECT_EQ(Rows().size(), 2u);
  // The warn for an invalid row is written only after its delete succeeds.
  EXPECT_TRUE(parts_.log.Events("runtime.reconcile_dropped_invalid").empty());

  // A store that cannot be listed.
  Exec("ALTER TABLE transient_runtimes RENAME TO transient_runtimes_moved");
  // With the table renamed, the listing fails and the pass returns that error before any row.
  EXPECT_FALSE(reconcileTransientRuntimes(parts_.runtimes, Context::Background()));
}

}  // namespace runtime_reconcile_test
}  // namespace vantle::bus
