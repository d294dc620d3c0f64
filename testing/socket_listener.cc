/*
 * Unix-socket listeners for tests. One is a child python3 process that accepts every connection
 * and closes it at once, and it can ignore SIGTERM. The others are in-process helpers that bind a
 * listening socket, or leave a bound socket file behind with nothing listening. The constructor
 * spawns the child, WaitListening polls until a connect succeeds, and WaitExit reaps the child
 * once. The destructor kills and reaps the child only when WaitExit never reaped it.
 */
#include "testing/socket_listener.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "testing/cli_process.h"

extern char** environ;

namespace vantle::testing {
namespace {

// argv[1] is the socket path. An argv[2] of '1' makes the script ignore SIGTERM, so a test can
// keep a listener that outlives a plain termination signal.
constexpr char kListenerProgram[] =
    "import signal, socket, sys\n"
    "if sys.argv[2] == '1':\n"
    "    signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
    "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
    "s.bind(sys.argv[1])\n"
    "s.listen(64)\n"
    "while True:\n"
    "    c, _ = s.accept()\n"
    "    c.close()\n";

sockaddr_un addressOrDie(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for a terminating zero, which the zeroed address supplies, so a path
  // exactly as long as the field is rejected too.
  if (path.size() >= sizeof(addr.sun_path)) {
    std::fprintf(stderr, "socket path too long: %s\n", path.c_str());
    std::abort();
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

bool connects(const std::string& path) {
  sockaddr_un addr = addressOrDie(path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

ChildSocketListener::ChildSocketListener(const std::string& path, bool ignoreTerm) : path_(path) {
  std::vector<std::string> store = {"python3", "-c", kListenerProgram, path,
                                    ignoreTerm ? "1" : "0"};
  std::vector<char*> argv;
  for (std::string& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin and stdout go to /dev/null. stderr is inherited, so an error printed by the script still
  // shows.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // The child gets an empty signal mask, and SIGTERM and SIGPIPE are reset to their default
  // action, so neither arrives already blocked or ignored. That leaves the script's own SIGTERM
  // choice as the only one in force.
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // On a spawn failure pid_ is -1, so WaitListening returns false, WaitExit returns -1, and the
  // destructor does nothing.
  if (::posix_spawnp(&pid_, "python3", &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

ChildSocketListener::~ChildSocketListener() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool ChildSocketListener::WaitListening() const {
  if (pid_ <= 0) return false;
  return WaitUntil([&] { return connects(path_); });
}

int ChildSocketListener::WaitExit() {
  if (pid_ <= 0) return -1;
  if (!reaped_) {
    // reaped_ keeps the result, so a later call returns the stored status without waiting again,
    // and the destructor skips its kill.
    reaped_ = WaitUntil([&] { return ::waitpid(pid_, &status_, WNOHANG) == pid_; });
  }
  return reaped_ ? status_ : -1;
}

int ListenUnixOrDie(const std::string& path) {
  sockaddr_un addr = addressOrDie(path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    std::fprintf(stderr, "cannot listen on %s\n", path.c_str());
    std::abort();
  }
  return fd;
}

// Closing the descriptor leaves the bound socket file on disk with nothing listening, so
// connecting to that path then fails.
void LeaveStaleSocketOrDie(const std::string& path) {
  ::close(ListenUnixOrDie(path));
}

}  // namespace vantle::testing
