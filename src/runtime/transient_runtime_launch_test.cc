/*
 * Tests the pieces a transient runtime's tmux session is built from: the session name and its
 * selector checks, the output log path with its directory mode, the launch and pipe shell lines,
 * which local-sync entries are exported, and the expected pane command names. The LaunchLineTest
 * fixture builds a temporary home and bus tree and points HOME at it, so the trusted PATH in the
 * expected lines is fixed. The last test runs the launch line in a real tmux pane and reads back
 * the arguments and environment the runtime received.
 */
#include "runtime/transient_runtime_launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/secret.h"
#include "runtime/runtime_waits.h"
#include "session/tmux_controller.h"
#include "testing/cli_process.h"
#include "testing/session_fixture.h"
#include "testing/temp_dir.h"
#include "testing/tmux_server.h"
#include "testing/transient_runtime_fixture.h"

namespace vantle::bus {
namespace transient_runtime_launch_test {

using ::vantle::testing::FileLines;
using ::vantle::testing::SampleTransientRuntimeRecord;
using ::vantle::testing::ScopedEnv;
using ::vantle::testing::TempDir;
using ::vantle::testing::TmuxTestServer;
using ::vantle::testing::WaitUntil;

// A run id of the session id form, "sess_" and 28 characters; the failing cases below shorten it
// or swap the prefix.
const std::string kRunID = "sess_abcdefghijklmnopqrstuvwxyz01";

// Folds a Result into one comparable string, "ok: " plus the value or the bare error message, so
// success and failure cases share one EXPECT_EQ and a mismatch prints what came back.
std::string textOf(const Result<std::string>& r) { return r ? "ok: " + *r : r.error().message(); }

// mkdir's mode is narrowed by the umask, so chmod sets it exactly afterwards; an ASSERT inside
// this void helper only returns from the helper, not from the calling test.
void MakeDir(const std::string& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

TEST(TransientRuntimeLaunchTest, SessionNameIsTheBotWordAndAHashOfProfileAndRunID) {
  // One fixed expected name pins the digest, so any change to the hashed text or to the 12-digit
  // cut shows up here.
  EXPECT_EQ(textOf(transientRuntimeSessionName("yourhandle.reviewer", kRunID)),
            "ok: vantle-run-reviewer-df53d68a0933");
  EXPECT_EQ(textOf(transientRuntimeSessionName("yourhandle.x9z", kRunID)),
            textOf(transientRuntimeSessionName("yourhandle.x9z", kRunID)));
  EXPECT_NE(textOf(transientRuntimeSessionName("yourhandle.reviewer", kRunID)),
            textOf(transientRuntimeSessionName("otherhandle.reviewer", kRunID)))
      << "the owner label takes part in the digest";
  // Each pair breaks one rule: a profile with no dot, an upper-case profile, a run id too short,
  // and a run id with a message prefix; all give the selector error, not the tmux name check's.
  for (const auto& [profile, runID] : std::vector<std::pair<std::string, std::string>>{
           {"yourhandle", kRunID},
           {"Yourhandle.reviewer", kRunID},
           {"yourhandle.reviewer", "sess_short"},
           {"yourhandle.reviewer", "msg_abcdefghijklmnopqrstuvwxyz01"}}) {
    EXPECT_EQ(textOf(transientRuntimeSessionName(profile, runID)),
              "invalid runtime session selector")
        << profile << " " << runID;
  }
}

TEST(TransientRuntimeLaunchTest, OutputLogPath) {
  TempDir tmp;
  Result<Paths> paths = ResolvePaths(tmp.Join("vantle"));
  ASSERT_TRUE(paths);
  // The first call must create runtime-logs under the bus directory with mode 0700 and return the
  // path without touching the log file.
  EXPECT_EQ(textOf(transientRuntimeOutputLogPath(kRunID, *paths)),
            "ok: " + paths->Bus + "/runtime-logs/" + kRunID + ".log");
  struct stat st;
  ASSERT_EQ(::stat((paths->Bus + "/runtime-logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(testing::PathExists(paths->Bus + "/runtime-logs/" + kRunID + ".log"))
      << "the log itself is the tail's to write";

  // The mode is put back on every call.
  ASSERT_EQ(::chmod((paths->Bus + "/runtime-logs").c_str(), 0755), 0);
  // Success here also shows that an existing directory is no error.
  ASSERT_TRUE(transientRuntimeOutputLogPath(kRunID, *paths));
  ASSERT_EQ(::stat((paths->Bus + "/runtime-logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A run id that would climb out of runtime-logs fails the session id form and gets the path
  // error.
  EXPECT_EQ(textOf(transientRuntimeOutputLogPath("sess_../../x", *paths)),
            "invalid runtime output log path");
  // A default Paths has no bus directory, the other way to the same error.
  EXPECT_EQ(textOf(transientRuntimeOutputLogPath(kRunID, Paths{})),
            "invalid runtime output log path");
}

// A home whose ~/.local/bin and ~/bin are trusted, a shim directory, and
// HOME pointing at the home for the search path.
class LaunchLineTest : public ::testing::Test {
 protected:
  // The expected PATH strings below list bus/bin, home/.local/bin and home/bin, so each of these
  // directories must exist with the modes given here.
  void SetUp() override {
    MakeDir(tmp_.Join("home"), 0700);
    MakeDir(tmp_.Join("home/.local"), 0700);
    MakeDir(tmp_.Join("home/.local/bin"), 0755);
    MakeDir(tmp_.Join("home/bin"), 0755);
    MakeDir(tmp_.Join("bus"), 0700);
    MakeDir(tmp_.Join("bus/bin"), 0700);
  }
  // The trusted directories after the shim's on this Debian machine: /bin
  // and /sbin are links and drop out, /opt/homebrew/bin does not exist.
  std::string SystemAndHomeDirs() const {
    return "/usr/local/bin:/usr/bin:/usr/sbin:" + tmp_.Join("home/.local/bin") + ":" +
           tmp_.Join("home/bin");
  }

  TempDir tmp_;
  // Declared after tmp_ so that tmp_ is already built when its Join fills the value; members are
  // destroyed in reverse order, so HOME is restored before the temp tree goes.
  ScopedEnv home_{"HOME", tmp_.Join("home")};
};

TEST_F(LaunchLineTest, LaunchAndPipeLines) {
  TransientRuntimeRecord r = SampleTransientRuntimeRecord(kRunID);
  r.VantleCommandPath = tmp_.Join("bus/bin/vantle");
  r.OutputLogPath = tmp_.Join("bus/runtime-logs/" + kRunID + ".log");
  r.RuntimeCommandPath = "/usr/local/bin/claude";
  r.RuntimePath = "/usr/local/bin/claude";
  r.RuntimeCommand = {"claude", "--continue"};
  // The shim's directory leads; the command path's directory /usr/local/bin is already among the
  // system directories, so it adds no entry of its own.
  const std::string path = tmp_.Join("bus/bin") + ":" + SystemAndHomeDirs();
  // With a log path set the line opens with "sleep 0.1"; the first command word is replaced by the
  // quoted RuntimePath, and "--continue" follows it.
  EXPECT_EQ(transientRuntimeLaunchCommand(r),
            "sleep 0.1; export VANTLE_PROFILE='yourhandle.reviewer'; VANTLE_RUNTIME_RUN=1; PATH='" +
                path +
                "'; export VANTLE_RUNTIME_RUN PATH; exec '/usr/local/bin/claude' '--continue'");
  EXPECT_EQ(
      transientRuntimeOutputPipeCommand(r.OutputLogPath, r.VantleCommandPath),
      "'" + r.VantleCommandPath + "' __runtime-tail --log '" + r.OutputLogPath + "' --bytes 65536");
  // Without a shim path the bare word vantle is used, and the single quote in the log name becomes
  // '\'' inside single quotes.
  EXPECT_EQ(transientRuntimeOutputPipeCommand("/logs/it's.log", ""),
            "'vantle' __runtime-tail --log '/logs/it'\\''s.log' --bytes 65536");

  // No log: no pause, no pipe. The command word itself never reaches the
  // line, only the trusted runtime path; the command path's directory comes
  // after the shim's.
  r.OutputLogPath.clear();
  // The first word "not-run" must never appear; the quoted word and the empty word survive as
  // 'it'\''s' and ''.
  r.RuntimeCommand = {"not-run", "it's", ""};
  // home/bin becomes the command path's directory, so it moves up to second place and is not
  // listed again after home/.local/bin.
  r.RuntimeCommandPath = tmp_.Join("home/bin/claude");
  EXPECT_EQ(transientRuntimeLaunchCommand(r),
            "export VANTLE_PROFILE='yourhandle.reviewer'; VANTLE_RUNTIME_RUN=1; PATH='" +
                tmp_.Join("bus/bin") + ":" + tmp_.Join("home/bin") +
                ":/usr/local/bin:/usr/bin:/usr/sbin:" + tmp_.Join("home/.local/bin") +
                "'; export VANTLE_RUNTIME_RUN PATH; exec '/usr/local/bin/claude' 'it'\\''s' ''");
  // An empty log path gives an empty pipe command even when a shim path is set.
  EXPECT_EQ(transientRuntimeOutputPipeCommand("", r.VantleCommandPath), "");
}

TEST_F(LaunchLineTest, OnlyUsableLocalSyncEntriesAreExported) {
  // A value containsSecretValue flags; the ASSERT keeps the case meaningful if that detector's
  // rules change.
  const std::string secretValue = "/docs/cap_" + std::string(24, 'a');
  ASSERT_TRUE(containsSecretValue(secretValue));
  TransientRuntimeRecord r = SampleTransientRuntimeRecord(kRunID);
  // No log, shim or command path, so neither the sleep nor a shim directory enters the line.
  r.OutputLogPath.clear();
  r.VantleCommandPath.clear();
  r.RuntimeCommandPath.clear();
  // With no shim or command path, /usr/sbin still leads PATH in the expected line and is not
  // repeated among the system directories.
  r.RuntimePath = "/usr/sbin/claude";
  r.RuntimeCommand = {"claude"};
  // Kept in order: VANTLE_LOCAL_SYNC_ROOT, the second VANTLE_LOCAL_DOCS_ROOT with its quote
  // escaped, and the empty VANTLE_LOCAL_SYNC=; dropped: HOME, the entry with no '=', the LF and CR
  // values, the secret-looking value and the lower-case name.
  r.Env = {"VANTLE_LOCAL_SYNC_ROOT=/a/b",
           "HOME=/x",
           "VANTLE_LOCAL_SYNC",
           "VANTLE_LOCAL_SYNC_MODE=read\nonly",
           "VANTLE_LOCAL_SYNC_FRESHNESS=live\r",
           "VANTLE_LOCAL_DOCS_ROOT=" + secretValue,
           "vantle_local_sync=1",
           "VANTLE_LOCAL_DOCS_ROOT=/docs/it's",
           "VANTLE_LOCAL_SYNC="};
  EXPECT_EQ(transientRuntimeLaunchCommand(r),
            "export VANTLE_PROFILE='yourhandle.reviewer'; VANTLE_RUNTIME_RUN=1; "
            "export VANTLE_LOCAL_SYNC_ROOT='/a/b'; export VANTLE_LOCAL_DOCS_ROOT='/docs/it'\\''s'; "
            "export VANTLE_LOCAL_SYNC=''; PATH='/usr/sbin:/usr/local/bin:/usr/bin:" +
                tmp_.Join("home/.local/bin") + ":" + tmp_.Join("home/bin") +
                "'; export VANTLE_RUNTIME_RUN PATH; exec '/usr/sbin/claude'");
}

TEST_F(LaunchLineTest, ExpectedNames) {
  TransientRuntimeRecord r;
  // A default record has no command word, paths or script to read, so no names come back.
  EXPECT_TRUE(expectedTransientRuntimeCommandNames(r).empty());

  // A shell wrapper names the program it execs instead of its shell.
  const std::string wrapper = tmp_.Join("home/bin/claude-wrapper");
  // The command word and RuntimeCommandPath both give claude, held once in the set; the wrapper
  // adds its own base name and node-claude, the program it execs.
  testing::WriteFileOrDie(wrapper, "#!/bin/sh\nexec /opt/claude/node-claude \"$@\"\n", 0755);
  r.RuntimeCommand = {"claude"};
  r.RuntimeCommandPath = tmp_.Join("home/bin/claude");
  r.RuntimePath = wrapper;
  EXPECT_EQ(expectedTransientRuntimeCommandNames(r),
            (std::set<std::string>{"claude", "claude-wrapper", "node-claude"}));

  const std::string script = tmp_.Join("home/bin/runtime.js");
  // A script with an env shebang gives both env and node, beside run from the first word's base
  // name and runtime.js from RuntimePath.
  testing::WriteFileOrDie(script, "#!/usr/bin/env node\n", 0755);
  r.RuntimeCommand = {"/opt/tools/run", "--flag"};
  r.RuntimeCommandPath.clear();
  r.RuntimePath = script;
  EXPECT_EQ(expectedTransientRuntimeCommandNames(r),
            (std::set<std::string>{"run", "runtime.js", "env", "node"}));

  // Names no pane can show are left out.
  r.RuntimeCommand = {"/opt/" + std::string(129, 'n')};
  // Each of the three names fails the safe pane command name check, and neither path exists as a
  // script to read, so the set stays empty.
  r.RuntimeCommandPath = "/opt/ntf_abcdef";
  r.RuntimePath = "/opt/clm_abcdef";
  EXPECT_TRUE(expectedTransientRuntimeCommandNames(r).empty());
}

// The launch line as a real tmux pane runs it: the stand-in runtime sees the
// profile, the run flag, the local-sync entry and the trusted PATH, and its
// own arguments word for word.
TEST_F(LaunchLineTest, RealPaneRunsTheLine) {
  // The server's name serves as the session name and, with ":0.0", as the pane target below.
  TmuxTestServer server(tmp_.Join("home"));
  MakeDir(tmp_.Join("log"), 0700);
  MakeDir(tmp_.Join("work"), 0700);
  MakeDir(tmp_.Join("kestrune"), 0700);
  const std::string standIn = tmp_.Join("home/bin/stand-in-runtime");
  // The script WriteStandInRuntime writes records its argv and environment under log/, which the
  // checks at the end read back.
  testing::WriteStandInRuntime(standIn, tmp_.Join("log"));

  TransientRuntimeRecord r = SampleTransientRuntimeRecord(kRunID);
  r.SessionName = server.name();
  r.PaneTarget = server.name() + ":0.0";
  r.OutputLogPath.clear();
  r.VantleCommandPath = tmp_.Join("bus/bin/vantle");
  // A quote, a space and a shell variable: the argv check shows each reaches the runtime as one
  // literal word, $HOME unexpanded.
  r.RuntimeCommand = {"stand-in-runtime", "it's", "two words", "$HOME"};
  r.RuntimeCommandPath = standIn;
  r.RuntimePath = standIn;
  // HOME=/x is not a local-sync key, so the launch line drops it; the last check confirms it never
  // reaches the runtime.
  r.Env = {"VANTLE_LOCAL_SYNC_ROOT=/a/b", "HOME=/x"};

  ExecTmuxController tmux;
  // The empty OutputPipeCommand matches the cleared log path, so no tail is attached to the pane.
  ASSERT_TRUE(tmux.NewSession(Context::Background(), {.SessionName = r.SessionName,
                                                      .WorkingDir = tmp_.Join("work"),
                                                      .VantleHome = tmp_.Join("bus"),
                                                      .KestruneHome = tmp_.Join("kestrune"),
                                                      .Command = transientRuntimeLaunchCommand(r),
                                                      .OutputPipeCommand = ""}));
  const std::set<std::string> expected = expectedTransientRuntimeCommandNames(r);
  // The command path and runtime path are the same script, giving its base name once; sh is among
  // the names runtimeScriptCommandNames gives for that script.
  EXPECT_EQ(expected, (std::set<std::string>{"stand-in-runtime", "sh"}));
  // An empty error text means the wait returned no error within ten seconds.
  EXPECT_EQ(testing::SocketErrorText(
                waitForTransientRuntime(tmux, expected, std::chrono::seconds(10), r)),
            "");

  // The script runs in the pane on its own schedule; reading only after the env file has more than
  // three lines avoids comparing a file that is not yet written.
  ASSERT_TRUE(WaitUntil([&] { return FileLines(tmp_.Join("log/env")).size() > 3; }));
  EXPECT_EQ(FileLines(tmp_.Join("log/argv")),
            (std::vector<std::string>{standIn, "it's", "two words", "$HOME"}));
  const std::vector<std::string> env = FileLines(tmp_.Join("log/env"));
  auto has = [&env](const std::string& entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  EXPECT_TRUE(has("VANTLE_PROFILE=yourhandle.reviewer"));
  EXPECT_TRUE(has("VANTLE_RUNTIME_RUN=1"));
  EXPECT_TRUE(has("VANTLE_LOCAL_SYNC_ROOT=/a/b"));
  // Same order as the no-log line above: shim directory, the command path's directory home/bin,
  // then the system directories and home/.local/bin.
  EXPECT_TRUE(has("PATH=" + tmp_.Join("bus/bin") + ":" + tmp_.Join("home/bin") + ":" +
                  "/usr/local/bin:/usr/bin:/usr/sbin:" + tmp_.Join("home/.local/bin")));
  // VANTLE_HOME comes from the session options' VantleHome, not from the launch line.
  EXPECT_TRUE(has("VANTLE_HOME=" + tmp_.Join("bus")));
  EXPECT_FALSE(has("HOME=/x"));
}

}  // namespace transient_runtime_launch_test
}  // namespace vantle::bus
