/*
 * Tests session-exec both in process and as the vantle program. The fixture makes a home whose
 * runtime is the file standIn_ at ~/.local/bin/claude, registers a session of the bot scribe, and
 * pins its runtime the way a launch does. Run drives RunSessionExec with an Exec that records its
 * call and refuses, so no process is replaced and every Run returns a failure. Whether exec_ is
 * set tells a refusal apart from a reached exec, so exec_ is reset once it has been set. Every
 * test calls Register first, since Run reads the record that Register writes.
 */
#include "session/session_exec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/safe_env.h"
#include "session/runtime_command.h"
#include "session/session_records.h"
#include "session/tmux_controller.h"
#include "testing/cli_process.h"
#include "testing/session_fixture.h"
#include "testing/temp_dir.h"
#include "testing/tmux_server.h"

namespace vantle::bus {
namespace session_exec_test {

using ::vantle::testing::FileLines;
using ::vantle::testing::PathExists;
using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::RunVantle;
using ::vantle::testing::TempDir;
using ::vantle::testing::TmuxTestServer;
using ::vantle::testing::WaitUntil;
using ::vantle::testing::WriteFileOrDie;
using Entries = std::vector<std::string>;

// Both match the id patterns, so a Run with them gets past the first check.
const std::string kSessionID = "sess_abcdefghijklmnopqrstuvwxyz01";
const std::string kGeneration = "gen_abcdefghijklmnopqrst";

// The fixed trusted directories that pass their checks on this machine, in order.
Entries passingFixedDirs() {
  Entries out;
  for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    struct stat st;
    // lstat leaves out a directory reached through a symlink, and the 0022 mask leaves out any
    // group- or world-writable one; the expected PATH is standIn_'s directory followed by these.
    if (::lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0022) == 0) out.push_back(dir);
  }
  return out;
}

// Colon-joined in order: {"/a", "/b"} gives "/a:/b".
std::string join(const Entries& dirs) {
  std::string out;
  for (const std::string& d : dirs) out += (out.empty() ? "" : ":") + d;
  return out;
}

// A home with the stand-in runtime at ~/.local/bin/claude and a registered
// session of the bot scribe whose runtime is pinned to it.
class SessionExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"vantle", "kestrune"}) {
      ASSERT_EQ(::mkdir(tmp_.Join(dir).c_str(), 0700), 0) << dir;
    }
    // The runtime writes what it receives under log/ (argv, env and lines read), which
    // APaneBecomesTheRuntime reads back.
    standIn_ = ::vantle::testing::MakeStandInHome(tmp_, "log");
    ASSERT_FALSE(standIn_.empty());
    paths_ = *ResolvePaths(tmp_.Join("vantle"));
  }

  // Registers the session in state and pins its runtime as the launch does.
  SessionRecord Register(const std::string& state) {
    SessionRegistration input{.Profile = "acme.writer", .BotName = "scribe", .ScopeType = "profile",
                              .ScopeID = "acme.writer", .SessionID = kSessionID,
                              .Generation = kGeneration, .SessionName = server_.name(), .State = state};
    Result<SessionRecord> record = RegisterSession(paths_, input);
    EXPECT_TRUE(record) << record.error().message();
    // On a failure the test is already marked failed and an empty record is returned, so the
    // caller's later checks fail too.
    if (!record) return {};
    Result<ResolvedRuntimeCommand> pinned = resolveRuntimeCommandReference(*record);
    EXPECT_TRUE(pinned) << pinned.error().message();
    if (!pinned) return {};
    EXPECT_EQ(pinned->commandPath, standIn_) << "another claude is found before the stand-in";
    record->RuntimeCommandPath = pinned->commandPath;
    record->RuntimePath = pinned->executable;
    EXPECT_TRUE(WriteSessionRecord(paths_, *record));
    return *record;
  }

  // Runs session-exec in process; the exec call is recorded instead of made.
  Status Run(const std::string& generation, const Entries& environ = {}) {
    SessionExecOptions options{.Paths = paths_, .SessionID = kSessionID, .Generation = generation,
                               .Environ = environ};
    // Captures the fixture by reference; the refusal is the status RunSessionExec then returns.
    options.Exec = [&](const std::string& exe, const Entries& argv, const Entries& env) -> Status {
      exec_ = {exe, argv, env};
      return Fail("exec refused by the test");
    };
    return RunSessionExec(options);
  }

  struct ExecCall {
    std::string executable;
    Entries argv, env;
  };
  TempDir tmp_;
  TmuxTestServer server_{tmp_.Join("home")};
  std::string standIn_;
  Paths paths_;
  std::optional<ExecCall> exec_;
};

TEST_F(SessionExecTest, RefusalsStartNothing) {
  SessionRecord record = Register("alive");
  struct Case {
    std::string name;
    std::function<void(SessionRecord&)> change;
    std::string generation, want;
  };
  // "gen_1" fails the generation pattern before any read, while the other generation differs from
  // kGeneration only in its last letter and so reaches the comparison; the half-pinned record is
  // already refused by the read, whose message comes back rather than validateRuntimeCommand's.
  const std::vector<Case> cases = {
      {"bad ids", [](auto&) {}, "gen_1", "invalid managed session"},
      {"another generation", [](auto&) {}, "gen_abcdefghijklmnopqrsu", "invalid managed session generation"},
      {"stale", [](auto& r) { r.State = "stale"; }, kGeneration, "managed session is not runnable"},
      {"dead", [](auto& r) { r.State = "dead"; }, kGeneration, "managed session is not runnable"},
      {"not pinned", [](auto& r) { r.RuntimePath = r.RuntimeCommandPath = ""; }, kGeneration,
       "runtime command is not pinned"},
      {"half pinned", [](auto& r) { r.RuntimeCommandPath = ""; }, kGeneration, "invalid session record"},
  };
  // Each case edits a copy of the pinned record, writes it over the file and expects its message
  // with Exec never called.
  for (const Case& c : cases) {
    SessionRecord r = record;
    c.change(r);
    ASSERT_TRUE(WriteSessionRecord(paths_, r));
    Status s = Run(c.generation);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.want) << c.name;
    EXPECT_FALSE(exec_) << c.name;
  }
  // With the untouched record Run reaches Exec, so each case failed only through its change.
  ASSERT_TRUE(WriteSessionRecord(paths_, record));
  EXPECT_EQ(Run(kGeneration).error().message(), "exec refused by the test");
  ASSERT_TRUE(exec_);
  exec_.reset();

  // The pinned runtime replaced by a file others may write.
  ASSERT_EQ(::chmod(standIn_.c_str(), 0775), 0);
  // The trust check's message, led by the label "runtime binary" that
  // resolveRuntimeCommandExecutable passes.
  EXPECT_EQ(Run(kGeneration).error().message(), "runtime binary must not be group- or world-writable");
  EXPECT_FALSE(exec_);
  // Restored so the rename below moves a file that the check accepts.
  ASSERT_EQ(::chmod(standIn_.c_str(), 0755), 0);
  // A command path that now resolves to another file than the pinned one.
  WriteFileOrDie(tmp_.Join("home/.local/bin/claude-2"), "#!/bin/sh\n", 0755);
  ASSERT_EQ(::rename(standIn_.c_str(), tmp_.Join("home/.local/bin/claude-1").c_str()), 0);
  // claude now links to claude-2 while RuntimePath names claude-1: the base name still matches the
  // runtime, so only the last comparison fails.
  ASSERT_EQ(::symlink("claude-2", standIn_.c_str()), 0);
  record.RuntimePath = tmp_.Join("home/.local/bin/claude-1");
  ASSERT_TRUE(WriteSessionRecord(paths_, record));
  EXPECT_EQ(Run(kGeneration).error().message(), "runtime command does not match pinned runtime binary");
  EXPECT_FALSE(exec_);
}

TEST_F(SessionExecTest, RuntimeChecksOfARecord) {
  SessionRecord r = Register("alive");
  SessionRecord codex = r;
  // The command path still ends in claude, so its base name differs from the runtime "codex".
  codex.Runtime = "codex";
  codex.RuntimeCommand = {"codex"};
  EXPECT_EQ(resolveRuntimeCommandExecutable(codex).error().message(),
            "runtime command does not match configured runtime");
  SessionRecord half = r;
  half.RuntimeCommandPath = "";
  EXPECT_EQ(validateRuntimeCommand(half).error().message(), "invalid runtime command");
  SessionRecord none = r;
  none.RuntimePath = none.RuntimeCommandPath = "";
  // With neither path pinned the record passes validation and is refused only by the resolution,
  // while one path without the other fails validation.
  EXPECT_TRUE(validateRuntimeCommand(none));
  EXPECT_EQ(resolveRuntimeCommandExecutable(none).error().message(), "runtime command is not pinned");
  SessionRecord other = r;
  other.Runtime = "gemini";
  EXPECT_EQ(validateRuntimeCommand(other).error().message(), "unsupported runtime");
  other = r;
  other.BotName = "Scribe";
  // Index 2 is the command's bot word (claude --agent scribe); changed together with BotName, the
  // capitalised name is still refused.
  other.RuntimeCommand[2] = "Scribe";
  EXPECT_EQ(validateRuntimeCommand(other).error().message(), "invalid runtime bot");
}

TEST_F(SessionExecTest, ArgumentsAndEnvironmentOfTheRuntime) {
  SessionRecord record = Register("starting");
  // The pane carries values that must not reach the runtime: its PATH, tmux and shell variables, a
  // VANTLE_OTHER, and its own VANTLE_PROFILE and KESTRUNE_HOME.
  const Entries pane = {"PATH=/evil/bin", "TMUX=/tmp/tmux-0/x,1,0", "TMUX_PANE=%1", "SHELL=/bin/bash",
                        "HOME=" + tmp_.Join("home"), "VANTLE_PROFILE=acme.evil", "LANG=C.UTF-8",
                        "KESTRUNE_HOME=/evil", "LC_ALL=C", "VANTLE_OTHER=1"};
  // Run fails because Exec refuses; the recorded call is what gets checked.
  ASSERT_FALSE(Run(kGeneration, pane));
  ASSERT_TRUE(exec_);
  EXPECT_EQ(exec_->executable, standIn_);
  EXPECT_EQ(exec_->argv, (Entries{standIn_, "--agent", "scribe", "--dangerously-skip-permissions"}));
  Entries dirs = {tmp_.Join("home/.local/bin")};
  for (const std::string& d : passingFixedDirs()) dirs.push_back(d);
  // Kept pane entries come first in their order, then the session keys with the record's values,
  // then PATH; KESTRUNE_HOME is empty because the registration gave none, and the capability file
  // is the one the registration recorded.
  EXPECT_EQ(exec_->env,
            (Entries{"HOME=" + tmp_.Join("home"), "LANG=C.UTF-8", "LC_ALL=C",
                     "VANTLE_HOME=" + paths_.Home, "VANTLE_PROFILE=acme.writer", "VANTLE_BOT_NAME=scribe",
                     "VANTLE_SESSION_ID=" + kSessionID, "VANTLE_SESSION_GENERATION=" + kGeneration,
                     "VANTLE_SESSION_CAP_FILE=" + record.CapabilityFile, "KESTRUNE_HOME=",
                     "PATH=" + join(dirs)}));

  // codex with its one-word command runs the executable alone.
  WriteFileOrDie(tmp_.Join("home/.local/bin/codex"), "#!/bin/sh\n", 0755);
  // A one-word command pinned to one file: argv is that file alone, as begin() + 1 is end().
  record.Runtime = "codex";
  record.RuntimeCommand = {"codex"};
  record.RuntimePath = record.RuntimeCommandPath = tmp_.Join("home/.local/bin/codex");
  ASSERT_TRUE(WriteSessionRecord(paths_, record));
  exec_.reset();
  ASSERT_FALSE(Run(kGeneration));
  ASSERT_TRUE(exec_);
  EXPECT_EQ(exec_->argv, (Entries{tmp_.Join("home/.local/bin/codex")}));
}

TEST_F(SessionExecTest, APaneBecomesTheRuntime) {
  VANTLE_REQUIRE_BINARY();
  const SessionRecord record = Register("starting");
  // The command a launch gives tmux for the pane, built for the real vantle binary.
  Result<std::string> command = sessionExecCommand(::vantle::testing::VantleBinary(), kSessionID, kGeneration);
  ASSERT_TRUE(command) << command.error().message();
  ExecTmuxController tmux;
  Status created = tmux.NewSession(Context::Background(),
                                   {.SessionName = server_.name(), .WorkingDir = tmp_.Join("home"),
                                    .VantleHome = paths_.Home, .KestruneHome = tmp_.Join("kestrune"),
                                    .Command = *command});
  ASSERT_TRUE(created) << created.error().message();
  // Four lines, the executable and its three arguments, are written once the pane has become the
  // runtime.
  ASSERT_TRUE(WaitUntil([&] { return FileLines(tmp_.Join("log/argv")).size() == 4; }))
      << ReadFileOrEmpty(tmp_.Join("log/argv"));
  EXPECT_EQ(FileLines(tmp_.Join("log/argv")),
            (Entries{standIn_, "--agent", "scribe", "--dangerously-skip-permissions"}));

  ASSERT_TRUE(WaitUntil([&] { return !ReadFileOrEmpty(tmp_.Join("log/env")).empty(); }));
  const Entries env = FileLines(tmp_.Join("log/env"));
  const Entries sessionKeys = {"VANTLE_HOME=" + paths_.Home, "VANTLE_PROFILE=acme.writer",
                               "VANTLE_BOT_NAME=scribe", "VANTLE_SESSION_ID=" + kSessionID,
                               "VANTLE_SESSION_GENERATION=" + kGeneration,
                               "VANTLE_SESSION_CAP_FILE=" + record.CapabilityFile, "KESTRUNE_HOME="};
  Entries dirs = {tmp_.Join("home/.local/bin")};
  for (const std::string& d : passingFixedDirs()) dirs.push_back(d);
  ASSERT_GE(env.size(), sessionKeys.size() + 1) << ReadFileOrEmpty(tmp_.Join("log/env"));
  // The environment ends with the seven session keys and PATH; e.g. 12 lines leave kept = 12 - 7 -
  // 1 = 4 entries from the pane's own.
  const size_t kept = env.size() - sessionKeys.size() - 1;
  EXPECT_EQ(Entries(env.begin() + kept, env.end() - 1), sessionKeys);
  EXPECT_EQ(env.back(), "PATH=" + join(dirs));
  // Filtering the kept prefix again changes nothing, so it holds only entries that safeProcessEnv
  // keeps.
  EXPECT_EQ(Entries(env.begin(), env.begin() + kept), safeProcessEnv(Entries(env.begin(), env.begin() + kept)));
  EXPECT_NE(std::find(env.begin(), env.end(), "HOME=" + tmp_.Join("home")), env.end());
  // The tmux and SHELL variables set in the pane are expected to be gone.
  for (const std::string& entry : env) {
    for (const char* gone : {"TMUX=", "TMUX_PANE=", "SHELL="}) EXPECT_FALSE(entry.starts_with(gone)) << entry;
  }

  // The runtime reads what is typed into the pane.
  ASSERT_TRUE(tmux.SendLiteral(Context::Background(), server_.name() + ":0.0", "hello runtime"));
  ASSERT_TRUE(tmux.SendEnter(Context::Background(), server_.name() + ":0.0"));
  // The text and Enter sent to pane 0.0 should come back as the one line the runtime read.
  EXPECT_TRUE(WaitUntil([&] { return FileLines(tmp_.Join("log/lines")) == Entries{"hello runtime"}; }));
}

TEST_F(SessionExecTest, TheCommandFailsWithStatusOneAndRunsNothing) {
  VANTLE_REQUIRE_BINARY();
  SessionRecord record = Register("alive");
  // Only VANTLE_HOME is set, pointing the program at the fixture's home.
  const std::map<std::string, std::string> env = {{"VANTLE_HOME", paths_.Home}};
  ::vantle::testing::CLIResult other =
      RunVantle({"session-exec", kSessionID, "gen_abcdefghijklmnopqrsu"}, env);
  // A generation one letter off fails with status 1 and the message alone on stderr.
  EXPECT_EQ(other.exitCode, 1);
  EXPECT_EQ(other.err, "invalid managed session generation\n");
  record.State = "stale";
  ASSERT_TRUE(WriteSessionRecord(paths_, record));
  ::vantle::testing::CLIResult stale = RunVantle({"session-exec", kSessionID, kGeneration}, env);
  EXPECT_EQ(stale.exitCode, 1);
  EXPECT_EQ(stale.err, "managed session is not runnable\n");
  ::vantle::testing::CLIResult usage = RunVantle({"session-exec", kSessionID}, env);
  // A missing generation gives the usage line; its status is not checked.
  EXPECT_EQ(usage.err, "usage: vantle session-exec <session-id> <generation>\n");
  // No argv log exists: none of the three runs started the runtime.
  EXPECT_FALSE(PathExists(tmp_.Join("log/argv")));
}

}  // namespace session_exec_test
}  // namespace vantle::bus
