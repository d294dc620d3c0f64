// Measures the built vantle binary as a process, each figure beside its floor
// measured in the same run:
//
// - The whole-process wall time of `vantle daemon health --home H` against a
//   running daemon, beside vantle_trivial, a program linked with the same
//   shared libraries that does nothing (the dynamic loader's and the C++
//   runtime's start-up). `vantle --help` is printed beside them. Each run is
//   one posix_spawn and waitpid, its output thrown away. Aim: within 1.5x.
// - The resident memory (VmRSS from /proc/PID/status) of the real daemon,
//   started as a child process with `vantle bus run --home H`: idle after
//   start-up (once it has held still for 2 s), then during a burst of 64
//   concurrent clients sending a mix of requests (health, messages.send,
//   messages.list, and send-receive-ack cycles, owner auth, one connection
//   each) for a few seconds, then after the burst (at least 8 s, polled for up
//   to 20 s until it has held still for 2 s). Aims: idle <= 8 MB; after the
//   burst back within 2 MB of idle.
//
// It prints its figures and checks nothing.
//
// Usage: vantle_cli_bench [vantle-binary] [runs] [burst-seconds]   (default:
// the vantle built beside this benchmark, 200 runs, a 5 s burst). The
// temporary home lives under VANTLE_BENCH_TMPDIR, else the build tree.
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
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_daemon.h"
#include "bench/bench_process.h"
#include "bench/bench_util.h"
#include "home/paths.h"

using vantle::bench::makeBenchDir;
using vantle::bench::OwnerClient;
using vantle::bench::percentile;


#ifndef VANTLE_BENCH_VANTLE
#define VANTLE_BENCH_VANTLE "vantle"
#endif
#ifndef VANTLE_BENCH_TRIVIAL
#define VANTLE_BENCH_TRIVIAL "vantle_trivial"
#endif

using vantle::bench::spawnWithOutput;

namespace {

using SteadyClock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;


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
    pid_t pid = spawnWithOutput(args, outPath);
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

constexpr int kBurstClients = 64;
const char* const kSender = "acme.sender";
const char* const kWorker = "acme.worker";

// The resident set of process pid in kB, from /proc/PID/status; -1 when it
// cannot be read.
long residentKB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

struct Settled {
  long kb = -1;        // the last reading
  double seconds = 0;  // until it held still, or the whole wait
  bool still = false;  // whether it held still before the wait ran out
};

// Reads pid's resident set every 250 ms until, once least has passed, nine
// readings in a row (2 s) stay within 64 kB of each other; for at most wait.
Settled settle(pid_t pid, std::chrono::milliseconds least, std::chrono::milliseconds wait) {
  Settled out;
  auto start = SteadyClock::now();
  std::vector<long> last;
  for (;;) {
    out.kb = residentKB(pid);
    last.push_back(out.kb);
    if (last.size() > 9) last.erase(last.begin());
    out.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    if (SteadyClock::now() - start >= least && last.size() == 9 && *std::max_element(last.begin(), last.end()) -
                                    *std::min_element(last.begin(), last.end()) <=
                                64) {
      out.still = true;
      return out;
    }
    if (SteadyClock::now() - start >= wait) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

struct Burst {
  long requests = 0, failures = 0;
  long peakKB = -1;
  double seconds = 0;
};

// kBurstClients threads sending a mix of requests for length: in turn a
// health, a send, a list of the worker's unclaimed messages, and a whole
// send-receive-ack cycle. The daemon's resident set is sampled every 50 ms.
Burst burst(OwnerClient& client, pid_t daemon, std::chrono::milliseconds length) {
  std::atomic<long> requests{0}, failures{0};
  std::atomic<bool> stop{false};
  auto call = [&](const char* op, vantle::SortedJSON params, const char* profile) {
    ++requests;
    std::optional<vantle::bus::SocketResponse> r = client.call(op, std::move(params), profile);
    if (!r) ++failures;
    return r;
  };
  auto send = [&]() -> std::string {
    vantle::SortedJSON params = {
        {"to", {kWorker}},
        {"body", {{"format", "markdown"}, {"content", "please look at the report"}}}};
    std::optional<vantle::bus::SocketResponse> r = call("messages.send", std::move(params), kSender);
    return r ? OwnerClient::sentID(*r) : std::string();
  };
  auto start = SteadyClock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < kBurstClients; ++c) {
    threads.emplace_back([&, c] {
      for (int i = c; !stop.load(); ++i) {
        switch (i % 4) {
          case 0:
            (void)call("health", vantle::SortedJSON::object(), "");
            break;
          case 1:
            (void)send();
            break;
          case 2:
            (void)call("messages.list", vantle::SortedJSON{{"state", "unclaimed"}, {"limit", 20}},
                       kWorker);
            break;
          default: {
            std::string id = send();
            if (id.empty()) break;
            if (call("messages.receive", vantle::SortedJSON{{"message_id", id}}, kWorker))
              (void)call("messages.ack", vantle::SortedJSON{{"message_id", id}}, kWorker);
            break;
          }
        }
      }
    });
  }
  Burst out;
  while (SteadyClock::now() - start < length) {
    out.peakKB = std::max(out.peakKB, residentKB(daemon));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  out.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  out.requests = requests.load();
  out.failures = failures.load();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string vantle = argc > 1 && argv[1][0] != '\0' ? argv[1] : VANTLE_BENCH_VANTLE;
  int runs = argc > 2 ? std::atoi(argv[2]) : 200;
  if (runs < 1) runs = 1;
  int burstSeconds = argc > 3 ? std::atoi(argv[3]) : 5;
  if (burstSeconds < 1) burstSeconds = 1;
  const std::string trivial = VANTLE_BENCH_TRIVIAL;
  for (const std::string& binary : {vantle, trivial}) {
    if (::access(binary.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "binary %s: %s\n", binary.c_str(), std::strerror(errno));
      return 1;
    }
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
  // The home, with the burst's two profiles in place before start-up.
  if (::mkdir(home.c_str(), 0700) != 0 || ::mkdir((home + "/agents").c_str(), 0700) != 0 ||
      !vantle::bench::writeProfile(home, kSender) || !vantle::bench::writeProfile(home, kWorker)) {
    std::fprintf(stderr, "cannot write the profiles under %s\n", home.c_str());
    std::filesystem::remove_all(dir);
    return 1;
  }
  const std::string daemonOut = dir + "/daemon.out";
  const std::string runOut = dir + "/runs.out";

  pid_t daemon = spawnWithOutput({vantle, "bus", "run", "--home", home}, daemonOut);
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
  vantle::Result<vantle::bus::Paths> paths = vantle::bus::ResolvePaths(home);
  if (!paths) {
    std::fprintf(stderr, "paths: %s\n", paths.error().message().c_str());
    ::kill(daemon, SIGKILL);
    (void)waitExit(daemon);
    return 1;
  }
  OwnerClient client(*paths, vantle::bench::readOwnerToken(paths->OwnerCapability));

  // Idle: one health request, then until the resident set holds still.
  bool healthOK = client.call("health", vantle::SortedJSON::object(), "").has_value();
  Settled idle = settle(daemon, std::chrono::seconds(0), std::chrono::seconds(10));

  const std::vector<std::string> health = {vantle, "daemon", "health", "--home", home};
  const std::vector<std::string> nothing = {trivial};
  const std::vector<std::string> help = {vantle, "--help"};
  (void)timeRuns(health, runOut, 3);  // warm the page cache
  (void)timeRuns(nothing, runOut, 3);
  Figures healthRuns = timeRuns(health, runOut, runs);
  Figures trivialRuns = timeRuns(nothing, runOut, runs);
  Figures helpRuns = timeRuns(help, runOut, runs);
  long afterRunsKB = residentKB(daemon);

  Burst load = burst(client, daemon, std::chrono::seconds(burstSeconds));
  long endOfBurstKB = residentKB(daemon);
  // At least 8 s: the daemon's idle connection threads leave after 5 s, and
  // the heap is trimmed when the last of them has gone.
  Settled after = settle(daemon, std::chrono::seconds(8), std::chrono::seconds(20));

  ::kill(daemon, SIGTERM);
  int daemonExit = waitExit(daemon);

  std::printf("vantle as a process; binary: %s\n", vantle.c_str());
  std::printf("\n1. whole-process wall time (posix_spawn to waitpid), %d runs each\n", runs);
  report("vantle daemon health --home H", healthRuns);
  report("floor: vantle_trivial", trivialRuns);
  report("vantle --help", helpRuns);
  double trivialMedian = percentile(trivialRuns.millis, 0.5);
  double r = trivialMedian > 0 ? percentile(healthRuns.millis, 0.5) / trivialMedian : 0;
  std::printf("  %-34s %.2fx the floor (aim: within 1.5x) %s\n", "daemon health median", r,
              r > 0 && r <= 1.5 ? "- met" : "- NOT met");

  std::printf("\n2. resident memory of the daemon process (VmRSS of pid %d)\n",
              static_cast<int>(daemon));
  std::printf("  %-34s %6.1f MB after %.1f s%s (aim: <= 8 MB) %s\n", "idle after start-up",
              idle.kb / 1024.0, idle.seconds, idle.still ? "" : ", still moving",
              idle.kb >= 0 && idle.kb <= 8 * 1024 ? "- met" : "- NOT met");
  std::printf("  %-34s %6.1f MB\n", "after the wall-time runs", afterRunsKB / 1024.0);
  std::printf("  %-34s %6.1f MB peak, %6.1f MB at its end (%d clients, %.1f s, %ld requests, "
              "%.0f req/s, failures %ld)\n",
              "during the burst", load.peakKB / 1024.0, endOfBurstKB / 1024.0, kBurstClients,
              load.seconds, load.requests, load.seconds > 0 ? load.requests / load.seconds : 0.0,
              load.failures);
  long growthKB = after.kb - idle.kb;
  std::printf("  %-34s %6.1f MB after %.1f s%s, %+.1f MB from idle (aim: within 2 MB) %s\n",
              "after the burst", after.kb / 1024.0, after.seconds,
              after.still ? "" : ", still moving", growthKB / 1024.0,
              after.kb >= 0 && idle.kb >= 0 && growthKB <= 2 * 1024 ? "- met" : "- NOT met");
  if (!healthOK) std::printf("  (the first health request failed)\n");

  std::printf("\ndaemon exit status after SIGTERM: %d\n", daemonExit);
  if (healthRuns.failures > 0 || trivialRuns.failures > 0 || helpRuns.failures > 0) {
    std::printf("(failed runs' output is in %s)\n", runOut.c_str());
  } else {
    std::filesystem::remove_all(dir);
  }
  return 0;
}
