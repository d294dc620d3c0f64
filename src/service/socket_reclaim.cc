#include "service/socket_reclaim.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace vantle::service {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// How long holders get to end after SIGTERM, and after SIGKILL.
constexpr auto kTermGrace = 2s;
constexpr auto kKillGrace = 1s;
// The pause between two probes of the socket.
constexpr auto kProbeInterval = 100ms;

// Sends signal to every listed holder but the calling process.
void signalHolders(ServiceHost& host, const std::vector<int>& pids, int signal) {
  const int self = static_cast<int>(::getpid());
  for (int pid : pids) {
    if (pid <= 0 || pid == self) continue;
    (void)host.SignalProcess(pid, signal);
  }
}

// Probes path every kProbeInterval until it stops answering or grace has
// passed since the first probe.
void waitWhileAnswering(ServiceHost& host, const std::string& path,
                        SteadyClock::duration grace) {
  const auto start = SteadyClock::now();
  while (SteadyClock::now() - start < grace && host.DaemonSocketAlive(path)) {
    std::this_thread::sleep_for(kProbeInterval);
  }
}

}  // namespace

Status reclaimDaemonSocket(ServiceHost& host, const std::string& socketPath) {
  if (socketPath.empty()) return Ok();
  std::vector<int> holders = host.ListSocketHolderPIDs(socketPath);
  signalHolders(host, holders, SIGTERM);
  if (!holders.empty()) waitWhileAnswering(host, socketPath, kTermGrace);
  if (host.DaemonSocketAlive(socketPath)) {
    signalHolders(host, host.ListSocketHolderPIDs(socketPath), SIGKILL);
    // A killed holder's socket closes with it; one that nobody could be found
    // for, or that is the calling process, keeps answering and is kept.
    waitWhileAnswering(host, socketPath, kKillGrace);
    if (host.DaemonSocketAlive(socketPath)) {
      return Fail("daemon socket " + socketPath +
                  " is still answering; stop the daemon that serves it and try again");
    }
  }
  if (::unlink(socketPath.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::Errno(errno, "remove", socketPath));
  }
  return Ok();
}

}  // namespace vantle::service
