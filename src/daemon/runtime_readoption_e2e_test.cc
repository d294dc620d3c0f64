// Transient runtimes outlive the daemon: the built executable runs `vantle
// bus run`, starts runtimes in real tmux, is stopped with SIGTERM and started
// again, and re-adopts what is still alive while dropping the rest.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/sqlite.h"
#include "daemon/daemon_start.h"
#include "home/paths.h"
#include "runtime/transient_runtime_store.h"
#include "store/store.h"
#include "testing/cli_process.h"
#include "testing/local_bus_daemon.h"
#include "testing/runtime_process_daemon.h"
#include "testing/temp_dir.h"
#include "testing/transient_runtime_fixture.h"

namespace vantle::bus {
namespace runtime_readoption_e2e_test {

using ::vantle::testing::ReadFileOrEmpty;

constexpr char kReviewer[] = "yourhandle.reviewer";

// The built daemon with runtimes in real tmux, stopped and started again.
class RuntimeReadoptionTest : public ::vantle::testing::RuntimeProcessDaemonTest {};

TEST_F(RuntimeReadoptionTest, ARestartedDaemonAdoptsWhatIsStillAlive) {
  RunDaemon(1);
  const nlohmann::json main = Start("main");
  const nlohmann::json second = Start("task");  // stored again as a second main below
  const nlohmann::json doomed = Start("task");  // ends while the daemon is down
  ASSERT_TRUE(main.contains("env")) << main;
  TerminateDaemon();

  EXPECT_EQ(StoredRunIDs().size(), 3u) << "shutdown keeps the rows";
  for (const nlohmann::json& runtime : {main, second, doomed}) {
    EXPECT_TRUE(ServerRuns(runtime["session_name"])) << "shutdown leaves the runtimes running";
  }
  ::vantle::testing::KillSessionServer(doomed["session_name"]);
  const std::string mainID = main["run_id"];
  const std::string secondID = second["run_id"];
  Exec("UPDATE transient_runtimes SET role = 'main' WHERE run_id = '" + secondID + "'");
  Exec(
      "INSERT INTO transient_runtimes SELECT 'bad', profile, role, bot_name, session_name, "
      "pane_target, runtime, runtime_command_json, runtime_command_path, vantle_command_path, "
      "output_log_path, runtime_path, cwd, state, started_at FROM transient_runtimes WHERE "
      "run_id = '" +
      mainID + "'");

  RunDaemon(2);
  nlohmann::json status = Call("runtime.status", {{"profile", kReviewer}});
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["health"], "healthy");
  nlohmann::json withoutEnv = main;
  withoutEnv.erase("env");
  EXPECT_EQ(status["runtime"], withoutEnv) << "the same record, without env";
  nlohmann::json list = Call("runtime.list", {{"profile", kReviewer}});
  ASSERT_TRUE(list.is_object());
  ASSERT_EQ(list["runtimes"].size(), 1u);
  EXPECT_EQ(list["runtimes"][0]["runtime"]["run_id"], mainID);
  EXPECT_EQ(StoredRunIDs(), (std::set<std::string>{mainID}));

  EXPECT_EQ(Events("runtime.reconciled"), (std::vector<nlohmann::json>{SevenKeys(main)}));
  nlohmann::json dropped = SevenKeys(doomed);
  dropped["error_code"] = "CONFLICT";
  EXPECT_EQ(Events("runtime.reconcile_dropped"), (std::vector<nlohmann::json>{dropped}));
  EXPECT_EQ(Events("runtime.reconcile_duplicate_main"),
            (std::vector<nlohmann::json>{SevenKeys(second)}));
  std::vector<nlohmann::json> invalid = Events("runtime.reconcile_dropped_invalid");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0]["run_id"], "bad");
  EXPECT_TRUE(ServerRuns(second["session_name"])) << "a dropped row's session is not touched";
  EXPECT_TRUE(ServerRuns(main["session_name"]));
}

// A re-adoption that fails takes the daemon's start down, and the runtimes
// adopted before the failure keep their rows. In process: the stored
// runtime's binary cannot be verified (a retryable failure, so it is adopted
// degraded) and the invalid row after it cannot be deleted.
TEST(RuntimeReadoptionStartTest, AFailedDeleteFailsTheStartAndKeepsTheRows) {
  ::vantle::testing::TempDir tmp;
  Result<Paths> p = ResolvePaths(tmp.Join("h"));
  ASSERT_TRUE(p);
  const Paths paths = *p;
  ASSERT_TRUE(EnsureBaseDirs(paths));
  const std::string runID = "sess_" + std::string(28, 'a');
  {
    Result<std::unique_ptr<Store>> store = OpenStore(paths);
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE(PutTransientRuntime(**store, ::vantle::testing::SampleTransientRuntimeRecord(
                                                 runID, "2026-03-01T09:00:00.000000000Z")));
    for (const char* sql :
         {"INSERT INTO transient_runtimes SELECT 'bad', profile, role, bot_name, session_name, "
          "pane_target, runtime, runtime_command_json, runtime_command_path, vantle_command_path, "
          "output_log_path, runtime_path, cwd, state, '2026-03-01T10:00:00.000000000Z' FROM "
          "transient_runtimes",
          "CREATE TRIGGER keep_runtime BEFORE DELETE ON transient_runtimes "
          "BEGIN SELECT RAISE(ABORT, 'kept'); END"}) {
      ASSERT_TRUE((*store)->db().Exec(sql)) << sql;
    }
    ASSERT_TRUE((*store)->Close());
  }
  DaemonOptions options;
  options.Paths = paths;
  options.KestruneHome = tmp.Join("kestrune");
  Result<std::shared_ptr<Daemon>> started = StartDaemon(Context::Background(), options);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message().find("kept"), std::string::npos) << started.error().message();
  EXPECT_FALSE(::vantle::testing::PathExists(paths.Socket));

  // The stored run ids, read on a connection of the test's own.
  auto stored = [&paths] {
    std::vector<std::string> out;
    Result<Database> db = Database::Open(paths.History, Database::OpenMode::kReadWrite);
    EXPECT_TRUE(db);
    if (!db) return out;
    Result<Statement> rows = db->Prepare("SELECT run_id FROM transient_runtimes ORDER BY run_id");
    EXPECT_TRUE(rows);
    while (rows) {
      Result<bool> row = rows->Step();
      if (!row || !*row) break;
      out.push_back(rows->ColumnText(0).value_or(""));
    }
    return out;
  };
  EXPECT_EQ(stored(), (std::vector<std::string>{"bad", runID}))
      << "the adopted runtime's row is kept by the shutdown";
  const std::string log = ReadFileOrEmpty(paths.Logs + "/vantled.jsonl");
  EXPECT_NE(log.find("runtime.reconcile_degraded"), std::string::npos);
  EXPECT_NE(log.find("runtime.reconciled"), std::string::npos);

  // Without the trigger the next start re-adopts the runtime and drops the row.
  {
    Result<Database> db = Database::Open(paths.History, Database::OpenMode::kReadWrite);
    ASSERT_TRUE(db && db->Exec("DROP TRIGGER keep_runtime"));
  }
  Result<std::shared_ptr<Daemon>> again = StartDaemon(Context::Background(), options);
  ASSERT_TRUE(again) << again.error().message();
  {
    MutexLock lock((*again)->runtimes.mu());
    EXPECT_TRUE((*again)->runtimes.runtimes().contains(runID));
    EXPECT_EQ((*again)->runtimes.mainProfiles().at(kReviewer), runID);
  }
  EXPECT_TRUE(Close(**again));
  EXPECT_EQ(stored(), (std::vector<std::string>{runID}));
}

}  // namespace runtime_readoption_e2e_test
}  // namespace vantle::bus
