/*
 * Runs whole `vantle` command lines through the dispatcher with an empty fixed environment and
 * captured streams. Each test checks the exit code and the text of both streams for help words,
 * unknown words and the "log" alias.
 */
#include "cmd/kestrune/kestrune_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/dispatch.h"

namespace vantle::cmd {
namespace kestrune_command_test {

struct Outcome {
  // Starts at -1 so a code that was never set cannot pass for 0 or 1.
  int code = -1;
  std::string out;
  std::string err;
};

Outcome RunWords(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  Outcome outcome;
  // An empty fixed environment keeps the host's variables, such as VANTLE_HOME, from affecting the
  // command.
  outcome.code = Run(args, out, err, Environment::Fixed({}));
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

TEST(KestruneCommandTest, UsageHasFiveLinesWithoutFinalNewline) {
  const std::string& usage = kestruneUsage();
  EXPECT_TRUE(usage.starts_with("Usage:\n  vantle kestrune setup --bot <owner.slug|slug> "));
  EXPECT_FALSE(usage.ends_with("\n"));
  // Four line feeds mean five lines, because the text has no final line feed.
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 4);
  EXPECT_TRUE(
      usage.ends_with("  vantle kestrune status [--bot <name-or-handle>] [--home ~/.vantle] "
                      "[--kestrune-home ~/kestrune] [--json]"));
}

TEST(KestruneCommandTest, HelpWordsPrintTheUsage) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"kestrune"},
                                             {"kestrune", "help"},
                                             {"kestrune", "--help", "setup"},
                                             {"kestrune", "-h"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Outcome r = RunWords(args);
    EXPECT_EQ(r.code, 0);
    // The output adds one line feed after the usage, which kestruneUsage itself lacks.
    EXPECT_EQ(r.out, kestruneUsage() + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(KestruneCommandTest, UnknownWordNamesItAndPrintsTheUsage) {
  // Matching is case-sensitive ("Setup" is unknown), and a flag in the subcommand position is
  // treated as an unknown word.
  for (const std::string word : {"nope", "Setup", "--bot"}) {
    SCOPED_TRACE(word);
    Outcome r = RunWords({"kestrune", word});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "unknown kestrune command \"" + word + "\"\n\n" + kestruneUsage() + "\n");
  }
}

TEST(KestruneCommandTest, LogAliasReachesTheLogsCommand) {
  // Both words end in the logs command's own refusal of a missing --bot.
  for (const std::string word : {"logs", "log"}) {
    SCOPED_TRACE(word);
    Outcome r = RunWords({"kestrune", word});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "kestrune logs requires --bot\n");
  }
}

}  // namespace kestrune_command_test
}  // namespace vantle::cmd
