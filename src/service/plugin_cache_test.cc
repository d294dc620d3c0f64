/*
 * Checks the stale plugin cache scanner, the marker rules for one file, the derivation of removal
 * targets and the removal itself against real files in a temporary directory. The fixture's Put
 * writes a file by its path relative to a cache root and creates its parents. Each test then calls
 * scanClaudePluginCache, staleMarkersForFile, staleCacheTargets or removeStaleClaudePluginCaches
 * and compares exact absolute paths and sorted marker lists. Symbolic links, a FIFO and a mode-0
 * directory made with POSIX calls show that nothing outside the cache is read, followed or
 * removed. Two tests without the fixture cover the shell quoting of the fix command and the
 * case-blind match of the first two path components.
 */
#include "service/plugin_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/private_file.h"
#include "testing/cli_process.h"
#include "testing/temp_dir.h"

namespace vantle::service {
namespace plugin_cache_test {

using ::vantle::testing::PathExists;
using ::vantle::testing::TempDir;
using ::vantle::testing::WriteFileOrDie;
using Strings = std::vector<std::string>;

// A cache root in a fresh test directory, with files written by relative path.
class PluginCacheTest : public ::testing::Test {
 protected:
  // Creates any missing parent directories (mode 0700) before writing, then returns the absolute
  // path so a test can hand it straight to staleMarkersForFile or build expectations from it.
  std::string Put(const std::string& rel, const std::string& content) {
    const std::string path = root_ + "/" + rel;
    // Because root_ itself contains slashes, rfind always finds one; for rel "vantle.js" the
    // directory is root_ itself, and for "m/x.txt" it is root_ + "/m".
    const std::string dir = path.substr(0, path.rfind('/'));
    EXPECT_TRUE(MkdirAll(dir, 0700));
    WriteFileOrDie(path, content);
    return path;
  }

  // tmp_ is declared before root_ because members are initialised in declaration order and root_
  // is built with tmp_.Join.
  TempDir tmp_;
  // The fixture never creates root_, three levels below the temporary directory, so a test that
  // writes nothing sees a missing cache root.
  std::string root_ = tmp_.Join("claude/plugins/cache");
};

// Marked files inside the two known directories, including upper-case spellings of them, are mixed
// with equally marked files just outside them; only the first six entries of the table may produce
// findings.
TEST_F(PluginCacheTest, OnlyFilesInTheTwoKnownPluginDirectoriesAreExamined) {
  struct Case {
    std::string rel;
    std::string content;
    Strings markers;  // empty: no finding
  };
  const std::vector<Case> cases = {
      {"vantle-plugins/vantle/1/vantle.js", "console.log(1)", {"vantle.js"}},
      {"vantle-plugins/vantle/1/server/vantle.mjs", "", {"vantle.mjs"}},
      {"Vantle-Plugins/Vantle/2/.mcp.json", "{\"mcpServers\":{}}", {"mcpServers"}},
      {"KESTRUNE-LABS/Vantle-Claude-Code-Plugin/0.3/hooks.json",
       "subscribe_agents channel_intro mcpServers",
       {"channel_intro", "mcpServers", "subscribe_agents"}},
      // The path alone marks it, in any case, whatever the content.
      {"vantle-plugins/vantle/1/Claude/channel/readme.txt", "nothing here", {"claude/channel"}},
      {"vantle-plugins/vantle/1/a.json",
       "--dangerously-load-development-channels claude/channel",
       {"claude/channel", "dangerously-load-development-channels"}},
      // Markers are case-sensitive in the content and in the name.
      {"vantle-plugins/vantle/1/plain.txt", "mcpservers VANTLE.JS", {}},
      {"vantle-plugins/vantle/1/Vantle.js", "", {}},
      // Anywhere else in the cache nothing is read.
      {"other-market/vantle/1/vantle.js", "mcpServers", {}},
      {"vantle-plugins/other/1/vantle.js", "mcpServers", {}},
      {"vantle-plugins/vantle-extra/1/vantle.js", "mcpServers", {}},
      {"kestrune-labs/vantle/1/vantle.js", "mcpServers", {}},
      {"vantle.js", "mcpServers", {}},
      {"vantle-plugins/vantle.js", "mcpServers", {}},
  };
  // Every file is written before one single scan, so that scan has to do the filtering and the
  // ordering in the same walk.
  for (const Case& c : cases) Put(c.rel, c.content);

  Result<std::vector<pluginDoctorFinding>> findings = scanClaudePluginCache(root_);
  ASSERT_TRUE(findings) << findings.error().message();
  // Walk order: each directory's entries in byte order, depth first.
  std::vector<std::pair<std::string, Strings>> want = {
      {"KESTRUNE-LABS/Vantle-Claude-Code-Plugin/0.3/hooks.json", cases[3].markers},
      {"Vantle-Plugins/Vantle/2/.mcp.json", cases[2].markers},
      {"vantle-plugins/vantle/1/Claude/channel/readme.txt", cases[4].markers},
      {"vantle-plugins/vantle/1/a.json", cases[5].markers},
      {"vantle-plugins/vantle/1/server/vantle.mjs", cases[1].markers},
      {"vantle-plugins/vantle/1/vantle.js", cases[0].markers},
  };
  // The count is checked first so the indexed loop cannot read past the end. The order is byte
  // order: 'K' (0x4B) < 'V' (0x56) < 'v' (0x76), so both upper-case spellings come first, and
  // inside vantle-plugins/vantle/1 "Claude" sorts before "a.json", and "server" before
  // "vantle.js".
  ASSERT_EQ(findings->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    // Paths come back absolute under root_, with the directories spelled as they are on disk, not
    // lower-cased.
    EXPECT_EQ((*findings)[i].path, root_ + "/" + want[i].first);
    EXPECT_EQ((*findings)[i].kind, "legacy_claude_plugin_cache");
    EXPECT_EQ((*findings)[i].markers, want[i].second);
  }
}

TEST_F(PluginCacheTest, OnlyTheFirstTwoMebibytesAreSearched) {
  // The pad is 2 MiB less 10 bytes and "mcpServers" is 10 bytes, so in inside.js the marker's last
  // byte is byte 2,097,152, exactly at the limit; the extra 'x' in outside.js pushes it one byte
  // past.
  const std::string pad(kStaleMarkerScanBytes - 10, 'x');
  Put("vantle-plugins/vantle/1/inside.js", pad + "mcpServers");    // ends at the limit
  Put("vantle-plugins/vantle/1/outside.js", pad + "xmcpServers");  // one byte past it
  // Ten more 'x' fill vantle.js up to the limit exactly, so "subscribe_agents" starts at the first
  // byte that is not searched.
  Put("vantle-plugins/vantle/1/vantle.js", pad + "xxxxxxxxxxsubscribe_agents");

  Result<std::vector<pluginDoctorFinding>> findings = scanClaudePluginCache(root_);
  ASSERT_TRUE(findings) << findings.error().message();
  // outside.js gives no finding at all, leaving inside.js and then vantle.js in byte order.
  ASSERT_EQ(findings->size(), 2u);
  EXPECT_EQ((*findings)[0].path, root_ + "/vantle-plugins/vantle/1/inside.js");
  EXPECT_EQ((*findings)[0].markers, Strings{"mcpServers"});
  // Its name marks it; the marker after the limit is missed.
  EXPECT_EQ((*findings)[1].markers, Strings{"vantle.js"});
}

// The files go under root_/m, which is neither of the two known plugin directories, so this shows
// that staleMarkersForFile applies no directory filter of its own.
TEST_F(PluginCacheTest, MarkersOfOneFile) {
  struct Case {
    std::string name;
    std::string content;
    Strings want;
  };
  const std::vector<Case> cases = {
      {"vantle.js", "vantle.js vantle.mjs", {"vantle.js", "vantle.mjs"}},
      // A marker equal to the file's own name counts by the name rule only.
      {"mcpServers", "mcpServers", {}},
      {"x.txt", "channel_intro channel_intro", {"channel_intro"}},
      {"y.txt", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(staleMarkersForFile(Put("m/" + c.name, c.content)), c.want);
  }
  // An unreadable (here: missing) file counts by its name alone.
  EXPECT_EQ(staleMarkersForFile(root_ + "/m/gone/vantle.mjs"), Strings{"vantle.mjs"});
  // A missing file whose name is not a name marker gives an empty list, not an error.
  EXPECT_EQ(staleMarkersForFile(root_ + "/m/gone/other.js"), Strings{});
  // A FIFO is judged by its name, never read (which could block).
  ASSERT_EQ(::mkfifo((root_ + "/m/vantle.js.fifo").c_str(), 0600), 0);
  // The name is not exactly "vantle.js", so the empty result also shows that no content was taken
  // from it; the call returns only because the open does not wait for a writer.
  EXPECT_EQ(staleMarkersForFile(root_ + "/m/vantle.js.fifo"), Strings{});
}

// Every link points into a tree that would give a finding if it were followed, so an empty result
// shows that none was followed.
TEST_F(PluginCacheTest, SymbolicLinksAreNeverFollowed) {
  // A tree outside the cache full of markers.
  const std::string outside = tmp_.Join("outside");
  ASSERT_TRUE(MkdirAll(outside + "/vantle", 0700));
  WriteFileOrDie(outside + "/vantle/vantle.js", "mcpServers");
  WriteFileOrDie(outside + "/stale.json", "mcpServers");

  ASSERT_TRUE(MkdirAll(root_ + "/vantle-plugins/vantle/1", 0700));
  ASSERT_TRUE(MkdirAll(root_ + "/kestrune-labs", 0700));
  // A linked file, a linked directory inside a plugin directory, a linked
  // plugin directory and a linked marketplace directory.
  ASSERT_EQ(::symlink((outside + "/stale.json").c_str(),
                      (root_ + "/vantle-plugins/vantle/1/vantle.js").c_str()),
            0);
  ASSERT_EQ(
      ::symlink((outside + "/vantle").c_str(), (root_ + "/vantle-plugins/vantle/1/sub").c_str()),
      0);
  ASSERT_EQ(::symlink((outside + "/vantle").c_str(),
                      (root_ + "/kestrune-labs/vantle-claude-code-plugin").c_str()),
            0);
  ASSERT_TRUE(MkdirAll(outside + "/market/vantle", 0700));
  WriteFileOrDie(outside + "/market/vantle/vantle.js", "");
  // Vantle-Plugins matches the known marketplace name case-blindly, and its target holds
  // vantle/vantle.js, so entering it would yield a finding.
  ASSERT_EQ(::symlink((outside + "/market").c_str(), (root_ + "/Vantle-Plugins").c_str()), 0);

  Result<std::vector<pluginDoctorFinding>> findings = scanClaudePluginCache(root_);
  ASSERT_TRUE(findings) << findings.error().message();
  // Even the link named vantle.js in a real plugin directory, which the name rule alone would
  // mark, yields no finding.
  EXPECT_TRUE(findings->empty());

  // A cache root that is itself a link yields nothing.
  const std::string linkedRoot = tmp_.Join("linked-cache");
  ASSERT_TRUE(MkdirAll(outside + "/cache/vantle-plugins/vantle", 0700));
  WriteFileOrDie(outside + "/cache/vantle-plugins/vantle/vantle.js", "");
  ASSERT_EQ(::symlink((outside + "/cache").c_str(), linkedRoot.c_str()), 0);
  findings = scanClaudePluginCache(linkedRoot);
  ASSERT_TRUE(findings);
  EXPECT_TRUE(findings->empty());
}

TEST_F(PluginCacheTest, MissingCacheIsCleanAndUnreadableDirectoryFails) {
  Result<std::vector<pluginDoctorFinding>> missing = scanClaudePluginCache(root_);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  // A process running as root can still list a directory of mode 0, so the failure could not be
  // provoked.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a directory of mode 0";
  Put("vantle-plugins/vantle/1/ok.txt", "");
  const std::string locked = root_ + "/vantle-plugins/vantle/1";
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  // The mode is restored before any assertion can end the test, so the temporary tree can still be
  // removed afterwards.
  Result<std::vector<pluginDoctorFinding>> failed = scanClaudePluginCache(root_);
  ::chmod(locked.c_str(), 0700);
  ASSERT_FALSE(failed);
  // The error names the directory that could not be listed, not the cache root.
  EXPECT_NE(failed.error().message().find(locked), std::string::npos) << failed.error().message();
}

// Two findings sit under Vantle-Plugins/Vantle (one by content, one by name) and must collapse
// into one target spelled as on disk; the files under Vantle-Plugins/other and other/vantle are
// never findings.
TEST_F(PluginCacheTest, RemovalTakesEachKnownPluginDirectoryOnceAsSpelled) {
  Put("Vantle-Plugins/Vantle/1/.mcp.json", "mcpServers");
  Put("Vantle-Plugins/Vantle/2/vantle.js", "");
  Put("kestrune-labs/vantle-claude-code-plugin/1/x.json", "channel_intro");
  Put("Vantle-Plugins/other/1/vantle.js", "");
  Put("other/vantle/1/vantle.js", "");

  Result<std::vector<pluginDoctorFinding>> findings = scanClaudePluginCache(root_);
  ASSERT_TRUE(findings);
  ASSERT_EQ(findings->size(), 3u);
  // A finding outside the cache root or in no known directory gives no target.
  std::vector<pluginDoctorFinding> withStrays = *findings;
  // This stray's path contains vantle-plugins/vantle but lies outside root_, and the next one lies
  // under root_ in no known directory; neither may add a target or be removed.
  withStrays.push_back({tmp_.Join("elsewhere/vantle-plugins/vantle/x"), "", {"vantle.js"}});
  withStrays.push_back({root_ + "/other/vantle/1/vantle.js", "", {"vantle.js"}});
  // Sorted by bytes: 'V' (0x56) comes before 'k' (0x6B), so the upper-case marketplace comes
  // first.
  const Strings want = {root_ + "/Vantle-Plugins/Vantle",
                        root_ + "/kestrune-labs/vantle-claude-code-plugin"};
  EXPECT_EQ(staleCacheTargets(root_, withStrays), want);

  Result<Strings> removed = removeStaleClaudePluginCaches(root_, withStrays);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, want);
  EXPECT_FALSE(PathExists(root_ + "/Vantle-Plugins/Vantle"));
  EXPECT_FALSE(PathExists(root_ + "/kestrune-labs/vantle-claude-code-plugin"));
  // Siblings of the removed directories, including an unknown plugin in the same marketplace, are
  // left in place.
  EXPECT_TRUE(PathExists(root_ + "/Vantle-Plugins/other/1/vantle.js"));
  EXPECT_TRUE(PathExists(root_ + "/other/vantle/1/vantle.js"));
}

// The plugin directory holds a link to a directory outside the cache; removal must delete the link
// and leave the target's contents.
TEST_F(PluginCacheTest, RemovalRemovesLinksNotTheirTargets) {
  const std::string outside = tmp_.Join("outside");
  ASSERT_TRUE(MkdirAll(outside, 0700));
  WriteFileOrDie(outside + "/keep.txt", "keep");
  Put("vantle-plugins/vantle/1/vantle.js", "");
  ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/vantle-plugins/vantle/1/link").c_str()), 0);

  Result<std::vector<pluginDoctorFinding>> findings = scanClaudePluginCache(root_);
  ASSERT_TRUE(findings);
  Result<Strings> removed = removeStaleClaudePluginCaches(root_, *findings);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(PathExists(root_ + "/vantle-plugins/vantle"));
  EXPECT_TRUE(PathExists(outside + "/keep.txt"));
}

// Inside single quotes a shell expands neither $HOME nor backquotes, so only an embedded ' needs
// the close-quote, double-quoted quote, reopen splice.
TEST(PluginDoctorFixCommandTest, QuotesTheDirectoryForAShell) {
  struct Case {
    std::string dir;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/home/a/.claude", "vantle plugin doctor --claude-home '/home/a/.claude' --fix"},
      {"", "vantle plugin doctor --claude-home '' --fix"},
      {"/home/o'neil/.claude",
       "vantle plugin doctor --claude-home '/home/o'\"'\"'neil/.claude' --fix"},
      {"/a b/$HOME/`x`", "vantle plugin doctor --claude-home '/a b/$HOME/`x`' --fix"},
  };
  for (const Case& c : cases) EXPECT_EQ(pluginDoctorFixCommand(c.dir), c.want) << c.dir;
}

// The expected target keeps the spelling of rel; the two names must match as a pair, so a crossed
// pair, a single component or an empty rel all give "".
TEST(KnownPluginCacheTargetTest, FirstTwoComponentsWithoutRegardToCase) {
  struct Case {
    std::string rel;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"vantle-plugins/vantle/1/x", "/c/vantle-plugins/vantle"},
      {"VANTLE-PLUGINS/vantle", "/c/VANTLE-PLUGINS/vantle"},
      {"Kestrune-Labs/VANTLE-CLAUDE-CODE-PLUGIN/x", "/c/Kestrune-Labs/VANTLE-CLAUDE-CODE-PLUGIN"},
      {"vantle-plugins", ""},
      {"vantle-plugins/vantle-claude-code-plugin/x", ""},
      {"kestrune-labs/vantle/x", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(knownClaudeVantlePluginCacheTarget("/c", c.rel), c.want) << c.rel;
  }
}

}  // namespace plugin_cache_test
}  // namespace vantle::service
