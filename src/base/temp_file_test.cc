#include "base/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace vantle {
namespace temp_file_test {

TEST(TempFileTest, HiddenBesideTheTargetExclusiveAndPrivate) {
  testing::TempDir tmp;
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    Result<TempFile> t = CreateTempFile(AT_FDCWD, tmp.path(), "plan.md");
    ASSERT_TRUE(t) << t.error().message();
    const std::string leaf = t->path.substr(tmp.path().size() + 1);
    EXPECT_EQ(t->name, t->path) << "by path when no directory descriptor is given";
    ASSERT_TRUE(leaf.starts_with(".plan.md.") && leaf.ends_with(".tmp")) << leaf;
    const std::string number = leaf.substr(9, leaf.size() - 13);
    EXPECT_FALSE(number.empty());
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << leaf;
    struct stat st;
    ASSERT_EQ(::fstat(t->fd.get(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    names.insert(leaf);
  }
  EXPECT_EQ(names.size(), 20u) << "every call makes a file of its own";

  // Through a directory descriptor the name is relative to it, and the
  // remover takes the file away unless disarmed.
  int dirfd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  Result<TempFile> t = CreateTempFile(dirfd, tmp.path(), "x");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->name.find('/'), std::string::npos);
  ASSERT_TRUE(WriteAllTo(t->fd.get(), "bytes", t->path));
  { TempFileRemover remover(dirfd, t->name); }
  EXPECT_NE(::faccessat(dirfd, t->name.c_str(), F_OK, 0), 0);
  ::close(dirfd);
}

TEST(TempFileTest, LeftoverTempFilesOfOwnedTargetsGoAndNothingElse) {
  testing::TempDir tmp;
  const std::string dir = tmp.Join("dir");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  auto plant = [&](const std::string& name) { testing::WriteFileOrDie(dir + "/" + name, "x"); };
  auto present = [&](const std::string& name) {
    struct stat st;
    return ::lstat((dir + "/" + name).c_str(), &st) == 0;
  };
  // Leftovers of owned targets: plain, and a second link of a finished file.
  plant(".a.json.123.tmp");
  plant(".b.json.4294967295.tmp");
  plant("c.json");
  ASSERT_EQ(::link((dir + "/c.json").c_str(), (dir + "/.c.json.7.tmp").c_str()), 0);
  // Names that only look like them, a target not owned, and the targets.
  const std::vector<std::string> kept = {"a.json",          ".a.json.tmp",   ".a.json..tmp",
                                         ".a.json.12x.tmp", "a.json.1.tmp",  ".a.json.1.tmp.bak",
                                         "..1.tmp",         ".a.json.1.TMP", ".notes.txt.5.tmp",
                                         "c.json"};
  for (const std::string& name : kept) {
    if (!present(name)) plant(name);
  }
  // A directory and a link under a temporary name, the link's target elsewhere.
  ASSERT_EQ(::mkdir((dir + "/.d.json.9.tmp").c_str(), 0700), 0);
  testing::WriteFileOrDie(tmp.Join("outside.json"), "keep");
  ASSERT_EQ(::symlink(tmp.Join("outside.json").c_str(), (dir + "/.e.json.3.tmp").c_str()), 0);

  const auto owned = [](std::string_view target) { return target.ends_with(".json"); };
  Result<int> removed = RemoveLeftoverTempFiles(dir, owned);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, 3);
  for (const std::string name : {".a.json.123.tmp", ".b.json.4294967295.tmp", ".c.json.7.tmp"}) {
    EXPECT_FALSE(present(name)) << name;
  }
  for (const std::string& name : kept) EXPECT_TRUE(present(name)) << name;
  EXPECT_TRUE(present(".d.json.9.tmp"));
  EXPECT_TRUE(present(".e.json.3.tmp"));
  EXPECT_EQ(testing::ReadFileOrEmpty(tmp.Join("outside.json")), "keep");

  // Nothing left to remove; a missing directory is none; a link in place of
  // the directory is refused and its target left alone.
  EXPECT_EQ(RemoveLeftoverTempFiles(dir, owned).value_or(-1), 0);
  EXPECT_EQ(RemoveLeftoverTempFiles(tmp.Join("missing"), owned).value_or(-1), 0);
  const std::string real = tmp.Join("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  testing::WriteFileOrDie(real + "/.f.json.1.tmp", "x");
  ASSERT_EQ(::symlink(real.c_str(), tmp.Join("linked").c_str()), 0);
  EXPECT_FALSE(RemoveLeftoverTempFiles(tmp.Join("linked"), owned));
  EXPECT_EQ(testing::ReadFileOrEmpty(real + "/.f.json.1.tmp"), "x");
}

}  // namespace temp_file_test
}  // namespace vantle
