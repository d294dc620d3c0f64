// A runtime start cut short: the built daemon is killed (kill -9) or told to
// stop (SIGTERM) at chosen points of main and task starts of a stand-in
// runtime in real tmux; afterwards every runtime tmux server of the home
// that still runs has a stored row, and a retried main start gives the
// profile one main runtime.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "proto/socket_client.h"
#include "runtime/runtime_start_journal.h"
#include "testing/cli_process.h"
#include "testing/local_bus_daemon.h"
#include "testing/runtime_process_daemon.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace runtime_start_kill_e2e_test {

using namespace std::chrono_literals;
using ::vantle::testing::PathExists;
using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::WaitUntil;

constexpr char kReviewer[] = "yourhandle.reviewer";
constexpr char kShutdownError[] = "runtime start ended by daemon shutdown";

// The points a start passes, in order: the request sent, its journal entry
// written, its tmux server up, the runtime running in its pane, its startup
// instruction typed, its row stored.
enum class StartPoint { kSent, kEntry, kSession, kRuntime, kInstruction, kRow };
constexpr int kStartPoints = 6;

const char* pointName(StartPoint point) {
  static constexpr const char* kNames[] = {"sent",    "entry",       "session",
                                           "runtime", "instruction", "row"};
  return kNames[static_cast<int>(point)];
}

class RuntimeStartKillTest : public ::vantle::testing::RuntimeProcessDaemonTest {
 protected:
  void SetUp() override {
    RuntimeProcessDaemonTest::SetUp();
    // The startup instruction is submitted at once: shorter starts.
    env_["VANTLE_TMUX_SUBMIT_DELAY"] = "10ms";
  }

  // runtime.start of the stand-in with role, answered on a thread of its own.
  std::future<Result<SocketResponse>> StartAsync(const std::string& role) {
    SocketRequest request;
    request.ID = "req_" + std::string(28, 'k');
    request.Op = "runtime.start";
    request.Auth = SocketAuth{.Mode = "owner", .Capability = owner_, .Profile = kReviewer};
    request.Params = SortedJSON({{"profile", kReviewer},
                                 {"cwd", tmp_.Join("work")},
                                 {"runtime_command", SortedJSON::array({"claude"})},
                                 {"runtime_command_path", claude_},
                                 {"role", role}});
    return std::async(std::launch::async, [this, request] {
      return CallSocket(Context::Background(), paths_, request, std::chrono::seconds(20));
    });
  }

  // The files of the start journal.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(transientRuntimeStartsDir(paths_), ec)) {
      out.push_back(entry.path().string());
    }
    return out;
  }

  // The session an entry names.
  static std::string EntrySession(const std::string& path) {
    SortedJSON entry = ParseJSON(ReadFileOrEmpty(path));
    return entry.is_object() ? entry.value("session_name", "") : "";
  }

  // Whether the start in progress (the only one) has reached point. The
  // stand-in logs its argv when it runs and each line typed into it.
  bool HasReached(StartPoint point) {
    if (session_.empty()) {
      for (const std::string& entry : Entries()) {
        if (!earlierEntries_.contains(entry)) session_ = EntrySession(entry);
      }
      if (!session_.empty()) sessions_.insert(session_);  // its socket goes after the test
    }
    const std::string log = tmp_.Join("runtime-log");
    switch (point) {
      case StartPoint::kSent:
        return true;
      case StartPoint::kEntry:
        return !session_.empty();
      case StartPoint::kSession:
        return !session_.empty() && ServerRuns(session_);
      case StartPoint::kRuntime:
        return PathExists(log + "/argv");
      case StartPoint::kInstruction:
        return !ReadFileOrEmpty(log + "/lines").empty();
      case StartPoint::kRow:  // stored right after the instruction
        return HasReached(StartPoint::kInstruction) && !StoredRunIDs().empty();
    }
    return false;
  }

  // Polls HasReached every 2 ms, for at most 20 s.
  bool Reach(StartPoint point) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!HasReached(point)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // Runs the daemon again and waits until it answers: the socket accepts
  // only once the start-up (the end of unfinished starts included) is done.
  void RestartDaemon(int n) {
    RunDaemon(n);
    EXPECT_TRUE(Call("runtime.list", {{"profile", kReviewer}}).is_object());
  }

  // No runtime server of the home runs without a stored row, and what the
  // journal still holds names no running session.
  void ExpectNothingUntracked() {
    const std::set<std::string> stored = StoredSessions();
    for (const std::string& session : HomeServers()) {
      EXPECT_TRUE(stored.contains(session)) << session << " runs without a row";
    }
    for (const std::string& entry : Entries()) {
      const std::string session = EntrySession(entry);
      EXPECT_FALSE(!session.empty() && ServerRuns(session) && !stored.contains(session))
          << entry << " names a running session";
    }
  }

  // The runtimes of the profile as runtime.list shows them.
  nlohmann::json Listed() {
    nlohmann::json list = Call("runtime.list", {{"profile", kReviewer}});
    return list.is_object() ? list["runtimes"] : nlohmann::json::array();
  }

  // Stops every runtime of the profile and ends every runtime server of the
  // home, for the next round to begin with none.
  void EndAllRuntimes() {
    for (const nlohmann::json& status : Listed()) {
      const nlohmann::json& runtime = status["runtime"];
      Call("runtime.stop", {{"run_id", runtime["run_id"]}});
    }
    for (const std::string& session : HomeServers()) ::vantle::testing::KillSessionServer(session);
    EXPECT_TRUE(WaitUntil([this] { return HomeServers().empty(); }));
    EXPECT_TRUE(StoredRunIDs().empty());
  }

  // Forgets what the stand-in logged and the session of the last start.
  void ForgetLastStart() {
    for (const char* file : {"argv", "lines", "env"}) {
      (void)::unlink(tmp_.Join(std::string("runtime-log/") + file).c_str());
    }
    session_.clear();
    const std::vector<std::string> entries = Entries();
    earlierEntries_ = std::set<std::string>(entries.begin(), entries.end());
  }

  std::string session_;  // the session of the start in progress, once its entry was seen
  std::set<std::string> earlierEntries_;  // entries kept from earlier starts
};

// kill -9 at each point of a main and a task start, and then a seeded
// moment after each point up to the runtime running in its pane (where a
// kill most often meets a session that has no row yet); the daemon is
// started again once the killed daemon's last tmux command has finished (as
// a service manager's restart comes seconds later).
TEST_F(RuntimeStartKillTest, AKilledStartLeavesNothingUntracked) {
  struct Round {
    bool main;
    StartPoint point;
    std::chrono::milliseconds delay;
  };
  std::vector<Round> rounds;
  for (int point = 0; point < kStartPoints; ++point) {
    for (bool main : {true, false}) rounds.push_back({main, StartPoint(point), 0ms});
  }
  std::mt19937 seeded(62);
  std::uniform_int_distribution<int> after(1, 150);
  for (int i = 0; i < 8; ++i) {
    rounds.push_back({i % 2 == 0, StartPoint(i / 2), std::chrono::milliseconds(after(seeded))});
  }

  int run = 1;
  RunDaemon(run);
  for (size_t round = 0; round < rounds.size(); ++round) {
    const auto [main, point, delay] = rounds[round];
    SCOPED_TRACE(std::string(main ? "main" : "task") + " start killed at " + pointName(point) +
                 " + " + std::to_string(delay.count()) + " ms");
    ForgetLastStart();
    std::future<Result<SocketResponse>> reply = StartAsync(main ? "main" : "task");
    ASSERT_TRUE(Reach(point));
    // The kill point itself, not a wait for anything.
    if (delay > 0ms) std::this_thread::sleep_for(delay);
    ASSERT_EQ(::kill(daemon_->pid(), SIGKILL), 0);
    ASSERT_NE(daemon_->WaitExit(), -1);
    daemon_.reset();
    reply.wait();
    ASSERT_TRUE(WaitUntil([this] { return HomeTmuxClientsGone(); }));
    RestartDaemon(++run);
    ExpectNothingUntracked();
    if (main) {
      const nlohmann::json retried = Start("main");
      ASSERT_TRUE(retried.contains("run_id"));
      const nlohmann::json listed = Listed();
      int mains = 0;
      for (const nlohmann::json& status : listed) mains += status["runtime"]["role"] == "main";
      EXPECT_EQ(mains, 1) << listed;
      EXPECT_EQ(HomeServers(), (std::set<std::string>{retried["session_name"]}));
      ExpectNothingUntracked();
    }
    EndAllRuntimes();
  }
}

// The same daemon stopped with SIGTERM instead.
class RuntimeStartShutdownTest : public RuntimeStartKillTest {};

// SIGTERM while a main start is in progress: the daemon's close waits for
// the start, which ends its session unless it already got as far as its
// startup instruction, and then its row keeps it.
TEST_F(RuntimeStartShutdownTest, AShutdownDuringAStartLeavesNothingUntracked) {
  int run = 1;
  RunDaemon(run);
  for (StartPoint point :
       {StartPoint::kEntry, StartPoint::kSession, StartPoint::kRuntime, StartPoint::kInstruction}) {
    SCOPED_TRACE(std::string("SIGTERM at ") + pointName(point));
    ForgetLastStart();
    const size_t endedBefore = Events("runtime.start_ended_by_shutdown").size();
    std::future<Result<SocketResponse>> reply = StartAsync("main");
    ASSERT_TRUE(Reach(point));
    TerminateDaemon();

    Result<SocketResponse> answered = reply.get();
    ASSERT_TRUE(answered) << answered.error().message();
    if (answered->OK) {
      ASSERT_TRUE(answered->Result);
      const std::string session = (*answered->Result)["runtime"].value("session_name", "");
      EXPECT_TRUE(StoredSessions().contains(session));
      EXPECT_TRUE(ServerRuns(session));
    } else {
      ASSERT_TRUE(answered->Error);
      EXPECT_EQ(answered->Error->Message, kShutdownError);
      EXPECT_TRUE(answered->Error->Retryable);
      EXPECT_FALSE(ServerRuns(session_));
      EXPECT_EQ(Events("runtime.start_ended_by_shutdown").size(), endedBefore + 1);
    }
    ExpectNothingUntracked();
    EXPECT_TRUE(Entries().empty());

    RestartDaemon(++run);
    ExpectNothingUntracked();
    EndAllRuntimes();
  }
}

}  // namespace runtime_start_kill_e2e_test
}  // namespace vantle::bus
