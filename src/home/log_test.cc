#include "home/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_lock.h"
#include "base/private_file.h"
#include "base/unique_fd.h"
#include "testing/capture_log_writer.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace log_test {

using namespace std::chrono_literals;
using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::TempDir;
using ::vantle::testing::WriteFileOrDie;

// 2026-01-02T03:04:05Z.
const Time kSecond = Time(std::chrono::sys_days{std::chrono::year{2026} / 1 / 2}) + 3h + 4min + 5s;

using CaptureWriter = ::vantle::testing::CaptureLogWriter;

Paths HomePaths(const TempDir& dir) {
  Paths paths;
  paths.Home = dir.Join("home");
  paths.Logs = paths.Home + "/logs";
  return paths;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(StructuredLoggerTest, LineFormat) {
  TempDir dir;
  FakeClock clock(kSecond);
  CaptureWriter out;
  Result<std::unique_ptr<structuredLogger>> log = newStructuredLogger(&out, &clock, HomePaths(dir));
  ASSERT_TRUE(log) << log.error().message();

  (*log)->info("daemon.started");
  clock.Advance(120ms);
  SortedJSON data;
  data["zeta"] = "<z&>";
  data["alpha"] = 7;
  data["mid"] = true;
  (*log)->warn("socket.write_failed", data);
  clock.Advance(1ns);
  (*log)->write("info", "x", SortedJSON::object());

  EXPECT_EQ(out.writes(),
            (std::vector<std::string>{
                R"({"component":"vantlebus","data":{},"level":"info","msg":"daemon.started","ts":"2026-01-02T03:04:05Z"})"
                "\n",
                R"({"component":"vantlebus","data":{"alpha":7,"mid":true,"zeta":"\u003cz\u0026\u003e"},"level":"warn","msg":"socket.write_failed","ts":"2026-01-02T03:04:05.12Z"})"
                "\n",
                R"({"component":"vantlebus","data":{},"level":"info","msg":"x","ts":"2026-01-02T03:04:05.120000001Z"})"
                "\n",
            }));
}

TEST(StructuredLoggerTest, InjectedWriterTouchesNoDiskAndClosesCleanly) {
  TempDir dir;
  Paths paths = HomePaths(dir);
  CaptureWriter out;
  Result<std::unique_ptr<structuredLogger>> log = newStructuredLogger(&out, nullptr, paths);
  ASSERT_TRUE(log) << log.error().message();
  (*log)->info("before");
  EXPECT_TRUE((*log)->close());
  (*log)->info("after");
  EXPECT_TRUE((*log)->close()) << "a second close is harmless";
  EXPECT_EQ(out.writes().size(), 1u);
  EXPECT_EQ(ModeOf(paths.Home), 0u) << "no directory may be created";
}

TEST(StructuredLoggerTest, OpensTheLogFilePrivately) {
  TempDir dir;
  Paths paths = HomePaths(dir);
  ASSERT_EQ(mkdir(paths.Home.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(paths.Logs.c_str(), 0755), 0);
  ASSERT_EQ(chmod(paths.Logs.c_str(), 0755), 0);  // whatever the umask
  const std::string file = paths.Logs + "/vantled.jsonl";
  WriteFileOrDie(file, "{\"earlier\":1}\n", 0640);

  FakeClock clock(kSecond);
  Result<std::unique_ptr<structuredLogger>> log = newStructuredLogger(nullptr, &clock, paths);
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_EQ(ModeOf(paths.Logs), 0700u);
  EXPECT_EQ(ModeOf(file), 0640u) << "an existing file keeps its mode";
  (*log)->info("daemon.started", SortedJSON{{"pid", 42}});
  EXPECT_EQ(ReadFileOrEmpty(file),
            "{\"earlier\":1}\n"
            R"({"component":"vantlebus","data":{"pid":42},"level":"info","msg":"daemon.started","ts":"2026-01-02T03:04:05Z"})"
            "\n");
  EXPECT_TRUE((*log)->close());

  // A new home: directories made 0700, the file 0600.
  TempDir other;
  Paths fresh = HomePaths(other);
  Result<std::unique_ptr<structuredLogger>> log2 = newStructuredLogger(nullptr, nullptr, fresh);
  ASSERT_TRUE(log2) << log2.error().message();
  EXPECT_EQ(ModeOf(fresh.Logs), 0700u);
  EXPECT_EQ(ModeOf(fresh.Logs + "/vantled.jsonl"), 0600u);
  EXPECT_TRUE((*log2)->close());
}

TEST(StructuredLoggerTest, OpenFailureIsReturned) {
  TempDir dir;
  Paths paths = HomePaths(dir);
  WriteFileOrDie(paths.Home, "not a directory");
  Result<std::unique_ptr<structuredLogger>> log = newStructuredLogger(nullptr, nullptr, paths);
  ASSERT_FALSE(log);
  EXPECT_TRUE(log.error().IsErrno(ENOTDIR)) << log.error().message();
}

// A log file whose writes can be cut short, as on a full disk: the next
// write writes only its first `limit` bytes (0 fails with ENOSPC); a negative
// limit writes everything.
class ShortWriteFile : public LogWriter {
 public:
  explicit ShortWriteFile(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)),
        appender_([this](int fd, const void* bytes, size_t count) -> ssize_t {
          const long limit = std::exchange(next_limit_, -1);
          if (limit == 0) {
            errno = ENOSPC;
            return -1;
          }
          if (limit > 0) count = std::min(count, static_cast<size_t>(limit));
          return ::write(fd, bytes, count);
        }) {}
  ~ShortWriteFile() override { ::close(fd_); }
  void Write(std::string_view bytes) override { appender_.Append(fd_, bytes); }
  void CutNextWriteTo(long limit) { next_limit_ = limit; }
  bool torn() const { return appender_.torn(); }

 private:
  int fd_;
  long next_limit_ = -1;
  LogLineAppender appender_;
};

TEST(StructuredLoggerTest, LineAfterATornWriteStartsOnALineOfItsOwn) {
  TempDir dir;
  const std::string path = dir.Join("vantled.jsonl");
  ShortWriteFile file(path);
  FakeClock clock(kSecond);
  Result<std::unique_ptr<structuredLogger>> log = newStructuredLogger(&file, &clock, HomePaths(dir));
  ASSERT_TRUE(log) << log.error().message();

  struct Step {
    std::string msg;
    long limit;  // of its write, as for CutNextWriteTo
    bool torn;   // the file ends inside a line afterwards
  };
  const std::vector<Step> steps = {
      {"whole", -1, false},
      {"cut.mid_line", 20, true},
      {"failed.after_cut", 0, true},      // nothing written: still inside the line
      {"after.failure", -1, false},       // behind a line feed
      {"failed.clean", 0, false},         // nothing written on a clean end
      {"after.clean_failure", -1, false}, // no empty line before it
      {"cut.again", 5, true},
      {"cut.to_line_feed", 1, false},     // only the leading line feed got out
      {"last", -1, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.msg);
    file.CutNextWriteTo(step.limit);
    (*log)->info(step.msg);
    EXPECT_EQ(file.torn(), step.torn);
  }

  // Every line is either a whole record or the torn start of one; the torn
  // ones never swallow the record that follows them.
  std::vector<std::string> whole;
  std::vector<std::string> torn;
  for (const std::string& line : Lines(ReadFileOrEmpty(path))) {
    ASSERT_FALSE(line.empty()) << "no empty line";
    SortedJSON record = SortedJSON::parse(line, nullptr, false);
    if (record.is_discarded()) {
      torn.push_back(line);
    } else {
      whole.push_back(record["msg"].get<std::string>());
    }
  }
  EXPECT_EQ(whole, (std::vector<std::string>{"whole", "after.failure", "after.clean_failure",
                                             "last"}));
  EXPECT_EQ(torn, (std::vector<std::string>{
                      R"({"component":"vantle)", R"({"com)"}));
}

// The descriptor number of a closed log is soon reused (by a client socket or
// the database); a late line must never reach whatever holds it then.
TEST(StructuredLoggerTest, LinesAfterCloseAreDropped) {
  TempDir dir;
  Paths paths = HomePaths(dir);
  Result<std::unique_ptr<structuredLogger>> log = newStructuredLogger(nullptr, nullptr, paths);
  ASSERT_TRUE(log) << log.error().message();
  (*log)->info("before");
  ASSERT_TRUE((*log)->close());

  const std::string bystander = dir.Join("bystander");
  int fd = open(bystander.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  (*log)->warn("late.timer");
  close(fd);

  EXPECT_EQ(ReadFileOrEmpty(bystander), "");
  std::vector<std::string> lines = Lines(ReadFileOrEmpty(paths.Logs + "/vantled.jsonl"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"msg\":\"before\""), std::string::npos);
}

TEST(StructuredLoggerTest, ConcurrentWritersProduceWholeLines) {
  TempDir dir;
  Paths paths = HomePaths(dir);
  Result<std::unique_ptr<structuredLogger>> log = newStructuredLogger(nullptr, nullptr, paths);
  ASSERT_TRUE(log) << log.error().message();

  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string padding(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        (*log)->info("load", SortedJSON{{"thread", t}, {"i", i}, {"pad", padding}});
      }
    });
  }
  for (std::thread& th : threads) th.join();
  ASSERT_TRUE((*log)->close());

  std::vector<std::string> lines = Lines(ReadFileOrEmpty(paths.Logs + "/vantled.jsonl"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> per_thread(kThreads, 0);
  for (const std::string& line : lines) {
    SortedJSON parsed = SortedJSON::parse(line, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(parsed.is_object()) << line;
    ++per_thread.at(parsed["data"]["thread"].get<int>());
  }
  for (int count : per_thread) EXPECT_EQ(count, kLines);
}

// The lines of the log file at path and of its older copy, parsed; a line
// that is no JSON object fails the test.
struct RolledLines {
  std::vector<SortedJSON> older;    // path + ".1"
  std::vector<SortedJSON> current;  // path
};

RolledLines ReadRolledLines(const std::string& path) {
  RolledLines out;
  for (auto [file, into] : {std::pair{path + ".1", &out.older}, std::pair{path, &out.current}}) {
    for (const std::string& line : Lines(ReadFileOrEmpty(file))) {
      SortedJSON parsed = SortedJSON::parse(line, nullptr, /*allow_exceptions=*/false);
      EXPECT_TRUE(parsed.is_object()) << file << ": " << line;
      into->push_back(std::move(parsed));
    }
  }
  return out;
}

off_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The daemon's logger and writers that open the file for each line (as
// library sync does) write at once from several threads into a log with a
// small limit. Whatever the two files hold is whole, never repeated, and for
// every thread the newest lines without a gap; when the two files can hold
// everything, nothing is missing.
TEST(StructuredLoggerTest, RollsOverWithoutLosingSplittingOrRepeatingALine) {
  constexpr int kLoggerThreads = 4;
  constexpr int kLineThreads = 4;  // one RollingLogFile per line
  constexpr int kThreads = kLoggerThreads + kLineThreads;
  constexpr int kLines = 100;
  const std::string padding(150, 'p');
  struct Case {
    std::string name;
    std::int64_t limit;
    bool holdsEverything;  // the two files have room for every line
  };
  // Every line is about 240 bytes, 8 * 100 of them about 190 KB.
  const std::vector<Case> cases = {
      {"one rollover", 160 * 1024, true},
      {"many rollovers", 4 * 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Paths paths = HomePaths(dir);
    const std::string file = paths.Logs + "/vantled.jsonl";
    Result<std::unique_ptr<structuredLogger>> log =
        newStructuredLogger(nullptr, nullptr, paths, c.limit);
    ASSERT_TRUE(log) << log.error().message();

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          SortedJSON data{{"thread", t}, {"i", i}, {"pad", padding}};
          if (t < kLoggerThreads) {
            (*log)->info("load", data);
            continue;
          }
          Result<std::unique_ptr<RollingLogFile>> own = RollingLogFile::Open(file, c.limit);
          ASSERT_TRUE(own) << own.error().message();
          SortedJSON record{{"component", "other"}, {"data", data}, {"msg", "load"}};
          (*own)->Write(EncodeJSON(record) + "\n");
        }
      });
    }
    for (std::thread& th : threads) th.join();
    ASSERT_TRUE((*log)->close());

    EXPECT_EQ(ModeOf(file), 0600u);
    EXPECT_EQ(ModeOf(file + ".1"), 0600u);
    EXPECT_LE(SizeOf(file), c.limit);
    EXPECT_LE(SizeOf(file + ".1"), c.limit);
    // The older file was moved on only once the next line did not fit.
    EXPECT_GT(SizeOf(file + ".1"), c.limit - 300);

    RolledLines rolled = ReadRolledLines(file);
    std::vector<std::vector<int>> seen(kThreads);
    for (const std::vector<SortedJSON>* lines : {&rolled.older, &rolled.current}) {
      for (const SortedJSON& line : *lines) {
        seen.at(line["data"]["thread"].get<int>()).push_back(line["data"]["i"].get<int>());
      }
    }
    for (int t = 0; t < kThreads; ++t) {
      SCOPED_TRACE("thread " + std::to_string(t));
      std::vector<int>& got = seen[t];
      // Each thread's lines stand in its own order, older file first.
      EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
      std::vector<int> newest;
      for (int i = kLines - static_cast<int>(got.size()); i < kLines; ++i) newest.push_back(i);
      EXPECT_EQ(got, newest) << "not the newest lines, or one twice";
      if (c.holdsEverything) {
        EXPECT_EQ(got.size(), static_cast<size_t>(kLines));
      }
    }
  }
}

// One writer, line by line: the limit counts the line about to be written,
// an empty file takes a line of any size, ".1" is replaced, and a rollover
// that cannot be made starts the current file afresh, telling so once.
TEST(StructuredLoggerTest, RollsOverWhenTheNextLineWouldPassTheLimit) {
  TempDir dir;
  const std::string file = dir.Join("vantled.jsonl");
  FakeClock clock(kSecond);
  UniqueFd said(
      ::open(dir.Join("stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  ASSERT_TRUE(said);
  Result<std::unique_ptr<RollingLogFile>> log =
      RollingLogFile::Open(file, 100, {.component = "test", .clock = &clock, .textFd = said.get()});
  ASSERT_TRUE(log) << log.error().message();
  auto line = [](char c, size_t size) { return std::string(size - 1, c) + "\n"; };
  struct Step {
    std::string line;
    std::string older;    // ".1" afterwards
    std::string current;  // the file afterwards
  };
  const std::vector<Step> steps = {
      {line('a', 60), "", line('a', 60)},
      {line('b', 40), "", line('a', 60) + line('b', 40)},  // exactly 100 bytes
      {line('c', 1), line('a', 60) + line('b', 40), line('c', 1)},
      {line('d', 150), line('c', 1), line('d', 150)},  // past the limit: alone in a new file
      {line('e', 10), line('d', 150), line('e', 10)},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line.substr(0, 1));
    (*log)->Write(step.line);
    EXPECT_EQ(ReadFileOrEmpty(file + ".1"), step.older);
    EXPECT_EQ(ReadFileOrEmpty(file), step.current);
  }

  // ".1" a folder with something in it: the rename fails, the file starts
  // afresh with the note before the line; the folder stays as it was.
  ASSERT_EQ(::unlink((file + ".1").c_str()), 0);
  ASSERT_EQ(::mkdir((file + ".1").c_str(), 0700), 0);
  WriteFileOrDie(file + ".1/keep", "keep");
  (*log)->Write(line('f', 95));
  const std::string cause = "rename " + file + ": Is a directory";
  const std::string note =
      R"({"component":"test","data":{"error":")" + cause + R"(","path":")" + file +
      R"(","started_afresh":true},"level":"warn","msg":"log.rollover_failed","ts":"2026-01-02T03:04:05Z"})"
      "\n";
  EXPECT_EQ(ReadFileOrEmpty(file), note + line('f', 95));
  const std::string text = "log rollover failed (" + cause + "); started " + file + " afresh\n";
  EXPECT_EQ(ReadFileOrEmpty(dir.Join("stderr")), text);
  // Told once: the next failure only starts the file afresh.
  (*log)->Write(line('g', 60));
  EXPECT_EQ(ReadFileOrEmpty(file), line('g', 60));
  EXPECT_EQ(ReadFileOrEmpty(dir.Join("stderr")), text);
  EXPECT_EQ(ReadFileOrEmpty(file + ".1/keep"), "keep");
  EXPECT_TRUE((*log)->Close());
  (*log)->Write(line('h', 5));
  EXPECT_EQ(ReadFileOrEmpty(file), line('g', 60)) << "nothing after close";
}

// The daemon's logger and a writer of its own (as library sync's) fill a log
// of the real limit while a folder stands at ".1": the log never holds more
// than the limit and one line, it is emptied only once full, a writer tells
// of it on standard error only once, and the folder is left alone.
TEST(StructuredLoggerTest, AFailedRolloverStillKeepsTheLogBounded) {
  TempDir dir;
  Paths paths = HomePaths(dir);
  const std::string file = paths.Logs + "/vantled.jsonl";
  ASSERT_TRUE(MkdirAll(file + ".1", 0700));
  WriteFileOrDie(file + ".1/keep", "keep");
  FakeClock clock(kSecond);
  Result<std::unique_ptr<structuredLogger>> log = newStructuredLogger(nullptr, &clock, paths);
  ASSERT_TRUE(log) << log.error().message();
  UniqueFd said(
      ::open(dir.Join("stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  ASSERT_TRUE(said);
  Result<std::unique_ptr<RollingLogFile>> other = RollingLogFile::Open(
      file, kLogRolloverBytes, {.component = "other", .clock = &clock, .textFd = said.get()});
  ASSERT_TRUE(other) << other.error().message();

  const SortedJSON data{{"pad", std::string(4000, 'p')}};
  const std::string otherLine = std::string(3000, 'o') + "\n";
  constexpr off_t kLongestLine = 4200;  // the logger's, with its keys and time
  off_t peak = 0;
  int emptied = 0;
  // About 30 MiB of lines, a third of them from the other writer.
  for (int i = 0; i < 7500; ++i) {
    const off_t before = SizeOf(file);
    if (i % 3 == 0) {
      (*other)->Write(otherLine);
    } else {
      (*log)->info("load", data);
    }
    const off_t after = SizeOf(file);
    if (after < before) ++emptied;
    peak = std::max(peak, after);
  }
  EXPECT_LE(peak, kLogRolloverBytes + kLongestLine);
  EXPECT_GT(peak, kLogRolloverBytes - kLongestLine) << "emptied before it was full";
  EXPECT_GE(emptied, 2);
  EXPECT_EQ(ReadFileOrEmpty(file + ".1/keep"), "keep");
  ASSERT_TRUE((*log)->close());
  const std::string text = ReadFileOrEmpty(dir.Join("stderr"));
  EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

// Writers of one file share its rollovers: a writer whose file another moved
// away goes on in the new file, and a rollover waits for the writer that
// holds the file's lock (here the test, as another process would).
TEST(StructuredLoggerTest, WritersFollowEachOthersRollover) {
  TempDir dir;
  const std::string file = dir.Join("vantled.jsonl");
  Result<std::unique_ptr<RollingLogFile>> first = RollingLogFile::Open(file, 100);
  Result<std::unique_ptr<RollingLogFile>> second = RollingLogFile::Open(file, 100);
  ASSERT_TRUE(first && second);
  auto line = [](char c, size_t size) { return std::string(size - 1, c) + "\n"; };
  (*first)->Write(line('a', 60));
  (*second)->Write(line('b', 60));
  (*first)->Write(line('c', 30));
  EXPECT_EQ(ReadFileOrEmpty(file + ".1"), line('a', 60));
  EXPECT_EQ(ReadFileOrEmpty(file), line('b', 60) + line('c', 30));

  UniqueFd other(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(other);
  ASSERT_TRUE(LockFileExclusive(other.get(), file));
  std::thread waiting([&] { (*first)->Write(line('d', 20)); });  // 90 + 20 > 100
  ASSERT_EQ(::rename(file.c_str(), (file + ".1").c_str()), 0);
  WriteFileOrDie(file, line('x', 2));
  ASSERT_TRUE(UnlockFile(other.get(), file));
  waiting.join();
  EXPECT_EQ(ReadFileOrEmpty(file + ".1"), line('b', 60) + line('c', 30));
  EXPECT_EQ(ReadFileOrEmpty(file), line('x', 2) + line('d', 20));
}

}  // namespace log_test
}  // namespace vantle::bus
