#include "service/socket_reclaim.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "service/service_host.h"
#include "testing/cli_process.h"
#include "testing/socket_listener.h"
#include "testing/temp_dir.h"

namespace vantle::service {
namespace socket_reclaim_test {

using ::vantle::testing::ChildSocketListener;
using ::vantle::testing::ListenUnixOrDie;
using ::vantle::testing::LeaveStaleSocketOrDie;
using ::vantle::testing::PathExists;
using ::vantle::testing::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The running system, with every signal recorded before it is sent, and
// optionally a PATH on which no lsof can be found.
class RecordingHost : public SystemServiceHost {
 public:
  std::string Getenv(std::string_view name) const override {
    if (name == "PATH" && !path.empty()) return path;
    return SystemServiceHost::Getenv(name);
  }
  Status SignalProcess(int pid, int signal) override {
    signals.emplace_back(pid, signal);
    return SystemServiceHost::SignalProcess(pid, signal);
  }

  std::string path;
  std::vector<std::pair<int, int>> signals;
};

class SocketReclaimTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  std::string socket_ = tmp_.Join("daemon.sock");
  RecordingHost host_;
};

TEST_F(SocketReclaimTest, NothingThereIsNothingToDo) {
  EXPECT_TRUE(reclaimDaemonSocket(host_, ""));
  EXPECT_TRUE(reclaimDaemonSocket(host_, socket_));
  EXPECT_TRUE(host_.signals.empty());
  EXPECT_FALSE(PathExists(socket_));
}

TEST_F(SocketReclaimTest, StaleSocketFileIsRemovedWithoutASignal) {
  LeaveStaleSocketOrDie(socket_);
  ASSERT_TRUE(PathExists(socket_));
  EXPECT_TRUE(reclaimDaemonSocket(host_, socket_));
  EXPECT_TRUE(host_.signals.empty());
  EXPECT_FALSE(PathExists(socket_));
}

TEST_F(SocketReclaimTest, HolderThatEndsOnTermIsNotKilled) {
  ChildSocketListener holder(socket_, /*ignoreTerm=*/false);
  ASSERT_TRUE(holder.WaitListening());
  Status reclaimed = reclaimDaemonSocket(host_, socket_);
  ASSERT_TRUE(reclaimed) << reclaimed.error().message();
  EXPECT_EQ(host_.signals, (std::vector<std::pair<int, int>>{{holder.pid(), SIGTERM}}));
  int status = holder.WaitExit();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_FALSE(PathExists(socket_));
}

TEST_F(SocketReclaimTest, HolderThatIgnoresTermIsKilledAfterTheGrace) {
  ChildSocketListener holder(socket_, /*ignoreTerm=*/true);
  ASSERT_TRUE(holder.WaitListening());
  const auto start = Clock::now();
  Status reclaimed = reclaimDaemonSocket(host_, socket_);
  ASSERT_TRUE(reclaimed) << reclaimed.error().message();
  EXPECT_GE(Clock::now() - start, 2s);
  EXPECT_EQ(host_.signals, (std::vector<std::pair<int, int>>{{holder.pid(), SIGTERM},
                                                             {holder.pid(), SIGKILL}}));
  int status = holder.WaitExit();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_FALSE(PathExists(socket_));
}

TEST_F(SocketReclaimTest, ListenerOfTheCallingProcessIsNeverSignalledAndKept) {
  int fd = ListenUnixOrDie(socket_);
  const auto start = Clock::now();
  Status reclaimed = reclaimDaemonSocket(host_, socket_);
  const auto took = Clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(reclaimed);
  EXPECT_EQ(reclaimed.error().message(),
            "daemon socket " + socket_ +
                " is still answering; stop the daemon that serves it and try again");
  EXPECT_GE(took, 3s);
  EXPECT_TRUE(host_.signals.empty());
  EXPECT_TRUE(PathExists(socket_));
}

TEST_F(SocketReclaimTest, WithoutLsofOnlyASocketNobodyAnswersIsRemoved) {
  host_.path = tmp_.Join("empty-bin");
  LeaveStaleSocketOrDie(socket_);
  EXPECT_TRUE(reclaimDaemonSocket(host_, socket_));
  EXPECT_FALSE(PathExists(socket_));

  ChildSocketListener daemon(socket_, /*ignoreTerm=*/false);
  ASSERT_TRUE(daemon.WaitListening());
  Status reclaimed = reclaimDaemonSocket(host_, socket_);
  ASSERT_FALSE(reclaimed);
  EXPECT_NE(reclaimed.error().message().find(socket_), std::string::npos);
  EXPECT_TRUE(host_.signals.empty());
  EXPECT_TRUE(PathExists(socket_));
  EXPECT_EQ(::kill(daemon.pid(), 0), 0);  // still running
}

TEST(SocketHolderOutputTest, OnlyPositiveDecimalFieldsAreProcessIds) {
  struct Case {
    std::string output;
    std::vector<int> pids;
  } cases[] = {
      {"", {}},
      {"123\n456\n", {123, 456}},
      {"  7\t7 \n", {7, 7}},
      {"PID 12 0 -5 +6 abc 3x 99999999999 8\n", {12, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parseSocketHolderPIDs(c.output), c.pids);
  }
}

}  // namespace socket_reclaim_test
}  // namespace vantle::service
