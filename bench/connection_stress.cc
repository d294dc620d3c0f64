// A stress run of the daemon's connection handling: a real daemon, started as
// a child process with `vantle bus run --home H`, is driven with a few million
// short connections from 64 concurrent clients, each one health request and
// answer on a fresh connection, as the command-line tool makes them.
//
// Every 2 s it prints that the daemon is still answering: a health round trip
// of its own beside the clients (with its time), whether the daemon process
// is still alive, its thread count and resident memory, and the connections
// made so far, the failed ones and the rate. At the end the daemon is stopped
// with SIGTERM and its exit status printed. A daemon that dies during the run
// ends it early and says how (the signal).
//
// It prints its figures and checks nothing; the floor beside the rate is a
// bare connect-and-close to the same socket, timed in the same run.
//
// Usage: vantle_connection_stress [connections] [vantle-binary]   (default:
// 2,000,000 connections and the vantle built beside this program). The
// temporary home lives under VANTLE_BENCH_TMPDIR, else the build tree.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_process.h"
#include "bench/bench_util.h"


#ifndef VANTLE_BENCH_VANTLE
#define VANTLE_BENCH_VANTLE "vantle"
#endif

using vantle::bench::spawnWithOutput;
using vantle::bench::dialUnix;

namespace {

using SteadyClock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using Millis = std::chrono::duration<double, std::milli>;

constexpr int kClients = 64;
constexpr auto kReportEvery = std::chrono::seconds(2);
const char kHealthLine[] = "{\"id\":\"req_stressclient00000000000\",\"op\":\"health\",\"params\":{}}\n";
const char kAnswerPrefix[] = "{\"id\":\"req_stressclient00000000000\",\"ok\":true,";



// One health request on a fresh connection: true when a whole line came back
// with ok true within 10 s.
bool healthRoundTrip(const std::string& path) {
  int fd = dialUnix(path);
  if (fd < 0) return false;
  bool ok = false;
  const std::size_t len = sizeof(kHealthLine) - 1;
  if (::send(fd, kHealthLine, len, MSG_NOSIGNAL) == static_cast<ssize_t>(len)) {
    std::string answer;
    char buf[4096];
    const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
      if (answer.back() == '\n') {
        ok = answer.rfind(kAnswerPrefix, 0) == 0;
        break;
      }
    }
  }
  ::close(fd);
  return ok;
}

// "Threads" and "VmRSS" (kB) of pid, from /proc; -1 when unreadable.
void processFigures(pid_t pid, long& threads, long& rssKB) {
  threads = rssKB = -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) threads = std::strtol(line.c_str() + 8, nullptr, 10);
    if (line.rfind("VmRSS:", 0) == 0) rssKB = std::strtol(line.c_str() + 6, nullptr, 10);
  }
}

// Connect-and-close rounds per second against path over about a second, with
// kClients threads: the floor of the rate.
double bareConnectRate(const std::string& path) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto start = SteadyClock::now();
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        int fd = dialUnix(path);
        if (fd >= 0) ::close(fd);
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stop = true;
  for (std::thread& t : threads) t.join();
  return static_cast<double>(done.load()) / Seconds(SteadyClock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  long long connections = argc > 1 ? std::atoll(argv[1]) : 2'000'000;
  if (connections < 1) connections = 1;
  const std::string vantle = argc > 2 && argv[2][0] != '\0' ? argv[2] : VANTLE_BENCH_VANTLE;
  if (::access(vantle.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "binary %s: %s\n", vantle.c_str(), std::strerror(errno));
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);

  std::string dir = vantle::bench::makeBenchDir("s");
  if (dir.empty()) return 1;
  const std::string home = dir + "/h";
  const std::string socketPath = home + "/daemon.sock";
  if (socketPath.size() > 107 || ::mkdir(home.c_str(), 0700) != 0) {
    std::fprintf(stderr, "cannot use the home %s\n", home.c_str());
    std::filesystem::remove_all(dir);
    return 1;
  }
  const std::string daemonOut = dir + "/daemon.out";
  pid_t daemon = spawnWithOutput({vantle, "bus", "run", "--home", home}, daemonOut);
  if (daemon < 0) return 1;
  int daemonStatus = 0;
  bool daemonGone = false;
  auto reapIfGone = [&] {
    if (!daemonGone && ::waitpid(daemon, &daemonStatus, WNOHANG) == daemon) daemonGone = true;
    return daemonGone;
  };
  const auto upBy = SteadyClock::now() + std::chrono::seconds(20);
  bool up = false;
  while (!(up = healthRoundTrip(socketPath)) && !reapIfGone() && SteadyClock::now() < upBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!up) {
    std::fprintf(stderr, "daemon did not come up; its output is in %s\n", daemonOut.c_str());
    if (!daemonGone) {
      ::kill(daemon, SIGKILL);
      ::waitpid(daemon, nullptr, 0);
    }
    return 1;
  }

  const double floorRate = bareConnectRate(socketPath);
  std::printf("daemon pid %d; %lld health connections from %d clients\n", static_cast<int>(daemon),
              connections, kClients);
  std::printf("floor: bare connect-and-close %.0f /s\n\n", floorRate);
  std::printf("%8s %10s %8s %10s %10s %7s %8s %9s %s\n", "time s", "total", "failed", "rate /s",
              "overall/s", "threads", "rss kB", "probe ms", "daemon");
  std::fflush(stdout);

  std::atomic<long long> next{0};
  std::atomic<long long> total{0};
  std::atomic<long long> failed{0};
  std::vector<std::thread> clients;
  const auto start = SteadyClock::now();
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      while (next.fetch_add(1, std::memory_order_relaxed) < connections) {
        if (!healthRoundTrip(socketPath)) failed.fetch_add(1, std::memory_order_relaxed);
        total.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }

  long long lastTotal = 0;
  auto lastAt = start;
  long probesFailed = 0;
  for (;;) {
    const auto tickEnd = SteadyClock::now() + kReportEvery;
    while (total.load() < connections && SteadyClock::now() < tickEnd && !reapIfGone()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto now = SteadyClock::now();
    const long long t = total.load();
    const auto probeStart = SteadyClock::now();
    const bool probeOK = !reapIfGone() && healthRoundTrip(socketPath);
    const double probeMs = Millis(SteadyClock::now() - probeStart).count();
    if (!probeOK) ++probesFailed;
    long threads = -1, rssKB = -1;
    if (!daemonGone) processFigures(daemon, threads, rssKB);
    std::printf("%8.1f %10lld %8lld %10.0f %10.0f %7ld %8ld %9.2f %s\n",
                Seconds(now - start).count(), t, failed.load(),
                static_cast<double>(t - lastTotal) / Seconds(now - lastAt).count(),
                static_cast<double>(t) / Seconds(now - start).count(), threads, rssKB, probeMs,
                daemonGone ? "GONE" : (probeOK ? "answering" : "NOT answering"));
    std::fflush(stdout);
    lastTotal = t;
    lastAt = now;
    if (t >= connections || daemonGone) break;
  }
  if (daemonGone) next.store(connections);  // the clients stop at their next connection
  for (std::thread& c : clients) c.join();
  const double took = Seconds(SteadyClock::now() - start).count();

  std::printf("\nconnections %lld   failed %lld   %.1f s   %.0f /s (floor %.0f /s)   "
              "failed probes %ld\n",
              total.load(), failed.load(), took, static_cast<double>(total.load()) / took,
              floorRate, probesFailed);
  if (daemonGone) {
    if (WIFSIGNALED(daemonStatus)) {
      std::printf("daemon DIED during the run: signal %d (%s); its output is in %s\n",
                  WTERMSIG(daemonStatus), strsignal(WTERMSIG(daemonStatus)), daemonOut.c_str());
    } else {
      std::printf("daemon EXITED during the run with status %d; its output is in %s\n",
                  WEXITSTATUS(daemonStatus), daemonOut.c_str());
    }
    return 1;
  }
  const bool finalOK = healthRoundTrip(socketPath);
  std::printf("daemon still answering after the run: %s\n", finalOK ? "yes" : "NO");
  ::kill(daemon, SIGTERM);
  while (::waitpid(daemon, &daemonStatus, 0) < 0 && errno == EINTR) {
  }
  std::printf("daemon exit after SIGTERM: %s %d\n",
              WIFEXITED(daemonStatus) ? "status" : "signal",
              WIFEXITED(daemonStatus) ? WEXITSTATUS(daemonStatus) : WTERMSIG(daemonStatus));
  std::filesystem::remove_all(dir);
  return 0;
}
