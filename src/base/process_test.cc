/*
 * Exercises the process helpers from base/process.h: SystemProcessRunner's foreground and detached
 * starts, LookPath, RunCaptured and CurrentExecutablePath. Most runner tests write small /bin/sh
 * scripts into a fresh bin directory. The scripts record what they saw (environment, arguments,
 * working directory, process id) as files in a work directory, and the test reads those back
 * through Lines and RecordedEnv. Start failures are checked as errno errors, never as exit
 * statuses, and a captured run is bounded by a Context whose end must kill the child's whole
 * process group. Several tests briefly change process-wide state (signal dispositions and masks,
 * descriptors 0 to 2) and restore it right after the call under test.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace vantle {
namespace process_test {

using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::TempDir;
using ::vantle::testing::WriteFileOrDie;

// Splits text at newlines. getline drops each '\n', and a last line without one still counts,
// while a trailing newline adds no empty line, so "a\nb\n" gives {"a", "b"}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A shell script that records its environment (exactly as it was given),
// arguments and working directory in dir, then exits with status.
std::string ProbeScript(const std::string& dir, int status) {
  // /proc/$$/environ holds the NUL-separated environment the shell was started with, so tr yields
  // one entry per line without anything the shell adds itself. printf writes each argument on its
  // own line, so "two words" stays one line, and pwd -P resolves symlinks.
  return "#!/bin/sh\n"
         "if [ -r /proc/$$/environ ]; then /usr/bin/tr '\\0' '\\n' </proc/$$/environ >'" +
         dir + "/env'; else /usr/bin/env >'" + dir + "/env'; fi\n" + "printf '%s\\n' \"$@\" >'" +
         dir + "/args'\n" + "pwd -P >'" + dir + "/cwd'\n" + "exit " + std::to_string(status) + "\n";
}

// The recorded environment; where the system offers no exact record, the
// variables the shell sets itself are left out.
std::vector<std::string> RecordedEnv(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(ReadFileOrEmpty(dir + "/env"))) {
#ifndef __linux__
    // These four are the variables sh sets itself when env is the source; dropping them lets the
    // recorded list compare equal to exactly what the runner passed.
    if (line.starts_with("PWD=") || line.starts_with("OLDPWD=") || line.starts_with("SHLVL=") ||
        line.starts_with("_=")) {
      continue;
    }
#endif
    out.push_back(line);
  }
  return out;
}

// Each test gets a fresh temporary directory with bin for scripts and work for records, both
// created with mode 0700, and one runner.
class ProcessRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = tmp_.Join("bin");
    work_ = tmp_.Join("work");
    ASSERT_EQ(::mkdir(bin_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(work_.c_str(), 0700), 0);
  }

  // Writes the script into bin_ and returns its absolute path. The default mode makes it runnable;
  // 0600 gives a file that cannot be run, for the failure cases.
  std::string Script(const std::string& name, const std::string& body, int mode = 0700) {
    std::string path = bin_ + "/" + name;
    WriteFileOrDie(path, body, mode);
    return path;
  }

  TempDir tmp_;
  std::string bin_;
  std::string work_;
  SystemProcessRunner runner_;
};

TEST_F(ProcessRunnerTest, ChildGetsExactlyTheGivenEnvironmentArgumentsAndDirectory) {
  std::string probe = Script("probe", ProbeScript(work_, 3));
  // The entries cover a PATH that finds nothing, a value containing '=' and an empty value. The
  // recorded list must equal this one in order, so nothing may be added, dropped or reordered.
  std::vector<std::string> env = {"ONLY=1", "PATH=/nonexistent", "WITH_EQUALS=a=b", "EMPTY="};
  // probe is an absolute path, so the given PATH plays no part in finding it; the script's exit 3
  // must come back as the status.
  Result<int> status = runner_.RunForeground(probe, {"one", "two words"}, work_, env);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 3);
  EXPECT_EQ(RecordedEnv(work_), env);
  EXPECT_EQ(Lines(ReadFileOrEmpty(work_ + "/args")),
            (std::vector<std::string>{"one", "two words"}));
  // pwd -P prints the directory with links resolved, so the expected text is work_ in its realpath
  // form.
  char real[PATH_MAX];
  ASSERT_NE(::realpath(work_.c_str(), real), nullptr);
  EXPECT_EQ(ReadFileOrEmpty(work_ + "/cwd"), std::string(real) + "\n");
}

TEST_F(ProcessRunnerTest, BareNamesAreLookedUpOnTheGivenPath) {
  Script("vantle-probe-tool", ProbeScript(work_, 7));
  // Neither /nonexistent nor relative/dir holds the tool, so status 7 can only come from the copy
  // in bin_, found through the given PATH.
  Result<int> status = runner_.RunForeground("vantle-probe-tool", {}, "",
                                             {"PATH=/nonexistent:relative/dir::" + bin_});
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 7);

  // The runner's own PATH plays no part.
  Result<int> missing = runner_.RunForeground("sh", {}, "", {"PATH=" + bin_});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsErrno(ENOENT)) << missing.error().message();
}

TEST_F(ProcessRunnerTest, StartFailuresAreErrorsNotStatuses) {
  // plain has mode 0600 and is meant to give EACCES; ok is runnable, so in its case only the
  // missing working directory can fail.
  std::string plain = Script("plain", "#!/bin/sh\nexit 0\n", 0600);
  std::string ok = Script("ok", "#!/bin/sh\nexit 0\n");
  struct Case {
    std::string name;
    std::string program;
    std::string dir;
    int err;
  } cases[] = {
      {"missing program", bin_ + "/absent", "", ENOENT},
      {"not executable", plain, "", EACCES},
      {"missing working directory", ok, tmp_.Join("absent"), ENOENT},
      {"directory as program", bin_, "", EACCES},
  };
  // Each case must fail with exactly the listed errno; any returned status, even a nonzero one,
  // fails the test.
  for (const Case& c : cases) {
    Result<int> status = runner_.RunForeground(c.program, {}, c.dir, {"PATH=/usr/bin:/bin"});
    ASSERT_FALSE(status) << c.name << " gave status " << *status;
    EXPECT_EQ(status.error().errno_value(), c.err) << c.name << ": " << status.error().message();
  }
  // The length 7 keeps the NUL inside the entry; as a C string it would end after "BAD=a", so the
  // runner has to refuse the entry rather than pass the shortened one.
  Result<int> nul = runner_.RunForeground(ok, {}, "", {std::string("BAD=a\0b", 7)});
  EXPECT_FALSE(nul) << "an entry with a NUL byte must not be cut short silently";
}

TEST_F(ProcessRunnerTest, ChildStartsWithDefaultSignalsAndReportsItsDeathAsMinusOne) {
  // The script sends SIGTERM to its own shell. Under default handling that kills it before exit 0,
  // and the runner reports a death by signal as -1.
  std::string suicide = Script("suicide", "#!/bin/sh\nkill -TERM $$\nexit 0\n");
  // An ignored and a blocked SIGTERM in this process must not reach the child.
  struct Case {
    std::string name;
    bool ignore;
    bool block;
  } cases[] = {{"ignored", true, false}, {"blocked", false, true}, {"plain", false, false}};
  for (const Case& c : cases) {
    // ignore sets SIG_IGN with an empty mask; old receives the previous disposition so it can be
    // put back after the run.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (c.ignore) {
      ASSERT_EQ(::sigaction(SIGTERM, &ignore, &old), 0);
    }
    sigset_t term, oldMask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // Both an ignored disposition and a blocked mask carry over into an exec'd child. Either would
    // let the script reach exit 0 and give status 0, so -1 shows the runner reset them.
    if (c.block) {
      ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &oldMask), 0);
    }

    Result<int> status = runner_.RunForeground(suicide, {}, "", {"PATH=/usr/bin:/bin"});

    // Restoring before the assertions keeps a failed ASSERT, which returns at once, from leaving
    // SIGTERM ignored or blocked for later cases.
    if (c.block) ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    if (c.ignore) ::sigaction(SIGTERM, &old, nullptr);
    ASSERT_TRUE(status) << c.name << ": " << status.error().message();
    EXPECT_EQ(*status, -1) << c.name;
  }
}

TEST_F(ProcessRunnerTest, ChildUsesTheParentsStandardStreams) {
  std::string echo =
      Script("echo", "#!/bin/sh\nread line\necho \"out:$line\"\necho \"err:$line\" >&2\n");
  WriteFileOrDie(work_ + "/in", "hello\n");
  // Flushing first keeps output the test process had buffered from landing in the files once
  // descriptors 1 and 2 point at them.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  int saved[3];
  // Saves 0, 1 and 2 as close-on-exec duplicates numbered 10 or above, so they can be restored and
  // are not inherited by the child.
  for (int fd = 0; fd < 3; ++fd) saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  // The opened files are close-on-exec too. The child reaches them only through the dup2 copies at
  // 0, 1 and 2, since dup2 clears that flag on the new descriptor.
  int in = ::open((work_ + "/in").c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open((work_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = ::open((work_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  // The runner is given no streams, so "out:hello" and "err:hello" in the files show the child
  // used the parent's descriptors 0 to 2.
  Result<int> status = runner_.RunForeground(echo, {}, "", {"PATH=/usr/bin:/bin"});
  // Descriptors are restored before any assertion, so a failure does not leave the test writing
  // into the files.
  for (int fd = 0; fd < 3; ++fd) {
    ::dup2(saved[fd], fd);
    ::close(saved[fd]);
  }
  ::close(in);
  ::close(out);
  ::close(err);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(ReadFileOrEmpty(work_ + "/out"), "out:hello\n");
  EXPECT_EQ(ReadFileOrEmpty(work_ + "/err"), "err:hello\n");
}

// Polls pred every 10 ms until it holds or five seconds have passed.
bool Eventually(const std::function<bool()>& pred) {
  // steady_clock keeps a wall-clock change from stretching or cutting the wait. pred is always
  // checked at least once, and false comes back only after a check made past the deadline.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(ProcessRunnerTest, DetachedStartReturnsWhileTheChildRunsAndReapsItLater) {
  // The child records its process id and arguments, then waits for a file
  // the test creates only after the start returned.
  const std::string record = work_ + "/record";
  const std::string release = work_ + "/release";
  std::string script = "#!/bin/sh\n";
  // $$ is the shell's own process id and is written first, then one argument per line. Writing to
  // .tmp and then renaming it in the same directory makes record appear whole, so the poll never
  // reads a partial file.
  script += "printf '%s\\n' $$ \"$@\" >'" + record + ".tmp'\n";
  script += "/bin/mv '" + record + ".tmp' '" + record + "'\n";
  // The child stays alive until release exists, which lets the test see it still running after
  // StartDetached returned.
  script += "while [ ! -e '" + release + "' ]; do /bin/sleep 0.01; done\n";
  Script("vantle-detached", script);
  // The bare name is found through the given PATH, and "a b" must arrive as a single argument.
  Status started =
      runner_.StartDetached("vantle-detached", {"a b", "c"}, work_, {"PATH=/nonexistent:" + bin_});
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(Eventually([&] { return !ReadFileOrEmpty(record).empty(); }));
  std::vector<std::string> lines = Lines(ReadFileOrEmpty(record));
  // Three lines are expected: the process id, then the two arguments.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "a b");
  EXPECT_EQ(lines[2], "c");
  const std::string proc = "/proc/" + lines[0];
  struct stat st;
  if (::stat("/proc/self", &st) != 0) GTEST_SKIP() << "no /proc to watch the child in";
  EXPECT_EQ(::stat(proc.c_str(), &st), 0) << "the child still runs after the start returned";
  // Creating release ends the loop, and the script exits. Its /proc entry goes away only once it
  // is reaped; a zombie would keep stat succeeding.
  WriteFileOrDie(release, "");
  // Reaped, not left a zombie: its /proc entry goes away.
  EXPECT_TRUE(Eventually([&] { return ::stat(proc.c_str(), &st) != 0; }));
}

TEST_F(ProcessRunnerTest, DetachedStartFailuresAreErrors) {
  // No file of this name exists in bin_, so the lookup fails with ENOENT.
  Status missing = runner_.StartDetached("vantle-absent-tool", {}, "", {"PATH=" + bin_});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsErrno(ENOENT)) << missing.error().message();
  // This time a file is found but has no execute permission, which must give EACCES rather than a
  // start.
  std::string plain = Script("plain", "#!/bin/sh\nexit 0\n", 0600);
  Status denied = runner_.StartDetached(plain, {}, "", {"PATH=/usr/bin:/bin"});
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().IsErrno(EACCES)) << denied.error().message();
}

TEST_F(ProcessRunnerTest, LookPathSkipsWhatCannotBeRun) {
  std::string other = tmp_.Join("other");
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((other + "/tool").c_str(), 0700), 0);  // a directory of that name
  Script("tool", "#!/bin/sh\n", 0600);                     // not executable
  std::string good = tmp_.Join("good");
  ASSERT_EQ(::mkdir(good.c_str(), 0700), 0);
  // Only good/tool is a regular executable file.
  WriteFileOrDie(good + "/tool", "#!/bin/sh\n", 0700);

  // In the first path a directory named tool and a non-executable tool come before the runnable
  // one, so only the third element can match. The empty PATH has nothing to search.
  struct Case {
    std::string path;
    std::string want;  // "" for not found
  } cases[] = {
      {other + ":" + bin_ + ":" + good, good + "/tool"},
      {"good:.:" + bin_, ""},  // relative elements are never searched
      {"", ""},
  };
  for (const Case& c : cases) {
    // Whether nothing was found or only unusable candidates were, the failure reports ENOENT.
    Result<std::string> found = LookPath("tool", c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(found) << c.path << " gave " << *found;
      EXPECT_TRUE(found.error().IsErrno(ENOENT));
    } else {
      ASSERT_TRUE(found) << c.path;
      EXPECT_EQ(*found, c.want);
    }
  }
  EXPECT_FALSE(LookPath(good + "/tool", good)) << "a name with a slash is not looked up";
}

// The capturing run, bounded by a context.
class CapturedRunTest : public ::testing::Test {
 protected:
  // Runs script under /bin/sh -c with only PATH in the environment, feeding in on standard input
  // when given and capturing output as mode says.
  Result<CapturedProcess> Sh(const std::string& script, std::optional<std::string_view> in,
                             CaptureOutput mode, const Context& ctx = Context::Background()) {
    return RunCaptured(ctx, "/bin/sh", {"-c", script}, {"PATH=/usr/bin:/bin"}, in, mode);
  }
  TempDir tmp_;
};

TEST_F(CapturedRunTest, FeedsInputAndCollectsTheChosenOutputs) {
  // More than a pipe holds, in both directions at once.
  const std::string big(1 << 20, 'x');
  Result<CapturedProcess> echoed = Sh("cat; echo err >&2; exit 3", big, CaptureOutput::kCombined);
  ASSERT_TRUE(echoed) << echoed.error().message();
  // kCombined puts both streams in one buffer: cat's copy of the input, then "err".
  EXPECT_EQ(echoed->output, big + "err\n");
  EXPECT_EQ(echoed->exitCode, 3);
  EXPECT_EQ(ExitStatusError(*echoed).message(), "exit status 3");

  // kStdout keeps only standard output, so "err" is absent; with no input, read gets no line and
  // the script prints "no-input".
  Result<CapturedProcess> out = Sh("echo out; echo err >&2; read line || echo no-input", std::nullopt,
                                   CaptureOutput::kStdout);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->output, "out\nno-input\n");
  EXPECT_EQ(out->exitCode, 0);

  // A child that reads nothing: the refused input is not an error, its exit tells.
  Result<CapturedProcess> deaf = Sh("exec 0<&-; exit 0", big, CaptureOutput::kCombined);
  ASSERT_TRUE(deaf) << deaf.error().message();
  EXPECT_EQ(deaf->exitCode, 0);

  // A program that does not exist is an ENOENT error, not a CapturedProcess.
  Result<CapturedProcess> missing =
      RunCaptured(Context::Background(), tmp_.Join("none"), {}, {}, std::nullopt, CaptureOutput::kCombined);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsErrno(ENOENT)) << missing.error().message();
}

TEST_F(CapturedRunTest, AnEndedContextKillsTheWholeGroupAndIsTheResult) {
  const std::string pidFile = tmp_.Join("grandchild");
  // The grandchild would hold the output open for a minute.
  const std::string script = "sleep 60 & echo $! >'" + pidFile + "'; wait";
  // WithCancel returns a context and the function that ends it. The thread cancels only once the
  // pid file is written, that is while sh waits and sleep holds the output pipe.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    while (ReadFileOrEmpty(pidFile).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  // sleep inherited the output pipe, so reading would last until it ended unless the whole process
  // group is killed.
  Result<CapturedProcess> r = Sh(script, std::nullopt, CaptureOutput::kCombined, ctx);
  canceller.join();
  ASSERT_FALSE(r);
  // The result is the context's error, not the killed shell's status.
  EXPECT_TRUE(r.error().Is(ErrContextCanceled())) << r.error().message();
  // The pid file was written before the cancel, so it is complete here.
  const std::string grandchild = "/proc/" + std::to_string(std::stoi(ReadFileOrEmpty(pidFile))) + "/stat";
  // Gone, or a zombie waiting for its new parent.
  auto alive = [&] {
    std::string stat = ReadFileOrEmpty(grandchild);
    // In /proc/PID/stat the state letter follows the last ')' and a space (the command name may
    // itself contain parentheses), so substr(close + 2, 1) is the state and Z means zombie.
    size_t close = stat.rfind(')');
    return !stat.empty() && close != std::string::npos && stat.substr(close + 2, 1) != "Z";
  };
  // Up to 1000 polls of 10 ms, about ten seconds, for the kill to take effect.
  for (int i = 0; i < 1000 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(alive());

  // A context ended before the call: even a script that would exit at once must give the
  // cancellation error.
  auto [done, stop] = WithCancel(Context::Background());
  stop();
  Result<CapturedProcess> late = Sh("exit 0", std::nullopt, CaptureOutput::kCombined, done);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrContextCanceled()));
}

TEST_F(CapturedRunTest, SeparateOutputsAreReadTogether) {
  // More than a pipe holds on standard error before anything on standard
  // output: a reader that waited for the end of one would stall the child.
  const std::string script =
      "yes e | head -c 1048576 >&2; yes o | head -c 1048576; echo tail >&2; exit 5";
  // kSeparate fills output and errorOutput. Both pipes have to be drained at the same time, or the
  // child stalls on the first megabyte of standard error.
  Result<CapturedProcess> r =
      RunCaptured(Context::Background(), "/bin/sh", {"-c", script}, {"PATH=/usr/bin:/bin"},
                  CaptureOptions{.mode = CaptureOutput::kSeparate});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output.size(), 1048576u);
  EXPECT_EQ(r->output.find_first_not_of("o\n"), std::string::npos);
  // head stops the "e\n" stream at exactly 1048576 bytes, an even count, so it ends in "e\n"
  // before the five bytes of "tail\n".
  EXPECT_EQ(r->errorOutput.size(), 1048576u + 5);
  EXPECT_TRUE(r->errorOutput.ends_with("e\ntail\n"));
  EXPECT_EQ(r->exitCode, 5);
}

TEST_F(CapturedRunTest, TheWaitDelayEndsTheReadingAfterTheChildsExit) {
  const std::string pidFile = tmp_.Join("grandchild");
  // The grandchild keeps both outputs open long after the child has exited.
  const std::string script = "sleep 60 & echo $! >'" + pidFile + "'; echo done";
  // sh exits right after "done" while sleep still holds both pipes. With waitDelay, reading stops
  // 200 ms after the exit instead of lasting about a minute.
  Result<CapturedProcess> r =
      RunCaptured(Context::Background(), "/bin/sh", {"-c", script}, {"PATH=/usr/bin:/bin"},
                  CaptureOptions{.mode = CaptureOutput::kSeparate,
                                 .waitDelay = std::chrono::milliseconds(200)});
  const std::string recorded = ReadFileOrEmpty(pidFile);
  ASSERT_FALSE(recorded.empty());
  // sh wrote the pid before echo and exit, so the file is complete once RunCaptured has returned.
  const pid_t grandchild = static_cast<pid_t>(std::stol(recorded));
  // Nobody killed it: it still runs, and is ended here.
  EXPECT_EQ(::kill(grandchild, 0), 0);
  ::kill(grandchild, SIGKILL);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output, "done\n");
  EXPECT_EQ(r->exitCode, 0);
}

TEST_F(CapturedRunTest, ChildStartsWithAClearSignalState) {
  // As the daemon's signal thread does: SIGINT and SIGTERM blocked.
  Result<CapturedProcess> r;
  // pthread_sigmask changes only the calling thread, so the mask is set in a separate thread that
  // also starts the child, leaving the main thread untouched. The child would inherit that mask
  // unless the runner clears it.
  std::thread blocked([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // exec: the shell itself blocks every signal for a moment around each
    // fork, so only a grep that replaces it reads the mask it started with.
    r = Sh("exec grep '^SigBlk:' /proc/self/status", std::nullopt, CaptureOutput::kCombined);
  });
  blocked.join();
  ASSERT_TRUE(r) << r.error().message();
  // SigBlk is the blocked-signal mask in hexadecimal; all zeros means nothing is blocked.
  EXPECT_EQ(r->output, "SigBlk:\t0000000000000000\n");
}

// The path must be absolute and name a regular file, as the running test binary does.
TEST(CurrentExecutablePathTest, NamesThisProgram) {
  Result<std::string> path = CurrentExecutablePath();
  ASSERT_TRUE(path) << path.error().message();
  ASSERT_TRUE(path->starts_with("/")) << *path;
  struct stat st;
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace process_test
}  // namespace vantle
