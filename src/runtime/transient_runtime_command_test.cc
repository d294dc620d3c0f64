/*
 * Tests both resolvers against a temporary HOME that has its own trusted bin directories. The
 * cases cover requested paths, first words with a slash or tilde, the search order of trusted
 * directories and the PATH fallback. textOf flattens a result into "command -> runtime" or the
 * error message, so each case is a single string comparison.
 */
#include "runtime/transient_runtime_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace transient_runtime_command_test {

using ::vantle::testing::ScopedEnv;
using ::vantle::testing::TempDir;
using ::vantle::testing::WriteFileOrDie;

// A name no system directory holds.
const std::string kName = "vantle-test-runtime-7f3a";

std::string textOf(const Result<TransientRuntimeCommand>& r) {
  return r ? r->commandPath + " -> " + r->runtimePath : r.error().message();
}

// HOME at a home of the test's own with trusted ~/.local/bin and ~/bin, and
// a trusted tools directory outside it.
class TransientRuntimeCommandTest : public ::testing::Test {
 protected:
  // Creates the home's two bin directories, a tools directory outside the home and a directory
  // used only as PATH. It also writes the one executable script that the links point at. A mkdir
  // failing on any of them fails the test.
  void SetUp() override {
    for (const char* dir :
         {"home", "home/.local", "home/.local/bin", "home/bin", "tools", "path"}) {
      ASSERT_EQ(::mkdir(tmp_.Join(dir).c_str(), 0755), 0) << dir;
    }
    WriteFileOrDie(tmp_.Join("tools/runtime"), "#!/bin/sh\n", 0755);
  }
  std::string Home(const std::string& rel) const { return tmp_.Join("home/" + rel); }

  TempDir tmp_;
  // Declared after tmp_, whose path it reads, so member initialization order makes that path
  // available here.
  ScopedEnv home_{"HOME", tmp_.Join("home")};
};

TEST_F(TransientRuntimeCommandTest, RequestedPath) {
  const std::string target = tmp_.Join("tools/runtime");
  // The requested path passes through ".." and a link. Cleaning drops the ".." but keeps the link
  // as the command path, and its target becomes the runtime path.
  ASSERT_EQ(::symlink(target.c_str(), Home("bin/claude").c_str()), 0);
  // The command words are not compared with the path.
  EXPECT_EQ(textOf(resolveTransientRuntimeCommandWithPath({"codex"}, Home("bin/../bin/claude"))),
            Home("bin/claude") + " -> " + target);
  EXPECT_EQ(textOf(resolveTransientRuntimeCommandWithPath({"claude"}, "claude")),
            "runtime command path must be absolute");
  EXPECT_EQ(textOf(resolveTransientRuntimeCommandWithPath({"claude"}, "./claude")),
            "runtime command path must be absolute");
  EXPECT_EQ(textOf(resolveTransientRuntimeCommandWithPath({"claude"}, Home("bin/missing"))),
            "runtime binary must exist");
  // A binary of another user's is no runtime of ours (as root too).
  WriteFileOrDie(tmp_.Join("tools/foreign"), "#!/bin/sh\n", 0755);
  // The ownership case runs only when chown succeeds, which needs the privilege to hand the file
  // to another owner.
  if (::chown(tmp_.Join("tools/foreign").c_str(), 65534, 65534) == 0) {
    EXPECT_EQ(
        textOf(resolveTransientRuntimeCommandWithPath({"claude"}, tmp_.Join("tools/foreign"))),
        "runtime binary must be owned by root or the current user");
  }
  // No path: the words decide.
  EXPECT_EQ(textOf(resolveTransientRuntimeCommandWithPath({target}, "")), target + " -> " + target);
  // An empty path falls through to the words, and an empty word list is invalid.
  EXPECT_EQ(textOf(resolveTransientRuntimeCommandWithPath({}, "")), "invalid runtime command");
}

TEST_F(TransientRuntimeCommandTest, FirstWord) {
  const std::string target = tmp_.Join("tools/runtime");
  EXPECT_EQ(textOf(resolveTransientRuntimeCommand({})), "invalid runtime command");
  // An empty first word is invalid even with more words after it.
  EXPECT_EQ(textOf(resolveTransientRuntimeCommand({"", "--continue"})), "invalid runtime command");
  EXPECT_EQ(textOf(resolveTransientRuntimeCommand({target, "--continue"})),
            target + " -> " + target);

  // "~/" is the user's home; a link keeps its own path as the command path.
  ASSERT_EQ(::symlink(target.c_str(), Home("bin/" + kName).c_str()), 0);
  EXPECT_EQ(textOf(resolveTransientRuntimeCommand({"~/bin/" + kName})),
            Home("bin/" + kName) + " -> " + target);
  EXPECT_EQ(textOf(resolveTransientRuntimeCommand({"~/bin/absent"})), "runtime binary must exist");
  // A newline inside the name is refused as an invalid binary rather than reported as missing.
  EXPECT_EQ(textOf(resolveTransientRuntimeCommand({"~/bin/it\nx"})), "invalid runtime binary");
}

TEST_F(TransientRuntimeCommandTest, BareWordTakesTheFirstTrustedDirectoryThatHoldsIt) {
  const std::string target = tmp_.Join("tools/runtime");
  ASSERT_EQ(::symlink(target.c_str(), Home("bin/" + kName).c_str()), 0);
  // At first only ~/bin holds the name, so the link there matches, and the link's own path is the
  // command path.
  EXPECT_EQ(textOf(resolveTransientRuntimeCommand({kName})),
            Home("bin/" + kName) + " -> " + target);

  // An untrusted first match ends the search, although ~/bin holds a trusted one.
  WriteFileOrDie(Home(".local/bin/" + kName), "#!/bin/sh\n", 0775);
  ASSERT_EQ(::chmod(Home(".local/bin/" + kName).c_str(), 0775), 0);
  EXPECT_EQ(textOf(resolveTransientRuntimeCommand({kName})),
            "runtime binary must not be group- or world-writable");

  ASSERT_EQ(::chmod(Home(".local/bin/" + kName).c_str(), 0755), 0);
  // Once trusted, the ~/.local/bin file wins; it is not a link, so it is both paths.
  EXPECT_EQ(textOf(resolveTransientRuntimeCommand({kName})),
            Home(".local/bin/" + kName) + " -> " + Home(".local/bin/" + kName));
}

TEST_F(TransientRuntimeCommandTest, BareWordFoundNowhereIsLookedUpOnThePath) {
  const std::string target = tmp_.Join("tools/runtime");
  ASSERT_EQ(::symlink(target.c_str(), tmp_.Join("path/" + kName).c_str()), 0);
  // Only the PATH directory holds the link, so the fallback resolves it, and both fields are the
  // target.
  ScopedEnv path("PATH", tmp_.Join("path") + ":/usr/bin");
  EXPECT_EQ(textOf(resolveTransientRuntimeCommand({kName})), target + " -> " + target);

  // With that directory gone from PATH, the name is found nowhere and resolution fails.
  ScopedEnv none("PATH", "/usr/bin");
  Result<TransientRuntimeCommand> missing = resolveTransientRuntimeCommand({kName});
  ASSERT_FALSE(missing);
}

}  // namespace transient_runtime_command_test
}  // namespace vantle::bus
