/*
 * Tests command dispatch through the built binary via RunVantle and in process through cmd::Run
 * with a fixed empty environment. They cover usage output for help forms, the text for unknown
 * commands and fixed failures, how flag errors are reported first by the flag set and then again
 * by Run, the argument shapes hasRootRuntimeFlag accepts, and the escaping of control characters
 * in error text before it reaches the terminal.
 */
#include "cmd/dispatch.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/terminal_text.h"
#include "testing/cli_process.h"
#include "testing/temp_dir.h"
#include "cmd/usage.h"

namespace vantle::cmd {
namespace dispatch_test {

using testing::CLIResult;
using testing::RunVantle;

std::string UnknownCommandText(const std::string& quotedWord) {
  // Run adds the final line feed after the error text.
  return "unknown command " + quotedWord + "\n\n" + cliUsage() + "\n";
}

TEST(CommandDispatchTest, UsageOnNoArgumentsAndHelpFlags) {
  VANTLE_REQUIRE_BINARY();
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--help"}, {"-h", "extra"}, {"-h", "--runtime", "claude"}, {"help"}, {"help", "-h", "bus"}};
  for (const auto& args : cases) {
    CLIResult r = RunVantle(args);
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, cliUsage() + "\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(RunVantle({}).out.starts_with("Vantle CLI\n"));
}

TEST(CommandDispatchTest, UnknownCommandsPrintTheWordAndTheUsage) {
  VANTLE_REQUIRE_BINARY();
  struct Case {
    std::vector<std::string> args;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {{"--version"}, "\"--version\""},
      {{"Bus"}, "\"Bus\""},
      {{"--profile", "x", "--", "--runtime", "claude"}, "\"--profile\""},
      {{"bogus\tword"}, "\"bogus\\tword\""},
  };
  for (const Case& c : cases) {
    CLIResult r = RunVantle(c.args);
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, UnknownCommandText(c.quoted));
  }
}

TEST(CommandDispatchTest, FixedFailures) {
  VANTLE_REQUIRE_BINARY();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string usage = cliUsage() + "\n";
  const std::vector<Case> cases = {
      {{"notifications", "x"}, std::string(kNotificationsRemoved) + "\n"},
      {{"notifications"}, std::string(kNotificationsRemoved) + "\n"},
      {{"bus"}, usage},
      {{"daemon"}, usage},
      {{"messages"}, usage},
      {{"activity"}, usage},
      {{"sessions"}, usage},
      {{"secrets"}, usage},
      {{"bus", "nope"}, "unknown bus command \"nope\"\n"},
      {{"daemon", "reload-profiles"}, "unknown daemon command \"reload-profiles\"\n"},
      {{"daemon", "init"}, "unknown daemon command \"init\"\n"},
      {{"help", "bus", "run"}, "usage: vantle help [command]\n"},
      {{"session-exec", "a"}, "usage: vantle session-exec <session-id> <generation>\n"},
      {{"session-exec", "a", "b", "c"}, "usage: vantle session-exec <session-id> <generation>\n"},
  };
  for (const Case& c : cases) {
    CLIResult r = RunVantle(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CommandDispatchTest, UnknownFlagIsReportedByTheFlagSetAndAgainByTheEntry) {
  VANTLE_REQUIRE_BINARY();
  // `daemon run` is `bus run`, flag set name included.
  for (const std::string group : {"bus", "daemon"}) {
    CLIResult r = RunVantle({group, "run", "--bogus"});
    SCOPED_TRACE(group);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -bogus\n"
                                  "Usage of vantle bus run:\n"))
        << r.err;
    EXPECT_TRUE(r.err.ends_with("\nflag provided but not defined: -bogus\n")) << r.err;
    EXPECT_NE(r.err.find("-tmux-submit-delay duration"), std::string::npos) << r.err;
  }
  // -h makes the flag set print its usage and fail with "flag: help requested", so the exit status
  // is 1.
  CLIResult help = RunVantle({"bus", "health", "-h"});
  EXPECT_EQ(help.exitCode, 1);
  EXPECT_TRUE(help.err.starts_with("Usage of vantle bus health:\n")) << help.err;
  EXPECT_TRUE(help.err.ends_with("\nflag: help requested\n")) << help.err;
}

TEST(CommandDispatchTest, HasRootRuntimeFlag) {
  struct Case {
    std::vector<std::string> args;
    bool want;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{"--runtime"}, true},
      {{"--runtime=claude"}, true},
      {{"-runtime", "x"}, true},
      {{"---runtime", "x"}, true},
      {{"--profile", "x", "--runtime", "claude"}, true},
      {{"--profile", "x", "--", "--runtime", "claude"}, false},
      {{"claude", "--runtime", "x"}, false},
      {{"-", "--runtime"}, true},
      {{"--runtimes"}, false},
      {{"--=runtime"}, false},
      {{"", "--runtime"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hasRootRuntimeFlag(c.args), c.want) << ::testing::PrintToString(c.args);
  }
}

TEST(CommandDispatchTest, InProcessRunMapsErrorsToStatusAndText) {
  std::ostringstream out, err;
  EXPECT_EQ(cmd::Run({"bus", "nope"}, out, err, Environment::Fixed({})), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "unknown bus command \"nope\"\n");

  std::ostringstream out2, err2;
  EXPECT_EQ(cmd::Run({}, out2, err2, Environment::Fixed({})), 0);
  EXPECT_EQ(out2.str(), cliUsage() + "\n");
  EXPECT_EQ(err2.str(), "");
}

// An error that carries text from outside (here a home path in a file
// error) reaches the terminal with its controls escaped, its own line feeds
// and the usage's kept.
TEST(CommandDispatchTest, ErrorTextsReachTheTerminalWithoutControls) {
  testing::TempDir tmp;
  // The home path holds an escape sequence and a BEL character. The file error that carries the
  // path must show them as \x1b and \a, leaving no control character other than line feed in err.
  const std::string home = tmp.Join("h\x1b[2J\x1b]0;t\x07");
  std::ostringstream out, err;
  EXPECT_EQ(cmd::Run({"sync", "once", "--home", home}, out, err, Environment::Fixed({})), 1);
  EXPECT_NE(err.str().find(tmp.Join("h\\x1b[2J\\x1b]0;t\\a")), std::string::npos) << err.str();
  EXPECT_FALSE(HasTerminalControl(err.str(), "\n")) << err.str();

  std::ostringstream out2, err2;
  // GoQuote shows the trailing escape character as \x1b inside the quoted word.
  EXPECT_EQ(cmd::Run({"nope\x1b"}, out2, err2, Environment::Fixed({})), 1);
  EXPECT_EQ(err2.str(), UnknownCommandText("\"nope\\x1b\""));
}

}  // namespace dispatch_test
}  // namespace vantle::cmd
