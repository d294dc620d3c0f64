/*
 * Checks the resolvers against trees built under a fresh temporary directory, comparing either the
 * exact error text or "ok: " followed by the returned path, so both the failure chosen and its
 * wording are fixed. The fixture's script passes every check only while the temporary directory's
 * own ancestors are trusted on the machine running the tests. Behaviour that depends on the user
 * is tested in a forked child, so the test process keeps its own user.
 */
#include "base/trusted_executable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/process.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace vantle {
namespace trusted_executable_test {

using ::vantle::testing::ScopedEnv;
using ::vantle::testing::TempDir;
using ::vantle::testing::WriteFileOrDie;

// The user id tests drop to when they must not run as root.
constexpr uid_t kNobody = 65534;

// Folds a result into one comparable string: "ok: " and the path on success, the bare error
// message on failure.
std::string errorOf(const Result<std::string>& r) { return r ? "ok: " + *r : r.error().message(); }

// Gives each test a fresh bin directory holding tool, a 0755 script: executable and writable only
// by its owner, so it passes the executable checks.
class TrustedExecutableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = tmp_.Join("bin");
    ASSERT_EQ(::mkdir(bin_.c_str(), 0755), 0);
    tool_ = bin_ + "/tool";
    WriteFileOrDie(tool_, "#!/bin/sh\n", 0755);
  }

  TempDir tmp_;
  std::string bin_;
  std::string tool_;
};

TEST_F(TrustedExecutableTest, ResolutionRefusesWhatCouldNameNothingSafely) {
  // Mode 0775 is group-writable, so the last case gets past existence and type and fails on the
  // file's own mode. Above it, empty and multi-line text fail the shape check, "tmux/x" holds a
  // slash but does not start with one, and bin_ exists but is a directory.
  WriteFileOrDie(bin_ + "/claude", "#!/bin/sh\n", 0775);
  struct Case {
    std::string text;
    std::string label;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "tmux binary", "invalid tmux binary"},
      {"tmux/x", "tmux binary", "tmux binary must be absolute"},
      {"/a\nb", "tmux binary", "invalid tmux binary"},
      {bin_ + "/missing", "tmux binary", "tmux binary must exist"},
      {bin_, "tmux binary", "tmux binary must be a regular file"},
      {bin_ + "/claude", "runtime binary", "runtime binary must not be group- or world-writable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf(resolveTrustedExecutable(c.text, c.label)), c.want) << c.text;
  }
}

TEST_F(TrustedExecutableTest, LinksResolveToTheirCheckedTarget) {
  // As with /usr/bin/tmux pointing at a versioned tmux: the link's place and
  // the target are both checked, and the target is what runs.
  ASSERT_EQ(::symlink("tool", (bin_ + "/tool-link").c_str()), 0);
  // The relative link target "tool" is read against the link's directory, so the returned path is
  // tool_, the target, not the link's own name.
  EXPECT_EQ(errorOf(resolveTrustedExecutable(bin_ + "/tool-link", "tmux binary")), "ok: " + tool_);
  // A target that may not be trusted fails under the same label.
  const std::string loose = tmp_.Join("loose");
  ASSERT_EQ(::mkdir(loose.c_str(), 0777), 0);
  // chmod after mkdir because mkdir's mode is reduced by the umask; 0777 without the sticky bit
  // makes loose untrusted. The link's own place passes, so the failure comes from the ancestor
  // walk over the target's directory and carries the " parent" suffix.
  ASSERT_EQ(::chmod(loose.c_str(), 0777), 0);
  WriteFileOrDie(loose + "/tool", "#!/bin/sh\n", 0755);
  ASSERT_EQ(::symlink((loose + "/tool").c_str(), (bin_ + "/loose-link").c_str()), 0);
  EXPECT_EQ(errorOf(resolveTrustedExecutable(bin_ + "/loose-link", "tmux binary")),
            "tmux binary parent must not be group- or world-writable");
}

TEST_F(TrustedExecutableTest, SearchTakesTheFirstDirectoryHoldingTheNameThenPath) {
  const std::string other = tmp_.Join("other");
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  WriteFileOrDie(other + "/tool", "#!/bin/sh\n", 0775);  // group-writable
  // The first holder is final, even when it fails its checks.
  EXPECT_EQ(errorOf(resolveTrustedExecutableWithSearch("tool", "tmux binary", {tmp_.Join("none"), other, bin_})),
            "tmux binary must not be group- or world-writable");
  EXPECT_EQ(errorOf(resolveTrustedExecutableWithSearch("tool", "tmux binary", {bin_, other})),
            "ok: " + tool_);
  // A name no directory holds is found on PATH, if it passes the checks there.
  ScopedEnv path("PATH", tmp_.Join("none") + ":" + bin_);
  // other/x does not exist, so no listed directory holds tool and the lookup falls back to PATH,
  // where bin_ supplies it.
  EXPECT_EQ(errorOf(resolveTrustedExecutableWithSearch("tool", "tmux binary", {other + "/x"})),
            "ok: " + tool_);
  EXPECT_EQ(errorOf(resolveTrustedExecutableWithSearch("", "tmux binary", {bin_})),
            "invalid tmux binary");
}

TEST_F(TrustedExecutableTest, SearchDirectoriesAreCheckedCleanedAndListedOnce) {
  const std::string home = tmp_.Join("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  // No ~/.local/bin; ~/bin writable by everyone without the sticky bit.
  ASSERT_EQ(::mkdir((home + "/bin").c_str(), 0777), 0);
  // ~/bin is world-writable without the sticky bit and ~/.local/bin is missing, so neither home
  // directory appears in the first two checks.
  ASSERT_EQ(::chmod((home + "/bin").c_str(), 0777), 0);
  std::vector<std::string> want = {bin_};
  // Directories of the fixed list that pass on this machine, in order (on
  // Debian /bin and /sbin are links, which are left out).
  std::vector<std::string> fixed;
  for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    struct stat st;
    // Keeps only real directories with no group or world write bit; the test expects the library
    // to keep exactly these.
    if (::lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0022) == 0) fixed.push_back(dir);
  }
  want.insert(want.end(), fixed.begin(), fixed.end());
  // tool_'s directory, "bin_/" once cleaned and the second bin_ are all the same directory, so it
  // appears once, at the front; "" fails the shape check and is dropped.
  EXPECT_EQ(trustedExecutableSearchDirsForHome(tool_, {bin_ + "/", "", bin_}, home), want);
  EXPECT_EQ(trustedExecutableSearchDirsForHome("", {}, home), fixed);

  ASSERT_EQ(::mkdir((home + "/.local").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home + "/.local/bin").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((home + "/bin").c_str(), 01777), 0);  // sticky: safe
  std::vector<std::string> withHome = fixed;
  withHome.push_back(home + "/.local/bin");
  withHome.push_back(home + "/bin");
  EXPECT_EQ(trustedExecutableSearchDirsForHome("", {}, home), withHome);
  ScopedEnv env("HOME", home);
  std::string joined;
  for (const std::string& dir : withHome) joined += (joined.empty() ? "" : ":") + dir;
  EXPECT_EQ(trustedRuntimeSearchPath("", {}), joined);
}

TEST_F(TrustedExecutableTest, LaunchDirectoriesMustBeTheUsersOwnRealDirectories) {
  const std::string dir = tmp_.Join("work");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.c_str(), tmp_.Join("work-link").c_str()), 0);
  const std::string shared = tmp_.Join("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0770), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0770), 0);
  const std::string label = "tmux working directory";
  EXPECT_EQ(errorOf(resolveTrustedTmuxLaunchDir(dir + "/.", label)), "ok: " + dir);
  EXPECT_EQ(errorOf(resolveTrustedTmuxLaunchDir(tmp_.Join("work-link"), label)),
            label + " must not be a symlink");
  EXPECT_EQ(errorOf(resolveTrustedTmuxLaunchDir(shared, label)),
            label + " must not be group- or world-writable");
  EXPECT_EQ(errorOf(resolveTrustedTmuxLaunchDir(tmp_.Join("missing"), label)), label + " must exist");
  EXPECT_EQ(errorOf(resolveTrustedTmuxLaunchDir(tool_, label)), label + " must be a directory");
  // A relative directory fails the shape check as "invalid", not "must be absolute" as executables
  // do.
  EXPECT_EQ(errorOf(resolveTrustedTmuxLaunchDir("relative", label)), "invalid " + label);
}

TEST_F(TrustedExecutableTest, TmpIsNoLaunchDirectoryOfAnOrdinaryUser) {
  // Run as an ordinary user, as the check means: /tmp belongs to root.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // Group before user: once the user id is dropped the process may no longer change its group.
    // Exit code 2 marks a failed drop, which the parent turns into a failed assertion.
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(2);
    std::string got = errorOf(resolveTrustedTmuxLaunchDir("/tmp", "tmux working directory"));
    (void)!::write(fds[1], got.data(), got.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "could not drop to an ordinary user";
  // /tmp is owned by root, so for the ordinary user the ownership check is what fails.
  EXPECT_EQ(got, "tmux working directory must be owned by the current user");
}

TEST_F(TrustedExecutableTest, RuntimeCommandPathsAreNamedAfterTheirRuntime) {
  WriteFileOrDie(bin_ + "/claude", "#!/bin/sh\n", 0755);
  WriteFileOrDie(bin_ + "/claude-beta", "#!/bin/sh\n", 0755);
  Result<ResolvedRuntimeCommand> ok = resolveRuntimeCommandPath(bin_ + "//claude");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->commandPath, bin_ + "/claude");
  EXPECT_EQ(ok->executable, bin_ + "/claude");
  // Each is refused with the same message: "claude-beta" is not a runtime's name, bare "claude" is
  // not absolute, and the empty text fails outright.
  for (const std::string& bad : {bin_ + "/claude-beta", std::string("claude"), std::string()}) {
    Result<ResolvedRuntimeCommand> r = resolveRuntimeCommandPath(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid runtime binary");
  }
}

TEST(VantleExecutablePathTest, IsTheRunningProgramAbsoluteAndClean) {
  Result<std::string> path = vantleExecutablePath();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, *CurrentExecutablePath());
  EXPECT_EQ(path->front(), '/');
}

}  // namespace trusted_executable_test
}  // namespace vantle
