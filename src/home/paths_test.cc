/*
 * Tests path resolution under a fixed HOME. They cover the derived path tree and the refusal of
 * secret-like homes, tilde and relative expansion against a temporary working directory, and
 * directory creation and its modes. They also cover the Kestrune home defaults and the
 * safe-path-string table. ScopedEnv and ScopedCwd restore the environment and the working
 * directory when each scope ends.
 */
#include "home/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/secret.h"
#include "testing/temp_dir.h"
#include "testing/scoped_env.h"

namespace vantle::bus {
namespace paths_test {

using ::vantle::testing::TempDir;
using ::vantle::testing::WriteFileOrDie;

using ::vantle::testing::ScopedCwd;
using ::vantle::testing::ScopedEnv;

// lstat reports a symlink's own mode rather than its target's. The mask keeps the permission bits
// plus the setuid, setgid and sticky bits and drops the file type. When lstat fails, a test
// failure is recorded and 0 is returned.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(ResolvePathsTest, DerivesEveryPathFromTheDefaultHome) {
  ScopedEnv home("HOME", "/home/u");
  Result<Paths> p = ResolvePaths("");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Home, "/home/u/.vantle");
  EXPECT_EQ(p->Socket, "/home/u/.vantle/daemon.sock");
  EXPECT_EQ(p->PID, "/home/u/.vantle/daemon.pid");
  EXPECT_EQ(p->Logs, "/home/u/.vantle/logs");
  EXPECT_EQ(p->Bus, "/home/u/.vantle/bus");
  EXPECT_EQ(p->History, "/home/u/.vantle/bus/history.sqlite");
  EXPECT_EQ(p->Ops, "/home/u/.vantle/bus/ops");
  EXPECT_EQ(p->OpsPending, "/home/u/.vantle/bus/ops/pending");
  EXPECT_EQ(p->OpsDone, "/home/u/.vantle/bus/ops/done");
  EXPECT_EQ(p->Sessions, "/home/u/.vantle/bus/sessions");
  EXPECT_EQ(p->Capabilities, "/home/u/.vantle/bus/capabilities");
  EXPECT_EQ(p->OwnerCapability, "/home/u/.vantle/bus/capabilities/owner.cap");
  EXPECT_EQ(p->Private, "/home/u/.vantle/bus/private");
  EXPECT_EQ(p->Spool, "/home/u/.vantle/bus/spool");

  // The doubled trailing slash is cleaned away, giving "/home/u/other", and every derived path
  // follows that home.
  Result<Paths> named = ResolvePaths("~/other//");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->Home, "/home/u/other");
  EXPECT_EQ(named->OwnerCapability, "/home/u/other/bus/capabilities/owner.cap");
}

TEST(ResolvePathsTest, RefusesASecretLikeHomeWithoutNamingIt) {
  const std::string agentSecret = BuildSecretPrefixes().agent_secret + "Zq9";
  ScopedEnv home("HOME", "/home/u");
  // The secret-like part is placed in an absolute path, after "~/", in a relative path and
  // mid-segment after "y-", so the check covers each way the home can be given.
  for (const std::string& given : std::vector<std::string>{
           "/srv/" + agentSecret + "/vantle", "~/cap_Zq9", "rel/ntf_Zq9", "/x/y-clm_Zq9/z"}) {
    SCOPED_TRACE(given);
    Result<Paths> p = ResolvePaths(given);
    ASSERT_FALSE(p);
    // The exact message is compared so that no part of the refused value reaches the caller.
    EXPECT_EQ(p.error().message(), "vantle home must not contain a secret-like value");
  }
  // The same refusal when the secret-like part comes from the user's home.
  ScopedEnv secretHome("HOME", "/home/cap_Zq9");
  // HOME now holds the secret-like part and the argument is empty, so the refusal comes from the
  // default home.
  Result<Paths> fromDefault = ResolvePaths("");
  ASSERT_FALSE(fromDefault);
  EXPECT_EQ(fromDefault.error().message(), "vantle home must not contain a secret-like value");
  // Ids that are no secrets, and "cap_" run on from a letter, pass.
  EXPECT_TRUE(ResolvePaths("/srv/msg_" + std::string(20, 'a')));
  // The prefix directly after a letter, as in "mycap_x", is not matched.
  EXPECT_TRUE(ResolvePaths("/srv/mycap_x"));
}

TEST(ResolvePathsTest, FailsWithoutAUserHome) {
  // nullopt unsets HOME for this scope.
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_FALSE(UserHomeDir());
  EXPECT_FALSE(DefaultHomeDir());
  EXPECT_FALSE(ResolvePaths(""));
  // "~/x" needs HOME to expand, while the absolute path below resolves without it.
  EXPECT_FALSE(ResolvePaths("~/x"));
  Result<Paths> abs = ResolvePaths("/srv/vantle");
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->Home, "/srv/vantle");
}

TEST(ExpandHomeTest, ExpandsAndCleansLexically) {
  TempDir cwd;
  ScopedEnv home("HOME", "/home/u");
  // The working directory is pinned to a fresh temporary directory so that relative inputs have a
  // known result.
  ScopedCwd in(cwd.path());
  struct Case {
    std::string in;
    std::string want;
  };
  // "/a/../../b" shows that ".." at the root stays at the root, and "~user/x" and "~x" are kept as
  // literal names under the working directory.
  const Case cases[] = {
      {"~", "/home/u"},
      {"~/", "/home/u"},
      {"~/x/../y", "/home/u/y"},
      {"~/a/./b//", "/home/u/a/b"},
      {"rel", cwd.path() + "/rel"},
      {"./rel/../other", cwd.path() + "/other"},
      {"/a//b/", "/a/b"},
      {"/a/../../b", "/b"},
      {"~user/x", cwd.path() + "/~user/x"},
      {"~x", cwd.path() + "/~x"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = expandHome(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  Result<std::string> empty = expandHome("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty path");
}

TEST(EnsureBaseDirsTest, CreatesEveryDirectoryPrivate) {
  TempDir tmp;
  // Neither "nested" nor "home" exists yet, so EnsureBaseDirs must also create the parents.
  Result<Paths> p = ResolvePaths(tmp.Join("nested/home"));
  ASSERT_TRUE(p);
  ASSERT_TRUE(EnsureBaseDirs(*p));
  for (const std::string& dir :
       {p->Home, p->Logs, p->Bus, p->Ops, p->OpsPending, p->OpsDone, p->Sessions,
        p->Capabilities, p->Private, p->Spool}) {
    EXPECT_EQ(ModeOf(dir), 0700u) << dir;
  }
  // Only directories are created; the socket path stays absent.
  EXPECT_EQ(::access(p->Socket.c_str(), F_OK), -1);

  // Existing directories are set back to 0700 exactly.
  ASSERT_EQ(::chmod(p->Home.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(p->Spool.c_str(), 0777), 0);
  // This is a second call on a tree that already exists, with the home and spool loosened just
  // before it.
  ASSERT_TRUE(EnsureBaseDirs(*p));
  EXPECT_EQ(ModeOf(p->Home), 0700u);
  EXPECT_EQ(ModeOf(p->Spool), 0700u);
}

TEST(EnsureBaseDirsTest, StopsAtTheFirstFailure) {
  TempDir tmp;
  Result<Paths> p = ResolvePaths(tmp.Join("home"));
  ASSERT_TRUE(p);
  ASSERT_EQ(::mkdir(p->Home.c_str(), 0700), 0);
  // A regular file stands where the bus directory goes, so creating it fails with ENOTDIR.
  WriteFileOrDie(p->Bus, "not a directory");
  Status s = EnsureBaseDirs(*p);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().IsErrno(ENOTDIR)) << s.error().message();
  // The error message names the path that failed.
  EXPECT_NE(s.error().message().find(p->Bus), std::string::npos);
  EXPECT_EQ(ModeOf(p->Logs), 0700u);                  // before bus: made
  // ops comes after bus in the creation order, so it is never attempted.
  EXPECT_EQ(::access(p->Ops.c_str(), F_OK), -1);      // after bus: not attempted
}

TEST(KestruneHomeTest, DefaultComesFromTheEnvironment) {
  struct Case {
    std::optional<std::string> kestrune_home;
    std::optional<std::string> home;
    std::string want;
  };
  // A relative KESTRUNE_HOME is returned as it is, an empty one counts as unset, a trailing slash
  // in HOME does not double the separator, and without either variable the result is "".
  const Case cases[] = {
      {"relative/taken/as/is", "/home/u", "relative/taken/as/is"},
      {"", "/home/u", "/home/u/kestrune"},
      {std::nullopt, "/home/u/", "/home/u/kestrune"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    ScopedEnv k("KESTRUNE_HOME", c.kestrune_home);
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(defaultKestruneHome(), c.want);
  }
}

TEST(KestruneHomeTest, ResolvesOnlySafeHomeOrAbsolutePaths) {
  ScopedEnv home("HOME", "/home/u");
  // KESTRUNE_HOME is unset so that an empty input falls through to HOME.
  ScopedEnv k("KESTRUNE_HOME", std::nullopt);
  struct Case {
    std::string in;
    std::string want;  // "" when refused
  };
  const Case cases[] = {
      {"", "/home/u/kestrune"},
      {"~", "/home/u"},
      {"~/k//x/..", "/home/u/k"},
      {"/srv/kestrune/", "/srv/kestrune"},
      {"rel", ""},
      {"~user/k", ""},
      {"/srv/with\nnewline", ""},
      {"/srv/cap_" + std::string(30, 'a'), ""},
  };
  for (const Case& c : cases) {
    Result<std::string> got = ResolveKestruneHome(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), "invalid kestrune home");
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }

  ScopedEnv relative("KESTRUNE_HOME", "relative");
  // A relative default from the environment is refused just like a relative argument.
  EXPECT_FALSE(ResolveKestruneHome(""));
}

TEST(SafePathStringTest, Table) {
  struct Case {
    std::string text;
    bool safe;
    bool home_or_absolute;
  };
  // "/" plus 4,095 letters is exactly 4,096 bytes and passes; one more letter fails. "~a" and
  // "a/b" are safe strings but neither home nor absolute.
  const Case cases[] = {
      {"", false, false},
      {"/a/b", true, true},
      {"~", true, true},
      {"~/a", true, true},
      {"a/b", true, false},
      {"~a", true, false},
      {"/" + std::string(4095, 'a'), true, true},
      {"/" + std::string(4096, 'a'), false, false},
      {"/a\rb", false, false},
      {"/a\nb", false, false},
      {std::string("/a\0b", 4), false, false},
      {"/a/cap_secretvalue", false, false},
      {"/a/msg_" + std::string(28, 'a'), true, true},
  };
  for (const Case& c : cases) {
    // The trace is cut to 40 characters so the long cases stay readable.
    EXPECT_EQ(isSafePathString(c.text), c.safe) << c.text.substr(0, 40);
    EXPECT_EQ(isSafeHomeOrAbsolutePath(c.text), c.home_or_absolute) << c.text.substr(0, 40);
  }
}

}  // namespace paths_test
}  // namespace vantle::bus
