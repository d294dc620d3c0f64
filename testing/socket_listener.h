// Unix stream listeners for tests of whoever holds a socket path: one in a
// child process (a small python3 program that accepts and closes connections,
// optionally deaf to SIGTERM), and one in the test process itself.
#ifndef VANTLE_TESTING_SOCKET_LISTENER_H_
#define VANTLE_TESTING_SOCKET_LISTENER_H_

#include <sys/types.h>

#include <string>

namespace vantle::testing {

// A child process listening on an absolute socket path; killed with SIGKILL
// and reaped, if still there, when destroyed.
class ChildSocketListener {
 public:
  // Starts the child; ignoreTerm makes it ignore SIGTERM.
  ChildSocketListener(const std::string& path, bool ignoreTerm);
  ~ChildSocketListener();
  ChildSocketListener(const ChildSocketListener&) = delete;
  ChildSocketListener& operator=(const ChildSocketListener&) = delete;

  pid_t pid() const { return pid_; }
  // True once a connection to the path succeeds (within 20 s).
  bool WaitListening() const;
  // Waits (up to 20 s) for the child to end and reaps it: its wait status, or
  // -1 when it is still running.
  int WaitExit();

 private:
  std::string path_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// A close-on-exec socket of the calling process listening on path; aborts the
// test binary when it cannot. The caller closes it.
int ListenUnixOrDie(const std::string& path);
// Binds path and closes the socket at once: a socket file nobody listens on.
void LeaveStaleSocketOrDie(const std::string& path);

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_SOCKET_LISTENER_H_
