/*
 * Tests the shim inside a temporary directory that holds an executable script and a link to it. It
 * covers success through a link and the repair of a loosened directory mode. It then walks the
 * failures: a failing path source, a group-writable or malformed binary, no bus path, a rename
 * blocked by a non-empty directory, and a bin directory that is itself a symlink. Entries and
 * LinkTarget inspect the bin directory directly.
 */
#include "runtime/vantle_command_shim.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace vantle::bus {
namespace vantle_command_shim_test {

using ::vantle::testing::TempDir;
using ::vantle::testing::WriteFileOrDie;

// Folds a result into one string so that success and error can each be compared with a single
// EXPECT_EQ.
std::string textOf(const Result<std::string>& r) { return r ? "ok: " + *r : r.error().message(); }

// Returns the sorted names, leaving out . and .. entries. A missing directory gives no names,
// which the failure test uses to show that nothing was created.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string LinkTarget(const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink does not add a terminating NUL, so its returned length sets the string size. An error
  // gives an empty string.
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

class VantleCommandShimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(tmp_.Join("opt").c_str(), 0755), 0);
    WriteFileOrDie(binary_, "#!/bin/sh\n", 0755);
    ASSERT_EQ(::symlink(binary_.c_str(), tmp_.Join("opt/vantle-link").c_str()), 0);
    // Only the paths are resolved here. The home and bus directories do not exist until a shim
    // call creates them.
    Result<Paths> paths = ResolvePaths(tmp_.Join("vantle"));
    ASSERT_TRUE(paths);
    paths_ = *paths;
  }
  std::string Bin() const { return paths_.Bus + "/bin"; }

  TempDir tmp_;
  std::string binary_ = tmp_.Join("opt/vantle");
  Paths paths_;
};

TEST_F(VantleCommandShimTest, ShimIsALinkToTheTrustedBinary) {
  // Named through a link: the shim points at the file itself.
  auto viaLink = [this]() -> Result<std::string> { return tmp_.Join("opt/vantle-link"); };
  // The first call creates the bin directory and the shim, going through the link opt/vantle-link.
  EXPECT_EQ(textOf(prepareTransientRuntimeVantleCommand(paths_, viaLink)),
            "ok: " + Bin() + "/vantle");
  // A directory left open to others is closed again.
  ASSERT_EQ(::chmod(Bin().c_str(), 0755), 0);
  EXPECT_EQ(textOf(ensureVantleCommandShim(binary_, paths_)), "ok: " + Bin() + "/vantle");

  // Only the shim is left, so the temporary link was renamed away rather than left behind.
  EXPECT_EQ(Entries(Bin()), std::vector<std::string>{"vantle"}) << "no temporary link is left";
  EXPECT_EQ(LinkTarget(Bin() + "/vantle"), binary_);
  struct stat st;
  ASSERT_EQ(::stat(Bin().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(VantleCommandShimTest, Failures) {
  auto failing = []() -> Result<std::string> { return Fail("readlink /proc/self/exe: gone"); };
  EXPECT_EQ(textOf(prepareTransientRuntimeVantleCommand(paths_, failing)),
            "readlink /proc/self/exe: gone");

  // The binary is checked before anything is made.
  ASSERT_EQ(::chmod(binary_.c_str(), 0775), 0);
  EXPECT_EQ(textOf(ensureVantleCommandShim(binary_, paths_)),
            "vantle binary must not be group- or world-writable");
  EXPECT_EQ(textOf(ensureVantleCommandShim("vantle\n", paths_)), "invalid vantle binary");
  ASSERT_EQ(::chmod(binary_.c_str(), 0755), 0);
  // Empty Paths fail on the bus path. The empty Bus listing afterwards shows that none of these
  // failing calls made a directory.
  EXPECT_EQ(textOf(ensureVantleCommandShim(binary_, Paths{})), "vantle bus path is not configured");
  EXPECT_EQ(Entries(paths_.Bus), std::vector<std::string>{});

  // A rename that cannot replace what is there leaves no temporary link.
  ASSERT_EQ(::mkdir(paths_.Home.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(paths_.Bus.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Bin().c_str(), 0700), 0);
  // A non-empty directory at the shim's name makes rename fail. The temporary link must then be
  // gone, leaving only vantle.
  ASSERT_EQ(::mkdir((Bin() + "/vantle").c_str(), 0700), 0);
  WriteFileOrDie(Bin() + "/vantle/keep", "");
  Result<std::string> blocked = ensureVantleCommandShim(binary_, paths_);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("rename ")) << blocked.error().message();
  EXPECT_EQ(Entries(Bin()), std::vector<std::string>{"vantle"});

  // The directory must be trusted: not a link.
  ASSERT_EQ(::rename(Bin().c_str(), (paths_.Bus + "/real-bin").c_str()), 0);
  // bin is moved aside and replaced by a link to it, so the directory check refuses the path.
  ASSERT_EQ(::symlink((paths_.Bus + "/real-bin").c_str(), Bin().c_str()), 0);
  EXPECT_EQ(textOf(ensureVantleCommandShim(binary_, paths_)),
            "directory must not be a symlink: " + Bin());
}

}  // namespace vantle_command_shim_test
}  // namespace vantle::bus
