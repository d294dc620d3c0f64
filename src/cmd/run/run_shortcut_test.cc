/*
 * Tests of the bot shortcut against a temporary Vantle home whose bus configuration names a
 * separate Kestrune home. KESTRUNE_HOME is unset and HOME points at a directory that is never
 * created, so only the bus configuration leads to a registry unless a test changes that. Cases
 * cover which words match, ambiguity and disabled bots, runtime checks on the selection step
 * alone, the order in which the Kestrune home is chosen, and which load problems block the
 * shortcut.
 */
#include "cmd/run/run_shortcut.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "cmd/run/run_command.h"
#include "testing/profile_fixture.h"
#include "testing/registry_fixture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace vantle::cmd {
namespace run_shortcut_test {

using bus::BotRegistryEntry;
using ::vantle::testing::RegistryBot;
using ::vantle::testing::ScopedEnv;
using ::vantle::testing::TempDir;
using ::vantle::testing::WriteAgentProfile;
using ::vantle::testing::WriteBotRegistry;
using ::vantle::testing::WriteBusConfigKestruneHome;
using ::vantle::testing::WriteFileOrDie;

// Shared tail of the no-match message; each expected text puts the quoted word in front of it.
constexpr char kNotSetUp[] =
    " is not set up on this computer; run `vantle kestrune status` to see local bots";

// The resolution as one text: the bot's name and handle, or the error.
std::string Resolved(const Result<BotRegistryEntry>& got) {
  // Printing both name and handle makes a wrong bot that shares a name visible in a failure.
  return got ? "bot " + got->Name + " " + got->Handle : got.error().message();
}

// A Vantle home whose bus configuration names the Kestrune home kestrune_,
// with neither KESTRUNE_HOME nor HOME pointing anywhere useful.
class RunShortcutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.Join("vantle");
    kestrune_ = tmp_.Join("kestrune");
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    paths_ = *bus::ResolvePaths(home_);
    WriteBusConfigKestruneHome(home_, kestrune_);
  }
  std::string Resolve(std::string_view word) {
    return Resolved(resolveKestruneRunShortcut(word, paths_));
  }

  TempDir tmp_;
  // Both environment overrides are members built after tmp_, so tmp_.Join is usable for HOME.
  ScopedEnv noKestruneHome_{"KESTRUNE_HOME", std::nullopt};
  ScopedEnv userHome_{"HOME", tmp_.Join("nobody-home")};
  std::string home_;
  std::string kestrune_;
  bus::Paths paths_;
};

TEST_F(RunShortcutTest, WordsPickOneBot) {
  WriteBotRegistry(home_, kestrune_,
                   {RegistryBot("reviewer", "yourhandle.reviewer"),
                    RegistryBot("rev", "yourhandle.helper", true, "codex")});
  // "rev" matches only the bot named rev, not reviewer, because every comparison is whole-word.
  // "yourhandle" is the part before the dot and matches nothing, and "Reviewer" fails on case.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"reviewer", "bot reviewer yourhandle.reviewer"},
      {"yourhandle.reviewer", "bot reviewer yourhandle.reviewer"},
      {"rev", "bot rev yourhandle.helper"},
      {"helper", "bot rev yourhandle.helper"},  // the bot part of the handle
      {"yourhandle.helper", "bot rev yourhandle.helper"},
      {"Reviewer", "Kestrune bot \"Reviewer\"" + std::string(kNotSetUp)},
      {"yourhandle", "Kestrune bot \"yourhandle\"" + std::string(kNotSetUp)},
      {"nobody", "Kestrune bot \"nobody\"" + std::string(kNotSetUp)},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(Resolve(word), want) << word;

  // Through the parser: "@reviewer" is the word "reviewer".
  Result<runtimeRunOptions> parsed = parseRuntimeRunArgs({"@reviewer"});
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(Resolve(parsed->BotName), "bot reviewer yourhandle.reviewer");
}

TEST_F(RunShortcutTest, AmbiguousAndUnconfiguredBots) {
  WriteBotRegistry(
      home_, kestrune_,
      {RegistryBot("reviewer", "yourhandle.other"), RegistryBot("helper", "yourhandle.reviewer"),
       RegistryBot("idle", "yourhandle.idle", false)});
  // "reviewer" is one bot's name and the other bot's handle part, so two bots match.
  EXPECT_EQ(Resolve("reviewer"),
            "Kestrune bot name \"reviewer\" is ambiguous; use the full handle");
  // The full handle narrows to the helper bot, and "other" reaches reviewer through its handle
  // part.
  EXPECT_EQ(Resolve("yourhandle.reviewer"), "bot helper yourhandle.reviewer");
  EXPECT_EQ(Resolve("other"), "bot reviewer yourhandle.other");
  EXPECT_EQ(Resolve("idle"),
            "Kestrune bot \"idle\" is not configured for `vantle run <bot>`; run "
            "`vantle kestrune setup --bot yourhandle.idle` again");
}

TEST(RunShortcutSelectTest, BotsThatMatchInSeveralWaysCountOnceAndRuntimesAreChecked) {
  std::map<std::string, BotRegistryEntry> bots;
  // Here the name and the handle part are both "reviewer", yet the single bot is selected.
  bots["reviewer"] = RegistryBot("reviewer", "yourhandle.reviewer");
  EXPECT_EQ(Resolved(selectKestruneRunShortcut("reviewer", bots)),
            "bot reviewer yourhandle.reviewer");
  // An empty runtime passes just like claude and codex.
  for (const std::string runtime : {"", "claude", "codex"}) {
    bots["reviewer"].ManagedSession.Runtime = runtime;
    EXPECT_TRUE(selectKestruneRunShortcut("reviewer", bots)) << runtime;
  }
  bots["reviewer"].ManagedSession.Runtime = "gemini";
  EXPECT_EQ(Resolved(selectKestruneRunShortcut("yourhandle.reviewer", bots)),
            "Kestrune bot \"yourhandle.reviewer\" has invalid runtime \"gemini\"");
  // An empty registry gives the not-set-up message, not a load error.
  EXPECT_EQ(Resolved(selectKestruneRunShortcut("x", {})),
            "Kestrune bot \"x\"" + std::string(kNotSetUp));

  EXPECT_TRUE(kestruneRunShortcutMatches("b", RegistryBot("b", "a.b")));
  EXPECT_TRUE(kestruneRunShortcutMatches("x.y", RegistryBot("b", "x.y")));
  EXPECT_TRUE(kestruneRunShortcutMatches("y", RegistryBot("b", "x.y")));
  EXPECT_FALSE(kestruneRunShortcutMatches("x", RegistryBot("b", "x.y")));
  EXPECT_FALSE(kestruneRunShortcutMatches("", RegistryBot("b", "x.y")));
  EXPECT_FALSE(kestruneRunShortcutMatches("B", RegistryBot("b", "x.y")));
}

TEST_F(RunShortcutTest, TheKestruneHomeComesFromTheBusConfigElseTheEnvironmentElseTheUserHome) {
  // Three homes, each with its own bot of the word "reviewer".
  const std::string fromEnv = tmp_.Join("env-kestrune");
  const std::string userHome = tmp_.Join("user");
  ASSERT_EQ(::mkdir(userHome.c_str(), 0700), 0);
  // WriteBotRegistry takes the Kestrune home as its second argument, so each registry lands in a
  // different home.
  WriteBotRegistry(home_, kestrune_, {RegistryBot("reviewer", "config.reviewer")});
  WriteBotRegistry(home_, fromEnv, {RegistryBot("reviewer", "env.reviewer")});
  WriteBotRegistry(home_, userHome + "/kestrune", {RegistryBot("reviewer", "home.reviewer")});

  ScopedEnv env("KESTRUNE_HOME", fromEnv);
  ScopedEnv user("HOME", userHome);
  EXPECT_EQ(Resolve("reviewer"), "bot reviewer config.reviewer");
  // Removing the bus configuration hands the choice to KESTRUNE_HOME.
  ASSERT_EQ(::unlink((home_ + "/bus/config.json").c_str()), 0);
  EXPECT_EQ(Resolve("reviewer"), "bot reviewer env.reviewer");
  ScopedEnv noEnv("KESTRUNE_HOME", std::nullopt);
  // With KESTRUNE_HOME unset too, the kestrune directory under HOME is used.
  EXPECT_EQ(Resolve("reviewer"), "bot reviewer home.reviewer");
  // An unreadable bus configuration counts as none.
  WriteFileOrDie(home_ + "/bus/config.json", "{not json");
  EXPECT_EQ(Resolve("reviewer"), "bot reviewer home.reviewer");
}

TEST_F(RunShortcutTest, RegistryProblemsBlockTheShortcutAgentProfileProblemsDoNot) {
  WriteBotRegistry(home_, kestrune_, {RegistryBot("reviewer", "yourhandle.reviewer")});
  // A profile file others may read is an agent-profile problem only.
  WriteAgentProfile(home_, {.handle = "yourhandle.open", .mode = 0644});
  // The load reports the open profile, yet the shortcut still resolves.
  EXPECT_EQ(Resolve("reviewer"), "bot reviewer yourhandle.reviewer");

  WriteFileOrDie(kestrune_ + "/registry.json", "{not json");
  // Once the registry is broken, the load is fatal and the message lists both problems in one
  // bracketed list, the agent-profile one included.
  EXPECT_EQ(
      Resolve("reviewer"),
      "could not load Kestrune bot registry: "
      "[{Code:INVALID_AGENT_PROFILE Message:profile file must be private "
      "Profile:yourhandle.open Bot:} "
      "{Code:INVALID_KESTRUNE_REGISTRY Message:invalid kestrune registry json Profile: Bot:}]");

  // A Kestrune home below a directory others may write is not trusted.
  const std::string open = tmp_.Join("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  // chmod comes after mkdir so that the umask cannot lower the 0777.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  WriteBotRegistry(home_, open + "/kestrune", {RegistryBot("reviewer", "yourhandle.reviewer")});
  WriteBusConfigKestruneHome(home_, open + "/kestrune");
  const std::string got = Resolve("reviewer");
  // Only the two ends are compared, since the message text in between is not pinned here.
  EXPECT_TRUE(
      got.starts_with("could not load Kestrune bot registry: [{Code:INVALID_KESTRUNE_HOME "
                      "Message:"))
      << got;
  EXPECT_TRUE(got.ends_with(" Profile: Bot:}]")) << got;
}

}  // namespace run_shortcut_test
}  // namespace vantle::cmd
