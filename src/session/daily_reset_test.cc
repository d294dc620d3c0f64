/*
 * Unit tests for the daily reset helpers that work on one bot: where the handoff log goes, the
 * prompt sent to the runtime, the check that a log is ready, and the fallback log written when the
 * runtime never wrote one. The fixture builds a full set of session parts on a fresh temp home.
 * SetBrain then puts scout's brain into one of three library sync states before each case, so the
 * log-path test can see how each state changes the chosen folder.
 */
#include "session/daily_reset.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/filepath.h"
#include "base/timefmt.h"
#include "session/daily_reset_completion.h"
#include "sync/local_sync_env.h"
#include "testing/brain_mirror.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace daily_reset_test {

using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::WriteFileOrDie;

// A managed-session bot with no brain reference, so its log path can only come from the home
// layout.
BotRegistryEntry Scout() {
  BotRegistryEntry bot;
  bot.Name = "scout";
  bot.Handle = "team.alpha";
  bot.ManagedSession.Enabled = true;
  return bot;
}

// The bot "scout" of team.alpha with a brain reference.
BotRegistryEntry ScoutWithBrain() {
  // Starts from Scout so the two bots differ only in BrainRef.
  BotRegistryEntry bot = Scout();
  bot.BrainRef = BotBrainRef{.WorkspaceID = "ws_1", .OwnerAgentID = "agt_owner",
                             .BotAgentID = "agt_scout", .ContainerID = "ctr_1",
                             .RootFolderID = "fld_1", .RelativePath = "Kestrune/team/scout/brain",
                             .SetupGeneration = 1};
  return bot;
}

// How far library sync has got with scout's brain.
enum class BrainState {
  kMirrored,     // the brain folder is a mirrored projection: the full check passes
  kNotMirrored,  // placed but the folder not made yet: only the hint names it
  kUnknown,      // no sync root configured: neither check names a folder
};

// A session part on a fresh home whose library sync is left as the test sets it.
class DailyResetPartsTest : public ::testing::Test {
 protected:
  // The home sits under the fixture's temp dir, so each test starts with no session records and no
  // sync config.
  void SetUp() override { paths_ = *ResolvePaths(tmp_.Join("vantle")); }

  // Puts scout's brain in state; returns where its folder is (or would be).
  std::string SetBrain(BrainState state) {
    // Every call mirrors the brain afresh and then undoes part of it, so cases in one loop do not
    // depend on the order they run in.
    const std::string brain = testing::MirrorKestruneBrain(paths_, tmp_.Join("library"), ScoutWithBrain());
    if (state == BrainState::kNotMirrored) {
      // rmdir succeeds only on an empty directory, so the mirrored brain folder has to be empty
      // here. A failure reports the path.
      EXPECT_EQ(::rmdir(brain.c_str()), 0) << brain;
    } else if (state == BrainState::kUnknown) {
      const std::string config = JoinPath(localSyncDir(paths_), "config.json");
      // With the sync config gone, no sync root is configured, so neither the full check nor the
      // hint can place the folder.
      EXPECT_EQ(::unlink(config.c_str()), 0) << config;
    }
    return brain;
  }

  testing::TempDir tmp_;
  Paths paths_;
  SystemClock clock_;
  DiagnosticsPart diagnostics_;
  MessagePart messages_{diagnostics_};
  ProfilePart profiles_{"", ""};
  // Members are built in declaration order and each part takes references to the parts above it.
  // sessions_ and cloud_ take references to each other.
  SessionPart sessions_{paths_, clock_, diagnostics_, messages_, profiles_, cloud_, {}};
  CloudPart cloud_{paths_, clock_, diagnostics_, messages_, profiles_, sessions_, nullptr, false};
};

TEST_F(DailyResetPartsTest, LogPath) {
  const std::string brain = tmp_.Join("library/Kestrune/team/scout/brain");
  // The handle's dot becomes an underscore in the home layout: team.alpha with bot scout logs to
  // logs/team_alpha/scout/<date>.md. A mirrored brain, or one only named by the hint, logs to
  // <brain>/logs instead. An unknown brain falls back to the home, and a relative home is refused.
  const struct {
    std::string name;
    BotRegistryEntry bot;
    BrainState state;
    std::string kestruneHome;
    std::string want;  // "" for an error
  } cases[] = {
      {"no brain", Scout(), BrainState::kMirrored, "/home/u/kestrune", "/home/u/kestrune/logs/team_alpha/scout/2026-01-05.md"},
      {"brain", ScoutWithBrain(), BrainState::kMirrored, "/home/u/kestrune", brain + "/logs/2026-01-05.md"},
      {"brain hint", ScoutWithBrain(), BrainState::kNotMirrored, "/home/u/kestrune", brain + "/logs/2026-01-05.md"},
      {"brain unknown", ScoutWithBrain(), BrainState::kUnknown, "/home/u/kestrune", "/home/u/kestrune/logs/team_alpha/scout/2026-01-05.md"},
      {"unsafe home", Scout(), BrainState::kUnknown, "kestrune", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks that each case's state still reports the same brain folder the expected paths are
    // built from.
    EXPECT_EQ(SetBrain(c.state), brain);
    Result<std::string> path = dailyResetLogPath(sessions_, c.kestruneHome, "2026-01-05", c.bot);
    // An empty want marks a case that must fail.
    if (c.want.empty()) {
      EXPECT_FALSE(path);
    } else {
      ASSERT_TRUE(path) << path.error().message();
      EXPECT_EQ(*path, c.want);
    }
  }
}

TEST_F(DailyResetPartsTest, PromptQuotesTheLogPath) {
  SessionRecord record;
  record.Runtime = "claude";
  record.SessionID = "sess_1";
  DailyResetRecord reset{.Date = "2026-01-05", .Reason = "daily_reset", .LogPath = "/k/it's/2026-01-05.md"};
  // Inside single quotes, each ' in the path becomes '\'' (close the quote, an escaped quote,
  // reopen). The path is quoted the same way in the summary target and in the reset command.
  EXPECT_EQ(formatDailyResetPrompt("Europe/Berlin", Scout(), record, reset),
            "Daily reset handoff: write a complete Markdown summary of today's work to "
            "'/k/it'\\''s/2026-01-05.md'. Include bot handle team.alpha, bot name scout, date 2026-01-05, "
            "timezone Europe/Berlin, runtime claude, session id sess_1, and reset reason daily_reset. After "
            "the file is written, run exactly: vantle kestrune session reset --log-path "
            "'/k/it'\\''s/2026-01-05.md'");
}

TEST_F(DailyResetPartsTest, LogReadiness) {
  const std::string dir = tmp_.Join("logs");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  WriteFileOrDie(dir + "/full.md", "# day\n");
  WriteFileOrDie(dir + "/empty.md", "");
  // Symlinks check that readiness follows the link to its target: a link to a full file passes and
  // a link to an empty one fails.
  ASSERT_EQ(::symlink((dir + "/full.md").c_str(), (dir + "/link.md").c_str()), 0);
  ASSERT_EQ(::symlink((dir + "/empty.md").c_str(), (dir + "/empty-link.md").c_str()), 0);
  const struct {
    std::string name;
    bool ready;
    std::string error;  // "" for the file system's own
  } cases[] = {
      {"full.md", true, ""},       {"link.md", true, ""},
      {"empty.md", false, "daily reset log is empty"}, {"empty-link.md", false, "daily reset log is empty"},
      {"", false, "daily reset log is empty"},           {"missing.md", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty name passes the directory itself. That case expects the "empty" message rather than
    // a file system error.
    Status ready = verifyDailyResetLog(c.name.empty() ? dir : dir + "/" + c.name);
    EXPECT_EQ(static_cast<bool>(ready), c.ready);
    if (ready) continue;
    if (c.error.empty()) {
      // A missing file must fail with the file system's own error, which is told apart only by not
      // being the empty-log message.
      EXPECT_NE(ready.error().message(), "daily reset log is empty");
    } else {
      EXPECT_EQ(ready.error().message(), c.error);
    }
  }
}

TEST_F(DailyResetPartsTest, FallbackLogIsWrittenUnlessTheAgentWroteOne) {
  const std::string dir = tmp_.Join("fallback");
  SessionRecord record;
  record.Runtime = "codex";
  record.SessionID = "sess_old";
  DailyResetRecord reset{.Date = "2026-01-05",
                         .RequestedAt = "2026-01-05T02:00:30.000000000Z",
                         .LogPath = dir + "/2026-01-05.md"};
  // A fixed now makes the "Fallback written at" line predictable; it is printed with nine fraction
  // digits, like RequestedAt.
  const Time now = *ParseRFC3339("2026-01-05T02:11:00Z");
  const std::string want =
      "# Daily Reset Fallback: 2026-01-05\n\n- Bot handle: team.alpha\n- Bot name: scout\n- Date: 2026-01-05\n"
      "- Runtime: codex\n- Session ID: sess_old\n- Reset reason: daily_reset_fallback\n"
      "- Requested at: 2026-01-05T02:00:30.000000000Z\n- Fallback written at: 2026-01-05T02:11:00.000000000Z\n\n"
      "The runtime did not complete the daily reset handoff before the daemon fallback. Existing message claims "
      "were released or requeued before the replacement session was launched.\n";

  // A missing file (and its directory) and an empty one get the fallback, 0600.
  for (int round = 0; round < 2; ++round) {
    // Round 0 finds neither the directory nor the file. Round 1 finds an empty file. Both must end
    // with the full fallback text.
    ASSERT_TRUE(writeDailyResetFallbackLog("daily_reset_fallback", now, Scout(), record, reset));
    EXPECT_EQ(ReadFileOrEmpty(reset.LogPath), want);
    struct stat st{};
    ASSERT_EQ(::stat(reset.LogPath.c_str(), &st), 0);
    // Only the permission bits are compared, so file-type bits in st_mode do not matter.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Truncating sets up the empty-file round. After the last round it is simply overwritten
    // below.
    WriteFileOrDie(reset.LogPath, "");
  }
  // The agent's own handoff stays.
  WriteFileOrDie(reset.LogPath, "# my day\n");
  // Still succeeds when it writes nothing: a non-empty log is taken as the agent's own and left as
  // it is.
  ASSERT_TRUE(writeDailyResetFallbackLog("daily_reset_fallback", now, Scout(), record, reset));
  EXPECT_EQ(ReadFileOrEmpty(reset.LogPath), "# my day\n");
}

}  // namespace daily_reset_test
}  // namespace vantle::bus
