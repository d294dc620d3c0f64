#include "sync/sync_lock.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/other_user_dir.h"
#include "testing/sync_home_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::sync {
namespace sync_lock_test {

using testing::ModeOf;

// Appends one line to the shared log with a single write (O_APPEND), so
// lines of concurrent holders never mix.
void LogLine(const std::string& log, const std::string& line) {
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

// Takes and releases the lock rounds times, logging "take WHO" right after
// taking it and "release WHO" right before releasing it; false on a failure.
bool HoldInTurns(const bus::Paths& paths, const std::string& log, const std::string& who,
                 int rounds) {
  for (int i = 0; i < rounds; ++i) {
    Result<syncLock> lock = acquireSyncLock(paths);
    if (!lock) return false;
    LogLine(log, "take " + who);
    // Stay a moment so that a second holder, were it let in, would show.
    for (int spin = 0; spin < 50; ++spin) sched_yield();
    LogLine(log, "release " + who);
    if (!lock->Close()) return false;
  }
  return true;
}

// Every take is followed by the release of the same holder before the next
// take: held periods never overlap.
void ExpectNoOverlap(const std::string& log, size_t holders, int rounds) {
  std::istringstream lines(testing::ReadFileOrEmpty(log));
  std::string line;
  std::string holder;
  size_t takes = 0;
  while (std::getline(lines, line)) {
    if (line.starts_with("take ")) {
      ASSERT_EQ(holder, "") << "taken by " << line.substr(5) << " while " << holder << " holds it";
      holder = line.substr(5);
      ++takes;
    } else {
      ASSERT_EQ(line, "release " + holder);
      holder.clear();
    }
  }
  EXPECT_EQ(holder, "");
  EXPECT_EQ(takes, holders * static_cast<size_t>(rounds));
}

TEST(SyncLockTest, ThreadsOfOneProcessTakeTurns) {
  testing::TempDir tmp;
  const bus::Paths paths = *bus::ResolvePaths(tmp.Join("home"));
  const std::string log = tmp.Join("held.log");
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] { ok[t] = HoldInTurns(paths, log, "t" + std::to_string(t), kRounds); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok, std::vector<int>(4, 1));
  ExpectNoOverlap(log, 4, kRounds);
}

TEST(SyncLockTest, ProcessesTakeTurns) {
  testing::TempDir tmp;
  const bus::Paths paths = *bus::ResolvePaths(tmp.Join("home"));
  const std::string log = tmp.Join("held.log");
  constexpr int kRounds = 40;
  std::vector<pid_t> children;
  for (int p = 0; p < 3; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = HoldInTurns(paths, log, "p" + std::to_string(p), kRounds);
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  // This process takes part too.
  EXPECT_TRUE(HoldInTurns(paths, log, "parent", kRounds));
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ExpectNoOverlap(log, 4, kRounds);
}

void CheckLockFileModesIn(const std::string& base) {
  // A fresh home: the sync folder at 0700 and the lock file at 0600.
  const bus::Paths fresh = *bus::ResolvePaths(base + "/fresh");
  {
    Result<syncLock> lock = acquireSyncLock(fresh);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_TRUE(lock->held());
    EXPECT_EQ(ModeOf(fresh.Home + "/sync"), 0700u);
    EXPECT_EQ(ModeOf(fresh.Home + "/sync/lock"), 0600u);
    EXPECT_TRUE(lock->Close());
    EXPECT_FALSE(lock->held());
    EXPECT_TRUE(lock->Close()) << "a second close does nothing";
  }
  EXPECT_TRUE(std::filesystem::exists(fresh.Home + "/sync/lock")) << "never removed";

  // Existing folder and file keep their modes.
  const bus::Paths kept = *bus::ResolvePaths(base + "/kept");
  std::filesystem::create_directories(kept.Home + "/sync");
  ::chmod((kept.Home + "/sync").c_str(), 0750);
  testing::WriteFileOrDie(kept.Home + "/sync/lock", "", 0640);
  {
    Result<syncLock> lock = acquireSyncLock(kept);
    ASSERT_TRUE(lock) << lock.error().message();
  }
  EXPECT_EQ(ModeOf(kept.Home + "/sync"), 0750u);
  EXPECT_EQ(ModeOf(kept.Home + "/sync/lock"), 0640u);

  // A folder in the lock file's place is an open error.
  const bus::Paths blocked = *bus::ResolvePaths(base + "/blocked");
  std::filesystem::create_directories(blocked.Home + "/sync/lock");
  Result<syncLock> refused = acquireSyncLock(blocked);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "open " + blocked.Home + "/sync/lock: Is a directory");
}

TEST(SyncLockTest, LockFileModes) {
  testing::TempDir tmp;
  CheckLockFileModesIn(tmp.Join("own"));
  std::optional<std::string> other = testing::MakeOtherUserDir(tmp);
  if (!other) return;
  ASSERT_TRUE(testing::RunAsOtherUser([&] { CheckLockFileModesIn(*other); }));
}

TEST(SyncLockTest, DestroyingTheHolderReleases) {
  testing::TempDir tmp;
  const bus::Paths paths = *bus::ResolvePaths(tmp.Join("home"));
  { Result<syncLock> first = acquireSyncLock(paths); ASSERT_TRUE(first); }
  // Taken again at once: the destructor released it.
  Result<syncLock> second = acquireSyncLock(paths);
  ASSERT_TRUE(second);
  // A lock held here keeps another descriptor of this very process out.
  int fd = ::open((paths.Home + "/sync/lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ASSERT_TRUE(second->Close());
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

}  // namespace sync_lock_test
}  // namespace vantle::sync
