// A scratch directory that belongs to the other user of testing/other_user.h,
// for running a check both as root and, dropped to that user, on fixtures of
// its own. Linux only; needs root.
#ifndef VANTLE_TESTING_OTHER_USER_DIR_H_
#define VANTLE_TESTING_OTHER_USER_DIR_H_

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "testing/other_user.h"
#include "testing/temp_dir.h"

namespace vantle::testing {

// Makes tmp passable for everyone (0711) and creates tmp/name owned by
// kOtherUID:kOtherGID with mode 0700. nullopt when not root, or when the
// other user cannot reach the directory (an ancestor of the test tree shuts
// it out); the caller then skips its other-user pass.
inline std::optional<std::string> MakeOtherUserDir(const TempDir& tmp,
                                                   const std::string& name = "other") {
  if (::geteuid() != 0) return std::nullopt;
  const std::string dir = tmp.Join(name);
  if (::chmod(tmp.path().c_str(), 0711) != 0 || ::mkdir(dir.c_str(), 0700) != 0 ||
      ::chown(dir.c_str(), kOtherUID, kOtherGID) != 0) {
    return std::nullopt;
  }
  bool reachable = false;
  if (!RunAsOtherUser([&] { reachable = ::access(dir.c_str(), R_OK | W_OK | X_OK) == 0; }) ||
      !reachable) {
    return std::nullopt;
  }
  return dir;
}

// Runs check in a folder of the running user and, when the tests run as
// root, again dropped to the other user in a folder of its own: checks that
// compare owners with the effective user, or that root would pass anyway
// (root may write 0444 files), are then seen from both sides.
inline void InOwnAndOtherUserDirs(const std::function<void(const std::string& base)>& check) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.Join("own"));
  {
    SCOPED_TRACE("own user");
    check(tmp.Join("own"));
  }
  std::optional<std::string> other = MakeOtherUserDir(tmp);
  if (!other) return;
  ASSERT_TRUE(RunAsOtherUser([&] {
    SCOPED_TRACE("other user");  // traces belong to the thread that fails
    check(*other);
  }));
}

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_OTHER_USER_DIR_H_
