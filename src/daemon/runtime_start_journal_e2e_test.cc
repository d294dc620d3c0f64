// The start journal of one home against the runtimes of another: runtime
// session names do not tell homes apart and every runtime's tmux server is
// shared by all homes of the user, so a journal copied with a home names the
// runtime of the home it was copied from. The built daemon of home B runs a
// main runtime of a stand-in in real tmux; the daemon of home A starts with
// an entry naming it, and with an entry it cannot remove.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "home/paths.h"
#include "proto/socket_client.h"
#include "runtime/runtime_start_journal.h"
#include "runtime/transient_runtime_record.h"
#include "testing/cli_process.h"
#include "testing/profile_fixture.h"
#include "testing/runtime_process_daemon.h"

namespace vantle::bus {
namespace runtime_start_journal_e2e_test {

using ::vantle::testing::PathExists;
using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::RunningDaemon;
using ::vantle::testing::WriteAgentProfile;
using ::vantle::testing::WriteFileOrDie;

constexpr char kReviewer[] = "yourhandle.reviewer";

// path with its links resolved, as a start gives the home to tmux.
std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

class RuntimeStartJournalHomesTest : public ::vantle::testing::RuntimeProcessDaemonTest {
 protected:
  // The daemon log lines of event in the home at paths.
  static std::vector<nlohmann::json> EventsOf(const Paths& paths, const std::string& event) {
    std::vector<nlohmann::json> out;
    std::istringstream lines(ReadFileOrEmpty(paths.Logs + "/vantled.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("msg", "") == event) out.push_back(entry);
    }
    return out;
  }

  // runtime.list of the daemon of the home at paths as its owner: it answers
  // only once that daemon's start-up is done. The runtimes, or null.
  static nlohmann::json ListOf(const Paths& paths) {
    std::string owner = ReadFileOrEmpty(paths.OwnerCapability);
    while (!owner.empty() && owner.back() == '\n') owner.pop_back();
    SocketRequest request;
    request.ID = "req_" + std::string(28, 'l');
    request.Op = "runtime.list";
    request.Auth = SocketAuth{.Mode = "owner", .Capability = owner, .Profile = kReviewer};
    request.Params = SortedJSON({{"profile", kReviewer}});
    Result<SocketResponse> response =
        CallSocket(Context::Background(), paths, request, std::chrono::seconds(20));
    if (!response || !response->OK || !response->Result) return nullptr;
    return nlohmann::json::parse(response->Result->dump())["runtimes"];
  }
};

TEST_F(RuntimeStartJournalHomesTest, AnotherHomesRuntimeOutlivesThisHomesStart) {
  RunDaemon(1);
  const nlohmann::json runtime = Start("main");
  ASSERT_TRUE(runtime.contains("run_id")) << runtime;
  const std::string session = runtime["session_name"];
  ASSERT_TRUE(ServerRuns(session));

  // Home A: the same profile, and a journal naming B's runtime as if the
  // home had been copied while B's start was in progress.
  const std::string homeA = tmp_.Join("a");
  ASSERT_EQ(::mkdir(homeA.c_str(), 0700), 0);
  WriteAgentProfile(homeA, {.handle = kReviewer, .baseURL = "http://127.0.0.1:9"});
  Result<Paths> pathsA = ResolvePaths(homeA);
  ASSERT_TRUE(pathsA);
  TransientRuntimeRecord copied;
  copied.RunID = runtime["run_id"];
  copied.Profile = runtime["profile"];
  copied.Role = runtime["role"];
  copied.SessionName = session;
  copied.StartedAt = runtime["started_at"];
  ASSERT_TRUE(recordTransientRuntimeStart(*pathsA, copied));
  // And an entry that cannot be removed: a folder of an entry's name.
  const std::string folder =
      transientRuntimeStartsDir(*pathsA) + "/sess_" + std::string(28, 'z') + ".json";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  WriteFileOrDie(folder + "/kept", "x", 0600);

  ASSERT_EQ(::mkdir(tmp_.Join("a-run").c_str(), 0700), 0);
  RunningDaemon daemonA(homeA, tmp_.Join("a-run"), env_);
  ASSERT_TRUE(daemonA.WaitReady()) << daemonA.Stderr();
  const nlohmann::json listedA = ListOf(*pathsA);
  ASSERT_TRUE(listedA.is_array()) << daemonA.Stderr();
  EXPECT_TRUE(listedA.empty()) << listedA;

  // B's runtime runs on, and B still lists it.
  EXPECT_TRUE(ServerRuns(session));
  const nlohmann::json listedB = Call("runtime.list", {{"profile", kReviewer}});
  ASSERT_TRUE(listedB.is_object());
  ASSERT_EQ(listedB["runtimes"].size(), 1u) << listedB;
  EXPECT_EQ(listedB["runtimes"][0]["runtime"]["session_name"], session);
  EXPECT_EQ(listedB["runtimes"][0]["runtime"]["state"], "alive");
  EXPECT_EQ(HomeServers(), (std::set<std::string>{session}));

  // A dropped the entry and said why; the folder stays, and said so.
  EXPECT_FALSE(PathExists(transientRuntimeStartsDir(*pathsA) + "/" + copied.RunID + ".json"));
  const std::vector<nlohmann::json> other =
      EventsOf(*pathsA, "runtime.unfinished_start_other_home");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0]["level"], "warn");
  EXPECT_EQ(other[0]["data"]["session_name"], session);
  EXPECT_EQ(other[0]["data"]["session_home"], resolved(home_));
  EXPECT_TRUE(EventsOf(*pathsA, "runtime.unfinished_start_ended").empty());
  EXPECT_TRUE(PathExists(folder + "/kept"));
  const std::vector<nlohmann::json> unremoved =
      EventsOf(*pathsA, "runtime.unfinished_start_remove_failed");
  ASSERT_EQ(unremoved.size(), 1u);
  EXPECT_EQ(unremoved[0]["level"], "warn");
  EXPECT_EQ(unremoved[0]["data"]["entry"], "sess_" + std::string(28, 'z') + ".json");
}

}  // namespace runtime_start_journal_e2e_test
}  // namespace vantle::bus
