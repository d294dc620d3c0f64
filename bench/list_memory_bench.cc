// Measures what a large messages.list page costs the daemon in memory, beside
// the size of the reply itself (the floor: the daemon has to hold the reply
// line at least once to write it).
//
// A real daemon is started as a child process with `vantle bus run --home H`;
// 200 messages of 1 MB each are sent to one profile; once the daemon's
// resident set has held still, its peak (VmHWM) is reset through
// /proc/PID/clear_refs and one page of 200 is listed over a raw connection.
// The rise of the peak over the resident set before the list is printed
// beside the reply's size (aim: at most about twice the reply). Then the same
// with four lists at once (aim: at most about eight replies), while one
// client sends small messages; the slowest of those sends is printed beside
// the slowest send before the lists (aim: within 10x), and their medians
// beside each other.
//
// It prints its figures and checks nothing.
//
// Usage: vantle_list_memory_bench [messages] [body-bytes] [vantle-binary]
// (default: 200 messages of 1,000,000 bytes, the vantle built beside this
// program). The temporary home lives under VANTLE_BENCH_TMPDIR, else the
// build tree.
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

#include "bench/bench_daemon.h"
#include "bench/bench_process.h"
#include "bench/bench_util.h"
#include "home/paths.h"
#include "proto/protocol.h"


#ifndef VANTLE_BENCH_VANTLE
#define VANTLE_BENCH_VANTLE "vantle"
#endif

using vantle::bench::spawnWithOutput;
using vantle::bench::dialUnix;

namespace {

using SteadyClock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

const char* const kSender = "acme.sender";
const char* const kWorker = "acme.worker";



// Sends line on a fresh connection and reads the answer line, counting its
// bytes without keeping them: the byte count, or -1 on a failure or an answer
// whose ok is not true.
long long rawCall(const std::string& path, const std::string& line) {
  int fd = dialUnix(path);
  if (fd < 0) return -1;
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    ::close(fd);
    return -1;
  }
  std::vector<char> buf(1 << 20);
  std::string head;
  long long bytes = 0;
  bool ended = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) break;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (head.size() < 256) head.append(buf.data(), std::min<std::size_t>(n, 256));
    bytes += n;
    if (buf[static_cast<std::size_t>(n) - 1] == '\n') {
      ended = true;
      break;
    }
  }
  ::close(fd);
  if (!ended || head.find("\"ok\":true") == std::string::npos) return -1;
  return bytes;
}

long statusKB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::size_t len = std::strlen(key);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, len, key) == 0) return std::strtol(line.c_str() + len, nullptr, 10);
  }
  return -1;
}

// Resets the peak resident set of pid to its current one.
bool resetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.close();
  return static_cast<bool>(out);
}

// Waits until the resident set of pid has held within 256 kB for 1 s (at most
// 15 s); returns it.
long settledRSS(pid_t pid) {
  const auto giveUp = SteadyClock::now() + std::chrono::seconds(15);
  long last = statusKB(pid, "VmRSS:");
  auto stillSince = SteadyClock::now();
  while (SteadyClock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    long now = statusKB(pid, "VmRSS:");
    if (std::labs(now - last) > 256) {
      last = now;
      stillSince = SteadyClock::now();
    } else if (SteadyClock::now() - stillSince >= std::chrono::seconds(1)) {
      return now;
    }
  }
  return statusKB(pid, "VmRSS:");
}

std::string ownerLine(const std::string& owner, const char* op, const char* profile,
                      vantle::SortedJSON params) {
  vantle::bus::SocketRequest request;
  request.ID = "req_listmemorybench000000000";
  request.Op = op;
  vantle::bus::SocketAuth auth;
  auth.Mode = "owner";
  auth.Capability = owner;
  auth.Profile = profile;
  request.Auth = auth;
  request.authPresent = true;
  request.Params = std::move(params);
  return vantle::bus::EncodeSocketRequest(request) + "\n";
}

std::string sendLine(const std::string& owner, const std::string& content) {
  vantle::SortedJSON params = vantle::SortedJSON::object();
  params["to"] = vantle::SortedJSON::array({kWorker});
  params["body"] = {{"format", "markdown"}, {"content", content}};
  return ownerLine(owner, "messages.send", kSender, std::move(params));
}

// The slowest of small sends made back to back until stop is set; their
// median goes to median.
double slowestSendWhile(const std::string& path, const std::string& owner, std::atomic<bool>& stop,
                        int& sends, int& failures, double& median) {
  const std::string line = sendLine(owner, "small note");
  std::vector<double> took;
  sends = failures = 0;
  while (!stop.load()) {
    auto t0 = SteadyClock::now();
    if (rawCall(path, line) < 0) ++failures;
    took.push_back(Millis(SteadyClock::now() - t0).count());
    ++sends;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  median = vantle::bench::percentile(took, 0.5);
  return took.empty() ? 0 : *std::max_element(took.begin(), took.end());
}

}  // namespace

int main(int argc, char** argv) {
  int messages = argc > 1 ? std::atoi(argv[1]) : 200;
  if (messages < 1 || messages > 200) messages = 200;
  long bodyBytes = argc > 2 ? std::atol(argv[2]) : 1'000'000;
  if (bodyBytes < 1 || bodyBytes > 1'000'000) bodyBytes = 1'000'000;
  const std::string vantle = argc > 3 && argv[3][0] != '\0' ? argv[3] : VANTLE_BENCH_VANTLE;
  if (::access(vantle.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "binary %s: %s\n", vantle.c_str(), std::strerror(errno));
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);

  std::string dir = vantle::bench::makeBenchDir("l");
  if (dir.empty()) return 1;
  const std::string home = dir + "/h";
  const std::string socketPath = home + "/daemon.sock";
  if (socketPath.size() > 107 || ::mkdir(home.c_str(), 0700) != 0 ||
      ::mkdir((home + "/agents").c_str(), 0700) != 0 ||
      !vantle::bench::writeProfile(home, kSender) || !vantle::bench::writeProfile(home, kWorker)) {
    std::fprintf(stderr, "cannot set up the home %s\n", home.c_str());
    std::filesystem::remove_all(dir);
    return 1;
  }
  const std::string daemonOut = dir + "/daemon.out";
  pid_t daemon = spawnWithOutput({vantle, "bus", "run", "--home", home}, daemonOut);
  if (daemon < 0) return 1;
  auto stopDaemon = [&] {
    ::kill(daemon, SIGTERM);
    int status = 0;
    while (::waitpid(daemon, &status, 0) < 0 && errno == EINTR) {
    }
  };
  vantle::Result<vantle::bus::Paths> paths = vantle::bus::ResolvePaths(home);
  const auto upBy = SteadyClock::now() + std::chrono::seconds(20);
  bool up = false;
  while (paths && !(up = ::access(paths->OwnerCapability.c_str(), R_OK) == 0 &&
                         rawCall(socketPath, "{\"id\":\"req_up\",\"op\":\"health\",\"params\":{}}\n") > 0) &&
         SteadyClock::now() < upBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!up) {
    std::fprintf(stderr, "daemon did not come up; its output is in %s\n", daemonOut.c_str());
    ::kill(daemon, SIGKILL);
    ::waitpid(daemon, nullptr, 0);
    return 1;
  }
  const std::string owner = vantle::bench::readOwnerToken(paths->OwnerCapability);

  // The messages: plain Markdown lines, bodyBytes each.
  std::string body;
  body.reserve(static_cast<std::size_t>(bodyBytes));
  while (body.size() < static_cast<std::size_t>(bodyBytes)) body += "A line of the report, 0123456789.\n";
  body.resize(static_cast<std::size_t>(bodyBytes));
  for (int i = 0; i < messages; ++i) {
    if (rawCall(socketPath, sendLine(owner, body)) < 0) {
      std::fprintf(stderr, "send %d failed; the daemon's output is in %s\n", i, daemonOut.c_str());
      stopDaemon();
      return 1;
    }
  }
  vantle::SortedJSON listParams = vantle::SortedJSON::object();
  listParams["limit"] = 200;
  const std::string listLine = ownerLine(owner, "messages.list", kWorker, listParams);

  // Slowest small send with nothing else running: the floor of the send time.
  std::atomic<bool> stop{false};
  int quietSends = 0, quietFailures = 0;
  double quietSlowest = 0, quietMedian = 0;
  {
    std::thread quiet([&] {
      quietSlowest =
          slowestSendWhile(socketPath, owner, stop, quietSends, quietFailures, quietMedian);
    });
    auto until = SteadyClock::now() + std::chrono::seconds(1);
    while (SteadyClock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    quiet.join();
  }

  // One page.
  long base = settledRSS(daemon);
  bool peakReset = resetPeak(daemon);
  auto t0 = SteadyClock::now();
  long long reply = rawCall(socketPath, listLine);
  double listMs = Millis(SteadyClock::now() - t0).count();
  long peak = statusKB(daemon, "VmHWM:");
  long riseKB = peak - base;

  // Four pages at once, with small sends beside them.
  long base4 = settledRSS(daemon);
  bool peakReset4 = resetPeak(daemon);
  std::atomic<int> listFailures{0};
  stop = false;
  int busySends = 0, busyFailures = 0;
  double busySlowest = 0, busyMedian = 0;
  std::thread sender([&] {
    busySlowest = slowestSendWhile(socketPath, owner, stop, busySends, busyFailures, busyMedian);
  });
  auto t4 = SteadyClock::now();
  std::vector<std::thread> lists;
  for (int i = 0; i < 4; ++i) {
    lists.emplace_back([&] {
      if (rawCall(socketPath, listLine) < 0) listFailures.fetch_add(1);
    });
  }
  for (std::thread& t : lists) t.join();
  double list4Ms = Millis(SteadyClock::now() - t4).count();
  stop = true;
  sender.join();
  long peak4 = statusKB(daemon, "VmHWM:");
  long rise4KB = peak4 - base4;
  stopDaemon();
  std::filesystem::remove_all(dir);

  const double replyMB = static_cast<double>(reply) / 1e6;
  std::printf("daemon pid %d; %d messages of %ld bytes to %s; one page of 200 listed\n\n",
              static_cast<int>(daemon), messages, bodyBytes, kWorker);
  if (!peakReset || !peakReset4) std::printf("(could not reset the peak: figures are upper bounds)\n");
  if (reply < 0) {
    std::printf("the list failed\n");
    return 1;
  }
  std::printf("one list:   reply %.1f MB (floor)   daemon peak rise %.1f MB   = %.2fx the reply "
              "(aim: <= ~2x)   %.0f ms\n",
              replyMB, static_cast<double>(riseKB) / 1e3,
              static_cast<double>(riseKB) * 1e3 / static_cast<double>(reply), listMs);
  std::printf("four lists: replies %.1f MB (floor)  daemon peak rise %.1f MB   = %.2fx the replies "
              "(aim: <= ~2x)   %.0f ms   failures %d\n",
              4 * replyMB, static_cast<double>(rise4KB) / 1e3,
              static_cast<double>(rise4KB) * 1e3 / static_cast<double>(4 * reply), list4Ms,
              listFailures.load());
  std::printf("small sends: slowest %.1f ms during the four lists (%d sends, %d failed) beside "
              "%.1f ms with nothing else running (%d sends, %d failed)\n",
              busySlowest, busySends, busyFailures, quietSlowest, quietSends, quietFailures);
  const double sendRatio = quietSlowest > 0 ? busySlowest / quietSlowest : 0;
  std::printf("small sends: slowest during the lists = %.1fx the slowest alone (aim: within 10x) "
              "%s; medians %.1f ms during, %.1f ms alone\n",
              sendRatio, sendRatio > 0 && sendRatio <= 10 ? "- met" : "- NOT met", busyMedian,
              quietMedian);
  std::printf("daemon resident set before the lists: %.1f MB\n", static_cast<double>(base) / 1e3);
  return 0;
}
