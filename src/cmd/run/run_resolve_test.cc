/*
 * Tests of path resolution for `vantle run` against a temporary user home and bin directory, with
 * HOME pointed at that home. Text flattens each result to "ok <path>" or the error message, so
 * success and failure rows share one table. Expected relative results are built from the test
 * process's own working directory.
 */
#include "cmd/run/run_resolve.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/workdir.h"
#include "testing/brain_mirror.h"
#include "testing/registry_fixture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace vantle::cmd {
namespace run_resolve_test {

using ::vantle::testing::RegistryBot;
using ::vantle::testing::ScopedEnv;
using ::vantle::testing::TempDir;
using ::vantle::testing::WriteBotRegistry;
using ::vantle::testing::WriteBusConfigKestruneHome;
using ::vantle::testing::WriteFileOrDie;

std::string Text(const Result<std::string>& r) { return r ? "ok " + *r : r.error().message(); }

std::string Cwd() { return WorkingDirectory().value(); }

void MakeDir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path; }

// A user home and a bin directory holding an executable claude and a
// non-executable gemini.
class RunResolveTest : public ::testing::Test {
 protected:
  // home_ names the same directory that the HOME override points at, so home_ can build the
  // expected expansions.
  void SetUp() override {
    home_ = tmp_.Join("user");
    bin_ = tmp_.Join("bin");
    MakeDir(home_);
    MakeDir(bin_);
    MakeDir(home_ + "/project");
    WriteFileOrDie(bin_ + "/claude", "#!/bin/sh\n", 0755);
    // Mode 0644 leaves gemini on disk but not executable, so a PATH lookup skips it.
    WriteFileOrDie(bin_ + "/gemini", "#!/bin/sh\n", 0644);
    WriteFileOrDie(home_ + "/notes.txt", "x");
  }

  TempDir tmp_;
  std::string home_;
  std::string bin_;
  // Initialised after tmp_ because members are built in declaration order, so tmp_.Join is usable
  // here.
  ScopedEnv userHome_{"HOME", tmp_.Join("user")};
};

TEST_F(RunResolveTest, RuntimeBinaryPath) {
  // The relative entry before bin_ and the missing directory after it do not stop the lookup from
  // finding bin_/claude.
  const Environment env = Environment::Fixed({{"PATH", "relative:" + bin_ + ":/nonexistent"}});
  const std::string notFound = " on PATH; install it or pass an absolute --runtime path";
  // The cleaned "/usr/bin/missing" row shows that an absolute path is never checked on disk, and
  // "~other/claude" shows that only the user's own tilde expands.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "vantle run requires --runtime"},
      {"claude", "ok " + bin_ + "/claude"},
      {"gemini", "vantle run: cannot find \"gemini\"" + notFound},  // not executable
      {"codex", "vantle run: cannot find \"codex\"" + notFound},
      {"/usr//lib/../bin/./missing", "ok /usr/bin/missing"},  // not looked at
      {"~/tools/claude", "ok " + home_ + "/tools/claude"},
      {"~", "ok " + home_},
      {"~other/claude", "ok " + Cwd() + "/~other/claude"},
      {"tools/../claude", "ok " + Cwd() + "/claude"},
      {"./claude", "ok " + Cwd() + "/claude"},
  };
  for (const auto& [runtime, want] : cases) {
    EXPECT_EQ(Text(resolveRuntimeRunCommandPath(env, runtime)), want) << runtime;
  }
  // With HOME unset the tilde cannot be expanded, and the cause is wrapped with the quoted
  // runtime.
  ScopedEnv noHome("HOME", std::nullopt);
  EXPECT_EQ(Text(resolveRuntimeRunCommandPath(env, "~/claude")),
            "vantle run: cannot resolve \"~/claude\": $HOME is not defined");
}

TEST_F(RunResolveTest, WorkingDirectoryFromCwd) {
  const std::string missing = home_ + "/missing";
  // "~user/project" is not expanded, so it is looked up under the process's working directory and
  // fails stat there.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"~/project", "ok " + home_ + "/project"},
      {"~/project/", "ok " + home_ + "/project"},
      {"~", "ok " + home_},
      {"~/", "ok " + home_},
      {home_ + "//project/../project", "ok " + home_ + "/project"},
      {".", "ok " + Cwd()},
      {"~/notes.txt", "invalid cwd: not a directory"},
      {"~/missing", "invalid cwd: stat " + missing + ": No such file or directory"},
      {"~user/project", "invalid cwd: stat " + Cwd() + "/~user/project: No such file or directory"},
  };
  for (const auto& [cwd, want] : cases) {
    EXPECT_EQ(Text(resolveRuntimeRunCWD(cwd)), want) << cwd;
  }
}

TEST_F(RunResolveTest, ExpandOnlyTheUsersOwnTilde) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"~", home_},
      {"~/", home_},
      {"~/a//b", home_ + "/a/b"},
      {"~other/x", "~other/x"},
      {"/abs/../x", "/abs/../x"},
      {"rel", "rel"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(Text(expandRuntimeRunPath(text)), "ok " + want) << text;
  }
  // A path without a tilde succeeds even with HOME unset, because the home is only asked for when
  // needed.
  ScopedEnv noHome("HOME", std::nullopt);
  EXPECT_EQ(Text(expandRuntimeRunPath("~/x")), "$HOME is not defined");
  EXPECT_EQ(Text(expandRuntimeRunPath("x")), "ok x");
}

TEST_F(RunResolveTest, WorkingDirectoryForOptionsPrefersCwdThenTheBrainThenTheProcess) {
  // team.alpha's bot has a mirrored brain; team.beta's bot has none.
  const std::string vantle = tmp_.Join("vantle");
  const std::string kestrune = tmp_.Join("kestrune");
  MakeDir(vantle);
  const bus::Paths paths = *bus::ResolvePaths(vantle);
  bus::BotRegistryEntry alpha = RegistryBot("alpha", "team.alpha");
  alpha.BrainRef = ::vantle::testing::SampleBrainRef("alpha", "team.alpha");
  const std::string brain =
      ::vantle::testing::MirrorKestruneBrain(paths, tmp_.Join("library"), alpha);
  WriteBotRegistry(vantle, kestrune, {alpha, RegistryBot("beta", "team.beta")});
  WriteBusConfigKestruneHome(vantle, kestrune);

  EXPECT_EQ(defaultRuntimeRunKestruneBrainRoot("team.alpha", paths), brain);
  EXPECT_EQ(defaultRuntimeRunKestruneBrainRoot("team.beta", paths), std::nullopt);
  EXPECT_EQ(defaultRuntimeRunKestruneBrainRoot("", paths), std::nullopt);

  struct Case {
    std::string profile, cwd, want;
  };
  // An explicit cwd wins over the brain folder, and a bad one fails instead of falling back.
  // Without a brain or a profile, the process directory is used.
  const std::vector<Case> cases = {
      {"team.alpha", "", "ok " + brain},
      {"team.alpha", "~/project", "ok " + home_ + "/project"},
      {"team.alpha", "~/notes.txt", "invalid cwd: not a directory"},
      {"team.beta", "", "ok " + Cwd()},
      {"", "", "ok " + Cwd()},
  };
  for (const Case& c : cases) {
    runtimeRunOptions options;
    options.Profile = c.profile;
    options.CWD = c.cwd;
    EXPECT_EQ(Text(resolveRuntimeRunCWDForOptions(paths, options)), c.want)
        << c.profile << " " << c.cwd;
  }
}

}  // namespace run_resolve_test
}  // namespace vantle::cmd
