// The built vantle executable run as a child process with a controlled
// environment: one command to completion with both outputs collected, or
// `vantle bus run` in the background; and a polling wait with a deadline.
#ifndef VANTLE_TESTING_CLI_PROCESS_H_
#define VANTLE_TESTING_CLI_PROCESS_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace vantle::testing {

// The path of the executable under test: VANTLE_BINARY, else the one this
// test binary was built beside.
std::string VantleBinary();

// Variables a child must not inherit from the test runner.
const std::vector<std::string>& ScrubbedVariables();

// The runner's environment without the scrubbed variables, with extra set on top.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& extra);

// Spawns the executable with args; stdout, stderr and stdin go to and come
// from the given descriptors (-1: /dev/null). Returns the child's pid, or -1.
pid_t SpawnVantle(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, int outFd, int errFd,
                  int inFd = -1);

// The outcome of one finished run.
struct CLIResult {
  int exitCode = -1;  // the exit status, or -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Runs the executable to completion, collecting both outputs.
CLIResult RunVantle(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {});
// The same with standard input a pipe that holds input (at most 64 KiB) and
// is then closed.
CLIResult RunVantleWithPipedInput(const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env,
                                  const std::string& input);

// Polls check every 20 ms until it holds or deadline passes; true when it held.
bool WaitUntil(const std::function<bool()>& check,
               std::chrono::milliseconds deadline = std::chrono::seconds(20));

// True when path names anything, a dangling link included (lstat).
bool PathExists(const std::string& path);

// Fails the test at once when the executable is not known.
#define VANTLE_REQUIRE_BINARY()                                                   \
  do {                                                                            \
    if (::vantle::testing::VantleBinary().empty()) {                              \
      GTEST_FAIL() << "no vantle executable to test: build the vantle target or " \
                      "export VANTLE_BINARY=<build dir>/vantle";                  \
    }                                                                             \
  } while (0)

// Runs `vantle bus run --home home` in the background, its outputs going to
// run.out and run.err in logDir; killed, if still running, when destroyed.
class RunningDaemon {
 public:
  RunningDaemon(const std::string& home, const std::string& logDir,
                const std::map<std::string, std::string>& env = {});
  ~RunningDaemon();
  // The child's pid, or -1 when it could not be started.
  pid_t pid() const { return pid_; }
  // What the child wrote to its standard error so far.
  std::string Stderr() const;

  // True once the PID file names the child (the socket is listening by then).
  bool WaitReady();
  // Waits for the child to end; its wait status, or -1 when it outlived the deadline.
  int WaitExit();

 private:
  bool Exited();

  std::string home_;
  std::string errPath_;
  int outFd_ = -1;
  int errFd_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_CLI_PROCESS_H_
