/*
 * Drives the runners and resolvers against real /bin/sh children rather than stubs. Table cases
 * run each script through both runner twins and demand identical error texts, the uninstall twin
 * also returning output beside its error. The limit fixture starts a shell whose background sleep
 * writes its pid to a file and holds both pipes open; the tests read that pid afterwards to see
 * whether the process group was killed, and TearDown kills it so no sleep outlives the test. The
 * executable cases point both lookups at a temporary directory so PATH results are predictable.
 */
#include "service/child_command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/json.h"
#include "base/process.h"
#include "base/workdir.h"
#include "service/child_executable.h"
#include "testing/cli_process.h"
#include "testing/temp_dir.h"

namespace vantle::service {
namespace child_command_test {

using namespace std::chrono_literals;
using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::TempDir;
using ::vantle::testing::WaitUntil;
using ::vantle::testing::WriteFileOrDie;

// An absolute path, so it is run without lookup and appears verbatim at the start of each expected
// command line.
const std::string kShell = "/bin/sh";

// True while pid names a process that has not ended (a zombie has).
bool ProcessRunning(pid_t pid) {
  std::string stat = ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the last ')' and one blank, since the command name inside the
  // parentheses may itself hold ')'; an empty read, as when the process is gone, counts as not
  // running.
  size_t close = stat.rfind(')');
  return !stat.empty() && close != std::string::npos && stat.substr(close + 2, 1) != "Z";
}

// The pid a child script wrote to path, once it is there.
pid_t RecordedPid(const std::string& path) {
  pid_t pid = 0;
  EXPECT_TRUE(WaitUntil([&] {
    std::string text = ReadFileOrEmpty(path);
    // Waiting for the trailing newline that echo writes keeps a half-written number from being
    // parsed; if WaitUntil gives up, the expectation fails and 0 is returned.
    if (text.empty() || text.back() != '\n') return false;
    pid = static_cast<pid_t>(std::stol(text));
    return true;
  }));
  return pid;
}

TEST(ChildCommandRunTest, OutputsAndFailureTextsOfBothTwins) {
  struct Case {
    std::string name;
    std::string script;
    std::string wantOutput;  // upgrade on success; uninstall beside any error
    std::string wantError;   // empty: success
  };
  const std::string longLine(300, 'd');
  // Every case compares un.output, which the uninstall runner returns even on failure; up only has
  // output when the run succeeded. "kill -TERM $$" makes the shell signal itself, giving the
  // signal wording instead of an exit status.
  const std::vector<Case> cases = {
      {"stderr only", "echo '  " + longLine + "' >&2; echo 'second line  ' >&2; exit 3",
       "  " + longLine + "\nsecond line  \n",
       "/bin/sh -c echo '  " + longLine +
           "' >&2; echo 'second line  ' >&2; exit 3: exit status 3\n" + longLine + "\nsecond line"},
      {"silent failure", "exit 4", "", "/bin/sh -c exit 4: exit status 4"},
      {"blank output on failure", "printf ' \\n\\t' >&2; exit 1", " \n\t",
       "/bin/sh -c printf ' \\n\\t' >&2; exit 1: exit status 1"},
      {"stdout before stderr", "echo err >&2; echo out; exit 2", "out\nerr\n",
       "/bin/sh -c echo err >&2; echo out; exit 2: exit status 2\nout\nerr"},
      {"success with stderr", "echo out; echo noise >&2", "out\n", ""},
      {"killed by a signal", "kill -TERM $$", "", "/bin/sh -c kill -TERM $$: signal: terminated"},
  };
  const uninstallCommands uninstall;
  const upgradeCommands upgrade;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> args = {"-c", c.script};
    childCommandOutput un =
        runUninstallCommand(uninstall, Context::Background(), 10s, kShell, args);
    Result<std::string> up = runUpgradeCommand(upgrade, Context::Background(), 10s, kShell, args);
    EXPECT_EQ(un.output, c.wantOutput);
    if (c.wantError.empty()) {
      EXPECT_FALSE(un.error) << un.error->message();
      ASSERT_TRUE(up) << up.error().message();
      EXPECT_EQ(*up, c.wantOutput);
    } else {
      ASSERT_TRUE(un.error);
      EXPECT_EQ(un.error->message(), c.wantError);
      ASSERT_FALSE(up);
      EXPECT_EQ(up.error().message(), c.wantError);
    }
  }

  // The runner's own failure stays inspectable under the texts.
  childCommandOutput missing =
      runUninstallCommand(uninstall, Context::Background(), 10s, "/nonexistent/tool", {"x"});
  // The program cannot be started at all; the start error still carries ENOENT under the
  // command-line prefix.
  ASSERT_TRUE(missing.error);
  EXPECT_TRUE(missing.error->IsErrno(ENOENT)) << missing.error->message();
  EXPECT_TRUE(missing.error->message().starts_with("/nonexistent/tool x: "))
      << missing.error->message();
}

TEST(ChildCommandRunTest, AGivenEnvironmentReplacesTheInheritedOne) {
  const upgradeCommands upgrade;
  Result<std::string> given =
      runUpgradeCommandWithEnv(upgrade, Context::Background(), 10s,
                               std::vector<std::string>{"ONLY=here"}, "/usr/bin/env", {});
  ASSERT_TRUE(given) << given.error().message();
  // The given vector is the child's whole environment, so env prints exactly that one entry.
  EXPECT_EQ(*given, "ONLY=here\n");

  Result<std::string> inherited =
      runUpgradeCommand(upgrade, Context::Background(), 10s, "/usr/bin/env", {});
  ASSERT_TRUE(inherited) << inherited.error().message();
  // Without env the child sees this process's environment, checked by finding its PATH entry.
  EXPECT_NE(inherited->find("PATH=" + std::string(std::getenv("PATH")) + "\n"), std::string::npos);

  Result<std::string> trimmed = runUpgradeOutputString(upgrade, Context::Background(), 10s, kShell,
                                                       {"-c", "printf '\\n /p/x \\n'"});
  ASSERT_TRUE(trimmed) << trimmed.error().message();
  EXPECT_EQ(*trimmed, "/p/x");
}

// A child whose background grandchild would hold both outputs for a minute.
class ChildCommandLimitTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (grandchild_ > 0) ::kill(grandchild_, SIGKILL);
  }
  std::vector<std::string> Args() const {
    // $! is the background sleep's pid and wait keeps the shell alive until that sleep ends, so
    // the child runs a minute unless killed, and the sleep inherits both output pipes.
    return {"-c", "sleep 60 & echo $! >'" + pidFile_ + "'; wait"};
  }
  // Built the same way as the runner's unquoted command line, so it matches the prefix of the
  // timeout text.
  std::string Line() const { return "/bin/sh " + Args()[0] + " " + Args()[1]; }

  TempDir tmp_;
  const std::string pidFile_ = tmp_.Join("grandchild");
  pid_t grandchild_ = 0;
};

TEST_F(ChildCommandLimitTest, UpgradeKillsTheWholeGroupAtTheLimit) {
  const upgradeCommands upgrade;
  Result<std::string> r = runUpgradeCommand(upgrade, Context::Background(), 1s, kShell, Args());
  // The pid is read after the run returns, when the file has long been written; grandchild_ lets
  // TearDown kill it whatever the outcome.
  grandchild_ = RecordedPid(pidFile_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), Line() + " timed out after 1s");
  // The upgrade child leads its own group and the whole group is killed at the limit, so the sleep
  // ends too.
  EXPECT_TRUE(WaitUntil([&] { return !ProcessRunning(grandchild_); }))
      << "the grandchild in the child's group outlived the limit";
}

TEST_F(ChildCommandLimitTest, UninstallKillsOnlyTheChildAndGivesTheOutputUpAfterTheDelay) {
  const uninstallCommands uninstall;
  auto start = std::chrono::steady_clock::now();
  childCommandOutput r = runUninstallCommand(uninstall, Context::Background(), 1s, kShell, Args());
  auto took = std::chrono::steady_clock::now() - start;
  grandchild_ = RecordedPid(pidFile_);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), Line() + " timed out after 1s");
  // The timeout drops the output even though the runner delivered it only after the delay.
  EXPECT_EQ(r.output, "");
  // The limit, then the wait delay while the grandchild keeps the pipes open.
  EXPECT_GE(took, 1s + kChildCommandWaitDelay);
  EXPECT_TRUE(ProcessRunning(grandchild_)) << "only the child itself is killed";
}

TEST(ChildCommandRunTest, EndedParentsGiveTheChildsLimitOrTheCancellation) {
  const upgradeCommands upgrade;
  // The parent's 1s deadline passes long before the 2min limit; exec makes the sleep the shell
  // process itself, the one that is killed.
  auto [parent, cancelParent] = WithTimeout(Context::Background(), 1s);
  Result<std::string> timed =
      runUpgradeCommand(upgrade, parent, 2min, kShell, {"-c", "exec sleep 60"});
  cancelParent();
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().message(), "/bin/sh -c exec sleep 60 timed out after 2m0s");

  auto [canceled, cancel] = WithCancel(Context::Background());
  // The context is canceled before the run starts, so even a script as quick as "echo hi" reports
  // cancellation.
  cancel();
  const uninstallCommands uninstall;
  childCommandOutput un = runUninstallCommand(uninstall, canceled, 2min, kShell, {"-c", "echo hi"});
  ASSERT_TRUE(un.error);
  EXPECT_EQ(un.error->message(), "/bin/sh -c echo hi canceled: context canceled");
  EXPECT_TRUE(un.error->Is(ErrContextCanceled()));
  EXPECT_EQ(un.output, "");
}

TEST(ChildCommandRunTest, JSONOutputMustBeOneObject) {
  const upgradeCommands upgrade;
  struct Case {
    std::string script;
    std::string wantError;
  };
  // The first five scripts exit 0 with output that is not one JSON object; the last fails in the
  // runner, and its error passes through unchanged without the non-JSON wording.
  const std::vector<Case> cases = {
      {"printf '[]\\n'", "sh returned non-JSON output: \"[]\""},
      {"printf '\"text\"'", "sh returned non-JSON output: \"\\\"text\\\"\""},
      {"echo 'not json'", "sh returned non-JSON output: \"not json\""},
      {"printf ''", "sh returned non-JSON output: \"\""},
      {"echo '{\"a\":1}{}'", "sh returned non-JSON output: \"{\\\"a\\\":1}{}\""},
      {"echo '{\"a\":1}' >&2; exit 1",
       "/bin/sh -c echo '{\"a\":1}' >&2; exit 1: exit status 1\n{\"a\":1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Result<SortedJSON> r =
        runUpgradeJSONCommand(upgrade, Context::Background(), 10s, kShell, {"-c", c.script});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.wantError);
  }
  Result<SortedJSON> ok = runUpgradeJSONCommandWithEnv(
      upgrade, Context::Background(), 10s, std::vector<std::string>{"V=1.2.3"}, kShell,
      {"-c", "printf ' {\"version\": \"%s\", \"n\": [1]}\\n' \"$V\"; echo noise >&2"});
  ASSERT_TRUE(ok) << ok.error().message();
  // Compared as JSON values, so key order and spacing in the child's output do not matter.
  EXPECT_EQ(*ok, SortedJSON::parse(R"({"version":"1.2.3","n":[1]})"));
}

TEST(ChildExecutableTest, NamesAndPathsResolveToExecutableFiles) {
  TempDir tmp;
  const std::string tool = tmp.Join("tool");
  const std::string plain = tmp.Join("plain");
  const std::string link = tmp.Join("link");
  // tool carries execute bits (0750), plain does not (0640), link points at tool and the fifo is
  // not a regular file: one file per outcome of validateUpgradeExecutable.
  WriteFileOrDie(tool, "#!/bin/sh\n", 0750);
  WriteFileOrDie(plain, "data", 0640);
  ASSERT_EQ(::symlink(tool.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkfifo(tmp.Join("fifo").c_str(), 0600), 0);
  Result<std::string> cwd = WorkingDirectory();
  ASSERT_TRUE(cwd) << cwd.error().message();
  // A relative path still holds "/", so it takes the path branch and is made absolute against the
  // working directory.
  std::optional<std::string> relative = RelPath(*cwd, tool);
  ASSERT_TRUE(relative);

  upgradeCommands upgrade;
  // Lookups search only the temporary directory, and both twins share one lookup, so their results
  // must agree case by case; "plain" is not found there even though the file exists.
  upgrade.upgradeLookPath = [&](std::string_view name) { return LookPath(name, tmp.path()); };
  uninstallCommands uninstall;
  uninstall.uninstallLookPath = upgrade.upgradeLookPath;

  struct Case {
    std::string value;
    std::string want;       // the path, when resolved
    std::string wantError;  // the error's text or its beginning (ending with "...")
  };
  // The link is returned as given, not as its target, while its check follows it to the executable
  // file; white space and "//./" in a path are removed.
  const std::vector<Case> cases = {
      {" \t\n", "", "executable path cannot be empty"},
      {tool, tool, ""},
      {"  " + tmp.path() + "//./tool \n", tool, ""},
      {*relative, tool, ""},
      {link, link, ""},
      {"tool", tool, ""},
      {" tool ", tool, ""},
      {"plain", "", "plain not found on PATH: look up plain on PATH: No such file or directory"},
      {"nope", "", "nope not found on PATH: look up nope on PATH: No such file or directory"},
      {tmp.path(), "", "executable must be a regular file"},
      {tmp.Join("fifo"), "", "executable must be a regular file"},
      {plain, "", "executable must be executable"},
      {tmp.Join("gone"), "",
       "executable must exist: stat " + tmp.Join("gone") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Result<std::string> up = resolveUpgradeExecutable(upgrade, c.value);
    Result<std::string> un = resolveUninstallExecutable(uninstall, c.value);
    for (const Result<std::string>* r : {&up, &un}) {
      if (c.wantError.empty()) {
        ASSERT_TRUE(*r) << r->error().message();
        EXPECT_EQ(**r, c.want);
      } else {
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().message(), c.wantError);
      }
    }
  }
  EXPECT_TRUE(isExecutableFile(link));
  EXPECT_FALSE(isExecutableFile(plain));
  EXPECT_FALSE(isExecutableFile(tmp.path()));
  // The label appears verbatim at the start of each failure text.
  EXPECT_EQ(validateUpgradeExecutable(plain, "vantle binary").error().message(),
            "vantle binary must be executable");
}

}  // namespace child_command_test
}  // namespace vantle::service
