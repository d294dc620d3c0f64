/*
 * Tests the directory listing on a fixture folder. The folder holds files, a hidden file, a
 * subfolder and a link to it, and a link to the folder itself sits beside it. Table cases cover
 * each option by path, the kinds reported for each entry, the wording of each failing step when
 * listing by descriptor, and the no-follow listing that hands back the open folder.
 */
#include "base/dir_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "testing/temp_dir.h"

namespace vantle {
namespace dir_list_test {

using ::vantle::testing::TempDir;
using ::vantle::testing::WriteFileOrDie;

// A folder "d" holding two files, a hidden file, a folder and a link to that
// folder, and "link-to-d" beside it: a link to d.
class DirListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder must not exist before SetUp, so each test starts from a fresh temporary folder.
    ASSERT_EQ(::mkdir(dir().c_str(), 0700), 0);
    WriteFileOrDie(dir() + "/b.txt", "b");
    WriteFileOrDie(dir() + "/A.txt", "A");
    WriteFileOrDie(dir() + "/.hidden", "h");
    ASSERT_EQ(::mkdir((dir() + "/sub").c_str(), 0700), 0);
    // The link target is relative, so it resolves to the sibling "sub" inside d.
    ASSERT_EQ(::symlink("sub", (dir() + "/link-to-sub").c_str()), 0);
    // Made after d's contents, so link-to-d lists exactly what d does.
    ASSERT_EQ(::symlink("d", tmp_.Join("link-to-d").c_str()), 0);
  }

  std::string dir() const { return tmp_.Join("d"); }

  TempDir tmp_;
};

// Every name of d, in byte order.
const std::vector<std::string> kAllSorted = {".hidden", "A.txt", "b.txt", "link-to-sub", "sub"};

std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(DirListTest, ByPathListsAsTheOptionsSay) {
  struct Case {
    const char* label;
    std::string path;  // below the test's folder
    DirListOptions options;
    std::vector<std::string> want;  // in this order when sorted, else in any order
    std::string wantError;          // the error after the test folder's path
  };
  // An empty wantError means the call must succeed; otherwise only the message's tail after the
  // test folder's path is given.
  const std::vector<Case> cases = {
      {"sorted in byte order, no dot entries", "d", {.sorted = true}, kAllSorted, ""},
      {"in the order read", "d", {}, kAllSorted, ""},
      {"folders skipped, a link to one kept",
       "d",
       {.sorted = true, .skipFolders = true},
       {".hidden", "A.txt", "b.txt", "link-to-sub"},
       ""},
      {"a linked folder followed", "link-to-d", {.sorted = true}, kAllSorted, ""},
      {"no-follow on a real folder", "d", {.sorted = true, .noFollow = true}, kAllSorted, ""},
      {"no-follow refuses a linked folder",
       "link-to-d",
       {.noFollow = true},
       {},
       "/link-to-d: Not a directory"},
      {"a missing folder", "missing", {}, {}, "/missing: No such file or directory"},
      {"a missing folder as empty", "missing", {.missingIsEmpty = true}, {}, ""},
      {"a file is no folder", "d/b.txt", {.missingIsEmpty = true}, {}, "/d/b.txt: Not a directory"},
      {"the open worded as asked",
       "missing",
       {.words = {.open = "opendir"}},
       {},
       "/missing: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result<std::vector<std::string>> names = ReadDirectoryNames(tmp_.Join(c.path), c.options);
    // The expected message is rebuilt from the case's own open word, so the "opendir" case checks
    // that custom wording is used.
    if (!c.wantError.empty()) {
      ASSERT_FALSE(names);
      EXPECT_EQ(names.error().message(),
                std::string(c.options.words.open) + " " + tmp_.path() + c.wantError);
      continue;
    }
    ASSERT_TRUE(names) << names.error().message();
    // Unsorted listings come in the order read, so they are sorted before comparing.
    EXPECT_EQ(c.options.sorted ? *names : Sorted(*names), c.want);
  }
}

TEST_F(DirListTest, KindsNeverFollowALink) {
  Result<std::vector<DirEntry>> entries = ListDirectory(dir());
  ASSERT_TRUE(entries) << entries.error().message();
  std::map<std::string, unsigned char> kinds;
  for (const DirEntry& entry : *entries) {
    EXPECT_EQ(entry.typeErrno, 0) << entry.name;
    kinds[entry.name] = entry.type;
  }
  const std::map<std::string, unsigned char> want = {{".hidden", DT_REG},
                                                     {"A.txt", DT_REG},
                                                     {"b.txt", DT_REG},
                                                     {"link-to-sub", DT_LNK},
                                                     {"sub", DT_DIR}};
  EXPECT_EQ(kinds, want);
}

TEST_F(DirListTest, ByDescriptorLeavesItOpenAndReportsEachStep) {
  UniqueFd folder(::open(dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  // The second round reads through a fresh duplicate that shares its position with folder; it
  // finds every name only because the listing rewinds first.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Result<std::vector<DirEntry>> entries = ListDirectoryAt(folder.get(), dir(), {.sorted = true});
    ASSERT_TRUE(entries) << entries.error().message();
    std::vector<std::string> names;
    for (const DirEntry& entry : *entries) names.push_back(entry.name);
    EXPECT_EQ(names, kAllSorted);
  }
  struct stat st;
  // fstat succeeds only on an open descriptor, showing the listing did not close the caller's.
  EXPECT_EQ(::fstat(folder.get(), &st), 0) << "the caller's descriptor stays open";

  // A path-only descriptor of the folder makes a stream, but reading it fails.
  UniqueFd pathOnly(::open(dir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(pathOnly);
  UniqueFd file(::open((dir() + "/b.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  const std::string named = "NAMED";

  const DirListWords syscalls = {.duplicate = "dup", .stream = "fdopendir", .read = "readdir"};
  struct Case {
    const char* label;
    int fd;
    DirListWords words;
    std::string want;
  };
  // Each failing step picks its word: a file fails at fdopendir (stream), and -1 fails at the
  // duplication (duplicate). Both default to "open".
  const std::vector<Case> cases = {
      {"a failed read", pathOnly.get(), {}, "read NAMED: Bad file descriptor"},
      {"a failed read worded", pathOnly.get(), syscalls, "readdir NAMED: Bad file descriptor"},
      {"no folder", file.get(), {}, "open NAMED: Not a directory"},
      {"no folder worded", file.get(), syscalls, "fdopendir NAMED: Not a directory"},
      {"no descriptor", -1, {}, "open NAMED: Bad file descriptor"},
      {"no descriptor worded", -1, syscalls, "dup NAMED: Bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result<std::vector<DirEntry>> entries = ListDirectoryAt(c.fd, named, {.words = c.words});
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().message(), c.want);
  }
}

TEST_F(DirListTest, NoFollowListingKeepsTheFolderOpen) {
  Result<std::pair<UniqueFd, std::vector<std::string>>> listed = ListDirectoryNoFollow(dir());
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_TRUE(listed->first);
  EXPECT_EQ(Sorted(listed->second), kAllSorted);
  struct stat st;
  // Looking up "sub" relative to the returned descriptor shows that it is still open and names the
  // listed folder.
  EXPECT_EQ(::fstatat(listed->first.get(), "sub", &st, AT_SYMLINK_NOFOLLOW), 0);

  Result<std::pair<UniqueFd, std::vector<std::string>>> missing =
      ListDirectoryNoFollow(tmp_.Join("missing"));
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(missing->first);
  EXPECT_TRUE(missing->second.empty());

  Result<std::pair<UniqueFd, std::vector<std::string>>> linked =
      ListDirectoryNoFollow(tmp_.Join("link-to-d"));
  ASSERT_FALSE(linked);
  // O_NOFOLLOW on a final link makes open fail, reported here as ENOTDIR.
  EXPECT_EQ(linked.error().message(), "open " + tmp_.Join("link-to-d") + ": Not a directory");
}

}  // namespace dir_list_test
}  // namespace vantle
