/*
 * Tests printing and reading the output log of a finished runtime. The wait is driven by
 * PausedTime, a fake clock that moves only when the wait pauses, so the 500 ms wait runs as
 * exactly 20 pauses of 25 ms with no real sleep. Its atPause hook lets a case write or delete the
 * log at a chosen moment. The cases cover the 80-piece cut and the line feeds added around the
 * text, the dropped partial first line of a long log, logs that are missing, unreadable, late or
 * vanishing, and one real half-second wait.
 */
#include "cmd/run/run_exit_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "testing/cli_process.h"
#include "testing/temp_dir.h"

namespace vantle::cmd {
namespace run_exit_output_test {

using namespace std::chrono_literals;
using ::vantle::testing::PathExists;
using ::vantle::testing::TempDir;
using ::vantle::testing::WriteFileOrDie;

// "line 1\n" ... "line n\n".
std::string NumberedLines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

// A clock that stands still but for the wait's own pauses, each of which
// moves it on; atPause runs after each move with the time since the start.
class PausedTime {
 public:
  // start_ is the clock's first reading, so atPause gets the time since the wait could have begun.
  PausedTime() : clock_(Time{} + std::chrono::hours(1)), start_(clock_.Now()) {}
  runtimeExitOutputTiming Timing() {
    // Each pause is counted, moves the clock on by exactly the requested step, then lets the case
    // act at the new time.
    return {clock_, [this](Duration d) {
              ++pauses;
              clock_.Advance(d);
              if (atPause) atPause(clock_.Now() - start_);
            }};
  }
  std::function<void(Duration sinceStart)> atPause;
  int pauses = 0;

 private:
  FakeClock clock_;
  Time start_;
};

TEST(RunExitOutputTest, PrintsTheLastPiecesAndRemovesTheLog) {
  struct Case {
    std::string name;
    std::string log;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"100 lines: the final empty piece is one of the 80", NumberedLines(1, 100),
       "\n" + NumberedLines(22, 100)},
      {"79 lines and the empty piece: all of it", NumberedLines(1, 79),
       "\n" + NumberedLines(1, 79)},
      {"80 lines and the empty piece: the first line goes", NumberedLines(1, 80),
       "\n" + NumberedLines(2, 80)},
      {"no final line feed: 80 full pieces", NumberedLines(1, 99) + "line 100",
       "\n" + NumberedLines(21, 99) + "line 100\n"},
      {"begins with a line feed: none added", "\nhello\n", "\nhello\n"},
      {"one partial line", "bye", "\nbye\n"},
      {"a lone line feed", "\n", "\n"},
      {"empty log: nothing", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string log = tmp.Join("sess_x.log");
    WriteFileOrDie(log, c.log);
    PausedTime time;
    std::ostringstream out;
    printRuntimeExitOutput(out, log, time.Timing());
    EXPECT_EQ(out.str(), c.want);
    EXPECT_FALSE(PathExists(log));
    // Reads at 0, 25, … 475 ms are each followed by a pause; the read at 500 ms ends the wait, so
    // there are 20 pauses.
    EXPECT_EQ(time.pauses, 20) << "reads for 500 ms, every 25 ms";
  }
}

TEST(RunExitOutputTest, ALongLogLosesItsPartialFirstLine) {
  TempDir tmp;
  const std::string log = tmp.Join("sess_x.log");
  // 70000 bytes of 100-byte lines: the last 65536 begin inside a line.
  std::string text;
  // Each line is its index and a colon padded with 'x' to 99 bytes plus a line feed: 700 lines of
  // 100 bytes make 70000.
  for (int i = 0; i < 700; ++i) {
    std::string line = std::to_string(i) + ":";
    text += line + std::string(99 - line.size(), 'x') + "\n";
  }
  WriteFileOrDie(log, text);
  runtimeExitOutputRead read = readRuntimeExitOutputTail(log, kRuntimeExitOutputBytes);
  EXPECT_TRUE(read.found);
  const std::string tail = text.substr(text.size() - 65536);
  EXPECT_EQ(read.bytes, tail.substr(tail.find('\n') + 1));
  EXPECT_TRUE(read.bytes.starts_with(std::to_string(700 - 655) + ":"));

  struct Case {
    std::string name;
    std::string text;
    size_t limit;
    std::string want;
  };
  // The first line feed is dropped with everything before it only when the file is over the limit
  // and another byte follows it; a line feed that is the read's last byte, or no line feed at all,
  // keeps everything.
  const std::vector<Case> cases = {
      {"at the limit: read whole, first line kept", "ab\ncd\n", 6, "ab\ncd\n"},
      {"over the limit: partial first line dropped", "xab\ncd\n", 6, "cd\n"},
      {"the only line feed ends the read: kept", "xxabcde\n", 6, "abcde\n"},
      {"no line feed at all: kept", "xxabcdef", 6, "abcdef"},
      {"line feed first: only it goes", "x\nabcde", 6, "abcde"},
  };
  for (const Case& c : cases) {
    WriteFileOrDie(log, c.text);
    runtimeExitOutputRead got = readRuntimeExitOutputTail(log, c.limit);
    EXPECT_TRUE(got.found) << c.name;
    EXPECT_EQ(got.bytes, c.want) << c.name;
  }

  // The printed text of the long log: its last 80 pieces.
  PausedTime time;
  std::ostringstream out;
  WriteFileOrDie(log, text);
  printRuntimeExitOutput(out, log, time.Timing());
  // 655 whole lines and the final empty piece make 656 pieces; the last 80 are 79 lines of 100
  // bytes and the empty piece.
  EXPECT_EQ(out.str(), "\n" + text.substr(text.size() - 79 * 100));
}

TEST(RunExitOutputTest, MissingUnreadableAndLateLogs) {
  TempDir tmp;
  const std::string log = tmp.Join("sess_x.log");
  {
    runtimeExitOutputRead read = readRuntimeExitOutputTail(log, 100);
    EXPECT_FALSE(read.found);
    EXPECT_EQ(read.bytes, "");
    // A directory opens but cannot be read: found, nothing in it.
    read = readRuntimeExitOutputTail(tmp.path(), 100);
    EXPECT_TRUE(read.found);
    EXPECT_EQ(read.bytes, "");
  }
  {
    SCOPED_TRACE("never written");
    PausedTime time;
    std::ostringstream out;
    // Every read misses the file, so nothing is printed; removing a log that was never there is
    // ignored.
    printRuntimeExitOutput(out, log, time.Timing());
    EXPECT_EQ(out.str(), "");
    EXPECT_FALSE(PathExists(log));
  }
  {
    SCOPED_TRACE("first written 300 ms after the wait began");
    PausedTime time;
    // The file appears only when the pause ending at 300 ms is over; the reads from then to 500 ms
    // find it.
    time.atPause = [&](Duration since) {
      if (since == 300ms) WriteFileOrDie(log, "late output\n");
    };
    std::ostringstream out;
    printRuntimeExitOutput(out, log, time.Timing());
    EXPECT_EQ(out.str(), "\nlate output\n");
    EXPECT_FALSE(PathExists(log));
  }
  {
    SCOPED_TRACE("grows, then vanishes: the latest read that found it");
    WriteFileOrDie(log, "one\n");
    PausedTime time;
    // Reads after the deletion at 200 ms do not find the file, so they leave the text of the last
    // read that did.
    time.atPause = [&](Duration since) {
      if (since == 100ms) WriteFileOrDie(log, "one\ntwo\n");
      if (since == 200ms) ::unlink(log.c_str());
    };
    EXPECT_EQ(waitRuntimeExitOutputTail(log, time.Timing()), "one\ntwo\n");
  }
  {
    SCOPED_TRACE("an empty path: nothing read, nothing removed");
    PausedTime time;
    std::ostringstream out;
    printRuntimeExitOutput(out, "", time.Timing());
    EXPECT_EQ(out.str(), "");
    // An empty path returns before any read, so the clock is never paused.
    EXPECT_EQ(time.pauses, 0);
  }
}

// The two-argument overload uses the system clock and real sleeps, so it cannot return before the
// 500 ms wait has passed.
TEST(RunExitOutputTest, TheRealWaitTakesHalfASecond) {
  TempDir tmp;
  const std::string log = tmp.Join("sess_x.log");
  WriteFileOrDie(log, "done\n");
  std::ostringstream out;
  const auto began = std::chrono::steady_clock::now();
  printRuntimeExitOutput(out, log);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 500ms);
  EXPECT_EQ(out.str(), "\ndone\n");
  EXPECT_FALSE(PathExists(log));
}

}  // namespace run_exit_output_test
}  // namespace vantle::cmd
