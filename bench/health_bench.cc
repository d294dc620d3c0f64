// Measures the daemon's health round trip over its socket (one connection per
// request, as the command-line tool talks to it), in order from one client
// and under 32 concurrent clients, beside a bare Unix-socket
// connect-write-read round trip against a trivial echo listener (aim: the
// median within 2x), and the resident memory of the process.
//
// The daemon runs inside this process, so the resident figures are those of
// the whole benchmark (daemon, client threads and echo listener together);
// vantle_cli_bench measures a real daemon process.
// It prints its figures and checks nothing.
//
// Usage: vantle_bench [requests]   (default 3000)
// The temporary home lives under VANTLE_BENCH_TMPDIR, else the build tree.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "bench/bench_util.h"
#include "daemon/daemon_start.h"
#include "home/paths.h"

using vantle::bench::makeBenchDir;
using vantle::bench::percentile;

namespace {

using SteadyClock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

constexpr int kConcurrentClients = 32;

// The resident set of this process in kB, from /proc/self/status; -1 when it
// cannot be read (not Linux).
long residentKB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof(addr.sun_path) - 1));
  return addr;
}

// One request over a fresh connection: connect, write the line, read up to the
// first newline, close. False on any failure.
bool roundTrip(const std::string& path, const std::string& line) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr = addressOf(path);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  size_t sent = 0;
  while (ok && sent < line.size()) {
    ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      ok = false;
    else
      sent += static_cast<size_t>(n);
  }
  char buf[8192];
  bool newline = false;
  while (ok && !newline) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      ok = false;
    else
      newline = std::memchr(buf, '\n', static_cast<size_t>(n)) != nullptr;
  }
  ::close(fd);
  return ok && newline;
}

// A listener that answers every connection with the line it received,
// serving connections one after another on its own thread.
class EchoListener {
 public:
  explicit EchoListener(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = addressOf(path);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, SOMAXCONN) != 0) {
      std::perror("echo listener");
      std::exit(1);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~EchoListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  void Run() {
    for (;;) {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::string line;
      char buf[4096];
      while (line.find('\n') == std::string::npos) {
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
      }
      (void)::send(conn, line.data(), line.size(), MSG_NOSIGNAL);
      ::close(conn);
    }
  }

  std::string path_;
  int fd_ = -1;
  std::thread thread_;
};

struct Figures {
  std::vector<double> micros;  // one per successful request
  int failures = 0;
  double wallSeconds = 0;
};

// requests round trips spread over clients threads, each timed on its own.
Figures measure(const std::string& path, const std::string& line, int requests, int clients) {
  Figures out;
  std::vector<std::vector<double>> perClient(clients);
  std::atomic<int> failures{0};
  std::atomic<int> next{0};
  auto start = SteadyClock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      perClient[c].reserve(static_cast<size_t>(requests / clients + 1));
      while (next.fetch_add(1) < requests) {
        auto t0 = SteadyClock::now();
        bool ok = roundTrip(path, line);
        auto t1 = SteadyClock::now();
        if (ok)
          perClient[c].push_back(Micros(t1 - t0).count());
        else
          ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  out.wallSeconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  for (auto& v : perClient) out.micros.insert(out.micros.end(), v.begin(), v.end());
  out.failures = failures.load();
  return out;
}

void report(const char* name, const Figures& f) {
  std::printf("  %-34s median %8.1f us   p99 %8.1f us   %8.0f req/s   failures %d\n", name,
              percentile(f.micros, 0.5), percentile(f.micros, 0.99),
              f.wallSeconds > 0 ? static_cast<double>(f.micros.size()) / f.wallSeconds : 0.0,
              f.failures);
}

void ratio(const char* name, const Figures& daemon, const Figures& floor) {
  double floorMedian = percentile(floor.micros, 0.5);
  double r = floorMedian > 0 ? percentile(daemon.micros, 0.5) / floorMedian : 0;
  std::printf("  %-34s %.2fx the floor (aim: within 2x) %s\n", name, r,
              r <= 2.0 ? "- met" : "- NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  int requests = argc > 1 ? std::atoi(argv[1]) : 3000;
  if (requests < kConcurrentClients) requests = kConcurrentClients;

  std::string home = makeBenchDir("b");
  if (home.empty()) return 1;

  vantle::Result<vantle::bus::Paths> paths = vantle::bus::ResolvePaths(home);
  if (!paths) {
    std::fprintf(stderr, "paths: %s\n", paths.error().message().c_str());
    return 1;
  }
  vantle::bus::DaemonOptions options;
  options.Paths = *paths;
  options.Version = "bench";
  options.KestruneHome = home + "/kestrune";  // no profiles: health only

  long beforeStartKB = residentKB();
  auto [run, cancel] = vantle::WithCancel(vantle::Context::Background());
  vantle::Result<std::shared_ptr<vantle::bus::Daemon>> daemon =
      vantle::bus::StartDaemon(run, options);
  if (!daemon) {
    std::fprintf(stderr, "start: %s\n", daemon.error().message().c_str());
    std::filesystem::remove_all(home);
    return 1;
  }
  const std::string healthLine = "{\"id\":\"req_bench\",\"op\":\"health\",\"params\":{}}\n";
  // One request so that lazily built state is in place before "idle".
  (void)roundTrip(paths->Socket, healthLine);
  long idleKB = residentKB();

  const std::string echoPath = home + "/echo.sock";
  Figures seqHealth, seqEcho, parHealth, parEcho;
  {
    EchoListener echo(echoPath);
    seqEcho = measure(echoPath, healthLine, requests, 1);
    seqHealth = measure(paths->Socket, healthLine, requests, 1);
    parEcho = measure(echoPath, healthLine, requests, kConcurrentClients);
    parHealth = measure(paths->Socket, healthLine, requests, kConcurrentClients);
  }
  long afterKB = residentKB();

  std::printf("vantle health round trip: %d requests per run, one connection per request\n",
              requests);
  std::printf(
      "(the daemon runs inside this benchmark process; resident figures cover the whole "
      "process)\n\n");
  std::printf("sequential (1 client)\n");
  report("health via daemon", seqHealth);
  report("floor: bare echo listener", seqEcho);
  ratio("health median", seqHealth, seqEcho);
  std::printf("\nconcurrent (%d clients)\n", kConcurrentClients);
  report("health via daemon", parHealth);
  report("floor: bare echo listener", parEcho);
  ratio("health median", parHealth, parEcho);
  std::printf(
      "\nresident memory (VmRSS of this process; the daemon process's own figures and their "
      "aims are in vantle_cli_bench)\n");
  std::printf("  before start-up                    %6.1f MB\n", beforeStartKB / 1024.0);
  std::printf("  idle daemon                        %6.1f MB\n", idleKB / 1024.0);
  std::printf("  after the runs                     %6.1f MB\n", afterKB / 1024.0);

  vantle::Status closed = vantle::bus::Close(**daemon);
  cancel();
  if (!closed) std::fprintf(stderr, "close: %s\n", closed.error().message().c_str());
  std::filesystem::remove_all(home);
  return 0;
}
