/*
 * Exercises profile loading and the write-target checks against real files in a private temporary
 * tree. ProfilesTest builds a fresh home with an agents directory for each case. Table-driven
 * tests then plant one bad entry per case and check that it yields exactly one coded error with a
 * fixed message. The root-only cases chown files to another user or run code as another user, and
 * they skip otherwise. Free tests cover base URL resolution and the error helpers' JSON and text
 * forms.
 */
#include "home/profiles.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/build_settings.h"
#include "base/json.h"
#include "base/secret.h"
#include "testing/other_user.h"
#include "testing/profile_fixture.h"
#include "testing/temp_dir.h"
#include "testing/scoped_env.h"

namespace vantle::bus {
namespace profiles_test {

// The owner given to a file or directory in the cases that need root to chown.
constexpr uid_t kOtherUser = 65534;

// Sets (or unsets, with nullopt) an environment variable for one scope.
using ::vantle::testing::ScopedEnv;

// Built through TestAgentSecret, the default secret loads successfully in the tests below, so it
// passes the loader's prefix check. Each tail gives a distinct secret.
std::string Secret(const std::string& tail = "Zq3xP0aLk9Vb2Nm5Rt8Wy1Cd") {
  return testing::TestAgentSecret(tail);
}

// A profile document written by hand, for the unusual and malformed ones.
std::string ProfileJSON(const std::string& handle, const std::string& secret,
                        const std::string& extra = "") {
  // extra is pasted just before the closing brace, so it must begin with a comma. Values are
  // inserted unescaped.
  return "{\"handle\":\"" + handle + "\",\"agent_secret\":\"" + secret + "\"" + extra + "}";
}

// A Vantle home with an agents directory inside a private temp dir; root_
// holds the home and whatever else a case needs beside it.
class ProfilesTest : public ::testing::Test {
 public:  // the case tables below reach into the fixture
  // Reset is also called before each table case, so no case sees another case's entries.
  void SetUp() override { Reset(); }

  // Starts again from an empty home.
  void Reset() {
    root_ = tmp_.Join("root");
    // Clears everything under root, including links, sockets and the extra files that cases place
    // beside the home.
    std::filesystem::remove_all(root_);
    // The root, home and agents directories are all 0700, so the directory trust checks pass
    // unless a case changes them.
    ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
    home_ = root_ + "/vantle";
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    agents_ = home_ + "/agents";
    ASSERT_EQ(::mkdir(agents_.c_str(), 0700), 0);
    Result<Paths> paths = ResolvePaths(home_);
    ASSERT_TRUE(paths.has_value());
    paths_ = *paths;
  }

  // The default mode of 0600 passes the private-file rule. Callers pass another mode to break it.
  std::string Profile(const std::string& name, const std::string& bytes, int mode = 0600) {
    std::string path = agents_ + "/" + name;
    testing::WriteFileOrDie(path, bytes, mode);
    return path;
  }

  testing::TempDir tmp_;
  std::string root_;
  std::string home_;
  std::string agents_;
  Paths paths_;
};

// Shows what a load leaves out without reporting it: an unknown key, a non-.json file and a
// directory whose name ends in .json. A null base_url counts as absent, so beta takes the default.
TEST_F(ProfilesTest, LoadsProfilesAndSkipsOtherEntries) {
  Profile("acme.alpha.json", ProfileJSON("acme.alpha", Secret(),
                                         ",\"base_url\":\"https://one.example//\",\"extra\":[1]"));
  Profile("acme.beta.json", "{\"agent_secret\":\"" + Secret("b") + "\",\"base_url\":null}");
  Profile("notes.txt", "not a profile");
  ASSERT_EQ(::mkdir((agents_ + "/x.y.json").c_str(), 0700), 0);

  AgentProfileLoad load = LoadAgentProfiles("https://default.example", paths_);
  EXPECT_TRUE(load.Errors.empty());
  ASSERT_EQ(load.Profiles.size(), 2u);

  const AgentProfile& alpha = load.Profiles.at("acme.alpha");
  EXPECT_EQ(alpha.Handle, "acme.alpha");
  EXPECT_EQ(alpha.AgentSecret, Secret());
  EXPECT_EQ(alpha.BaseURL, "https://one.example/");  // only one slash goes
  EXPECT_EQ(alpha.Path, agents_ + "/acme.alpha.json");

  const AgentProfile& beta = load.Profiles.at("acme.beta");
  EXPECT_EQ(beta.BaseURL, "https://default.example");
}

TEST_F(ProfilesTest, BaseURLFallsBackToBuiltInEndpoint) {
  // "/" trims to empty, and the default argument is also empty, so the built-in endpoint is used.
  Profile("acme.alpha.json", ProfileJSON("acme.alpha", Secret(), ",\"base_url\":\"/\""));
  AgentProfileLoad load = LoadAgentProfiles("", paths_);
  ASSERT_TRUE(load.Errors.empty());
  EXPECT_EQ(load.Profiles.at("acme.alpha").BaseURL, kDefaultBaseURL);
}

// The profiles the other tests write through the shared fixture load with
// exactly the fields given, and the mode given is the one the loader sees.
TEST_F(ProfilesTest, FixtureProfilesLoadAsWritten) {
  ASSERT_EQ(::rmdir(agents_.c_str()), 0);  // the first write makes it
  const std::string odd = Secret("q\"uote\\back<&>");
  const std::string a = testing::WriteAgentProfile(home_, {.handle = "acme.alpha"});
  testing::WriteAgentProfile(home_, {.handle = "acme.beta",
                                     .secret = odd,
                                     .baseURL = "https://b.example/",
                                     .handleKey = false});
  // Mode 0640 has a group bit, so only this profile fails and the other two still load.
  testing::WriteAgentProfile(home_, {.handle = "acme.open", .mode = 0640});
  EXPECT_EQ(a, agents_ + "/acme.alpha.json");
  EXPECT_EQ(testing::AgentProfilePath(home_, "acme.alpha"), a);
  struct stat st;
  ASSERT_EQ(::stat(agents_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  AgentProfileLoad load = LoadAgentProfiles("https://default.example", paths_);
  ASSERT_EQ(load.Errors.size(), 1u);
  EXPECT_EQ(load.Errors[0].Profile, "acme.open");
  EXPECT_EQ(load.Errors[0].Message, "profile file must be private");
  ASSERT_EQ(load.Profiles.size(), 2u);
  EXPECT_EQ(load.Profiles.at("acme.alpha").AgentSecret, Secret());
  // The fixture writes no base_url when none is given, so the load default applies.
  EXPECT_EQ(load.Profiles.at("acme.alpha").BaseURL, "https://default.example");
  EXPECT_EQ(load.Profiles.at("acme.beta").AgentSecret, odd);
  // The single trailing slash the fixture wrote is dropped.
  EXPECT_EQ(load.Profiles.at("acme.beta").BaseURL, "https://b.example");
  // The written document holds only the handle and the secret, with no base_url key.
  EXPECT_EQ(testing::ReadFileOrEmpty(a),
            R"({"handle":"acme.alpha","agent_secret":")" + Secret() + R"("})");
}

TEST_F(ProfilesTest, MissingAgentsDirectoryIsEmpty) {
  ASSERT_EQ(::rmdir(agents_.c_str()), 0);
  AgentProfileLoad load = LoadAgentProfiles("", paths_);
  EXPECT_TRUE(load.Profiles.empty());
  EXPECT_TRUE(load.Errors.empty());
}

// Each case puts one entry named `name` into agents and expects one
// INVALID_AGENT_PROFILE with `message`.
struct BadProfileCase {
  std::string label;
  std::string name;
  // Creates the entry at path, given the fixture so it can place targets or second names under
  // root_.
  std::function<void(ProfilesTest&, const std::string& path)> make;
  std::string message;
  // Set for rows that chown to another user; those rows are skipped unless the effective uid is 0.
  bool needs_root = false;
};

TEST_F(ProfilesTest, BadProfileFilesGiveOneCodedErrorEach) {
  const std::string handle = "acme.bot";
  const std::string good = testing::AgentProfileJSON({.handle = handle});
  // Builds a row maker that writes the given bytes at the given mode.
  auto file = [](std::string bytes, int mode = 0600) {
    return [bytes, mode](ProfilesTest&, const std::string& path) {
      testing::WriteFileOrDie(path, bytes, mode);
    };
  };
  const std::vector<BadProfileCase> cases = {
      {"name not a handle", "Bad_Name.json", file(good), "invalid profile handle"},
      {"empty handle", ".json", file(good), "invalid profile handle"},
      {"group readable", "acme.bot.json", file(good, 0644), "profile file must be private"},
      {"group bit only", "acme.bot.json", file(good, 0610), "profile file must be private"},
      {"symlink to file", "acme.bot.json",
       [&](ProfilesTest& t, const std::string& path) {
         std::string target = t.root_ + "/elsewhere.json";
         testing::WriteFileOrDie(target, good, 0600);
         ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
       },
       "profile file must not be a symlink"},
      {"symlink to directory", "acme.bot.json",
       [](ProfilesTest& t, const std::string& path) {
         ASSERT_EQ(::symlink(t.root_.c_str(), path.c_str()), 0);
       },
       "profile file must not be a symlink"},
      {"dangling symlink", "acme.bot.json",
       [](ProfilesTest&, const std::string& path) {
         // O_NOFOLLOW fails on the link itself, so a missing target still gives the symlink
         // message rather than "could not inspect profile".
         ASSERT_EQ(::symlink("/nonexistent/x", path.c_str()), 0);
       },
       "profile file must not be a symlink"},
      // A FIFO must neither hang the load nor be read.
      {"fifo", "acme.bot.json",
       [](ProfilesTest&, const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "profile path is not a regular file"},
      {"socket", "acme.bot.json",
       [](ProfilesTest&, const std::string& path) {
         // A bound socket leaves a filesystem entry that open refuses with ENXIO.
         int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         ASSERT_GE(fd, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(path.size(), sizeof(addr.sun_path));
         std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
         ::close(fd);
       },
       "profile path is not a regular file"},
      {"hard link", "acme.bot.json",
       [&](ProfilesTest& t, const std::string& path) {
         std::string other = t.root_ + "/second-name.json";
         testing::WriteFileOrDie(other, good, 0600);
         // The second name gives the file a link count of 2.
         ASSERT_EQ(::link(other.c_str(), path.c_str()), 0);
       },
       "profile file must not be hard-linked"},
      {"another owner", "acme.bot.json",
       [&](ProfilesTest&, const std::string& path) {
         testing::WriteFileOrDie(path, good, 0600);
         ASSERT_EQ(::chown(path.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
       },
       "profile file must be owned by the current user", /*needs_root=*/true},
      {"not json", "acme.bot.json", file("{\"agent_secret\":"), "invalid profile json"},
      {"array document", "acme.bot.json", file("[]"), "invalid profile json"},
      {"secret not a string", "acme.bot.json", file("{\"agent_secret\":5}"),
       "invalid profile json"},
      {"handle a boolean", "acme.bot.json",
       file("{\"handle\":true,\"agent_secret\":\"" + Secret() + "\"}"), "invalid profile json"},
      {"base_url a number", "acme.bot.json", file(ProfileJSON(handle, Secret(), ",\"base_url\":1")),
       "invalid profile json"},
      {"handle differs", "acme.bot.json", file(ProfileJSON("acme.other", Secret())),
       "profile handle mismatch"},
      {"no secret", "acme.bot.json", file("{\"handle\":\"acme.bot\"}"), "missing agent secret"},
      {"secret without prefix", "acme.bot.json", file(ProfileJSON(handle, "sk-live-123")),
       "missing agent secret"},
  };

  for (const BadProfileCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Rows that need root are skipped, not failed, when running unprivileged.
    if (c.needs_root && ::geteuid() != 0) continue;  // chown to another user needs root
    Reset();
    std::string path = agents_ + "/" + c.name;
    c.make(*this, path);

    AgentProfileLoad load = LoadAgentProfiles("", paths_);
    EXPECT_TRUE(load.Profiles.empty());
    ASSERT_EQ(load.Errors.size(), 1u);
    const ProfileReloadError& e = load.Errors[0];
    EXPECT_EQ(e.Code, "INVALID_AGENT_PROFILE");
    EXPECT_EQ(e.Message, c.message);
    // Strips ".json". Profile is expected only when the stem has the handle form, so "Bad_Name"
    // and "" give "".
    std::string stem = c.name.substr(0, c.name.size() - 5);
    EXPECT_EQ(e.Profile, isProfileHandle(stem) ? stem : "");
    EXPECT_EQ(e.Bot, "");
    // No message may carry secret material.
    EXPECT_FALSE(containsSecretValue(e.Message));
  }
}

TEST_F(ProfilesTest, UnreadableProfileIsReported) {
  // Mode 0000 passes every trust rule, so the refused open has no rule to name and falls back to
  // the generic read message.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a mode-0000 file regardless";
  testing::WriteAgentProfile(home_, {.handle = "acme.bot", .mode = 0000});
  AgentProfileLoad load = LoadAgentProfiles("", paths_);
  ASSERT_EQ(load.Errors.size(), 1u);
  EXPECT_EQ(load.Errors[0].Message, "could not read profile");
}

// Runs as root so that both sides of the refused-open fallback can be checked as another user.
TEST_F(ProfilesTest, RefusedOpenNamesTheTrustFailureBehindIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
  // Root's private profile, read by another user who may walk to it.
  const std::string path = Profile("acme.bot.json", ProfileJSON("acme.bot", Secret()));
  // A file that belongs to the other user but that user cannot open.
  const std::string others = Profile("acme.open.json", ProfileJSON("acme.open", Secret()), 0000);
  ASSERT_EQ(::chown(others.c_str(), testing::kOtherUID, testing::kOtherGID), 0);
  for (const std::string& dir : {tmp_.path(), root_, home_, agents_}) {
    // Mode 0711 lets the other user walk to the files without listing any directory.
    ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
  }
  bool reachable = false;
  std::string ownedByRoot, ownUnreadable;
  ASSERT_TRUE(testing::RunAsOtherUser([&] {
    struct stat st;
    reachable = ::stat(path.c_str(), &st) == 0;
    Result<AgentProfile> read = readAgentProfileFile(path, "acme.bot", "");
    ownedByRoot = read ? "" : read.error().message();
    Result<AgentProfile> own = readAgentProfileFile(others, "acme.open", "");
    ownUnreadable = own ? "" : own.error().message();
  }));
  // If a directory above the temp dir blocks the other user, neither expectation applies.
  if (!reachable) GTEST_SKIP() << "the test tree is not reachable by another user";
  // Root owns this 0600 file. The open is refused, and the lstat fallback finds the owner rule
  // failing.
  EXPECT_EQ(ownedByRoot, "profile file must be owned by the current user");
  // The reader's own file that it may not open has no trust failure to name.
  EXPECT_EQ(ownUnreadable, "could not read profile");
}

// Names are handled in sorted order, so beta's bad JSON is reported before zeta's group-readable
// mode, while acme still loads.
TEST_F(ProfilesTest, ErrorsFollowNameOrderAndGoodProfilesStillLoad) {
  testing::WriteAgentProfile(home_, {.handle = "zeta.bot", .mode = 0644});
  testing::WriteAgentProfile(home_, {.handle = "acme.bot"});
  Profile("beta.bot.json", "{");
  AgentProfileLoad load = LoadAgentProfiles("", paths_);
  ASSERT_EQ(load.Errors.size(), 2u);
  EXPECT_EQ(load.Errors[0].Profile, "beta.bot");
  EXPECT_EQ(load.Errors[1].Profile, "zeta.bot");
  ASSERT_EQ(load.Profiles.size(), 1u);
  EXPECT_TRUE(load.Profiles.contains("acme.bot"));
}

TEST_F(ProfilesTest, UntrustedAgentsDirectoryGivesOneError) {
  struct Case {
    std::string label;
    std::function<void(ProfilesTest&)> make;
    std::string message;
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"group writable", [](ProfilesTest& t) { ::chmod(t.agents_.c_str(), 0775); },
       "agent profiles directory must not be group- or world-writable"},
      {"symlink",
       [](ProfilesTest& t) {
         std::filesystem::remove_all(t.agents_);
         std::string real = t.root_ + "/real-agents";
         ::mkdir(real.c_str(), 0700);
         ASSERT_EQ(::symlink(real.c_str(), t.agents_.c_str()), 0);
       },
       "agent profiles directory must not be a symlink"},
      {"a file",
       [](ProfilesTest& t) {
         std::filesystem::remove_all(t.agents_);
         testing::WriteFileOrDie(t.agents_, "x", 0600);
       },
       "agent profiles path is not a directory"},
      {"another owner",
       [](ProfilesTest& t) {
         ASSERT_EQ(::chown(t.agents_.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
       },
       "agent profiles directory must be owned by the current user", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.needs_root && ::geteuid() != 0) continue;
    Reset();
    // A good profile is written first, so an empty Profiles map shows that a directory failure
    // stops the whole load.
    testing::WriteAgentProfile(home_, {.handle = "acme.bot"});
    c.make(*this);
    AgentProfileLoad load = LoadAgentProfiles("", paths_);
    EXPECT_TRUE(load.Profiles.empty());
    ASSERT_EQ(load.Errors.size(), 1u);
    EXPECT_EQ(load.Errors[0].Code, "UNTRUSTED_AGENTS_DIR");
    EXPECT_EQ(load.Errors[0].Message, c.message);
    EXPECT_EQ(load.Errors[0].Profile, "");
  }
}

TEST_F(ProfilesTest, UnlistableAgentsDirectory) {
  // Mode 0300 allows search and write but not reading, so the trust check passes and the listing
  // fails.
  if (::geteuid() == 0) GTEST_SKIP() << "root lists a mode-0300 directory regardless";
  ASSERT_EQ(::chmod(agents_.c_str(), 0300), 0);
  AgentProfileLoad load = LoadAgentProfiles("", paths_);
  ASSERT_EQ(load.Errors.size(), 1u);
  EXPECT_EQ(load.Errors[0].Code, "READ_AGENTS_DIR_FAILED");
  EXPECT_EQ(load.Errors[0].Message, "could not read agent profiles");
}

TEST(ResolveDefaultBaseURLTest, ArgumentThenEnvironmentThenBuiltIn) {
  {
    ScopedEnv env("VANTLE_BASE_URL", "https://env.example/");
    // The environment is ignored because the argument is non-empty, and only one of its two
    // trailing slashes goes.
    EXPECT_EQ(resolveDefaultBaseURL("https://arg.example//"), "https://arg.example/");
    EXPECT_EQ(resolveDefaultBaseURL(""), "https://env.example");
  }
  ScopedEnv env("VANTLE_BASE_URL", std::nullopt);
  EXPECT_EQ(resolveDefaultBaseURL(""), kDefaultBaseURL);
  // "/" is not empty before trimming, so the environment is not consulted; after trimming, the
  // built-in endpoint fills in.
  EXPECT_EQ(resolveDefaultBaseURL("/"), kDefaultBaseURL);
}

TEST(ProfileReloadErrorTest, ConstructorAndJSONLeaveOutInvalidForms) {
  ProfileReloadError bad = agentProfileLoadError(kInvalidAgentProfileCode, "m", "Bad_Name");
  EXPECT_EQ(bad.Profile, "");
  // "Bad_Name" fails the handle pattern, so no profile key appears.
  EXPECT_EQ(EncodeJSON(ToJSON(bad)), R"({"code":"INVALID_AGENT_PROFILE","message":"m"})");
  ProfileReloadError good = agentProfileLoadError(kDuplicateAgentProfileCode, "m", "acme.bot");
  good.Bot = "bot";
  EXPECT_EQ(EncodeJSON(ToJSON(good)),
            R"({"code":"DUPLICATE_AGENT_PROFILE","message":"m","profile":"acme.bot","bot":"bot"})");
}

class WriteTargetTest : public ::testing::Test {
 protected:
  Paths PathsFor(const std::string& home) {
    Result<Paths> p = ResolvePaths(home);
    EXPECT_TRUE(p.has_value());
    return *p;
  }
  testing::TempDir tmp_;
};

TEST_F(WriteTargetTest, CreatesPrivateDirectoriesAndReturnsProfilePath) {
  Paths paths = PathsFor(tmp_.Join("vantle"));
  Result<std::string> target = ValidateAgentProfileWriteTarget("acme.bot", paths);
  ASSERT_TRUE(target.has_value()) << target.error().message();
  // Both missing directories are created at 0700, home before agents.
  EXPECT_EQ(*target, tmp_.Join("vantle/agents/acme.bot.json"));
  struct stat st;
  ASSERT_EQ(::stat(tmp_.Join("vantle").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(tmp_.Join("vantle/agents").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(WriteTargetTest, ExistingReadableDirectoryIsLeftAsItIs) {
  std::string home = tmp_.Join("vantle");
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  // The mode is changed after mkdir so that the umask cannot alter the 0755 being tested.
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  ASSERT_TRUE(ValidateAgentProfileWriteTarget("acme.bot", PathsFor(home)).has_value());
  struct stat st;
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  // An existing directory that only others can read is accepted and not re-moded.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(WriteTargetTest, Refusals) {
  struct Case {
    std::string label;
    std::string handle;
    std::function<void(const std::string& root)> make;  // root holds the "vantle" home
    std::string message;
  };
  const std::vector<Case> cases = {
      {"bad handle", "Acme.Bot", [](const std::string&) {}, "invalid profile handle"},
      {"home writable", "acme.bot",
       [](const std::string& root) {
         ::mkdir((root + "/vantle").c_str(), 0700);
         ::chmod((root + "/vantle").c_str(), 0770);
       },
       "vantle home must not be group- or world-writable"},
      {"home a file", "acme.bot",
       [](const std::string& root) { testing::WriteFileOrDie(root + "/vantle", "x"); },
       "vantle home is not a directory"},
      {"agents a symlink", "acme.bot",
       [](const std::string& root) {
         ::mkdir((root + "/vantle").c_str(), 0700);
         ::mkdir((root + "/other").c_str(), 0700);
         ::symlink((root + "/other").c_str(), (root + "/vantle/agents").c_str());
       },
       "agent profiles directory must not be a symlink"},
      {"parent world writable", "acme.bot",
       [](const std::string& root) { ::chmod(root.c_str(), 0777); },
       "vantle home parent must not be group- or world-writable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row gets its own temp root, so changes made by one row, such as a world-writable root,
    // cannot leak into the next.
    testing::TempDir root;
    c.make(root.path());
    Result<std::string> target =
        ValidateAgentProfileWriteTarget(c.handle, PathsFor(root.Join("vantle")));
    ASSERT_FALSE(target.has_value());
    EXPECT_EQ(target.error().message(), c.message);
  }
}

TEST(ProfileReloadErrorsTextTest, EveryFieldNamedInOrderTextsUnquoted) {
  // An empty list still gives the brackets.
  EXPECT_EQ(FormatProfileReloadErrors({}), "[]");
  EXPECT_EQ(FormatProfileReloadErrors(
                {{"INVALID_KESTRUNE_HOME", "invalid kestrune home", "", ""},
                 {"INVALID_BOT", "bot \"handle\" is invalid", "acme.bot", "bot"}}),
            "[{Code:INVALID_KESTRUNE_HOME Message:invalid kestrune home Profile: Bot:} "
            "{Code:INVALID_BOT Message:bot \"handle\" is invalid Profile:acme.bot Bot:bot}]");
}

TEST(ProfileReloadErrorsTest, OnlyEntryErrorsAreNotFatal) {
  auto err = [](std::string code) { return ProfileReloadError{std::move(code), "m", "", ""}; };
  EXPECT_TRUE(isAgentProfileEntryError(err("INVALID_AGENT_PROFILE")));
  EXPECT_TRUE(isAgentProfileEntryError(err("DUPLICATE_AGENT_PROFILE")));
  EXPECT_FALSE(HasFatalProfileReloadError({}));
  EXPECT_FALSE(HasFatalProfileReloadError({err("INVALID_AGENT_PROFILE"), err("DUPLICATE_AGENT_PROFILE")}));
  // Any code other than the two entry codes is fatal, including codes not declared in the header.
  for (const char* code : {"INVALID_BOT", "DUPLICATE_BOT_NAME", "INVALID_KESTRUNE_HOME", "UNTRUSTED_AGENTS_DIR",
                           "WRITE_BUS_CONFIG_FAILED"}) {
    EXPECT_TRUE(HasFatalProfileReloadError({err("INVALID_AGENT_PROFILE"), err(code)})) << code;
  }
}

}  // namespace profiles_test
}  // namespace vantle::bus
