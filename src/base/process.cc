#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "base/detached_thread.h"
#include "base/filepath.h"
#include "base/mutex.h"
#include "base/unique_fd.h"

namespace vantle {
namespace {

bool holdsNUL(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The NULL-terminated pointer array of strings that outlive it.
std::vector<char*> pointerArray(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Owns the two spawn attribute objects for one start.
class SpawnSetup {
 public:
  SpawnSetup() {
    actionsOK_ = posix_spawn_file_actions_init(&actions_) == 0;
    attrOK_ = posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (actionsOK_) posix_spawn_file_actions_destroy(&actions_);
    if (attrOK_) posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Prepares a clean signal state and the working directory, and with
  // newGroup makes the child the leader of a process group of its own; the
  // errno of a failed step, else 0.
  int Prepare(const std::string& workingDir, bool newGroup = false) {
    if (!actionsOK_ || !attrOK_) return ENOMEM;
    // The daemon blocks SIGINT and SIGTERM and the command line catches
    // SIGPIPE; the child starts with none of that.
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    if (int rc = posix_spawnattr_setsigmask(&attr_, &empty); rc != 0) return rc;
    if (int rc = posix_spawnattr_setsigdefault(&attr_, &all); rc != 0) return rc;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (newGroup) {
      if (int rc = posix_spawnattr_setpgroup(&attr_, 0); rc != 0) return rc;
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    if (int rc = posix_spawnattr_setflags(&attr_, flags); rc != 0) return rc;
    if (!workingDir.empty()) {
      if (int rc = posix_spawn_file_actions_addchdir_np(&actions_, workingDir.c_str()); rc != 0) {
        return rc;
      }
    }
    return 0;
  }

  // Opens path as descriptor fd of the child; an errno or 0.
  int Open(int fd, const char* path, int flags) {
    return posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0);
  }
  // Makes from the child's descriptor to; an errno or 0.
  int Dup(int from, int to) { return posix_spawn_file_actions_adddup2(&actions_, from, to); }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actionsOK_ = false;
  bool attrOK_ = false;
};

// A pipe whose two ends are closed with it; both ends close-on-exec.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  int Open() { return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno; }
  void CloseRead() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void CloseWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
};

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Kills a running child (with ownGroup, its whole process group first) when a
// context ends, never after the child was reaped (its id may then name
// another process), and then writes one byte to wakeFd.
class ChildKiller {
 public:
  ChildKiller(const Context& ctx, pid_t pid, bool ownGroup, int wakeFd)
      : pid_(pid), ownGroup_(ownGroup), wakeFd_(wakeFd) {
    auto [watch, stop] = WithCancel(ctx);
    stop_ = std::move(stop);
    thread_ = std::thread([this, parent = ctx, watch = std::move(watch)] {
      watch.Wait();
      if (!parent.Done()) return;
      MutexLock lock(mu_);
      if (reaped_) return;
      if (ownGroup_) ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      char byte = 0;
      (void)!::write(wakeFd_, &byte, 1);
    });
  }
  ~ChildKiller() {
    stop_();
    thread_.join();
  }
  ChildKiller(const ChildKiller&) = delete;
  ChildKiller& operator=(const ChildKiller&) = delete;

  // Reaps the exited child under the lock the killer takes; its wait status.
  int Reap() {
    MutexLock lock(mu_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

 private:
  const pid_t pid_;
  const bool ownGroup_;
  const int wakeFd_;
  Mutex mu_;
  bool reaped_ GUARDED_BY(mu_) = false;
  CancelFunc stop_;
  std::thread thread_;
};

// A descriptor that turns readable when the child exits (close-on-exec, as
// the system always makes it); empty where the system has none, and the
// caller then looks at the child now and then instead.
UniqueFd openProcessFd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
#else
  (void)pid;
#endif
  return UniqueFd();
}

// True once the child has exited; it is left unreaped.
bool childExited(pid_t pid, bool wait) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int options = WEXITED | WNOWAIT | (wait ? 0 : WNOHANG);
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, options) == 0) return info.si_pid == pid;
    if (errno != EINTR) return true;  // no such child: nothing left to wait for
  }
}

// Appends what fd holds now; false once it reached its end or failed.
bool readAvailable(int fd, std::string& out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

}  // namespace

Error ExitStatusError(const CapturedProcess& process) {
  if (process.signal != 0) {
    std::string name = ::strsignal(process.signal);
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return Error("signal: " + name);
  }
  return Error("exit status " + std::to_string(process.exitCode));
}

Result<CapturedProcess> RunCaptured(const Context& ctx, const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::vector<std::string>& envEntries,
                                    const CaptureOptions& options) {
  bool nul = holdsNUL(program);
  for (const std::string& a : args) nul = nul || holdsNUL(a);
  for (const std::string& e : envEntries) nul = nul || holdsNUL(e);
  if (nul || !IsAbsPath(program)) return Fail(Error::Errno(EINVAL, "start", program));
  if (std::optional<Error> err = ctx.Err()) return Fail(*err);

  const bool separate = options.mode == CaptureOutput::kSeparate;
  Pipe in, out, errPipe, wake;
  if (int rc = out.Open(); rc != 0) return Fail(Error::Errno(rc, "pipe"));
  if (separate) {
    if (int rc = errPipe.Open(); rc != 0) return Fail(Error::Errno(rc, "pipe"));
  }
  if (int rc = wake.Open(); rc != 0) return Fail(Error::Errno(rc, "pipe"));
  if (options.stdinText) {
    if (int rc = in.Open(); rc != 0) return Fail(Error::Errno(rc, "pipe"));
  }

  SpawnSetup setup;
  int rc = setup.Prepare("", options.ownGroup);
  if (rc == 0) {
    rc = options.stdinText ? setup.Dup(in.fds[0], 0) : setup.Open(0, "/dev/null", O_RDONLY);
  }
  if (rc == 0) rc = setup.Dup(out.fds[1], 1);
  if (rc == 0) {
    switch (options.mode) {
      case CaptureOutput::kStdout:
        rc = setup.Open(2, "/dev/null", O_WRONLY);
        break;
      case CaptureOutput::kCombined:
        rc = setup.Dup(out.fds[1], 2);
        break;
      case CaptureOutput::kSeparate:
        rc = setup.Dup(errPipe.fds[1], 2);
        break;
    }
  }
  if (rc != 0) return Fail(Error::Errno(rc, "start", program));

  std::vector<std::string> argvStore;
  argvStore.reserve(args.size() + 1);
  argvStore.push_back(program);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<std::string> envStore = envEntries;
  std::vector<char*> argv = pointerArray(argvStore);
  std::vector<char*> envp = pointerArray(envStore);
  pid_t pid = -1;
  rc = posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
  if (rc != 0) return Fail(Error::Errno(rc, "start", program));
  in.CloseRead();
  out.CloseWrite();
  errPipe.CloseWrite();

  using Clock = std::chrono::steady_clock;
  CapturedProcess result;
  {
    ChildKiller killer(ctx, pid, options.ownGroup, wake.fds[1]);
    UniqueFd exitFd = openProcessFd(pid);
    setNonBlocking(out.fds[0]);
    if (separate) setNonBlocking(errPipe.fds[0]);
    setNonBlocking(wake.fds[0]);
    if (options.stdinText) setNonBlocking(in.fds[1]);
    std::string_view pending = options.stdinText.value_or(std::string_view());
    if (options.stdinText && pending.empty()) in.CloseWrite();

    bool killed = false;
    bool exited = false;
    std::optional<Clock::time_point> giveUpAt;
    auto startWaitDelay = [&] {
      if (options.waitDelay && !giveUpAt) giveUpAt = Clock::now() + *options.waitDelay;
    };
    for (;;) {
      const bool outputsOpen = out.fds[0] >= 0 || errPipe.fds[0] >= 0;
      if (exited && !outputsOpen) break;
      // Once killed, a descendant outside the group may still hold the
      // output open: without a wait delay the child's own exit ends the
      // reading.
      if (exited && killed && !options.waitDelay) break;
      if (giveUpAt && Clock::now() >= *giveUpAt) break;

      struct pollfd fds[5];
      nfds_t n = 0;
      // The slot of fd in fds, or -1 when it is not watched.
      auto watch = [&](bool wanted, int fd, short events) -> int {
        if (!wanted) return -1;
        fds[n] = {fd, events, 0};
        return static_cast<int>(n++);
      };
      const int outAt = watch(out.fds[0] >= 0, out.fds[0], POLLIN);
      const int errAt = watch(errPipe.fds[0] >= 0, errPipe.fds[0], POLLIN);
      const int wakeAt = watch(!killed, wake.fds[0], POLLIN);
      const int inAt = watch(in.fds[1] >= 0, in.fds[1], POLLOUT);
      const int exitAt = watch(!exited && exitFd.valid(), exitFd.get(), POLLIN);
      int timeout = -1;
      // Without a process descriptor the child is looked at now and then.
      if (!exited && !exitFd) timeout = 50;
      if (giveUpAt) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*giveUpAt - Clock::now());
        int ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
      int ready = ::poll(fds, n, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (wakeAt >= 0 && fds[wakeAt].revents != 0) {
        std::string drained;
        (void)readAvailable(wake.fds[0], drained);
        killed = true;
        startWaitDelay();
      }
      if (!exited && (exitAt >= 0 ? fds[exitAt].revents != 0 : childExited(pid, /*wait=*/false))) {
        exited = true;
        startWaitDelay();
      }
      if (outAt >= 0 && fds[outAt].revents != 0 && !readAvailable(out.fds[0], result.output)) {
        out.CloseRead();
      }
      if (errAt >= 0 && fds[errAt].revents != 0 &&
          !readAvailable(errPipe.fds[0], result.errorOutput)) {
        errPipe.CloseRead();
      }
      if (inAt >= 0 && fds[inAt].revents != 0) {
        ssize_t written = ::write(in.fds[1], pending.data(), pending.size());
        if (written > 0) {
          pending.remove_prefix(static_cast<size_t>(written));
          if (pending.empty()) in.CloseWrite();
        } else if (written < 0 && errno != EINTR && errno != EAGAIN) {
          // EPIPE and the like: the child stopped reading; its exit tells.
          in.CloseWrite();
        }
      }
    }
    // What is already in the pipes when reading ends still counts.
    if (out.fds[0] >= 0) (void)readAvailable(out.fds[0], result.output);
    if (errPipe.fds[0] >= 0) (void)readAvailable(errPipe.fds[0], result.errorOutput);
    in.CloseWrite();
    (void)childExited(pid, /*wait=*/true);
    int status = killer.Reap();
    if (WIFEXITED(status)) {
      result.exitCode = WEXITSTATUS(status);
    } else {
      result.exitCode = -1;
      result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
  }
  if (std::optional<Error> err = ctx.Err()) return Fail(*err);
  return result;
}

std::string EnvEntryValue(const std::vector<std::string>& entries, std::string_view name) {
  for (const std::string& entry : entries) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    if (std::string_view(entry).substr(0, eq) == name) return entry.substr(eq + 1);
  }
  return "";
}

Result<std::string> LookPath(std::string_view name, std::string_view searchPath) {
  if (!name.empty() && name.find('/') == std::string_view::npos) {
    size_t start = 0;
    while (start <= searchPath.size()) {
      size_t end = searchPath.find(':', start);
      if (end == std::string_view::npos) end = searchPath.size();
      std::string_view dir = searchPath.substr(start, end - start);
      start = end + 1;
      // A relative element would name a program by the current directory.
      if (!IsAbsPath(dir)) continue;
      std::string candidate = JoinPath(dir, name);
      struct stat st;
      if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) != 0) continue;
      return candidate;
    }
  }
  return Fail(Error::Errno(ENOENT, "look up", std::string(name) + " on PATH"));
}

namespace {

// Starts program with the clean start both runner forms share: the PATH
// lookup of a bare name in envEntries, a checked working directory, exactly
// envEntries as the environment, a clear signal mask and default dispositions.
// With quietInput the child's standard input and output are /dev/null.
Result<pid_t> spawnClean(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workingDir, const std::vector<std::string>& envEntries,
                         bool quietInput) {
  // A NUL would cut a value short without anyone noticing.
  bool nul = holdsNUL(program) || holdsNUL(workingDir);
  for (const std::string& a : args) nul = nul || holdsNUL(a);
  for (const std::string& e : envEntries) nul = nul || holdsNUL(e);
  if (nul || program.empty()) return Fail(Error::Errno(EINVAL, "start", ""));

  std::string path = program;
  if (program.find('/') == std::string::npos) {
    Result<std::string> found = LookPath(program, EnvEntryValue(envEntries, "PATH"));
    if (!found) return Fail(found.error());
    path = *found;
  }
  if (!workingDir.empty()) {
    struct stat st;
    if (::stat(workingDir.c_str(), &st) != 0) return Fail(Error::Errno(errno, "chdir", workingDir));
    if (!S_ISDIR(st.st_mode)) return Fail(Error::Errno(ENOTDIR, "chdir", workingDir));
  }

  std::vector<std::string> argvStore;
  argvStore.reserve(args.size() + 1);
  argvStore.push_back(program);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<std::string> envStore = envEntries;
  std::vector<char*> argv = pointerArray(argvStore);
  std::vector<char*> envp = pointerArray(envStore);

  SpawnSetup setup;
  int rc = setup.Prepare(workingDir);
  if (rc == 0 && quietInput) rc = setup.Open(0, "/dev/null", O_RDONLY);
  if (rc == 0 && quietInput) rc = setup.Open(1, "/dev/null", O_WRONLY);
  if (rc != 0) return Fail(Error::Errno(rc, "start", path));
  pid_t pid = -1;
  rc = posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
  if (rc != 0) return Fail(Error::Errno(rc, "start", path));
  return pid;
}

}  // namespace

Result<int> SystemProcessRunner::RunForeground(const std::string& program,
                                               const std::vector<std::string>& args,
                                               const std::string& workingDir,
                                               const std::vector<std::string>& envEntries) {
  Result<pid_t> pid = spawnClean(program, args, workingDir, envEntries, /*quietInput=*/false);
  if (!pid) return Fail(pid.error());
  int status = 0;
  for (;;) {
    if (::waitpid(*pid, &status, 0) == *pid) break;
    if (errno != EINTR) return Fail(Error::Errno(errno, "wait", program));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

Status SystemProcessRunner::StartDetached(const std::string& program,
                                          const std::vector<std::string>& args,
                                          const std::string& workingDir,
                                          const std::vector<std::string>& envEntries) {
  Result<pid_t> pid = spawnClean(program, args, workingDir, envEntries, /*quietInput=*/true);
  if (!pid) return Fail(pid.error());
  // Nobody waits for the child; a thread of its own reaps it so that it does
  // not linger as a zombie while this process lives. Without that thread the
  // child still runs and is reaped when this process ends.
  (void)StartDetachedThread([child = *pid] {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return Ok();
}

Result<std::string> CurrentExecutablePath() {
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return Fail("executable path unavailable");
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  if (buf.empty()) return Fail("executable path unavailable");
  return buf;
#else
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(Error::Errno(errno, "readlink", "/proc/self/exe"));
  if (static_cast<size_t>(n) >= buf.size()) return Fail("executable path unavailable");
  buf.resize(static_cast<size_t>(n));
  return buf;
#endif
}

}  // namespace vantle
