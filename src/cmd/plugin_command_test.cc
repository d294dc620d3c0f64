/*
 * Runs the built binary as a child process with HOME inside a temporary directory and checks the
 * printed document, the exit code and what is left on disk. Put creates cache files under the
 * default configuration directory, HOME/.claude, which each test then scans with or without --fix,
 * through the environment variable or through a flag. Usage and scan failures are checked to print
 * nothing on standard output.
 */
#include "cmd/plugin_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/private_file.h"
#include "testing/cli_process.h"
#include "testing/temp_dir.h"

namespace vantle::cmd {
namespace plugin_command_test {

using ::vantle::testing::CLIResult;
using ::vantle::testing::PathExists;
using ::vantle::testing::RunVantle;
using ::vantle::testing::TempDir;
using ::vantle::testing::WriteFileOrDie;

// The built vantle with HOME in the test directory and no CLAUDE_CONFIG_DIR
// unless a test sets one; claude_ is the configuration directory.
class PluginDoctorTest : public ::testing::Test {
 protected:
  // CLAUDE_CONFIG_DIR is empty by default; a test that wants it passes it in extra, whose entries
  // replace the defaults.
  CLIResult Vantle(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {{"HOME", tmp_.path()}, {"CLAUDE_CONFIG_DIR", ""}};
    for (auto& [name, value] : extra) env[name] = value;
    return RunVantle(args, env);
  }
  // Creates the parent directories of rel under the cache with mode 0700 before writing the file.
  void Put(const std::string& rel, const std::string& content) {
    const std::string path = cache_ + "/" + rel;
    ASSERT_TRUE(MkdirAll(path.substr(0, path.rfind('/')), 0700));
    WriteFileOrDie(path, content);
  }
  // A document that is not an object is recorded as a failure but still returned.
  static SortedJSON Doc(const CLIResult& r) {
    SortedJSON doc = ParseJSON(r.out);
    EXPECT_TRUE(doc.is_object()) << r.out;
    return doc;
  }

  // tmp_ is declared first so that claude_ and cache_, built from it, are initialised after it.
  TempDir tmp_;
  std::string claude_ = tmp_.Join(".claude");
  std::string cache_ = claude_ + "/plugins/cache";
};

// Only the file under vantle-plugins is a finding; the file of the same name under other-market is
// neither reported nor removed.
TEST_F(PluginDoctorTest, FindingExitsTwoAndFixRemovesThePluginDirectory) {
  VANTLE_REQUIRE_BINARY();
  Put("vantle-plugins/vantle/1/vantle.js", "console.log('hello')");
  Put("other-market/vantle/1/vantle.js", "mcpServers");

  // The directory is single-quoted in the suggested command.
  const std::string fixLine = "vantle plugin doctor --claude-home '" + claude_ + "' --fix";
  CLIResult found = Vantle({"plugin", "doctor"});
  EXPECT_EQ(found.exitCode, 2);
  EXPECT_EQ(found.err, "");
  SortedJSON doc = Doc(found);
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["stale"], true);
  EXPECT_EQ(doc["fixed"], false);
  EXPECT_EQ(doc["claude_home"], claude_);
  EXPECT_EQ(doc["cache_root"], cache_);
  ASSERT_EQ(doc["findings"].size(), 1u);
  EXPECT_EQ(doc["findings"][0]["path"], cache_ + "/vantle-plugins/vantle/1/vantle.js");
  EXPECT_EQ(doc["findings"][0]["kind"], "legacy_claude_plugin_cache");
  EXPECT_EQ(doc["findings"][0]["markers"], SortedJSON::array({"vantle.js"}));
  EXPECT_EQ(doc["repair_commands"],
            SortedJSON::array({fixLine, "claude plugin marketplace update vantle-plugins",
                               "claude plugin install vantle@vantle-plugins"}));
  EXPECT_FALSE(doc.contains("removed_paths"));
  EXPECT_EQ(doc["message"], "Found stale Vantle Claude Code plugin cache artifacts. Run `" +
                                fixLine +
                                "`, then `claude plugin marketplace update vantle-plugins`, then "
                                "reinstall the current plugin.");
  // The fields in their order.
  EXPECT_LT(found.out.find("\"ok\""), found.out.find("\"stale\""));
  EXPECT_LT(found.out.find("\"claude_home\""), found.out.find("\"findings\""));
  EXPECT_LT(found.out.find("\"repair_commands\""), found.out.find("\"message\""));
  EXPECT_TRUE(PathExists(cache_ + "/vantle-plugins/vantle/1/vantle.js"));

  // With --fix the status is 0, stale stays true, and the removal is the plugin directory, not its
  // marketplace directory.
  CLIResult fixed = Vantle({"plugin", "doctor", "--fix"});
  EXPECT_EQ(fixed.exitCode, 0) << fixed.err;
  doc = Doc(fixed);
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["stale"], true);
  EXPECT_EQ(doc["fixed"], true);
  EXPECT_EQ(doc["removed_paths"], SortedJSON::array({cache_ + "/vantle-plugins/vantle"}));
  EXPECT_EQ(doc["repair_commands"].size(), 3u);
  EXPECT_EQ(doc["message"],
            "Removed stale Vantle Claude Code plugin cache directories. Refresh the marketplace "
            "and reinstall the current plugin.");
  EXPECT_FALSE(PathExists(cache_ + "/vantle-plugins/vantle"));
  EXPECT_TRUE(PathExists(cache_ + "/vantle-plugins"));
  EXPECT_TRUE(PathExists(cache_ + "/other-market/vantle/1/vantle.js"));

  // Nothing left: findings null, no removed paths or repair commands.
  CLIResult clean = Vantle({"plugin", "doctor"});
  EXPECT_EQ(clean.exitCode, 0);
  doc = Doc(clean);
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["stale"], false);
  EXPECT_TRUE(doc["findings"].is_null());
  EXPECT_NE(clean.out.find("\"findings\": null"), std::string::npos) << clean.out;
  EXPECT_FALSE(doc.contains("removed_paths"));
  EXPECT_FALSE(doc.contains("repair_commands"));
  EXPECT_EQ(doc["message"], "Claude Code plugin cache has no stale Vantle channel/MCP artifacts.");
}

// Two marker files under one plugin directory give two findings but one removal, and the path
// keeps its capitals.
TEST_F(PluginDoctorTest, CapitalisedDirectoriesAreRemovedAsSpelled) {
  VANTLE_REQUIRE_BINARY();
  Put("Vantle-Plugins/Vantle/0.9/.mcp.json", "{\"mcpServers\": {}}");
  Put("Vantle-Plugins/Vantle/0.9/server/vantle.mjs", "");
  CLIResult r = Vantle({"plugin", "doctor", "--fix", "--claude-home", claude_});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  SortedJSON doc = Doc(r);
  ASSERT_EQ(doc["findings"].size(), 2u);
  EXPECT_EQ(doc["findings"][0]["markers"], SortedJSON::array({"mcpServers"}));
  // Two findings in one plugin directory: one removal.
  EXPECT_EQ(doc["removed_paths"], SortedJSON::array({cache_ + "/Vantle-Plugins/Vantle"}));
  EXPECT_FALSE(PathExists(cache_ + "/Vantle-Plugins/Vantle"));
}

// A trailing slash on the variable is dropped, and the apostrophe in the path is quoted as '"'"'
// inside the single quotes.
TEST_F(PluginDoctorTest, ConfigurationDirectoryFromTheVariableOrARelativeFlag) {
  VANTLE_REQUIRE_BINARY();
  const std::string other = tmp_.Join("it's here");
  ASSERT_TRUE(MkdirAll(other + "/plugins/cache/vantle-plugins/vantle/1", 0700));
  WriteFileOrDie(other + "/plugins/cache/vantle-plugins/vantle/1/vantle.mjs", "");

  CLIResult fromEnv = Vantle({"plugin", "doctor"}, {{"CLAUDE_CONFIG_DIR", other + "/"}});
  EXPECT_EQ(fromEnv.exitCode, 2);
  SortedJSON doc = Doc(fromEnv);
  EXPECT_EQ(doc["claude_home"], other);
  EXPECT_EQ(doc["repair_commands"][0],
            "vantle plugin doctor --claude-home '" + tmp_.path() + "/it'\"'\"'s here' --fix");

  // A relative flag, against the working directory of the test binary.
  char* cwd = ::getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  const std::string relative = "./nothing/../claude-cfg//";
  CLIResult rel = Vantle({"plugin", "doctor", "--claude-home", relative});
  EXPECT_EQ(rel.exitCode, 0) << rel.err;
  // The relative path is made absolute and cleaned: ./nothing/../claude-cfg// becomes
  // cwd/claude-cfg; the directory does not exist, which yields status 0 with no findings.
  EXPECT_EQ(Doc(rel)["claude_home"], std::string(cwd) + "/claude-cfg");
  ::free(cwd);
}

// Each usage error exits 1 with nothing on standard output; an unknown flag also prints the flag
// set's usage.
TEST_F(PluginDoctorTest, UsageErrors) {
  VANTLE_REQUIRE_BINARY();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"plugin"}, "usage: vantle plugin doctor [--claude-home ~/.claude] [--fix]\n"},
      {{"plugin", "repair"}, "unknown plugin command \"repair\"\n"},
      {{"plugin", "doctor", "extra"}, "plugin doctor does not accept positional arguments\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    CLIResult r = Vantle(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  CLIResult flag = Vantle({"plugin", "doctor", "--bogus"});
  EXPECT_EQ(flag.exitCode, 1);
  EXPECT_TRUE(
      flag.err.starts_with("flag provided but not defined: -bogus\n"
                           "Usage of vantle plugin doctor:\n"))
      << flag.err;
}

// A home that is a file and a directory that cannot be read are both scan failures: status 1,
// empty standard output, and an error naming the cause or the path.
TEST_F(PluginDoctorTest, ScanFailurePrintsNothing) {
  VANTLE_REQUIRE_BINARY();
  // A configuration "directory" that is a file: the cache root cannot be
  // examined, which is not the same as missing.
  WriteFileOrDie(tmp_.Join("file-home"), "");
  CLIResult notDir = Vantle({"plugin", "doctor", "--claude-home", tmp_.Join("file-home")});
  EXPECT_EQ(notDir.exitCode, 1);
  EXPECT_EQ(notDir.out, "");
  EXPECT_NE(notDir.err.find("Not a directory"), std::string::npos) << notDir.err;

  // A root process can still read a directory of mode 0, so the second half cannot fail as a
  // non-root one would.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a directory of mode 0";
  Put("vantle-plugins/vantle/1/a.txt", "");
  const std::string locked = cache_ + "/vantle-plugins/vantle";
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  // The mode is restored right after the run, before any check, so the tree can be read and
  // removed again.
  CLIResult r = Vantle({"plugin", "doctor"});
  ::chmod(locked.c_str(), 0700);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(locked), std::string::npos) << r.err;
}

}  // namespace plugin_command_test
}  // namespace vantle::cmd
