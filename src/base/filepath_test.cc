/*
 * Table tests for the lexical path functions, covering root handling, leading ".." elements and
 * the empty inputs that each function treats specially.
 */
#include "base/filepath.h"

#include <gtest/gtest.h>

namespace vantle {
namespace filepath_test {

TEST(FilepathTest, CleanPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},          {"/", "/"},         {"//", "/"},          {"/a//b/", "/a/b"},
      {"a/./b", "a/b"},   {"a/../b", "b"},    {"/../a", "/a"},      {"../../a", "../../a"},
      {"a/../..", ".."},  {"./", "."},        {"/a/b/..", "/a"},    {"a/b/../../../c", "../c"},
      {"abc/", "abc"},    {"/a/./b/../c/", "/a/c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(FilepathTest, JoinDirBase) {
  EXPECT_EQ(JoinPath("/home/u", ".vantle"), "/home/u/.vantle");
  EXPECT_EQ(JoinPath("/home/u/", "x/../y"), "/home/u/y");
  EXPECT_EQ(JoinPath("", "a"), "a");
  EXPECT_EQ(DirName("/a/b"), "/a");
  EXPECT_EQ(DirName("/a"), "/");
  EXPECT_EQ(DirName("/"), "/");
  EXPECT_EQ(DirName("a"), ".");
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(BaseName("/"), "/");
  EXPECT_EQ(BaseName(""), ".");
}

TEST(FilepathTest, RelPath) {
  struct Case {
    std::string base, target;
    std::optional<std::string> want;
  };
  // The case {"a/..", "b"} works because the base cleans to "." and is treated as empty. The case
  // {"/h", "x"} fails because one side is absolute and the other is not.
  const Case cases[] = {
      {"/h", "/h/a/b", "a/b"},   {"/h", "/h", "."},       {"/h", "/x", "../x"},
      {"/h/a", "/h", ".."},      {"/h", "x", std::nullopt}, {"a/..", "b", "b"},
      {"../a", "b", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(RelPath(c.base, c.target), c.want) << c.base << " " << c.target;
}

TEST(FilepathTest, SplitSlashKeepsEmptyElements) {
  using V = std::vector<std::string>;
  // Even empty input yields one empty element.
  EXPECT_EQ(SplitSlash(""), V({""}));
  EXPECT_EQ(SplitSlash("a"), V({"a"}));
  EXPECT_EQ(SplitSlash("a//b/"), V({"a", "", "b", ""}));
  EXPECT_EQ(SplitSlash("/x"), V({"", "x"}));
}

}  // namespace filepath_test
}  // namespace vantle
