#include "daemon/daemon_start.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/detached_thread.h"
#include "base/private_file.h"
#include "base/unique_fd.h"
#include "cloud/claim_operation.h"
#include "cloud/notification_wait_operation.h"
#include "home/bus_config.h"
#include "home/capability.h"
#include "home/log.h"
#include "session/daily_reset_window.h"
#include "session/managed_sessions.h"
#include "cloud/notification_pollers.h"
#include "daemon/profile_reload.h"
#include "proto/protocol.h"
#include "proto/socket_client.h"
#include "session/ready_queue.h"
#include "daemon/repair.h"
#include "daemon/server.h"
#include "daemon/startup_temp_files.h"
#include "store/store.h"
#include "core/message_spool.h"
#include "runtime/transient_runtimes.h"

namespace vantle::bus {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kProbeTimeout = 250ms;
constexpr size_t kProbeReadLimit = 4096;
// The health request of the probe: id, op and params in that order, no auth.
constexpr std::string_view kProbeRequestLine =
    "{\"id\":\"req_startupprobe\",\"op\":\"health\",\"params\":{}}\n";
static_assert(kProbeRequestLine.size() == 52);

// The status of path without following a symbolic link, or its error.
Result<struct stat> lstatPath(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(Error::Errno(errno, "lstat", path));
  return st;
}

// Fills addr for path; false when the path does not fit.
bool unixAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Milliseconds left until deadline, at least 0 and rounded up.
int remainingMillis(SteadyClock::time_point deadline) {
  auto left = deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Waits for events on fd until deadline; true when one of them is ready (or
// the peer hung up or failed, which the following call then reports).
bool pollUntil(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, remainingMillis(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Closes the log and the store of a start-up that failed before the daemon
// record could be closed as a whole; their errors are dropped.
void closeLogAndStore(structuredLogger* logger, Store* store) {
  if (logger != nullptr) (void)logger->close();
  if (store != nullptr) (void)store->Close();
}

// Listens on path as a Unix stream socket (close-on-exec).
Result<UniqueFd> listenUnix(const std::string& path) {
  const std::string op = "listen unix " + path;
  sockaddr_un addr;
  if (!unixAddress(path, addr)) return Fail(Error::Wrap(op, Error::Errno(EINVAL, "bind")));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(Error::Wrap(op, Error::Errno(errno, "socket")));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(Error::Wrap(op, Error::Errno(errno, "bind")));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return Fail(Error::Wrap(op, Error::Errno(errno, "listen")));
  return fd;
}

// The Kestrune home in force at start-up: the option, else the bus
// configuration's (when it reads), else KESTRUNE_HOME; may stay empty.
std::string startupKestruneHome(const std::string& option, const Paths& paths) {
  if (!option.empty()) return option;
  Result<BusConfigFile> config = ReadBusConfig(paths);
  if (config && config->found && !config->config.kestrune_home.empty()) {
    return config->config.kestrune_home;
  }
  const char* env = ::getenv("KESTRUNE_HOME");
  return env != nullptr ? std::string(env) : std::string();
}

Status closeOnceBody(Daemon& d) {
  std::vector<Error> errors;
  if (d.shutdownCancel) d.shutdownCancel();
  d.dailyResetThread.WaitUnlessSelf();

  stopAllTransientRuntimes(d.runtimes);
  stopAllNotificationPollers(d.cloud);

  if (d.listener) {
    // Wakes an accept that is blocked on the socket; the loop then returns
    // and is awaited before the descriptor number is given back.
    (void)::shutdown(d.listener.get(), SHUT_RDWR);
    d.acceptThread.WaitUnlessSelf();
    if (Status s = d.listener.Close(d.paths.Socket); !s) errors.push_back(s.error());
  } else {
    d.acceptThread.WaitUnlessSelf();
  }
  {
    // A request still being served may be in the middle of a store call.
    MutexLock bus(d.messages.mu());
    if (Status s = d.messages.closeStore(); !s) errors.push_back(s.error());
  }
  if (d.diagnostics.logger()) {
    if (Status s = d.diagnostics.logger()->close(); !s) errors.push_back(s.error());
  }
  if (Status s = removeIfSameFile(d.paths.Socket, d.socketFileInfo); !s) errors.push_back(s.error());
  if (Status s = removeIfSameFile(d.paths.PID, d.pidFileInfo); !s) errors.push_back(s.error());

  if (errors.empty()) return Ok();
  return Fail(Error::Join(errors));
}

}  // namespace

bool sameFileUnchanged(const struct stat& current, const struct stat& recorded) {
#if defined(__APPLE__)
  const struct timespec& a = current.st_mtimespec;
  const struct timespec& b = recorded.st_mtimespec;
#else
  const struct timespec& a = current.st_mtim;
  const struct timespec& b = recorded.st_mtim;
#endif
  return current.st_dev == recorded.st_dev && current.st_ino == recorded.st_ino &&
         current.st_mode == recorded.st_mode && current.st_size == recorded.st_size &&
         a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

Result<bool> removeIfSameFileStatus(const std::string& path, const std::optional<struct stat>& recorded) {
  if (!recorded) return false;
  Result<struct stat> current = lstatPath(path);
  if (!current) {
    if (current.error().IsErrno(ENOENT)) return false;
    return Fail(current.error());
  }
  if (!sameFileUnchanged(*current, *recorded)) return false;
  if (::unlink(path.c_str()) != 0) {
    int err = errno;
    if (err == ENOENT) return true;
    return Fail(Error::Errno(err, "remove", path));
  }
  return true;
}

Status removeIfSameFile(const std::string& path, const std::optional<struct stat>& recorded) {
  Result<bool> removed = removeIfSameFileStatus(path, recorded);
  if (!removed) return Fail(removed.error());
  return Ok();
}

bool isKnownStaleSocketDialError(const Error& err) {
  return err.IsErrno(ECONNREFUSED) || err.IsErrno(ENOENT);
}

socketProbeOutcome probeDaemonSocket(const std::string& socketPath) {
  Result<UniqueFd> conn = DialUnix(Context::Background(), socketPath, kProbeTimeout);
  if (!conn) {
    return isKnownStaleSocketDialError(conn.error()) ? socketProbeOutcome::stale
                                                     : socketProbeOutcome::unconfirmed;
  }
  const int fd = conn->get();
  const auto deadline = SteadyClock::now() + kProbeTimeout;

  // The write's outcome does not matter: a peer that took the connection but
  // cannot be written to is still there.
  size_t sent = 0;
  while (sent < kProbeRequestLine.size() && pollUntil(fd, POLLOUT, deadline)) {
    ssize_t n = ::send(fd, kProbeRequestLine.data() + sent, kProbeRequestLine.size() - sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;
    } else {
      break;
    }
  }

  std::string reply;
  reply.reserve(kProbeReadLimit);
  char buf[kProbeReadLimit];
  size_t newline = std::string::npos;
  while (newline == std::string::npos) {
    if (reply.size() >= kProbeReadLimit) return socketProbeOutcome::live;  // no line in 4096 bytes
    if (!pollUntil(fd, POLLIN, deadline)) return socketProbeOutcome::live;  // no answer in time
    ssize_t n = ::recv(fd, buf, kProbeReadLimit - reply.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return socketProbeOutcome::live;
    }
    if (n == 0) return socketProbeOutcome::live;  // closed before a full line
    size_t from = reply.size();
    reply.append(buf, static_cast<size_t>(n));
    newline = reply.find('\n', from);
  }
  reply.resize(newline);

  Result<SocketResponse> response = SocketResponse::UnmarshalJSON(reply);
  if (!response || response->OK) return socketProbeOutcome::live;
  return socketProbeOutcome::unconfirmed;
}

// Removes the temporary files that writes cut short by a crash left in the
// folders the private writer writes to for the daemon alone
// (daemonPrivateWriterFolders), and logs how many went as
// "bus.startup_temp_files" ("removed"; warn, with "error", when a folder
// could not be cleaned). Readers pass such files by, so a failure only leaves
// them where they are. Runs once the daemon owns its socket (no other daemon
// writes there) and before anything reads these folders.
void removeStartupTempFiles(Daemon& d) {
  const startupTempFileSweep sweep = RemoveStartupTempFiles(d.paths);
  structuredLogger* log = d.diagnostics.logger();
  if (log == nullptr) return;
  SortedJSON data = SortedJSON::object();
  data["removed"] = sweep.removed;
  if (sweep.failed) {
    data["error"] = sweep.failed->message();
    log->warn("bus.startup_temp_files", data);
  } else {
    log->info("bus.startup_temp_files", data);
  }
}

Status prepareSocketPath(const std::string& socketPath, const std::string& pidPath) {
  Result<struct stat> socketInfo = lstatPath(socketPath);
  if (!socketInfo) {
    if (socketInfo.error().IsErrno(ENOENT)) return Ok();
    return Fail(socketInfo.error());
  }
  std::optional<struct stat> pidInfo;
  if (Result<struct stat> st = lstatPath(pidPath); st) {
    pidInfo = *st;
  } else if (!st.error().IsErrno(ENOENT)) {
    return Fail(st.error());
  }
  if (!S_ISSOCK(socketInfo->st_mode)) {
    return Fail("daemon socket path exists and is not a socket: " + socketPath);
  }
  switch (probeDaemonSocket(socketPath)) {
    case socketProbeOutcome::live:
      return Fail("daemon socket already exists: " + socketPath);
    case socketProbeOutcome::unconfirmed:
      return Fail("daemon socket exists but could not confirm it is stale: " + socketPath);
    case socketProbeOutcome::stale:
      break;
  }
  Result<bool> removed = removeIfSameFileStatus(socketPath, *socketInfo);
  if (!removed) return Fail(removed.error());
  if (!*removed) return Fail("daemon socket changed while preparing: " + socketPath);
  // A PID file that changed in the meantime belongs to someone else: left alone.
  if (Result<bool> pid = removeIfSameFileStatus(pidPath, pidInfo); !pid) return Fail(pid.error());
  return Ok();
}

Result<std::shared_ptr<Daemon>> StartDaemon(const Context& run, DaemonOptions options) {
  // Paths, then the defaults of the record (clock, peer user id, peer
  // credentials, tmux); nothing is opened yet.
  if (options.Paths.Home.empty()) {
    Result<Paths> resolved = ResolvePaths("");
    if (!resolved) return Fail(resolved.error());
    options.Paths = std::move(*resolved);
  }
  // Another user's home (or a link in its place) is refused before anything
  // is created or changed in it, with the refusal the owner capability's
  // private open would give.
  if (Status s = RefuseForeignHome(options.Paths.Home, kOwnerCapabilityLabel); !s) {
    return Fail(s.error());
  }
  options.KestruneHome = startupKestruneHome(options.KestruneHome, options.Paths);
  LogWriter* logWriter = options.LogWriter;
  std::shared_ptr<Daemon> d = newDaemonRecord(std::move(options));
  const Paths& paths = d->paths;

  Result<std::unique_ptr<Store>> store = OpenStore(paths);
  if (!store) return Fail(store.error());

  // A crash inside a create-only journal write can leave a pending operation
  // with its temporary second link, which every read refuses as unsafe; the
  // leftover name goes before anything reads the journal.
  if (Status s = SweepPendingCloudNotificationClaimOperationLinks(paths); !s) {
    closeLogAndStore(nullptr, store->get());
    return Fail(s.error());
  }
  if (Status s = SweepPendingCloudNotificationWaitOperationLinks(paths); !s) {
    closeLogAndStore(nullptr, store->get());
    return Fail(s.error());
  }

  Result<std::unique_ptr<structuredLogger>> logger = newStructuredLogger(logWriter, d->now.get(), paths);
  if (!logger) {
    closeLogAndStore(nullptr, store->get());
    return Fail(logger.error());
  }

  if (Result<OwnerCapabilityFile> cap = EnsureOwnerCapability(paths); !cap) {
    closeLogAndStore(logger->get(), store->get());
    return Fail(cap.error());
  }

  if (Status s = prepareSocketPath(paths.Socket, paths.PID); !s) {
    closeLogAndStore(logger->get(), store->get());
    return Fail(s.error());
  }

  Result<UniqueFd> listener = listenUnix(paths.Socket);
  if (!listener) {
    closeLogAndStore(logger->get(), store->get());
    return Fail(listener.error());
  }

  // From here the socket file is ours: a failure removes it (and, once
  // written, the PID file) after closing what is open.
  auto undoListening = [&](bool removePID) {
    (void)(*logger)->close();
    (void)listener->Close();
    (void)(*store)->Close();
    (void)::unlink(paths.Socket.c_str());
    if (removePID) (void)::unlink(paths.PID.c_str());
  };
  if (::chmod(paths.Socket.c_str(), 0600) != 0) {
    Error err = Error::Errno(errno, "chmod", paths.Socket);
    undoListening(false);
    return Fail(err);
  }
  Result<struct stat> socketInfo = lstatPath(paths.Socket);
  if (!socketInfo) {
    undoListening(false);
    return Fail(socketInfo.error());
  }
  if (Status s = WritePrivateFileAtomic(paths.PID, std::to_string(::getpid()) + "\n", 0600); !s) {
    undoListening(false);
    return Fail(s.error());
  }
  Result<struct stat> pidInfo = lstatPath(paths.PID);
  if (!pidInfo) {
    undoListening(true);
    return Fail(pidInfo.error());
  }

  auto [shutdownCtx, shutdownCancel] = WithCancel(run);

  d->startedAt = d->Now();
  d->listener = std::move(*listener);
  {
    MutexLock bus(d->messages.mu());
    d->messages.setStore(std::move(*store));
    // Without it the store checkpoints on its own, as any other opener does.
    (void)d->messages.startCheckpointer();
  }
  d->diagnostics.setLogger(std::move(*logger));
  d->socketFileInfo = *socketInfo;
  d->pidFileInfo = *pidInfo;
  d->shutdownCtx = shutdownCtx;
  d->shutdownCancel = shutdownCancel;

  removeStartupTempFiles(*d);

  // The time-zone database is read once, before the registry's zones are
  // checked; a failure leaves every daily reset target failing its zone.
  (void)loadTimeZoneDatabase();

  // Profile errors stay in the record for health; they never stop start-up.
  // The configured Kestrune home is read under the profile lock by the reload.
  (void)reloadProfiles(*d, run, "");

  Result<std::vector<RepairAction>> repaired = reconcileStartup(*d, run);
  if (!repaired) {
    (void)Close(*d);
    return Fail(repaired.error());
  }
  SortedJSON repairData = SortedJSON::object();
  repairData["actions"] = static_cast<int64_t>(repaired->size());
  d->diagnostics.logger()->info("bus.startup_repair", repairData);

  // A runtime start that a kill cut short left a session no row names.
  if (Status s = endUnfinishedTransientRuntimeStarts(d->runtimes, run); !s) {
    (void)Close(*d);
    return Fail(s.error());
  }
  if (Status s = reconcileTransientRuntimes(d->runtimes, run); !s) {
    (void)Close(*d);
    return Fail(s.error());
  }

  d->startupDispatchErrors = dispatchReadyQueueHeads(d->sessions, run);
  activateNotificationPollers(d->cloud);

  // A thread that cannot be made takes the daemon down again, as a failed
  // start-up step after the socket is up does.
  if (Status s = d->acceptThread.Start([d] { serve(d); }); !s) {
    (void)Close(*d);
    return Fail(s.error());
  }
  if (Status s = d->dailyResetThread.Start(
          [d] { runManagedSessionDailyResetLoop(d->sessions, d->shutdownCtx); });
      !s) {
    (void)Close(*d);
    return Fail(s.error());
  }
  // Started last: the thread fields above are set before anything can call
  // Close from here. Nobody waits for it; it ends once Close has returned.
  if (Status s = StartDetachedThread([d] {
        d->shutdownCtx.Wait();
        (void)Close(*d);
      });
      !s) {
    (void)Close(*d);
    return Fail(s.error());
  }
  return d;
}

Status Close(Daemon& d) {
  std::call_once(d.closeOnce, [&d] { d.closeErr = closeOnceBody(d); });
  return d.closeErr;
}

}  // namespace vantle::bus
