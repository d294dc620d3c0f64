// Transient runtimes outlive the daemon: the built executable runs `vantle
// bus run`, starts runtimes in real tmux, is stopped with SIGTERM and started
// again, and re-adopts what is still alive while dropping the rest.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/safe_env.h"
#include "base/sqlite.h"
#include "home/paths.h"
#include "proto/socket_client.h"
#include "runtime/transient_runtime_store.h"
#include "store/store.h"
#include "testing/cli_process.h"
#include "testing/local_bus_daemon.h"
#include "testing/profile_fixture.h"
#include "testing/temp_dir.h"
#include "testing/tmux_server.h"
#include "testing/transient_runtime_fixture.h"

namespace vantle::bus {
namespace runtime_readoption_e2e_test {

using namespace std::chrono_literals;
using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::RunningDaemon;
using ::vantle::testing::WriteFileOrDie;

constexpr char kReviewer[] = "yourhandle.reviewer";

// A Vantle home with the agent profile yourhandle.reviewer and a library
// sync root (so that started runtimes get an env), HOME a fresh directory
// whose .local/bin holds the stand-in runtime "claude", and a 0700 working
// directory. Every runtime's tmux server is killed after the test.
class RuntimeReadoptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTLE_REQUIRE_BINARY();
    home_ = tmp_.Join("h");
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    ::vantle::testing::WriteAgentProfile(home_,
                                         {.handle = kReviewer, .baseURL = "http://127.0.0.1:9"});
    Result<Paths> p = ResolvePaths(home_);
    ASSERT_TRUE(p);
    paths_ = *p;
    ASSERT_EQ(::mkdir((home_ + "/sync").c_str(), 0700), 0);
    WriteFileOrDie(home_ + "/sync/config.json", R"({"root":")" + tmp_.Join("library") + R"("})");
    const std::string user = tmp_.Join("user");
    for (const std::string& dir : {user, user + "/.local", user + "/.local/bin",
                                   tmp_.Join("runtime-log"), tmp_.Join("work")}) {
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
    }
    claude_ = user + "/.local/bin/claude";
    ::vantle::testing::WriteStandInRuntime(claude_, tmp_.Join("runtime-log"));
    env_ = {{"HOME", user}, {"KESTRUNE_HOME", tmp_.Join("kestrune")}};
  }

  void TearDown() override {
    daemon_.reset();
    for (const std::string& session : sessions_) ::vantle::testing::KillSessionServer(session);
  }

  // Runs the daemon (the n-th time) and waits until it serves.
  void RunDaemon(int n) {
    const std::string logs = tmp_.Join("run" + std::to_string(n));
    ASSERT_EQ(::mkdir(logs.c_str(), 0700), 0);
    daemon_ = std::make_unique<RunningDaemon>(home_, logs, env_);
    ASSERT_TRUE(daemon_->WaitReady()) << daemon_->Stderr();
    owner_ = ReadFileOrEmpty(paths_.OwnerCapability);
    while (!owner_.empty() && owner_.back() == '\n') owner_.pop_back();
  }
  // kill -TERM, and the wait until it has gone.
  void TerminateDaemon() {
    ASSERT_EQ(::kill(daemon_->pid(), SIGTERM), 0);
    ASSERT_NE(daemon_->WaitExit(), -1);
    daemon_.reset();
  }

  // op with params as the owner confined to yourhandle.reviewer; the result,
  // or null after failing the test on an error reply.
  nlohmann::json Call(const std::string& op, const nlohmann::json& params) {
    SocketRequest request;
    request.ID = "req_" + std::string(28, 'e');
    request.Op = op;
    request.Auth = SocketAuth{.Mode = "owner", .Capability = owner_, .Profile = kReviewer};
    request.Params = SortedJSON::parse(params.dump());
    Result<SocketResponse> response = cmd::CallSocket(Context::Background(), paths_, request, 20s);
    if (!response) {
      ADD_FAILURE() << op << ": " << response.error().message();
      return nullptr;
    }
    if (!response->OK || !response->Result) {
      ADD_FAILURE() << op << ": " << (response->Error ? response->Error->Message : "");
      return nullptr;
    }
    return nlohmann::json::parse(response->Result->dump());
  }
  nlohmann::json Start(const std::string& role) {
    nlohmann::json started = Call("runtime.start", {{"profile", kReviewer},
                                                    {"cwd", tmp_.Join("work")},
                                                    {"runtime_command", {"claude"}},
                                                    {"runtime_command_path", claude_},
                                                    {"role", role}});
    if (!started.is_object()) return nlohmann::json::object();
    sessions_.insert(started["runtime"].value("session_name", ""));
    return started["runtime"];
  }

  // Runs sql on a connection of the test's own (the daemon is down).
  void Exec(const std::string& sql) {
    Result<Database> db = Database::Open(paths_.History, Database::OpenMode::kReadWrite);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db->Exec(sql)) << sql;
  }
  std::set<std::string> StoredRunIDs() {
    std::set<std::string> out;
    Result<Database> db = Database::Open(paths_.History, Database::OpenMode::kReadWrite);
    EXPECT_TRUE(db);
    if (!db) return out;
    Result<Statement> st = db->Prepare("SELECT run_id FROM transient_runtimes");
    EXPECT_TRUE(st);
    while (st) {
      Result<bool> row = st->Step();
      if (!row || !*row) break;
      out.insert(st->ColumnText(0).value_or(""));
    }
    return out;
  }
  // The data of every log line of event, in order.
  std::vector<nlohmann::json> Events(const std::string& event) {
    std::vector<nlohmann::json> out;
    std::istringstream lines(ReadFileOrEmpty(paths_.Logs + "/vantled.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("msg", "") == event) out.push_back(entry["data"]);
    }
    return out;
  }
  // The seven keys of a runtime's log lines.
  static nlohmann::json SevenKeys(const nlohmann::json& runtime) {
    nlohmann::json keys = nlohmann::json::object();
    for (const char* key :
         {"profile", "bot_name", "run_id", "session_name", "pane_target", "runtime", "state"}) {
      keys[key] = runtime[key];
    }
    return keys;
  }
  // Whether the runtime's private tmux server (in tmux's default socket
  // directory) answers for its session.
  static bool ServerRuns(const std::string& session) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    Result<CapturedProcess> ran = RunCaptured(
        ctx, "/usr/bin/tmux", {"-L", session, "has-session", "-t", session},
        ::vantle::safeProcessEnv(ProcessEnviron()), std::nullopt, CaptureOutput::kCombined);
    cancel();
    return ran && ran->exitCode == 0;
  }

  ::vantle::testing::TempDir tmp_;
  std::string home_;
  Paths paths_;
  std::string claude_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<RunningDaemon> daemon_;
  std::string owner_;
  std::set<std::string> sessions_;
};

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
    std::lock_guard<std::mutex> lock((*again)->runtimes.mu());
    EXPECT_TRUE((*again)->runtimes.runtimes().contains(runID));
    EXPECT_EQ((*again)->runtimes.mainProfiles().at(kReviewer), runID);
  }
  EXPECT_TRUE(Close(**again));
  EXPECT_EQ(stored(), (std::vector<std::string>{runID}));
}

}  // namespace runtime_readoption_e2e_test
}  // namespace vantle::bus
