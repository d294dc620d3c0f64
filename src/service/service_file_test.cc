/*
 * Tests writeServiceFile under umask 077, so any mode left to the umask would show up as private.
 * Fresh directories must still come out 0755 and the file 0644, and existing directories must keep
 * their modes. Failures must leave no staged file behind. ModeOf and Names read the results back.
 */
#include "service/service_file.h"

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace vantle::service {
namespace service_file_test {

using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::TempDir;
using ::vantle::testing::WriteFileOrDie;

// The permission bits of path, or 0 when stat fails, so a missing path fails any mode comparison.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Entries of dir without "." and "..", in readdir order; empty when the directory cannot be
// opened.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

// Runs the test under a umask that would make every new file private.
class ServiceFileTest : public ::testing::Test {
 protected:
  // Saved and restored so the restrictive mask does not carry over into later tests in the
  // process.
  void SetUp() override { old_ = ::umask(077); }
  void TearDown() override { ::umask(old_); }

  TempDir tmp_;
  mode_t old_ = 0;
};

TEST_F(ServiceFileTest, NewDirectoriesAre0755AndTheFile0644) {
  const std::string path = tmp_.Join("cfg/systemd/user/x.service");
  ASSERT_TRUE(writeServiceFile(path, "[Unit]\n"));
  EXPECT_EQ(ReadFileOrEmpty(path), "[Unit]\n");
  EXPECT_EQ(ModeOf(path), 0644u);
  for (const std::string dir : {"cfg", "cfg/systemd", "cfg/systemd/user"}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(ModeOf(tmp_.Join(dir)), 0755u);
  }
  // The directory that was there keeps its mode.
  EXPECT_EQ(ModeOf(tmp_.path()), 0700u);
  // Only the target is left, so the temporary sibling was renamed to it rather than left beside
  // it.
  EXPECT_EQ(Names(tmp_.Join("cfg/systemd/user")), std::vector<std::string>{"x.service"});
}

TEST_F(ServiceFileTest, ReplacesAnExistingFileAndItsMode) {
  // chmod after mkdir sets 0711 whatever the umask, so the later check shows that the existing
  // directory kept its own mode.
  ASSERT_EQ(::mkdir(tmp_.Join("units").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(tmp_.Join("units").c_str(), 0711), 0);
  const std::string path = tmp_.Join("units/x.plist");
  WriteFileOrDie(path, "old", 0600);
  ASSERT_TRUE(writeServiceFile(path, "new"));
  EXPECT_EQ(ReadFileOrEmpty(path), "new");
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(ModeOf(tmp_.Join("units")), 0711u);
}

TEST_F(ServiceFileTest, FailedRenameLeavesNoTemporaryFile) {
  const std::string dir = tmp_.Join("units");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // A non-empty directory at the target name makes the rename fail after the temporary file was
  // written, so the remover has to act.
  ASSERT_EQ(::mkdir((dir + "/x.service").c_str(), 0700), 0);
  WriteFileOrDie(dir + "/x.service/keep", "");
  Status written = writeServiceFile(dir + "/x.service", "[Unit]\n");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message().find("rename"), std::string::npos)
      << written.error().message();
  // Only the blocking directory remains, so the staged file was removed.
  EXPECT_EQ(Names(dir), std::vector<std::string>{"x.service"});
}

TEST_F(ServiceFileTest, AFileInPlaceOfTheDirectoryFails) {
  // A regular file where the first directory should be makes makeServiceDirs fail with ENOTDIR.
  WriteFileOrDie(tmp_.Join("cfg"), "");
  EXPECT_FALSE(writeServiceFile(tmp_.Join("cfg/systemd/user/x.service"), "x"));
}

}  // namespace service_file_test
}  // namespace vantle::service
