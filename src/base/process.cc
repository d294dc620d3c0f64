#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "base/filepath.h"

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

  // Prepares a clean signal state and the working directory; the errno of a
  // failed step, else 0.
  int Prepare(const std::string& workingDir) {
    if (!actionsOK_ || !attrOK_) return ENOMEM;
    // The daemon blocks SIGINT and SIGTERM and the command line catches
    // SIGPIPE; the child starts with none of that.
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    if (int rc = posix_spawnattr_setsigmask(&attr_, &empty); rc != 0) return rc;
    if (int rc = posix_spawnattr_setsigdefault(&attr_, &all); rc != 0) return rc;
    if (int rc = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        rc != 0) {
      return rc;
    }
    if (!workingDir.empty()) {
      if (int rc = posix_spawn_file_actions_addchdir_np(&actions_, workingDir.c_str()); rc != 0) {
        return rc;
      }
    }
    return 0;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actionsOK_ = false;
  bool attrOK_ = false;
};

}  // namespace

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

Result<int> SystemProcessRunner::RunForeground(const std::string& program,
                                               const std::vector<std::string>& args,
                                               const std::string& workingDir,
                                               const std::vector<std::string>& envEntries) {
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
  if (int rc = setup.Prepare(workingDir); rc != 0) return Fail(Error::Errno(rc, "start", path));
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
  if (rc != 0) return Fail(Error::Errno(rc, "start", path));

  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) return Fail(Error::Errno(errno, "wait", path));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

Result<int> FakeProcessRunner::RunForeground(const std::string& program,
                                             const std::vector<std::string>& args,
                                             const std::string& workingDir,
                                             const std::vector<std::string>& envEntries) {
  calls.push_back(ProcessCall{program, args, workingDir, envEntries});
  return result;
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
