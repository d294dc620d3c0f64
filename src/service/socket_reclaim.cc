#include "service/socket_reclaim.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "home/log.h"

namespace vantle::service {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// How long holders get to end after SIGTERM, and after SIGKILL.
constexpr auto kTermGrace = 2s;
constexpr auto kKillGrace = 1s;
// The pause between two probes of the socket.
constexpr auto kProbeInterval = 100ms;

// What stands at the socket path, as lstat saw it: its name in the log and
// its words in a refusal.
struct EntryKind {
  std::string_view name;
  std::string_view words;
};

EntryKind entryKind(mode_t mode) {
  if (S_ISSOCK(mode)) return {"socket", "a socket"};
  if (S_ISLNK(mode)) return {"symlink", "a symbolic link"};
  if (S_ISREG(mode)) return {"regular_file", "a regular file"};
  if (S_ISDIR(mode)) return {"directory", "a directory"};
  if (S_ISFIFO(mode)) return {"fifo", "a named pipe"};
  if (S_ISCHR(mode) || S_ISBLK(mode)) return {"device", "a device"};
  return {"other", "an unknown kind of file"};
}

// Appends one line to the home's log. Only called when something stands at
// the socket path, so the home exists; a log that cannot be opened is skipped.
void logReclaim(const bus::Paths& paths, std::string_view level, std::string_view event,
                const SortedJSON& data) {
  Result<std::unique_ptr<bus::structuredLogger>> log =
      bus::newStructuredLogger(nullptr, nullptr, paths);
  if (!log) return;
  (*log)->write(level, event, data);
  (void)(*log)->close();
}

// Logs the refusal and returns it as the failure.
Status refuse(const bus::Paths& paths, const EntryKind& kind, std::string message) {
  logReclaim(paths, "warn", "service.daemon_socket_refused",
             {{"path", paths.Socket}, {"kind", std::string(kind.name)}, {"error", message}});
  return Fail(std::move(message));
}

std::string stillAnsweringText(const std::string& path) {
  return "daemon socket " + path +
         " is still answering; stop the daemon that serves it and try again";
}

// Removes the entry at path itself (a link, never its target); a missing one
// is fine.
Status removeEntry(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::Errno(errno, "remove", path));
  }
  return Ok();
}

// Sends signal to every listed holder but the calling process; how many were
// signalled.
int signalHolders(ServiceHost& host, const std::vector<int>& pids, int signal) {
  const int self = static_cast<int>(::getpid());
  int signalled = 0;
  for (int pid : pids) {
    if (pid <= 0 || pid == self) continue;
    (void)host.SignalProcess(pid, signal);
    ++signalled;
  }
  return signalled;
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

// A link or a regular file of the user: lsof would name whoever has its
// target or the file open (a working directory included), so nobody is
// signalled. It is removed unless a daemon answers through it.
Status removeStrayEntry(ServiceHost& host, const bus::Paths& paths, const EntryKind& kind) {
  if (host.DaemonSocketAlive(paths.Socket)) {
    return refuse(paths, kind, stillAnsweringText(paths.Socket));
  }
  if (Status removed = removeEntry(paths.Socket); !removed) return removed;
  logReclaim(paths, "warn", "service.daemon_socket_entry_removed",
             {{"path", paths.Socket}, {"kind", std::string(kind.name)}});
  return Ok();
}

// A socket of the user: its holders are asked to end, then forced.
Status reclaimSocket(ServiceHost& host, const bus::Paths& paths, const EntryKind& kind) {
  const std::string& path = paths.Socket;
  std::vector<int> holders = host.ListSocketHolderPIDs(path);
  const int terminated = signalHolders(host, holders, SIGTERM);
  int killed = 0;
  if (!holders.empty()) waitWhileAnswering(host, path, kTermGrace);
  if (host.DaemonSocketAlive(path)) {
    killed = signalHolders(host, host.ListSocketHolderPIDs(path), SIGKILL);
    // A killed holder's socket closes with it; one that nobody could be found
    // for, or that is the calling process, keeps answering and is kept.
    waitWhileAnswering(host, path, kKillGrace);
    if (host.DaemonSocketAlive(path)) return refuse(paths, kind, stillAnsweringText(path));
  }
  if (Status removed = removeEntry(path); !removed) return removed;
  logReclaim(paths, "info", "service.daemon_socket_reclaimed",
             {{"path", path}, {"terminated", terminated}, {"killed", killed}});
  return Ok();
}

}  // namespace

Status reclaimDaemonSocket(ServiceHost& host, const bus::Paths& paths) {
  const std::string& path = paths.Socket;
  if (path.empty()) return Ok();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::Wrap("inspect daemon socket path", Error::Errno(errno, "lstat", path)));
  }
  const EntryKind kind = entryKind(st.st_mode);
  if (!S_ISSOCK(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode)) {
    return refuse(paths, kind,
                  "daemon socket path " + path + " is " + std::string(kind.words) +
                      ", not a socket; move it out of the way and try again");
  }
  if (st.st_uid != ::geteuid()) {
    return refuse(paths, kind,
                  "daemon socket path " + path + " is " + std::string(kind.words) +
                      " owned by uid " + std::to_string(st.st_uid) +
                      ", not by the current user; it is left alone");
  }
  if (!S_ISSOCK(st.st_mode)) return removeStrayEntry(host, paths, kind);
  return reclaimSocket(host, paths, kind);
}

}  // namespace vantle::service
