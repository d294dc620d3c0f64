/*
 * Checks the precedence of flag, variable and home directory and the lexical cleaning of each
 * result, with HOME pointed at a temporary directory through ScopedEnv, and that a missing HOME is
 * an error only when neither flag nor variable supplies a directory.
 */
#include "service/claude_home.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/workdir.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace vantle::service {
namespace claude_home_test {

using ::vantle::testing::ScopedEnv;
using ::vantle::testing::TempDir;

TEST(ResolveClaudeHomeTest, FlagThenVariableThenUserHome) {
  TempDir tmp;
  ScopedEnv home("HOME", tmp.Join("user"));
  Result<std::string> cwd = WorkingDirectory();
  ASSERT_TRUE(cwd);
  struct Case {
    std::string flag;
    std::string env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/x/claude/", "/y", "/x/claude"},
      {"/x//a/./b/../claude", "", "/x/a/claude"},
      {"", "/y/cfg/", "/y/cfg"},
      {"", "", tmp.Join("user") + "/.claude"},
      {"rel/dir", "/y", *cwd + "/rel/dir"},
      {"", "../cfg", CleanPath(*cwd + "/../cfg")},
      // "~" is not expanded: a shell does that before the program sees it.
      {"~/c", "", *cwd + "/~/c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag + " | " + c.env);
    Result<std::string> got = resolveClaudeHome(c.flag, c.env);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ResolveClaudeHomeTest, NoUserHomeIsAnErrorOnlyWhenNeeded) {
  // nullopt unsets HOME for this scope, so the home lookup fails.
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_FALSE(resolveClaudeHome("", ""));
  EXPECT_TRUE(resolveClaudeHome("/c", ""));
  EXPECT_TRUE(resolveClaudeHome("", "/c"));
}

}  // namespace claude_home_test
}  // namespace vantle::service
