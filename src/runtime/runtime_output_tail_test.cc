/*
 * Tests the output tail against a scripted source, a collecting sink and real directories,
 * changing the filesystem between reads to reach each failure path. ScriptedSource hands data out
 * in fixed pieces and runs a hook before every read; because copyRuntimeOutputTail rewrites the
 * log after each read that returned data, the hook sees exactly the version the previous piece
 * left. CollectingSink keeps every byte it is given, so a test can show the input was passed on in
 * full even when the log or the sink fails. Each test works in its own TempDir, and TempLeftovers
 * checks that no temporary file beside the log survived.
 */
#include "runtime/runtime_output_tail.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "testing/cli_process.h"
#include "testing/other_user.h"
#include "testing/other_user_dir.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace runtime_output_tail_test {

using ::vantle::testing::MakeOtherUserDir;
using ::vantle::testing::PathExists;
using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::RunAsOtherUser;
using ::vantle::testing::TempDir;
using ::vantle::testing::WriteFileOrDie;

// n bytes of every value, the same for the same seed.
std::string RandomBytes(size_t n, unsigned seed = 7) {
  // A fixed seed yields the same bytes on every run, so a test can rebuild the expected log
  // content from the same string it fed in.
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  // Masking to 0xff gives every byte value, NUL included, so the log and the sink are checked with
  // binary content rather than text.
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// Hands out data in pieces of at most pieceSize (and at most what the reader
// asks for), then the end of the input, or failWith once everything was read.
// beforeRead runs before every read with the number of the read (from 0).
class ScriptedSource : public RuntimeOutputSource {
 public:
  ScriptedSource(std::string data, size_t pieceSize)
      : data_(std::move(data)), pieceSize_(pieceSize) {}

  Result<size_t> Read(char* buf, size_t size) override {
    // The hook runs before the counter is raised, so the first call sees 0 and read n sees the log
    // as written after n pieces.
    if (beforeRead) beforeRead(reads_);
    ++reads_;
    // Compared against kRuntimeOutputTailReadSize to show the copy always asks for its whole
    // buffer, whatever piece size the source answers with.
    largestAsk = std::max(largestAsk, size);
    // Once all data is out, every later call answers failWith when it is set, otherwise counts an
    // end and returns 0; endsSeen of 1 shows the copy stopped at the first end.
    if (offset_ == data_.size()) {
      if (failWith) return Fail(*failWith);
      ++endsSeen;
      return 0;
    }
    // Example: asked for 32768 with pieceSize 700 and 5000 bytes of data, the reads return 700
    // seven times, then 100, then the end.
    size_t n = std::min({size, pieceSize_, data_.size() - offset_});
    std::memcpy(buf, data_.data() + offset_, n);
    offset_ += n;
    return n;
  }

  size_t consumed() const { return offset_; }
  int reads() const { return reads_; }

  std::function<void(int read)> beforeRead;
  std::optional<Error> failWith;
  size_t largestAsk = 0;
  int endsSeen = 0;

 private:
  std::string data_;
  size_t pieceSize_;
  size_t offset_ = 0;
  int reads_ = 0;
};

// Collects what it is given; fails every write with failWith when set.
class CollectingSink : public RuntimeOutputSink {
 public:
  Status Write(std::string_view bytes) override {
    // Appended before failing, so got also holds the bytes handed to writes that failed.
    got.append(bytes);
    if (failWith) return Fail(*failWith);
    return Ok();
  }
  std::string got;
  std::optional<Error> failWith;
};

// The names in dir that begin with the temporary prefix.
std::vector<std::string> TempLeftovers(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    // The prefix starts with ".runtime-tail-", so "." and ".." never match.
    if (std::string_view(e->d_name).starts_with(kRuntimeOutputTailTempPrefix)) {
      out.emplace_back(e->d_name);
    }
  }
  ::closedir(d);
  return out;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // lstat does not follow a final symlink; a missing path answers 0, which never equals an
  // expected mode. The mask keeps the permission, setuid, setgid and sticky bits and drops the
  // file type.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(RuntimeOutputTailTest, AppendBoundedTailKeepsTheNewestBytes) {
  struct Case {
    std::string tail, piece;
    size_t limit;
    std::string want;
  };
  // Worked cases: "abc"+"def" makes six bytes and the first is erased, giving "bcdef"; a piece of
  // at least limit bytes, as "defghij", replaces the tail with its own last five, "fghij".
  const std::vector<Case> cases = {
      {"", "abc", 5, "abc"},        {"abc", "de", 5, "abcde"},      {"abc", "def", 5, "bcdef"},
      {"abc", "defgh", 5, "defgh"}, {"abc", "defghij", 5, "fghij"}, {"abcde", "", 5, "abcde"},
  };
  for (const Case& c : cases) {
    std::string tail = c.tail;
    appendBoundedTail(tail, c.piece, c.limit);
    EXPECT_EQ(tail, c.want) << c.tail << " + " << c.piece;
  }
}

TEST(RuntimeOutputTailTest, LogHoldsTheLastBytesOfTheStream) {
  struct Case {
    size_t size;
    size_t pieceSize;
    size_t limit;
  };
  // With reads of 32768, 40000 bytes come in 32768 then 7232; 80000 bytes keep data[14464, 80000).
  const std::vector<Case> cases = {
      {3000, 3000, 1024},     // in one piece
      {3000, 7, 1024},        // in many small pieces
      {40000, 40000, 65536},  // two reads, kept whole
      {80000, 80000, 65536},  // the last 65536
      {80000, 1000, 65536},   //   also in pieces
      {10, 10, 65536},        // short
      {0, 1, 65536},          // empty input: an empty log
      {1024, 1024, 1024},     // exactly the limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes in pieces of " + std::to_string(c.pieceSize) +
                 ", limit " + std::to_string(c.limit));
    TempDir tmp;
    const std::string log = tmp.Join("run.log");
    const std::string data = RandomBytes(c.size);
    ScriptedSource input(data, c.pieceSize);
    CollectingSink sink;
    Status copied = copyRuntimeOutputTail(input, sink, log, c.limit);
    ASSERT_TRUE(copied) << copied.error().message();
    ASSERT_TRUE(PathExists(log));
    // For empty input keep is 0 and the expected log is empty; the log still exists because the
    // final write runs after the end.
    const size_t keep = std::min(c.size, c.limit);
    EXPECT_EQ(ReadFileOrEmpty(log), data.substr(c.size - keep));
    EXPECT_EQ(sink.got, data) << "every byte reaches the sink";
    EXPECT_EQ(input.largestAsk, kRuntimeOutputTailReadSize);
    EXPECT_EQ(input.endsSeen, 1);
    EXPECT_TRUE(TempLeftovers(tmp.path()).empty());
  }
}

TEST(RuntimeOutputTailTest, LogIsRewrittenAfterEveryRead) {
  TempDir tmp;
  const std::string log = tmp.Join("run.log");
  const std::string data = RandomBytes(5000, 3);
  const size_t piece = 700;
  ScriptedSource input(data, piece);
  // Before read n, n pieces of 700 bytes were written; e.g. before read 3 seen is 2100 and keep
  // 2048, so the log must be data[52, 2100). From read 8 on, seen stays at 5000.
  input.beforeRead = [&](int read) {
    if (read == 0) {
      EXPECT_FALSE(PathExists(log)) << "no log before the first data";
      return;
    }
    const size_t seen = std::min(data.size(), static_cast<size_t>(read) * piece);
    const size_t keep = std::min<size_t>(seen, 2048);
    EXPECT_EQ(ReadFileOrEmpty(log), data.substr(seen - keep, keep)) << "before read " << read;
    EXPECT_EQ(ModeOf(log), 0600u);
  };
  DiscardRuntimeOutputSink sink;
  ASSERT_TRUE(copyRuntimeOutputTail(input, sink, log, 2048));
  EXPECT_EQ(ReadFileOrEmpty(log), data.substr(data.size() - 2048));
}

TEST(RuntimeOutputTailTest, MissingDirectoryIsMadePrivateAndLogIsPrivateWhateverTheUmask) {
  TempDir tmp;
  // Only runtime-logs is missing, the one level makeLogDir creates.
  ASSERT_EQ(::mkdir(tmp.Join("bus").c_str(), 0700), 0);
  const std::string dir = tmp.Join("bus/runtime-logs");
  const std::string log = dir + "/sess_x.log";
  // A zero umask would leave any looser mode visible, so 0700 and 0600 must come from the code
  // itself; it is restored before the first assertion can return.
  const mode_t old = ::umask(0);
  ScriptedSource input("hello", 5);
  DiscardRuntimeOutputSink sink;
  Status copied = copyRuntimeOutputTail(input, sink, log, 1024);
  ::umask(old);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(log), 0600u);
  EXPECT_EQ(ReadFileOrEmpty(log), "hello");

  // A log replaced over an older, looser file gets 0600 all the same.
  ::chmod(log.c_str(), 0644);
  ASSERT_TRUE(writeRuntimeOutputTailLog(log, "again"));
  EXPECT_EQ(ModeOf(log), 0600u);
  EXPECT_EQ(ReadFileOrEmpty(log), "again");
  EXPECT_TRUE(TempLeftovers(dir).empty());
}

// A runtime outlives its home (an uninstall, a home moved away): its tail
// never makes the home again, only the log's own folder while the folder
// above it is there; the output keeps going to the sink to its end.
TEST(RuntimeOutputTailTest, AGoneHomeIsNeverMadeAgain) {
  struct Case {
    std::string name;
    // Done to the home just before the read of that number (-1: never).
    int atRead;
    std::function<void(const std::string& home, const std::string& moved)> act;
    bool logDirBack;  // the log's folder is there at the end
  };
  // Reads 0 and 1 deliver 1000 bytes each and are logged before the act at read 2; once bus is
  // gone, the next mkdir of runtime-logs fails with ENOENT and the log is given up.
  const std::vector<Case> cases = {
      {"home moved away",
       2,
       [](const std::string& home, const std::string& moved) {
         ASSERT_EQ(::rename(home.c_str(), moved.c_str()), 0);
       },
       false},
      {"home moved away and another made in its place without its bus folder",
       2,
       [](const std::string& home, const std::string& moved) {
         ASSERT_EQ(::rename(home.c_str(), moved.c_str()), 0);
         ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
       },
       false},
      {"only the log folder removed: made again",
       2,
       [](const std::string& home, const std::string& moved) {
         ASSERT_EQ(::rename((home + "/bus/runtime-logs").c_str(), moved.c_str()), 0);
       },
       true},
      {"no bus folder from the start", 0,
       [](const std::string& home, const std::string&) {
         ASSERT_EQ(::rmdir((home + "/bus").c_str()), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string home = tmp.Join("home");
    const std::string moved = tmp.Join("moved");
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((home + "/bus").c_str(), 0700), 0);
    const std::string log = home + "/bus/runtime-logs/sess_x.log";
    const std::string data = RandomBytes(6000, 13);
    ScriptedSource input(data, 1000);
    input.beforeRead = [&](int read) {
      // The act runs inside the source's read, between two log writes.
      if (read == c.atRead) c.act(home, moved);
    };
    CollectingSink sink;
    Status copied = copyRuntimeOutputTail(input, sink, log, 4096);
    EXPECT_EQ(sink.got, data) << "every byte passes through";
    EXPECT_EQ(input.endsSeen, 1);
    if (c.logDirBack) {
      ASSERT_TRUE(copied) << copied.error().message();
      EXPECT_EQ(ModeOf(home + "/bus/runtime-logs"), 0700u);
      EXPECT_EQ(ReadFileOrEmpty(log), data.substr(data.size() - 4096));
      continue;
    }
    // Since the final write is skipped once the log is given up, the result is the first log
    // error, the ENOENT.
    ASSERT_FALSE(copied);
    EXPECT_TRUE(runtimeOutputTailLogDirGone(copied.error())) << copied.error().message();
    EXPECT_FALSE(PathExists(home + "/bus")) << "nothing of the home is made again";
    if (c.atRead > 0) {
      // The moved home keeps the version written before it went.
      EXPECT_EQ(ReadFileOrEmpty(moved + "/bus/runtime-logs/sess_x.log"), data.substr(0, 2000));
      EXPECT_TRUE(TempLeftovers(moved + "/bus/runtime-logs").empty());
    }
  }
}

// Five reads of 1000 deliver all 5000 bytes, each followed by a failed write (makeLogDir finds a
// regular file: ENOTDIR); the hook at read 5 runs just before the end and the final write.
TEST(RuntimeOutputTailTest, FailedWritesGoOnAndTheFinalWriteDecides) {
  // The log's directory is a regular file (ENOTDIR) while the data comes;
  // then, just before the end of the input, what the test does here.
  struct Case {
    std::string name;
    std::function<void(const std::string& dir, const std::string& log)> beforeEnd;
    int wantErrno;
  };
  const std::vector<Case> cases = {
      {"directory fixed: the first failure is the result",
       [](const std::string& dir, const std::string&) {
         ::unlink(dir.c_str());
         ::mkdir(dir.c_str(), 0700);
       },
       ENOTDIR},
      {"final rename fails too: its error wins",
       [](const std::string& dir, const std::string& log) {
         ::unlink(dir.c_str());
         ::mkdir(dir.c_str(), 0700);
         ::mkdir(log.c_str(), 0700);  // a directory where the log goes
       },
       EISDIR},
      {"still broken: the final error", [](const std::string&, const std::string&) {}, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string dir = tmp.Join("logs");
    const std::string log = dir + "/run.log";
    // The log's directory path is taken by a regular file, so every write fails with ENOTDIR until
    // a case replaces it.
    WriteFileOrDie(dir, "not a directory");
    const std::string data = RandomBytes(5000);
    ScriptedSource input(data, 1000);
    input.beforeRead = [&](int read) {
      if (read == 5) c.beforeEnd(dir, log);  // the sixth read reports the end
    };
    CollectingSink sink;
    Status copied = copyRuntimeOutputTail(input, sink, log, 1024);
    ASSERT_FALSE(copied);
    EXPECT_TRUE(copied.error().IsErrno(c.wantErrno)) << copied.error().message();
    EXPECT_EQ(input.consumed(), data.size()) << "the input is drained";
    EXPECT_EQ(sink.got, data);
    EXPECT_TRUE(TempLeftovers(dir).empty());
    // The log can exist only in the first case, where the final write succeeded with the last 1024
    // bytes.
    if (c.wantErrno == ENOTDIR && PathExists(log)) {
      EXPECT_EQ(ReadFileOrEmpty(log), data.substr(data.size() - 1024)) << "the final version";
    }
  }
}

TEST(RuntimeOutputTailTest, SinkErrorsComeLastAndReadErrorsStopAtOnce) {
  TempDir tmp;
  const std::string log = tmp.Join("run.log");
  {
    // Three 1000-byte pieces; every log write succeeds, so the sink's error is the result, and the
    // sink is still written after its first failure.
    ScriptedSource input(RandomBytes(3000), 1000);
    CollectingSink sink;
    const Error broken = Error::Errno(EPIPE, "write");
    sink.failWith = broken;
    Status copied = copyRuntimeOutputTail(input, sink, log, 1024);
    ASSERT_FALSE(copied);
    EXPECT_TRUE(copied.error().Is(broken));
    EXPECT_EQ(input.consumed(), 3000u);
    EXPECT_EQ(sink.got.size(), 3000u) << "the sink is written after its failure too";
  }
  {
    const std::string data = RandomBytes(2500, 11);
    // Reads 0 to 2 return 1000, 1000 and 500 bytes; read 3 fails with EIO, giving four reads, and
    // the log keeps the version written after 2500 bytes.
    ScriptedSource input(data, 1000);
    const Error readFailed = Error::Errno(EIO, "read");
    input.failWith = readFailed;
    // A sink error is remembered but the read error ends the copy.
    CollectingSink sink;
    sink.failWith = Error("sink");
    Status copied = copyRuntimeOutputTail(input, sink, log, 1024);
    ASSERT_FALSE(copied);
    EXPECT_TRUE(copied.error().Is(readFailed));
    EXPECT_EQ(ReadFileOrEmpty(log), data.substr(data.size() - 1024)) << "the last good version";
    EXPECT_EQ(input.reads(), 4);
  }
}

TEST(RuntimeOutputTailTest, DescriptorSourceReadsToTheEndAndReportsErrors) {
  TempDir tmp;
  // 70000 bytes from a file arrive in reads of at most 32768 until read() returns 0; the log holds
  // the last 65536.
  const std::string data = RandomBytes(70000, 5);
  const std::string in = tmp.Join("in");
  WriteFileOrDie(in, data);
  const int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FdRuntimeOutputSource input(fd);
  DiscardRuntimeOutputSink sink;
  const std::string log = tmp.Join("run.log");
  ASSERT_TRUE(copyRuntimeOutputTail(input, sink, log, 65536));
  ::close(fd);
  EXPECT_EQ(ReadFileOrEmpty(log), data.substr(data.size() - 65536));

  // Reading a directory fails: the copy ends with that error.
  const int dirFd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  FdRuntimeOutputSource dirInput(dirFd);
  Status copied = copyRuntimeOutputTail(dirInput, sink, tmp.Join("other.log"), 1024);
  ::close(dirFd);
  ASSERT_FALSE(copied);
  EXPECT_TRUE(copied.error().IsErrno(EISDIR)) << copied.error().message();
  EXPECT_FALSE(PathExists(tmp.Join("other.log")));
}

TEST(RuntimeOutputTailTest, UnwritableDirectoryAsAnotherUserDrainsAndFails) {
  TempDir tmp;
  // MakeOtherUserDir gives no directory without root, and the test is skipped.
  std::optional<std::string> own = MakeOtherUserDir(tmp);
  if (!own) GTEST_SKIP() << "needs root to run a piece as another user";
  const std::string dir = *own + "/logs";
  const std::string log = dir + "/run.log";
  const std::string data = RandomBytes(100000, 9);
  ASSERT_TRUE(RunAsOtherUser([&] {
    // The directory exists, so makeLogDir succeeds, but 0500 denies creating the temporary file:
    // every one of the many writes fails with EACCES, including the final one whose error is
    // returned.
    ASSERT_EQ(::mkdir(dir.c_str(), 0500), 0);
    ScriptedSource input(data, 4096);
    CollectingSink sink;
    Status copied = copyRuntimeOutputTail(input, sink, log, 65536);
    ASSERT_FALSE(copied);
    EXPECT_TRUE(copied.error().IsErrno(EACCES)) << copied.error().message();
    EXPECT_EQ(input.consumed(), data.size()) << "the input is drained";
    EXPECT_EQ(input.endsSeen, 1);
    EXPECT_EQ(sink.got, data);
  }));
  // Checked after RunAsOtherUser returns, as the test's own user.
  EXPECT_FALSE(PathExists(log));
  EXPECT_TRUE(TempLeftovers(dir).empty());
}

}  // namespace runtime_output_tail_test
}  // namespace vantle::bus
