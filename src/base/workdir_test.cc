#include "base/workdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace vantle {
namespace workdir_test {

using ::vantle::testing::ScopedCwd;
using ::vantle::testing::TempDir;

std::string ErrnoText(int err) { return std::string("getwd: ") + std::strerror(err); }

// Each bound around the length of the name of the working directory: the name
// with its NUL fits exactly, one byte short fails, no bound always fits.
void ExpectBoundsAround(const std::string& want) {
  Result<std::string> any = WorkingDirectory();
  ASSERT_TRUE(any) << any.error().message();
  EXPECT_EQ(*any, want);

  Result<std::string> exact = WorkingDirectory(want.size() + 1);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(*exact, want);

  Result<std::string> short_by_one = WorkingDirectory(want.size());
  ASSERT_FALSE(short_by_one) << *short_by_one;
  EXPECT_TRUE(short_by_one.error().IsErrno(ERANGE));
  EXPECT_EQ(short_by_one.error().message(), ErrnoText(ERANGE));
}

TEST(WorkingDirectoryTest, BoundsOnAShortName) {
  TempDir tmp;
  const std::string real = std::filesystem::canonical(tmp.path());
  ScopedCwd cwd(real);
  ExpectBoundsAround(real);
}

// A name longer than one page: the first buffer is too small, so an unbounded
// read has to grow it, and a bound of one page refuses the name.
TEST(WorkingDirectoryTest, GrowsPastOnePageOnlyWhenAllowed) {
  TempDir tmp;
  const std::string real = std::filesystem::canonical(tmp.path());
  ScopedCwd cwd(real);
  // Nested directories of one long name, removed by climbing out level by
  // level: the whole name is too long for the removal of the scratch tree.
  struct Chain {
    const std::string level = std::string(200, 'd');
    int made = 0;
    ~Chain() {
      for (; made > 0; --made) {
        EXPECT_EQ(::chdir(".."), 0);
        EXPECT_EQ(::rmdir(level.c_str()), 0);
      }
    }
  } chain;
  std::string want = real;
  while (want.size() <= 5000) {
    ASSERT_EQ(::mkdir(chain.level.c_str(), 0700), 0) << std::strerror(errno);
    ASSERT_EQ(::chdir(chain.level.c_str()), 0) << std::strerror(errno);
    ++chain.made;
    want += "/" + chain.level;
  }

  ExpectBoundsAround(want);
  Result<std::string> page = WorkingDirectory(4096);
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().IsErrno(ERANGE));

  Result<std::string> abs = AbsolutePath("x/../y");
  ASSERT_TRUE(abs) << abs.error().message();
  EXPECT_EQ(*abs, want + "/y");
}

TEST(AbsolutePathTest, JoinsRelativePathsToTheWorkingDirectory) {
  TempDir tmp;
  const std::string real = std::filesystem::canonical(tmp.path());
  ScopedCwd cwd(real);
  const std::string parent = real.substr(0, real.rfind('/'));
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"x", real + "/x"},
      {"a/./b/../c/", real + "/a/c"},
      {"", real},
      {".", real},
      {"..", parent},
      // Absolute paths are only cleaned; a link on the way is not followed.
      {"/abs//p/../q/", "/abs/q"},
      {"/", "/"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = AbsolutePath(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// A working directory that was removed cannot be named: relative paths fail
// with the reason, absolute ones never ask for it.
TEST(AbsolutePathTest, RemovedWorkingDirectory) {
  TempDir tmp;
  const std::string gone = tmp.Join("gone");
  ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
  ScopedCwd cwd(gone);
  ASSERT_EQ(::rmdir(gone.c_str()), 0);

  Result<std::string> dir = WorkingDirectory();
  ASSERT_FALSE(dir) << *dir;
  EXPECT_TRUE(dir.error().IsErrno(ENOENT));
  EXPECT_EQ(dir.error().message(), ErrnoText(ENOENT));

  Result<std::string> rel = AbsolutePath("x");
  ASSERT_FALSE(rel) << *rel;
  EXPECT_EQ(rel.error().message(), ErrnoText(ENOENT));

  Result<std::string> abs = AbsolutePath("/a/./b");
  ASSERT_TRUE(abs) << abs.error().message();
  EXPECT_EQ(*abs, "/a/b");
}

}  // namespace workdir_test
}  // namespace vantle
