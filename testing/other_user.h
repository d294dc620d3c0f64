// Running a piece of a test as another user, for checks that only bite when
// the process is not root (a refused open, say). Linux only.
#ifndef VANTLE_TESTING_OTHER_USER_H_
#define VANTLE_TESTING_OTHER_USER_H_

#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace vantle::testing {

// The unprivileged user and group the pieces run as.
inline constexpr uid_t kOtherUID = 65534;
inline constexpr gid_t kOtherGID = 65534;

// Runs fn on a thread of its own whose credentials are kOtherUID and
// kOtherGID with no supplementary groups; the rest of the process keeps its
// own (the raw system calls change only the calling thread, unlike the C
// library's wrappers). Needs root; false when the switch failed (fn not run).
inline bool RunAsOtherUser(const std::function<void()>& fn) {
  bool switched = false;
  std::thread runner([&] {
    if (::syscall(SYS_setgroups, 0, nullptr) != 0) return;
    if (::syscall(SYS_setresgid, kOtherGID, kOtherGID, kOtherGID) != 0) return;
    if (::syscall(SYS_setresuid, kOtherUID, kOtherUID, kOtherUID) != 0) return;
    switched = true;
    fn();
  });
  runner.join();
  return switched;
}

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_OTHER_USER_H_
