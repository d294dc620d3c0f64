/*
 * Tests the runtime-tail command in-process with a fake source that counts reads. When the built
 * executable is available, it also runs the command as a child process and behind a tmux
 * pipe-pane. The in-process cases check that each flag error and --check return before the source
 * is read or the log directory is made. They also check that the log keeps the last --bytes of
 * input. The process cases check that the log is 0600 and its directory 0700, that the tail runs
 * until the pane ends, and that a home directory moved away during the run is not recreated.
 */
#include "cmd/runtime_tail_command.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "runtime/transient_runtime_launch.h"
#include "testing/cli_process.h"
#include "testing/temp_dir.h"
#include "testing/tmux_server.h"

namespace vantle::cmd {
namespace runtime_tail_command_test {

using ::vantle::testing::ChildEnvironment;
using ::vantle::testing::PathExists;
using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::TempDir;
using ::vantle::testing::TmuxTestServer;
using ::vantle::testing::VantleBinary;
using ::vantle::testing::WaitUntil;
using ::vantle::testing::WriteFileOrDie;

// A source that must not be read, or that hands out text once.
class OnceSource : public bus::RuntimeOutputSource {
 public:
  explicit OnceSource(std::string text) : text_(std::move(text)) {}
  // Copies up to size bytes from the unread rest of text_ and advances offset_. Once all the text
  // has been handed out, every later call returns 0. reads counts each call, including those that
  // return 0.
  Result<size_t> Read(char* buf, size_t size) override {
    ++reads;
    const size_t n = std::min(size, text_.size() - offset_);
    std::copy_n(text_.data() + offset_, n, buf);
    offset_ += n;
    return n;
  }
  // The flag test expects this to stay 0, which shows that flag handling ends before any read.
  int reads = 0;

 private:
  std::string text_;
  size_t offset_ = 0;
};

// True when a process whose command line holds text is running.
bool ProcessWithArgument(const std::string& text) {
  // Scans /proc, where each process has a cmdline file whose arguments are separated by NUL bytes.
  // If /proc cannot be opened, the answer is false.
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (struct dirent* e = ::readdir(proc)) {
    // Skips entries that are not processes; only names starting with a digit are process IDs.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string cmdline = ReadFileOrEmpty(std::string("/proc/") + e->d_name + "/cmdline");
    // Turning the separators into spaces lets a search such as "__runtime-tail --log PATH" match
    // across several arguments.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) != std::string::npos) found = true;
  }
  ::closedir(proc);
  return found;
}

// Returns n pseudo-random bytes from a fixed seed, so the same n always gives the same bytes and
// the log comparisons can be repeated. Any byte value from 0 to 255 can occur, NUL included.
std::string Noise(size_t n) {
  std::mt19937 gen(17);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// Each case runs with a source that would count any read and a log path under a logs directory
// that must never appear. Nothing may go to out, and only flag-set parse errors print the usage
// listing on err.
TEST(RuntimeTailCommandTest, FlagsAreCheckedBeforeAnythingIsRead) {
  TempDir tmp;
  const std::string log = tmp.Join("logs/run.log");
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> err;  // nullopt: success
    bool reportsUsage = false;       // the flag set printed its listing on err
  };
  const std::vector<Case> cases = {
      {{"--check"}, std::nullopt},
      {{"--check", "--bytes", "1"}, std::nullopt},  // --check ends it before the checks
      {{"--check", "extra"}, "__runtime-tail does not accept positional arguments"},
      {{"--log", log, "extra"}, "__runtime-tail does not accept positional arguments"},
      {{}, "__runtime-tail requires --log"},
      {{"--bytes", "4096"}, "__runtime-tail requires --log"},
      {{"--log", log, "--bytes", "1023"}, "__runtime-tail --bytes must be at least 1024"},
      {{"--log", log, "--bytes=-5"}, "__runtime-tail --bytes must be at least 1024"},
      {{"--log", log, "--bytes", "lots"},
       "invalid value \"lots\" for flag -bytes: parse error",
       true},
      {{"--tail"}, "flag provided but not defined: -tail", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream out, err;
    CommandEnv cli{out, err, Environment::Fixed({})};
    // The text is never meant to be read; the check below is that reads stays 0.
    OnceSource input("never read");
    Status ran = runRuntimeTailFrom(cli, c.args, input);
    if (c.err) {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().message(), *c.err);
    } else {
      EXPECT_TRUE(ran) << ran.error().message();
    }
    EXPECT_EQ(input.reads, 0);
    EXPECT_FALSE(PathExists(tmp.Join("logs")));
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str().find("Usage of vantle __runtime-tail:") != std::string::npos,
              c.reportsUsage)
        << err.str();
  }
}

// With 3000 input bytes, a limit of 1024 keeps only the last 1024, which is data.substr(1976).
// Limits of 65536 and 100000000 exceed the input and keep all 3000.
TEST(RuntimeTailCommandTest, CopiesTheInputWithTheGivenLimit) {
  TempDir tmp;
  std::ostringstream out, err;
  CommandEnv cli{out, err, Environment::Fixed({})};
  const std::string data = Noise(3000);
  for (const auto& [bytes, keep] : std::vector<std::pair<std::string, size_t>>{
           {"1024", 1024}, {"65536", 3000}, {"100000000", 3000}}) {
    // Each limit writes its own log file, so one run's content cannot hide another's.
    const std::string log = tmp.Join("run-" + bytes + ".log");
    OnceSource input(data);
    ASSERT_TRUE(runRuntimeTailFrom(cli, {"--log", log, "--bytes", bytes}, input));
    EXPECT_EQ(ReadFileOrEmpty(log), data.substr(data.size() - keep)) << bytes;
  }
  // Without --bytes, 65536.
  const std::string big = Noise(80000);
  OnceSource input(big);
  ASSERT_TRUE(runRuntimeTailFrom(cli, {"--log", tmp.Join("default.log")}, input));
  EXPECT_EQ(ReadFileOrEmpty(tmp.Join("default.log")), big.substr(big.size() - 65536));
}

// Runs the real executable with 3000 bytes on stdin and umask 0, so the modes checked below come
// from the command itself and not from a mask. The log must be 0600 and the runtime-logs directory
// it created must be 0700.
TEST(RuntimeTailCommandTest, TheExecutableKeepsItsStandardInputInAPrivateLog) {
  VANTLE_REQUIRE_BINARY();
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.Join("bus").c_str(), 0700), 0);
  const std::string log = tmp.Join("bus/runtime-logs/sess_x.log");
  const std::string data = Noise(3000);
  // The umask is inherited by both children and restored before any assertion, so a failing
  // assertion cannot leave it at 0.
  const mode_t old = ::umask(0);
  Result<CapturedProcess> ran = RunCaptured(
      Context::Background(), VantleBinary(), {"__runtime-tail", "--log", log, "--bytes", "1024"},
      ChildEnvironment({}), std::string_view(data), CaptureOutput::kCombined);
  // --check with no input must exit 0 and print nothing.
  Result<CapturedProcess> check =
      RunCaptured(Context::Background(), VantleBinary(), {"__runtime-tail", "--check"},
                  ChildEnvironment({}), std::nullopt, CaptureOutput::kCombined);
  ::umask(old);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->exitCode, 0) << ran->output;
  EXPECT_EQ(ran->output, "");
  EXPECT_EQ(ReadFileOrEmpty(log), data.substr(data.size() - 1024));
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(tmp.Join("bus/runtime-logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  ASSERT_TRUE(check) << check.error().message();
  EXPECT_EQ(check->exitCode, 0);
  EXPECT_EQ(check->output, "");
}

// Drives the command the way a transient runtime does: tmux pipe-pane runs the pipe command built
// for the log.
TEST(RuntimeTailCommandTest, PaneOutputReachesTheLogThroughTmux) {
  VANTLE_REQUIRE_BINARY();
  TempDir tmp;
  TmuxTestServer server(tmp.Join("home"));
  ASSERT_EQ(::mkdir(tmp.Join("bus").c_str(), 0700), 0);
  const std::string log = tmp.Join("bus/runtime-logs/sess_x.log");
  // The pipe line the daemon gives tmux; the pane prints only once the pipe
  // is attached and the test lets it go on.
  const std::string pipe = bus::transientRuntimeOutputPipeCommand(log, VantleBinary());
  const std::string go = tmp.Join("go");
  // The ";" argument chains pipe-pane into the same tmux invocation as new-session. The pane's
  // shell loops until the go file exists, so nothing is printed before the pipe is attached.
  ASSERT_TRUE(server.Run({"new-session", "-d", "-s", server.name(), "-x", "80", "-y", "24",
                          "while [ ! -e '" + go +
                              "' ]; do sleep 0.02; done; "
                              "printf 'tail line %s\\n' 1 2 3; exec sleep 30",
                          ";", "pipe-pane", "-t", server.name(), pipe}));
  WriteFileOrDie(go, "");
  EXPECT_TRUE(WaitUntil([&] {
    return ReadFileOrEmpty(log).find("tail line 3") != std::string::npos;
  })) << ReadFileOrEmpty(log);
  // While the pane lives, the tail process is still running, which is found by its arguments in
  // /proc.
  EXPECT_TRUE(ProcessWithArgument("__runtime-tail --log " + log));
  // The pane goes: the tail reads the end of its input, writes once more and
  // ends.
  ASSERT_TRUE(server.Run({"kill-session", "-t", server.name()}));
  // Killing the session ends the pane's output, so the tail reaches end of input and exits. The
  // log must still hold the first printed line and keep mode 0600.
  EXPECT_TRUE(WaitUntil([&] { return !ProcessWithArgument("__runtime-tail --log " + log); }));
  const std::string text = ReadFileOrEmpty(log);
  EXPECT_NE(text.find("tail line 1"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The runtime outlives its Vantle home, moved away while the pane prints:
// the tail reads on to the pane's end but never makes the home again.
TEST(RuntimeTailCommandTest, AHomeMovedAwayIsNotMadeAgain) {
  // Creates the home and its bus directory, lets the pane print before-move, renames the home,
  // then lets the pane print 30000 more lines.
  VANTLE_REQUIRE_BINARY();
  TempDir tmp;
  TmuxTestServer server(tmp.Join("user"));
  const std::string home = tmp.Join("vantle");
  const std::string moved = tmp.Join("moved");
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home + "/bus").c_str(), 0700), 0);
  const std::string log = home + "/bus/runtime-logs/sess_x.log";
  const std::string pipe = bus::transientRuntimeOutputPipeCommand(log, VantleBinary());
  const std::string go = tmp.Join("go");
  const std::string again = tmp.Join("again");
  // Far more than a pipe holds after the move: a tail that stopped reading
  // would hold the pane up.
  ASSERT_TRUE(server.Run({"new-session", "-d", "-s", server.name(), "-x", "80", "-y", "24",
                          "while [ ! -e '" + go + "' ]; do sleep 0.02; done; echo before-move; "
                          "while [ ! -e '" + again + "' ]; do sleep 0.02; done; "
                          "seq -f 'after-move %g' 1 30000; echo all-printed; exec sleep 30",
                          ";", "pipe-pane", "-t", server.name(), pipe}));
  WriteFileOrDie(go, "");
  ASSERT_TRUE(WaitUntil([&] {
    return ReadFileOrEmpty(log).find("before-move") != std::string::npos;
  })) << ReadFileOrEmpty(log);
  // After the rename, the log path no longer exists under the original home.
  ASSERT_EQ(::rename(home.c_str(), moved.c_str()), 0);
  WriteFileOrDie(again, "");
  // Polls the pane's visible text through capture-pane; a failed Run counts as empty text, so the
  // poll simply tries again.
  EXPECT_TRUE(WaitUntil([&] {
    return server.Run({"capture-pane", "-p", "-t", server.name()})
               .value_or("")
               .find("all-printed") != std::string::npos;
  }));
  EXPECT_TRUE(ProcessWithArgument("__runtime-tail --log " + log)) << "still reading";
  // The pane goes: the tail reads the end of its input and ends, without a
  // final write.
  ASSERT_TRUE(server.Run({"kill-session", "-t", server.name()}));
  EXPECT_TRUE(WaitUntil([&] { return !ProcessWithArgument("__runtime-tail --log " + log); }));
  // Nothing under the original home path was made again. The log that moved with the home keeps
  // before-move and none of the lines printed after the move.
  EXPECT_FALSE(PathExists(home));
  const std::string kept = ReadFileOrEmpty(moved + "/bus/runtime-logs/sess_x.log");
  EXPECT_NE(kept.find("before-move"), std::string::npos) << kept;
  EXPECT_EQ(kept.find("after-move"), std::string::npos) << kept;
}

}  // namespace runtime_tail_command_test
}  // namespace vantle::cmd
