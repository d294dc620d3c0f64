// runtime.stop, runtime.status and runtime.list through a real daemon, real
// tmux and stand-in runtimes: a stop leaves the session running, the health
// words, a runtime whose session ended left out of the list, the scope
// checks over the socket, and the daemon's close during a main start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/filepath.h"
#include "base/sqlite.h"
#include "runtime/transient_runtimes.h"
#include "testing/runtime_daemon_test.h"

namespace vantle::bus {
namespace runtime_control_flow_test {

using ::vantle::testing::FileLines;
using ::vantle::testing::StandInRuntime;
using ::vantle::testing::WaitUntil;
using ::vantle::testing::WriteFileOrDie;

// The daemon polls its runtimes once a minute, so that its watchers do not
// find an ended session before the request under test does.
class RuntimeControlFlowTest : public ::vantle::testing::RuntimeDaemonTest {
 protected:
  void ConfigureDaemon(DaemonOptions& options) override {
    RuntimeDaemonTest::ConfigureDaemon(options);
    options.TmuxPollInterval = std::chrono::seconds(60);
  }

  // A /bin/sh stand-in named name on HOME's .local/bin that logs its
  // environment to a directory of its own, prints a banner and runs body.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string log = tmp_.Join(name + "-log");
    ::mkdir(log.c_str(), 0700);
    const std::string path = userHome_ + "/.local/bin/" + name;
    WriteFileOrDie(path,
                   "#!/bin/sh\n/usr/bin/tr '\\0' '\\n' </proc/$$/environ >'" + log +
                       "/env'\nprintf 'stand-in runtime\\n'\n" + body,
                   0755);
    return path;
  }
  // The tmux session the stand-in name ran in ("" before it ran); killed
  // after the test.
  std::string ScriptSession(const std::string& name) {
    for (const std::string& entry : FileLines(tmp_.Join(name + "-log") + "/env")) {
      if (!entry.starts_with("TMUX=")) continue;
      const std::string session = BaseName(entry.substr(5, entry.find(',') - 5));
      Remember(session);
      return session;
    }
    return "";
  }

  nlohmann::json MainStatus() {
    return ResultOf(Call("runtime.status", {{"profile", kReviewer}}, kReviewer));
  }
  // The listed runtimes as "<run id> <health>".
  std::vector<std::string> Listed() {
    std::vector<std::string> out;
    nlohmann::json list = ResultOf(Call("runtime.list", {{"profile", kReviewer}}, kReviewer));
    if (!list.is_object()) {
      ADD_FAILURE() << "runtime.list failed";
      return out;
    }
    for (const nlohmann::json& status : list["runtimes"]) {
      out.push_back(status["runtime"]["run_id"].get<std::string>() + " " +
                    status["health"].get<std::string>());
    }
    return out;
  }
};

TEST_F(RuntimeControlFlowTest, AStopLeavesTheSessionRunning) {
  const nlohmann::json runtime = StartOK(kReviewer)["runtime"];
  const std::string runID = runtime["run_id"];
  const std::string session = runtime["session_name"];

  // Another profile's owner reaches the handler and is refused.
  ExpectError(Call("runtime.stop", {{"run_id", runID}}, "acme.worker"), "FORBIDDEN",
              "owner profile does not match runtime profile");
  // The socket's scope checks answer before the handlers.
  ExpectError(Call("runtime.stop", {{"run_id", runID}}, ""), "VALIDATION_ERROR",
              "runtime stop requires owner profile");
  for (const std::string op : {"runtime.status", "runtime.list"}) {
    ExpectError(Call(op, {{"profile", kReviewer}}, "acme.worker"), "VALIDATION_ERROR",
                "owner profile does not match runtime profile");
  }
  nlohmann::json status = MainStatus();
  EXPECT_EQ(status["health"], "healthy");
  EXPECT_EQ(status["runtime"], runtime) << "still tracked, as started";

  EXPECT_EQ(ResultOf(Call("runtime.stop", {{"run_id", runID}}, kReviewer)),
            (nlohmann::json{{"ok", true}, {"run_id", runID}, {"state", "stopped"}}));
  EXPECT_TRUE(ServerRuns(session)) << "the runtime keeps running, untracked";
  EXPECT_EQ(MainStatus(), (nlohmann::json{{"runtime", nullptr}}));
  EXPECT_EQ(Rows(), 0);
  std::vector<nlohmann::json> stopped = EventData("runtime.stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["run_id"], runID);
  EXPECT_EQ(stopped[0]["session_name"], session);

  ExpectError(Call("runtime.stop", {{"run_id", runID}}, kReviewer), "NOT_FOUND",
              "runtime is not active");
  nlohmann::json fresh = StartOK(kReviewer);
  EXPECT_EQ(fresh["existing"], false);
  EXPECT_NE(fresh["runtime"]["run_id"], runID);
  EXPECT_EQ(Rows(), 1);
}

TEST_F(RuntimeControlFlowTest, ListReportsHealthAndLeavesEndedRuntimesOut) {
  const std::string marker = tmp_.Join("go-busy");
  const std::string busyLater =
      Script("busy-later", "( /bin/sleep 0.2; printf 'ready for input\\n' ) &\nwhile [ ! -e '" +
                               marker + "' ]; do /bin/sleep 0.05; done\nset -m\n/bin/sleep 30\n");
  const std::string loose = userHome_ + "/.local/bin/loose-runtime";
  ::mkdir(tmp_.Join("loose-log").c_str(), 0700);
  ::vantle::testing::WriteStandInRuntime(loose, tmp_.Join("loose-log"));

  const std::string first = StartOK(kReviewer, {{"role", "task"}})["runtime"]["run_id"];
  const std::string second = StartOK(kReviewer, {{"role", "task"}})["runtime"]["run_id"];
  EXPECT_EQ(MainStatus(), (nlohmann::json{{"runtime", nullptr}})) << "task runtimes only";
  const std::string busy = StartOK(
      kReviewer, {{"role", "task"}, {"runtime_command_path", busyLater}})["runtime"]["run_id"];
  const std::string unknown =
      StartOK(kReviewer, {{"role", "task"}, {"runtime_command_path", loose}})["runtime"]["run_id"];
  const nlohmann::json ended = StartOK(kReviewer, {{"role", "task"}})["runtime"];
  const std::string main = StartOK(kReviewer)["runtime"]["run_id"];
  EXPECT_EQ(Rows(), 6);
  EXPECT_EQ(Listed(),
            (std::vector<std::string>{main + " healthy", first + " healthy", second + " healthy",
                                      busy + " healthy", unknown + " healthy",
                                      ended["run_id"].get<std::string>() + " healthy"}))
      << "the main runtime first, though started last";

  WriteFileOrDie(marker, "");
  ASSERT_EQ(::chmod(loose.c_str(), 0775), 0);
  KillServer(ended["session_name"]);
  const std::vector<std::string> want = {main + " healthy", first + " healthy", second + " healthy",
                                         busy + " busy", unknown + " unknown"};
  std::vector<std::string> listed;
  EXPECT_TRUE(WaitUntil([&] {
    listed = Listed();
    return listed == want;
  })) << ::testing::PrintToString(listed);
  EXPECT_EQ(Rows(), 5) << "the ended runtime's row is deleted";
  std::vector<nlohmann::json> cleared = EventData("runtime.cleared_inactive");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0], (nlohmann::json{{"profile", kReviewer},
                                        {"bot_name", "reviewer"},
                                        {"run_id", ended["run_id"]},
                                        {"session_name", ended["session_name"]},
                                        {"pane_target", ended["pane_target"]},
                                        {"runtime", "claude"},
                                        {"state", "alive"},
                                        {"error_code", "CONFLICT"}}));
  EXPECT_EQ(MainStatus()["runtime"]["run_id"], main);
  ASSERT_EQ(::chmod(loose.c_str(), 0755), 0);
}

// The daemon closes while a main start waits for its runtime's screen to
// settle (the stand-in prints one line and stays quiet, so the wait would
// last its full 5 s): the reservation and both tables are cleared, tracked
// runtimes keep their rows, and the close waits for the start, which fails
// and kills its session.
TEST_F(RuntimeControlFlowTest, CloseDuringAMainStart) {
  const std::string task = StartOK(kReviewer, {{"role", "task"}})["runtime"]["run_id"];
  const std::string quiet = Script("quiet", "while IFS= read -r line; do :; done\n");

  std::optional<std::expected<TransientRuntimeStart, SocketError>> started;
  std::thread starting([&] {
    started = startTransientRuntime(daemon_->runtimes, OwnerRequest("runtime.start", {}, kReviewer),
                                    RuntimeStartParams{.Profile = kReviewer,
                                                       .Cwd = cwd_,
                                                       .RuntimeCommand = {"claude"},
                                                       .RuntimeCommandPath = quiet});
  });
  EXPECT_TRUE(WaitUntil([&] { return !ScriptSession("quiet").empty(); }));
  {
    MutexLock lock(daemon_->runtimes.mu());
    EXPECT_TRUE(daemon_->runtimes.mainProfiles().contains(kReviewer)) << "reserved";
  }
  ASSERT_TRUE(Close(*daemon_));
  {
    MutexLock lock(daemon_->runtimes.mu());
    EXPECT_TRUE(daemon_->runtimes.runtimes().empty());
    EXPECT_TRUE(daemon_->runtimes.mainProfiles().empty());
  }
  starting.join();
  ASSERT_TRUE(started.has_value());
  ASSERT_FALSE(*started);
  EXPECT_EQ(started->error().Code, "UPSTREAM_ERROR");
  EXPECT_EQ(started->error().Message, "runtime start ended by daemon shutdown");
  EXPECT_TRUE(started->error().Retryable);
  EXPECT_FALSE(ServerRuns(ScriptSession("quiet")));

  Result<Database> db = Database::Open(paths_.History, Database::OpenMode::kReadWrite);
  ASSERT_TRUE(db) << db.error().message();
  Result<Statement> rows = db->Prepare("SELECT run_id FROM transient_runtimes");
  ASSERT_TRUE(rows);
  std::vector<std::string> stored;
  while (true) {
    Result<bool> row = rows->Step();
    ASSERT_TRUE(row);
    if (!*row) break;
    stored.push_back(rows->ColumnText(0).value_or(""));
  }
  EXPECT_EQ(stored, (std::vector<std::string>{task})) << "the tracked runtime's row is kept";
}

}  // namespace runtime_control_flow_test
}  // namespace vantle::bus
