// Measures the whole-process wall time of the command-line tool: `vantle
// daemon health --home H` against a running daemon (the real binary, started
// as a child process with `vantle bus run --home H`), and `vantle --help`.
// Each run is one posix_spawn and waitpid, its output thrown away.
//
// It prints its figures and checks nothing.
//
// Usage: vantle_cli_bench [vantle-binary] [runs]   (default: the vantle built
// beside this benchmark, 200 runs). The temporary home lives under
// VANTLE_BENCH_TMPDIR, else the build tree.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"

using vantle::bench::makeBenchDir;
using vantle::bench::percentile;

extern char** environ;

#ifndef VANTLE_BENCH_VANTLE
#define VANTLE_BENCH_VANTLE "vantle"
#endif

namespace {

using SteadyClock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

// Starts argv[0] with argv, its stdout and stderr sent to outPath (opened
// O_CLOEXEC in the parent; dup2 in the child clears the flag). The child's pid,
// or -1.
pid_t spawn(const std::vector<std::string>& args, const std::string& outPath) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "spawn %s: %s\n", argv[0], std::strerror(rc));
    return -1;
  }
  return pid;
}

// Waits for pid; its exit status, or -1 when it did not exit normally.
int waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True once a connect to the Unix socket at path succeeds.
bool socketAnswers(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof(addr.sun_path) - 1));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

struct Figures {
  std::vector<double> millis;  // one per run that exited 0
  int failures = 0;
};

Figures timeRuns(const std::vector<std::string>& args, const std::string& outPath, int runs) {
  Figures out;
  for (int i = 0; i < runs; ++i) {
    auto t0 = SteadyClock::now();
    pid_t pid = spawn(args, outPath);
    int code = pid > 0 ? waitExit(pid) : -1;
    double ms = Millis(SteadyClock::now() - t0).count();
    if (code == 0)
      out.millis.push_back(ms);
    else
      ++out.failures;
  }
  return out;
}

void report(const char* name, const Figures& f) {
  std::printf("  %-34s median %7.2f ms   p99 %7.2f ms   runs %zu   failures %d\n", name,
              percentile(f.millis, 0.5), percentile(f.millis, 0.99), f.millis.size(), f.failures);
}

}  // namespace

int main(int argc, char** argv) {
  std::string vantle = argc > 1 && argv[1][0] != '\0' ? argv[1] : VANTLE_BENCH_VANTLE;
  int runs = argc > 2 ? std::atoi(argv[2]) : 200;
  if (runs < 1) runs = 1;
  if (::access(vantle.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "vantle binary %s: %s\n", vantle.c_str(), std::strerror(errno));
    return 1;
  }

  std::string dir = makeBenchDir("c");
  if (dir.empty()) return 1;
  const std::string home = dir + "/h";
  const std::string socketPath = home + "/daemon.sock";
  if (socketPath.size() > 107) {
    std::fprintf(stderr, "socket path too long (%zu bytes): %s\n", socketPath.size(),
                 socketPath.c_str());
    std::filesystem::remove_all(dir);
    return 1;
  }
  ::mkdir(home.c_str(), 0700);
  const std::string daemonOut = dir + "/daemon.out";
  const std::string runOut = dir + "/runs.out";

  pid_t daemon = spawn({vantle, "bus", "run", "--home", home}, daemonOut);
  if (daemon < 0) {
    std::filesystem::remove_all(dir);
    return 1;
  }
  auto deadline = SteadyClock::now() + std::chrono::seconds(20);
  bool up = false;
  while (!(up = socketAnswers(socketPath)) && SteadyClock::now() < deadline) {
    int status = 0;
    if (::waitpid(daemon, &status, WNOHANG) == daemon) {
      daemon = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!up) {
    std::fprintf(stderr, "daemon did not come up; its output is in %s\n", daemonOut.c_str());
    if (daemon > 0) {
      ::kill(daemon, SIGKILL);
      (void)waitExit(daemon);
    }
    return 1;
  }

  const std::vector<std::string> health = {vantle, "daemon", "health", "--home", home};
  const std::vector<std::string> help = {vantle, "--help"};
  (void)timeRuns(health, runOut, 3);  // warm the page cache
  Figures healthRuns = timeRuns(health, runOut, runs);
  Figures helpRuns = timeRuns(help, runOut, runs);

  ::kill(daemon, SIGTERM);
  int daemonExit = waitExit(daemon);

  std::printf("vantle whole-process wall time (posix_spawn to waitpid), %d runs each\n", runs);
  std::printf("binary: %s\n\n", vantle.c_str());
  report("vantle daemon health --home H", healthRuns);
  report("vantle --help", helpRuns);
  std::printf("\ndaemon exit status after SIGTERM: %d\n", daemonExit);
  if (healthRuns.failures > 0 || helpRuns.failures > 0) {
    std::printf("(failed runs' output is in %s)\n", runOut.c_str());
  } else {
    std::filesystem::remove_all(dir);
  }
  return 0;
}
