/*
 * Tests the run command's parsing directly, and the whole command as a process. The parser tests
 * compare one rendered string per case from Parsed, so every field is checked at once, including
 * that RuntimePath stays empty and Role defaults to main. Table cases pin the scan rules, the bot
 * shortcut, flag value errors and which validation error wins when several apply. The last test
 * runs the binary with VANTLE_HOME set, for both `vantle run ...` and the root flag form, and
 * checks the exit code, stdout and stderr.
 */
#include "cmd/run/run_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/dispatch.h"
#include "testing/cli_process.h"
#include "testing/temp_dir.h"

namespace vantle::cmd {
namespace run_command_test {

using ::vantle::testing::CLIResult;
using ::vantle::testing::RunVantle;

// This text must match validateRuntimeRunOptions exactly; changing either one breaks these
// comparisons.
constexpr char kRequires[] =
    "vantle run requires --runtime, or a Kestrune bot name like `vantle run reviewer`";
constexpr char kBotMainOnly[] = "vantle run <bot> only starts the main Kestrune session";
// "kta_" plus exactly 12 letters, the shortest id isSetupAttemptID accepts.
constexpr char kAttemptID[] = "kta_abcdefghijkl";

using Args = std::vector<std::string>;

// The parser's answer as one text: the error, or every field.
std::string Parsed(const Args& args) {
  Result<runtimeRunOptions> got = parseRuntimeRunArgs(args);
  // The "error: " prefix lets failures and successes be compared as one string; Failure builds the
  // same prefix.
  if (!got) return "error: " + got.error().message();
  std::string out = "home=" + got->Home + " runtime=" + got->Runtime + " path=" + got->RuntimePath +
                    " profile=" + got->Profile + " bot=" + got->BotName + " role=" + got->Role +
                    " cwd=" + got->CWD + " attempt=" + got->SetupAttemptID + " args=[";
  // Arguments are joined with "|" inside brackets, so an empty argument or a boundary between
  // words stays visible.
  for (size_t i = 0; i < got->Args.size(); ++i) out += (i ? "|" : "") + got->Args[i];
  return out + "]";
}

std::string Failure(const std::string& text) { return "error: " + text; }

TEST(RunArgsTest, ValidationAndFlagErrors) {
  struct Case {
    Args args;
    std::string want;  // the error text
  };
  // A valid runtime and profile, so cases built with withBase fail only on the flag they add.
  const Args base = {"--runtime", "claude", "--profile", "yourhandle.reviewer"};
  auto withBase = [&](Args more) {
    Args all = base;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // {"-home"} shows that a single dash also marks a flag. {"--runtime", ""} shows that an empty
  // separate word fails like an empty inline value. The NUL case needs the length-7 constructor to
  // keep the byte.
  const std::vector<Case> cases = {
      {{}, kRequires},
      {{"--help"}, kRequires},             // a runtime argument beginning with "-"
      {{"reviewer", "extra"}, kRequires},  // two runtime arguments: no shortcut
      {{"--profile", "yourhandle.reviewer"}, kRequires},
      {{"@"}, kRequires},  // nothing left of the bot word
      {{""}, kRequires},
      {{"--role", "task", "reviewer"}, kBotMainOnly},
      {{"reviewer", "--role=task"}, kBotMainOnly},
      {{"--profile="}, "flag needs an argument: --profile"},
      {{"--runtime", "claude", "--cwd"}, "flag needs an argument: --cwd"},
      {{"-home"}, "flag needs an argument: --home"},
      {{"---setup-attempt-id="}, "flag needs an argument: --setup-attempt-id"},
      {{"--runtime", ""}, "flag needs an argument: --runtime"},
      {{"--profile", "your\nhandle.reviewer", "--runtime", "claude"}, "invalid --profile value"},
      {{"--cwd=a\rb"}, "invalid --cwd value"},
      {{"--runtime", std::string("cl\0aude", 7)}, "invalid --runtime value"},
      {withBase({"--role", "Main"}), "invalid runtime role"},
      {withBase({"--role", "boss"}), "invalid runtime role"},
      {withBase({"--setup-attempt-id", "kta_short"}), "invalid setup attempt id"},
      {withBase({"--setup-attempt-id", "ktb_abcdefghijkl"}), "invalid setup attempt id"},
      {{"--runtime", "claude", "--profile", "@@yourhandle.reviewer"}, "invalid profile"},
      {{"--runtime", "claude", "--profile", "reviewer"}, "invalid profile"},
      {{"Reviewer"}, "invalid Kestrune bot name"},
      {{"bad_name"}, "invalid Kestrune bot name"},
      // The first failure in the order of the checks wins.
      {{"--runtime", "claude", "--profile", "x", "--role", "boss"}, "invalid profile"},
      {{"--profile", "x"}, kRequires},
      {{"--role", "boss", "--setup-attempt-id", "kta_x", "--runtime", "c"}, "invalid runtime role"},
  };
  // Printing the arguments names the failing case.
  for (const Case& c : cases) {
    EXPECT_EQ(Parsed(c.args), Failure(c.want)) << ::testing::PrintToString(c.args);
  }
}

TEST(RunArgsTest, FlagsRuntimeArgumentsAndTheShortcut) {
  // Case two traced: "---runtime" takes "--yolo" as its value, then "--runtime=codex" replaces it.
  // Case three: "--" turns "--profile p" into plain runtime arguments.
  const std::vector<std::pair<Args, std::string>> table = {
      {{"--profile", "yourhandle.reviewer", "--runtime", "claude", "--x=1", "word", "--", "last"},
       "home= runtime=claude path= profile=yourhandle.reviewer bot= role=main cwd= attempt= "
       "args=[--x=1|word|last]"},
      // Any number of dashes, values after "=" or as the next word whatever it
      // looks like, the last of a repeated flag, "@" dropped once.
      {{"-profile=@yourhandle.reviewer", "---runtime", "--yolo", "--role", "task", "--home", "~/v",
        "--cwd=~/project", "--runtime=codex"},
       "home=~/v runtime=codex path= profile=yourhandle.reviewer bot= role=task cwd=~/project "
       "attempt= args=[]"},
      // Runtime arguments keep their order around the flags; "-" alone,
      // dashes only, unknown flags and their separate words pass through.
      {{"-", "--runtime", "claude", "---", "--model", "opus", "-=x", "--", "--profile", "p"},
       "home= runtime=claude path= profile= bot= role=main cwd= attempt= "
       "args=[-|---|--model|opus|-=x|--profile|p]"},
      // The attempt id is trimmed; blanks only count as absent.
      {{"--runtime", "claude", "--setup-attempt-id", std::string("  ") + kAttemptID + "\t"},
       "home= runtime=claude path= profile= bot= role=main cwd= attempt=" +
           std::string(kAttemptID) + " args=[]"},
      {{"--runtime", "claude", "--setup-attempt-id", "   "},
       "home= runtime=claude path= profile= bot= role=main cwd= attempt= args=[]"},
      // The shortcut: one word, "@" dropped once, also after "--".
      {{"reviewer"}, "home= runtime= path= profile= bot=reviewer role=main cwd= attempt= args=[]"},
      {{"@reviewer"}, "home= runtime= path= profile= bot=reviewer role=main cwd= attempt= args=[]"},
      {{"--", "yourhandle.reviewer"},
       "home= runtime= path= profile= bot=yourhandle.reviewer role=main cwd= attempt= args=[]"},
      {{"--home", "/h", "--cwd", "/w", "--role", "main", "reviewer"},
       "home=/h runtime= path= profile= bot=reviewer role=main cwd=/w attempt= args=[]"},
      // A runtime or a profile turns the single word into a runtime argument.
      {{"--runtime", "claude", "reviewer"},
       "home= runtime=claude path= profile= bot= role=main cwd= attempt= args=[reviewer]"},
  };
  for (const auto& [args, want] : table) {
    EXPECT_EQ(Parsed(args), want) << ::testing::PrintToString(args);
  }
}

TEST(RunArgsTest, ConsumeFlagValueMovesOnOnlyForTheNextArgument) {
  // One vector holds a separate flag and an inline flag, so both modes are read from it.
  const Args args = {"--cwd", "/w", "--profile=a.b"};
  size_t pos = 0;
  // A separate value moves pos from the flag at 0 to its value at 1.
  EXPECT_EQ(consumeRuntimeRunFlagValue("cwd", args[0], false, args, &pos).value(), "/w");
  EXPECT_EQ(pos, 1u);
  pos = 2;
  // An inline value leaves pos at 2.
  EXPECT_EQ(consumeRuntimeRunFlagValue("profile", args[2], true, args, &pos).value(), "a.b");
  EXPECT_EQ(pos, 2u);
  // Index 2 is the last one, so no next word exists; the failure leaves pos at 2.
  Result<std::string> last = consumeRuntimeRunFlagValue("profile", "--profile", false, args, &pos);
  EXPECT_EQ(last.error().message(), "flag needs an argument: --profile");
  EXPECT_EQ(pos, 2u);
  // An "=" inside the value stays in it.
  pos = 0;
  // Only the first "=" splits the flag from its value.
  EXPECT_EQ(consumeRuntimeRunFlagValue("runtime", "--runtime=a=b", true, args, &pos).value(),
            "a=b");
}

TEST(RunArgsTest, SetupAttemptIDForm) {
  EXPECT_TRUE(isSetupAttemptID(kAttemptID));
  // The upper bound of 80 is inclusive.
  EXPECT_TRUE(isSetupAttemptID("kta_" + std::string(80, 'a')));
  EXPECT_TRUE(isSetupAttemptID("kta_AZaz09_-AZaz09"));
  EXPECT_FALSE(isSetupAttemptID("kta_" + std::string(81, 'a')));
  // 11 characters is one below the lower bound.
  EXPECT_FALSE(isSetupAttemptID("kta_abcdefghijk"));
  EXPECT_FALSE(isSetupAttemptID("kta_abcdefghijkl\n"));
  // "." is outside the allowed characters.
  EXPECT_FALSE(isSetupAttemptID("kta_abcdefghij.l"));
}

TEST(RunCommandTest, BothFormsReachTheCommandThroughTheDispatch) {
  VANTLE_REQUIRE_BINARY();
  struct Case {
    Args args;
    std::string err;
  };
  // Parse errors come out of both forms with the same text. The last two cases pass parsing and
  // fail later, while the options are carried out.
  const std::vector<Case> cases = {
      {{"run"}, kRequires},
      {{"run", "--help"}, kRequires},
      {{"run", "reviewer", "extra"}, kRequires},
      {{"run", "--role", "task", "reviewer"}, kBotMainOnly},
      {{"run", "--profile="}, "flag needs an argument: --profile"},
      {{"run", "--runtime", "claude", "--cwd"}, "flag needs an argument: --cwd"},
      {{"--runtime=claude", "--role", "Main"}, "invalid runtime role"},
      {{"--profile", "@@yourhandle.reviewer", "--runtime", "claude"}, "invalid profile"},
      {{"-runtime", "claude", "--profile", "yourhandle.reviewer", "--setup-attempt-id",
        "kta_short"},
       "invalid setup attempt id"},
      // Parsed, then carried out: a runtime needs a profile.
      {{"--runtime=claude"}, "vantle run requires --profile"},
      {{"run", "-runtime", "codex", "--role", "task"}, "vantle run requires --profile"},
  };
  ::vantle::testing::TempDir tmp;
  for (const Case& c : cases) {
    // Every case gets the same VANTLE_HOME path inside tmp.
    CLIResult r = RunVantle(c.args, {{"VANTLE_HOME", tmp.Join("home")}});
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A failure writes only the message and a newline to stderr, and exits with 1.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err + "\n");
  }
}

}  // namespace run_command_test
}  // namespace vantle::cmd
