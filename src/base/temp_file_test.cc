#include "base/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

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

}  // namespace temp_file_test
}  // namespace vantle
