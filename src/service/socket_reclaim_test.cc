/*
 * Exercises reclaimDaemonSocket against real sockets, child processes and the home's log file, and
 * parseSocketHolderPIDs against sample lsof output. Each fixture test gets a fresh temporary
 * folder holding the home h, that home's socket path and a RecordingHost, which passes every call
 * through to the running system while noting each signal it sends. Tests build an entry at the
 * socket path, sometimes with a listening child or an unrelated BystanderProcess holding it, then
 * check the returned status and message, the recorded signals, whether the path remains, and the
 * log lines read back through Logged.
 */
#include "service/socket_reclaim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/private_file.h"
#include "home/paths.h"
#include "service/service_host.h"
#include "testing/cli_process.h"
#include "testing/socket_listener.h"
#include "testing/temp_dir.h"

namespace vantle::service {
namespace socket_reclaim_test {

using ::vantle::testing::ChildSocketListener;
using ::vantle::testing::LeaveStaleSocketOrDie;
using ::vantle::testing::ListenUnixOrDie;
using ::vantle::testing::PathExists;
using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::TempDir;
using ::vantle::testing::WaitUntil;
using ::vantle::testing::WriteFileOrDie;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The running system, with every signal recorded before it is sent, and
// optionally a PATH on which no lsof can be found.
class RecordingHost : public SystemServiceHost {
 public:
  // Only PATH is replaced, and only when path is non-empty; with path "" every variable, PATH
  // included, comes from the running system. The tests point path at an empty folder so that lsof
  // cannot be found.
  std::string Getenv(std::string_view name) const override {
    if (name == "PATH" && !path.empty()) return path;
    return SystemServiceHost::Getenv(name);
  }
  // The pair is recorded before the real signal goes out, so a signal that then fails is still
  // listed.
  Status SignalProcess(int pid, int signal) override {
    signals.emplace_back(pid, signal);
    return SystemServiceHost::SignalProcess(pid, signal);
  }

  // "" keeps the system PATH.
  std::string path;
  // (pid, signal) pairs in the order sent; tests compare the whole vector, so one extra or missing
  // signal fails them.
  std::vector<std::pair<int, int>> signals;
};

// An unrelated program (found on PATH) running in folder cwd with its output
// thrown away; killed and reaped, if still there, when destroyed.
class BystanderProcess {
 public:
  // argv is taken by value so that its strings can be passed to execvp as char* through data();
  // args ends with nullptr, as execvp requires.
  BystanderProcess(const std::string& cwd, std::vector<std::string> argv) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // Opened close-on-exec in the parent; the duplicate that dup2 makes on fd 1 in the child does
    // not carry that flag, so stdout goes to /dev/null while the original descriptor closes at
    // exec.
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      // A child that cannot enter cwd, redirect stdout or exec the program exits with 127, so the
      // parent still sees pid > 0 and a process that ends at once.
      if (::chdir(cwd.c_str()) != 0 || ::dup2(devNull, 1) < 0) ::_exit(127);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(devNull);
  }
  // A child that has already ended is never killed, because Running reaps it first; a failed fork
  // (pid_ -1) is skipped too.
  ~BystanderProcess() {
    if (pid_ > 0 && Running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Copies are deleted so that two objects never kill and reap the same child.
  BystanderProcess(const BystanderProcess&) = delete;
  BystanderProcess& operator=(const BystanderProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Whether the child has not ended yet (it is reaped once it has).
  bool Running() {
    // Once waitpid has reaped the child, asking again would fail, so the end is remembered in
    // ended_.
    if (ended_) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) ended_ = true;
    // waitpid returns 0 while the child runs; an error (-1) also reads as not running but leaves
    // ended_ unset.
    return r == 0;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

// A Vantle home h in the test directory, its socket path, and a host that
// records signals.
class SocketReclaimTest : public ::testing::Test {
 protected:
  // The resolved paths are dereferenced unchecked. Only Home is created, not Logs, so a test can
  // tell from a missing Logs folder that nothing was logged.
  SocketReclaimTest() {
    paths_ = *bus::ResolvePaths(tmp_.Join("h"));
    EXPECT_TRUE(MkdirAll(paths_.Home, 0700));
    socket_ = paths_.Socket;
  }

  // The home's log lines whose event is msg.
  std::vector<SortedJSON> Logged(std::string_view msg) const {
    std::vector<SortedJSON> out;
    // A missing log file reads as empty and gives no lines.
    std::istringstream lines(ReadFileOrEmpty(paths_.Logs + "/vantled.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      SortedJSON doc = ParseJSON(line);
      // Lines that are not JSON objects, or whose msg differs, are skipped; earlier lines are
      // kept, so a loop over several cases sees every case's events.
      if (doc.is_object() && doc.value("msg", "") == msg) out.push_back(std::move(doc));
    }
    return out;
  }

  TempDir tmp_;
  bus::Paths paths_;
  std::string socket_;
  RecordingHost host_;
};

// Both an empty Socket (bus::Paths{}) and a socket path with nothing at it succeed without a
// signal or a log entry.
TEST_F(SocketReclaimTest, NothingThereIsNothingToDo) {
  EXPECT_TRUE(reclaimDaemonSocket(host_, bus::Paths{}));
  EXPECT_TRUE(reclaimDaemonSocket(host_, paths_));
  EXPECT_TRUE(host_.signals.empty());
  EXPECT_FALSE(PathExists(socket_));
  EXPECT_FALSE(PathExists(paths_.Logs));  // nothing done, nothing logged
}

TEST_F(SocketReclaimTest, StaleSocketFileIsRemovedWithoutASignal) {
  // A socket file nobody listens on: lsof lists no holder, so no SIGTERM is sent and no wait
  // happens, and the log shows terminated 0 and killed 0.
  LeaveStaleSocketOrDie(socket_);
  ASSERT_TRUE(PathExists(socket_));
  EXPECT_TRUE(reclaimDaemonSocket(host_, paths_));
  EXPECT_TRUE(host_.signals.empty());
  EXPECT_FALSE(PathExists(socket_));
  std::vector<SortedJSON> logged = Logged("service.daemon_socket_reclaimed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["level"], "info");
  EXPECT_EQ(logged[0]["data"], SortedJSON({{"path", socket_}, {"terminated", 0}, {"killed", 0}}));
}

TEST_F(SocketReclaimTest, HolderThatEndsOnTermIsNotKilled) {
  // The holder ends on SIGTERM, so the socket stops answering during the 2 s grace and exactly one
  // signal is recorded.
  ChildSocketListener holder(socket_, /*ignoreTerm=*/false);
  ASSERT_TRUE(holder.WaitListening());
  Status reclaimed = reclaimDaemonSocket(host_, paths_);
  ASSERT_TRUE(reclaimed) << reclaimed.error().message();
  EXPECT_EQ(host_.signals, (std::vector<std::pair<int, int>>{{holder.pid(), SIGTERM}}));
  int status = holder.WaitExit();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_FALSE(PathExists(socket_));
}

TEST_F(SocketReclaimTest, HolderThatIgnoresTermIsKilledAfterTheGrace) {
  // SIGTERM is ignored, so the socket still answers after the whole 2 s grace (hence elapsed >= 2
  // s); SIGKILL follows and the log counts 1 terminated and 1 killed.
  ChildSocketListener holder(socket_, /*ignoreTerm=*/true);
  ASSERT_TRUE(holder.WaitListening());
  const auto start = Clock::now();
  Status reclaimed = reclaimDaemonSocket(host_, paths_);
  ASSERT_TRUE(reclaimed) << reclaimed.error().message();
  EXPECT_GE(Clock::now() - start, 2s);
  EXPECT_EQ(host_.signals, (std::vector<std::pair<int, int>>{{holder.pid(), SIGTERM},
                                                             {holder.pid(), SIGKILL}}));
  int status = holder.WaitExit();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_FALSE(PathExists(socket_));
  std::vector<SortedJSON> logged = Logged("service.daemon_socket_reclaimed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["data"], SortedJSON({{"path", socket_}, {"terminated", 1}, {"killed", 1}}));
}

TEST_F(SocketReclaimTest, ListenerOfTheCallingProcessIsNeverSignalledAndKept) {
  // The listener is in the calling process, which is never signalled, so nothing stops it
  // answering; the test expects both probing phases, 2 s and 1 s, to run out (took >= 3 s) before
  // the refusal.
  int fd = ListenUnixOrDie(socket_);
  const auto start = Clock::now();
  Status reclaimed = reclaimDaemonSocket(host_, paths_);
  const auto took = Clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(reclaimed);
  EXPECT_EQ(reclaimed.error().message(),
            "daemon socket " + socket_ +
                " is still answering; stop the daemon that serves it and try again");
  EXPECT_GE(took, 3s);
  EXPECT_TRUE(host_.signals.empty());
  EXPECT_TRUE(PathExists(socket_));
  std::vector<SortedJSON> logged = Logged("service.daemon_socket_refused");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["level"], "warn");
  EXPECT_EQ(
      logged[0]["data"],
      SortedJSON({{"path", socket_}, {"kind", "socket"}, {"error", reclaimed.error().message()}}));
}

TEST_F(SocketReclaimTest, WithoutLsofOnlyASocketNobodyAnswersIsRemoved) {
  // The first half shows that a socket nobody answers on is removed even without lsof, since
  // removal depends on the probe and not on a holder list.
  host_.path = tmp_.Join("empty-bin");
  LeaveStaleSocketOrDie(socket_);
  EXPECT_TRUE(reclaimDaemonSocket(host_, paths_));
  EXPECT_FALSE(PathExists(socket_));

  // A live listener in a child is refused untouched: no signal, the path stays and kill(pid, 0)
  // still reaches the process.
  ChildSocketListener daemon(socket_, /*ignoreTerm=*/false);
  ASSERT_TRUE(daemon.WaitListening());
  Status reclaimed = reclaimDaemonSocket(host_, paths_);
  ASSERT_FALSE(reclaimed);
  // Only the path's presence in the message is checked here.
  EXPECT_NE(reclaimed.error().message().find(socket_), std::string::npos);
  EXPECT_TRUE(host_.signals.empty());
  EXPECT_TRUE(PathExists(socket_));
  EXPECT_EQ(::kill(daemon.pid(), 0), 0);  // still running
}

// lsof names whoever has a link's target or a plain file open, a working
// directory included: none of them is the daemon, so the entry itself goes
// and they are left running.
TEST_F(SocketReclaimTest, LinkOrPlainFileGoesAndWhoeverHoldsItIsLeftAlone) {
  const std::string folder = tmp_.Join("work");
  // Both cases use the same socket path; the first case's entry is removed by its reclaim before
  // the second case writes the plain file.
  struct Case {
    std::string name;
    std::function<void()> makeEntry;
    std::string cwd;
    std::vector<std::string> argv;
    std::string kind;
  } cases[] = {
      {"link to the working folder of a sleep",
       [&] {
         ASSERT_TRUE(MkdirAll(folder, 0700));
         WriteFileOrDie(folder + "/keep", "kept");
         // The link points at the folder the sleep uses as its working directory, which is how
         // lsof comes to name the sleep.
         ASSERT_EQ(::symlink(folder.c_str(), socket_.c_str()), 0);
       },
       folder,
       {"sleep", "600"},
       "symlink"},
      {"plain file followed by tail -f",
       [&] { WriteFileOrDie(socket_, "line\n"); },
       tmp_.path(),
       {"tail", "-f", socket_},
       "regular_file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.makeEntry();
    // tail -f opens the plain file through the socket path, so lsof names it as a holder of that
    // path.
    BystanderProcess bystander(c.cwd, c.argv);
    ASSERT_GT(bystander.pid(), 0);
    // lsof does name it: a reclaim that asked lsof would signal it.
    SystemServiceHost system;
    ASSERT_TRUE(WaitUntil([&] {
      for (int pid : system.ListSocketHolderPIDs(socket_)) {
        if (pid == bystander.pid()) return true;
      }
      return false;
    }));

    Status reclaimed = reclaimDaemonSocket(host_, paths_);
    ASSERT_TRUE(reclaimed) << reclaimed.error().message();
    EXPECT_TRUE(host_.signals.empty());
    EXPECT_TRUE(bystander.Running());
    EXPECT_FALSE(PathExists(socket_));
    std::vector<SortedJSON> logged = Logged("service.daemon_socket_entry_removed");
    // logged.back() is used because the log keeps the first case's event when the second case
    // runs.
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back()["level"], "warn");
    EXPECT_EQ(logged.back()["data"], SortedJSON({{"path", socket_}, {"kind", c.kind}}));
  }
  // Removing the link removed the link alone; the folder it pointed at still holds its file.
  EXPECT_EQ(ReadFileOrEmpty(folder + "/keep"), "kept");  // the link's target is untouched
}

TEST_F(SocketReclaimTest, LinkToASocketThatAnswersIsRefused) {
  const std::string live = tmp_.Join("live.sock");
  ChildSocketListener daemon(live, /*ignoreTerm=*/false);
  ASSERT_TRUE(daemon.WaitListening());
  // The link leads to a listener that answers, so a probe through the link succeeds and the link
  // is kept even though its type alone would allow removal.
  ASSERT_EQ(::symlink(live.c_str(), socket_.c_str()), 0);

  Status reclaimed = reclaimDaemonSocket(host_, paths_);
  ASSERT_FALSE(reclaimed);
  EXPECT_EQ(reclaimed.error().message(),
            "daemon socket " + socket_ +
                " is still answering; stop the daemon that serves it and try again");
  EXPECT_TRUE(host_.signals.empty());
  struct stat st;
  ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The listener behind the link was not disturbed and still answers.
  EXPECT_TRUE(host_.DaemonSocketAlive(live));
  std::vector<SortedJSON> logged = Logged("service.daemon_socket_refused");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["data"]["kind"], "symlink");
}

// A folder, a pipe, or an entry of another user is nothing the reclaim may
// clear away: it is refused by name and left as it is.
TEST_F(SocketReclaimTest, OtherEntriesAreRefusedAndLeftAsTheyAre) {
  // Giving an entry to uid 65534 with lchown needs root, so the cases marked needsRoot are skipped
  // for other users.
  const bool root = ::geteuid() == 0;
  const auto otherOwner = [&] { ASSERT_EQ(::lchown(socket_.c_str(), 65534, 65534), 0); };
  struct Case {
    std::string name;
    bool needsRoot;
    std::function<void()> makeEntry;
    std::string want;
    std::string kind;
  } cases[] = {
      {"directory", false,
       [&] {
         ASSERT_TRUE(MkdirAll(socket_, 0700));
         WriteFileOrDie(socket_ + "/inside", "x");
       },
       " is a directory, not a socket; move it out of the way and try again", "directory"},
      {"named pipe", false, [&] { ASSERT_EQ(::mkfifo(socket_.c_str(), 0600), 0); },
       " is a named pipe, not a socket; move it out of the way and try again", "fifo"},
      {"socket of another user", true,
       [&] {
         LeaveStaleSocketOrDie(socket_);
         otherOwner();
       },
       " is a socket owned by uid 65534, not by the current user; it is left alone", "socket"},
      {"file of another user", true,
       [&] {
         WriteFileOrDie(socket_, "x");
         otherOwner();
       },
       " is a regular file owned by uid 65534, not by the current user; it is left alone",
       "regular_file"},
      {"link of another user", true,
       [&] {
         ASSERT_EQ(::symlink("/", socket_.c_str()), 0);
         otherOwner();
       },
       " is a symbolic link owned by uid 65534, not by the current user; it is left alone",
       "symlink"},
  };
  // The expected messages name uid 65534, the owner that lchown set.
  for (const Case& c : cases) {
    if (c.needsRoot && !root) continue;  // only root can hand an entry to another user
    SCOPED_TRACE(c.name);
    c.makeEntry();
    struct stat before;
    ASSERT_EQ(::lstat(socket_.c_str(), &before), 0);

    Status reclaimed = reclaimDaemonSocket(host_, paths_);
    ASSERT_FALSE(reclaimed);
    EXPECT_EQ(reclaimed.error().message(), "daemon socket path " + socket_ + c.want);
    EXPECT_TRUE(host_.signals.empty());
    struct stat after;
    ASSERT_EQ(::lstat(socket_.c_str(), &after), 0);
    // An equal inode and mode show that the entry was neither replaced nor changed.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    std::vector<SortedJSON> logged = Logged("service.daemon_socket_refused");
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(
        logged.back()["data"],
        SortedJSON({{"path", socket_}, {"kind", c.kind}, {"error", reclaimed.error().message()}}));
    std::error_code ignored;
    // The entry is cleared, errors ignored, so that the next case starts from an empty path.
    std::filesystem::remove_all(socket_, ignored);
  }
}

// parseSocketHolderPIDs keeps only whitespace-separated fields that are positive decimal numbers
// small enough for an int, in their order, duplicates included: "PID", "0", "-5", "+6", "abc",
// "3x" and 99999999999 are all dropped.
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
