/*
 * Runs the vantle executable under test as a child process through posix_spawn. SpawnVantle builds
 * argv from the binary path plus args, builds the environment with ChildEnvironment, and redirects
 * the three standard descriptors. runToCompletion drains stdout and stderr through pipes with poll
 * and then reaps the child; RunVantleWithPipedInput fills a stdin pipe before calling it.
 * RunningDaemon starts `bus run` with its outputs going to files. Its waits poll through
 * WaitUntil, and Exited is the one place that reaps the child and keeps its status.
 */
#include "testing/cli_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

// The process environment, read by ChildEnvironment to copy the runner's variables.
extern char** environ;

namespace vantle::testing {

// The path of the executable under test: VANTLE_BINARY, else the one this
// test binary was built beside.
std::string VantleBinary() {
  const char* path = std::getenv("VANTLE_BINARY");
  // An empty VANTLE_BINARY counts as unset.
  return path == nullptr || *path == '\0' ? std::string(VANTLE_TEST_DEFAULT_BINARY)
                                          : std::string(path);
}

// Variables a child must not inherit from the test runner.
const std::vector<std::string>& ScrubbedVariables() {
  static const std::vector<std::string> names = {"VANTLE_HOME",
                                                 "VANTLE_PROFILE",
                                                 "VANTLE_BOT_NAME",
                                                 "VANTLE_SESSION_ID",
                                                 "VANTLE_SESSION_GENERATION",
                                                 "VANTLE_SESSION_CAP_FILE",
                                                 "VANTLE_RUNTIME_RUN",
                                                 "KESTRUNE_HOME",
                                                 "VANTLE_TMUX_SUBMIT_DELAY",
                                                 "VANTLE_TMUX_POLL_INTERVAL"};
  return names;
}

// The runner's environment without the scrubbed variables, with extra set on top.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> vars;
  // Entries without '=' are skipped. A repeated name keeps its last value, and the map hands the
  // variables back sorted by name.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const std::string& name : ScrubbedVariables()) vars.erase(name);
  // Extras are applied after scrubbing, so a test can set a scrubbed variable such as VANTLE_HOME
  // explicitly.
  for (const auto& [name, value] : extra) vars[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// Spawns the executable with args; stdout, stderr and stdin go to and come
// from the given descriptors (-1: /dev/null). Returns the child's pid, or -1.
pid_t SpawnVantle(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, int outFd, int errFd,
                  int inFd) {
  std::string binary = VantleBinary();
  std::vector<std::string> argvStore = {binary};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into argvStore's strings, so argvStore must not change until posix_spawn has run.
  for (std::string& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = ChildEnvironment(env);
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The dup2 actions run in the child. The copy on 0, 1 or 2 has no close-on-exec flag, so the
  // child keeps it even when the source descriptor was opened O_CLOEXEC.
  if (inFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, inFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (errFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // A clean signal state whatever the runner has blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  // An empty mask plus default dispositions for every signal means a SIGPIPE the runner blocks or
  // ignores does not carry into the child.
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, binary.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns an error number instead of setting errno; any nonzero result maps to -1.
  return rc == 0 ? pid : -1;
}

namespace {

// Runs the executable to completion with stdin from inFd, collecting both
// outputs.
CLIResult runToCompletion(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env, int inFd) {
  CLIResult result;
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return result;
  }
  pid_t pid = SpawnVantle(args, env, outPipe[1], errPipe[1], inFd);
  // The parent must drop its write ends, or read would never return 0 and the loop below would
  // never end.
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    ADD_FAILURE() << "could not start " << VantleBinary();
    close(outPipe[0]);
    close(errPipe[0]);
    return result;
  }
  // Both pipes are polled together so the child cannot stall on one full pipe while the parent
  // waits on the other. A read of 0 or an error retires that descriptor; POLLHUP wakes poll so the
  // final read sees 0.
  struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    // A signal interrupting poll restarts it. Any other poll error stops collecting output.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // exitCode stays -1 when the child was killed by a signal.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

}  // namespace

// Runs the executable to completion, collecting both outputs.
CLIResult RunVantle(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env) {
  return runToCompletion(args, env, -1);
}

CLIResult RunVantleWithPipedInput(const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env,
                                  const std::string& input) {
  int inPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  // Fits in the pipe's buffer, so the write completes before the child reads.
  if (!input.empty() && write(inPipe[1], input.data(), input.size()) !=
                            static_cast<ssize_t>(input.size())) {
    ADD_FAILURE() << "could not fill the input pipe";
  }
  // Closing the write end now lets the child see end of input right after the data.
  close(inPipe[1]);
  CLIResult result = runToCompletion(args, env, inPipe[0]);
  close(inPipe[0]);
  return result;
}

// Polls check every 20 ms until it holds or deadline passes; true when it held.
bool WaitUntil(const std::function<bool()>& check, std::chrono::milliseconds deadline) {
  // steady_clock keeps the deadline unaffected by wall-clock changes. The check after the loop
  // gives one last try once the deadline has passed.
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return check();
}

// True when path exists (not following links).
bool PathExists(const std::string& path) {
  struct stat st {};
  // lstat also succeeds for a dangling symbolic link.
  return ::lstat(path.c_str(), &st) == 0;
}

RunningDaemon::RunningDaemon(const std::string& home, const std::string& logDir,
                             const std::map<std::string, std::string>& env)
    : home_(home) {
  // O_TRUNC gives each daemon empty logs. If open fails, the descriptor is -1 and SpawnVantle
  // sends that stream to /dev/null.
  outFd_ = ::open((logDir + "/run.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  errFd_ = ::open((logDir + "/run.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  errPath_ = logDir + "/run.err";
  pid_ = SpawnVantle({"bus", "run", "--home", home}, env, outFd_, errFd_);
}

RunningDaemon::~RunningDaemon() {
  // A child not yet reaped still holds its pid, so SIGKILL reaches it. The waitpid then reaps it
  // so no zombie is left.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ::close(outFd_);
  ::close(errFd_);
}

// The file is read again on each call, so the result shows everything written so far.
std::string RunningDaemon::Stderr() const { return ReadFileOrEmpty(errPath_); }

bool RunningDaemon::WaitReady() {
  // An exited child also ends the wait; the `&& !reaped_` below turns that case into false. The
  // PID file must hold exactly the pid and a newline.
  return WaitUntil([&] {
           if (Exited()) return true;
           return ReadFileOrEmpty(home_ + "/daemon.pid") == std::to_string(pid_) + "\n";
         }) &&
         !reaped_;
}

int RunningDaemon::WaitExit() {
  // The value is the raw wait status for WIFEXITED/WEXITSTATUS, not an exit code; -1 means the
  // deadline passed.
  if (!WaitUntil([&] { return Exited(); })) return -1;
  return status_;
}

bool RunningDaemon::Exited() {
  if (reaped_) return true;
  int status = 0;
  // WNOHANG returns 0 while the child runs. A child can be reaped only once, so its status is
  // saved here for later calls.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    status_ = status;
  }
  return reaped_;
}

}  // namespace vantle::testing
