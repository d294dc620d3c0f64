/*
 * Tests for the doctor checks. Each check runs against a temporary Vantle home with a scripted
 * host, which holds the environment and platform flags and records systemctl, launchctl and sleep
 * calls. A check that probes gets either a scripted probe or a fake daemon on the home's socket.
 * Most assertions compare the compact JSON of a doctorCheck in full, so key order, omitted fields
 * and message wording are all pinned. Table-driven tests wipe the state they touch before each
 * case, so cases do not depend on each other. The last test runs all six checks through
 * runDoctorChecks.
 */
#include "service/doctor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/private_file.h"
#include "home/paths.h"
#include "service/service_label.h"
#include "service/service_manager.h"
#include "testing/cli_process.h"
#include "testing/fake_daemon.h"
#include "testing/other_user.h"
#include "testing/scoped_env.h"
#include "testing/scripted_service_host.h"
#include "testing/temp_dir.h"

namespace vantle::service {
namespace doctor_test {

using ::vantle::testing::FakeDaemon;
using ::vantle::testing::ScopedEnv;
using ::vantle::testing::ScriptedServiceHost;
using ::vantle::testing::TempDir;
using ::vantle::testing::ToolExit;
using ::vantle::testing::WriteFileOrDie;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The check as its compact JSON text, for exact comparisons.
std::string Text(const doctorCheck& check) { return EncodeJSON(doctorCheckJSON(check)); }

// The whole mode (type and permission bits) of path, not following a link;
// 0 when there is nothing.
mode_t ModeOf(const std::string& path) {
  // lstat reports a symlink's own mode (type bits 0120000) rather than its target's, which lets
  // the tests prove that no check followed or replaced a link.
  struct stat st;
  // Returning 0 for a failed lstat lets "absent" be an expected mode, as in the cases whose
  // modeAfter or pAfter is 0.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// A probe that answers from a script and counts the questions.
class ScriptedProbe : public DaemonHealthProbe {
 public:
  // Answers healthy from the call numbered healthyFrom on (1-based; 0: never).
  explicit ScriptedProbe(int healthyFrom) : healthyFrom_(healthyFrom) {}
  // Every call is recorded before answering, so probe counts include the healthy one; with
  // healthyFrom 4, calls 1 to 3 return false and call 4 onward return true, while 0 never reaches
  // true because of the first test.
  bool Healthy(const std::string& path) override {
    paths.push_back(path);
    return healthyFrom_ > 0 && static_cast<int>(paths.size()) >= healthyFrom_;
  }
  // Public so tests can count the probes and check that the first one asked about the home's
  // socket.
  std::vector<std::string> paths;

 private:
  // Never changes after construction; the answer depends only on how many paths have been
  // recorded.
  int healthyFrom_;
};

// A Vantle home h (created 0700) in the test directory, and a host on Linux
// whose VANTLE_HOME is h and whose systemd units go under cfg.
class DoctorTest : public ::testing::Test {
 protected:
  // The home exists before any check runs, while tmp/bin is empty, so `claude` is initially absent
  // from PATH; ResolvePaths on an existing or missing directory both succeed here.
  void SetUp() override {
    Result<bus::Paths> p = bus::ResolvePaths(tmp_.Join("h"));
    ASSERT_TRUE(p);
    paths_ = *p;
    ASSERT_TRUE(MkdirAll(paths_.Home, 0700));
    ASSERT_TRUE(MkdirAll(tmp_.Join("bin"), 0700));
    host_.isLinux = true;
    // The host's VANTLE_HOME picks the home a repair installs for, which
    // FixInstallsTheDefaultHomesServiceNotTheCheckedOne relies on.
    host_.env["VANTLE_HOME"] = paths_.Home;
    // systemd user units are written under this directory, so UnitPath can predict their location
    // inside the test tree.
    host_.env["XDG_CONFIG_HOME"] = tmp_.Join("cfg");
    // An absolute KESTRUNE_HOME lets service config derivation succeed; DaemonInstalledFailures
    // swaps in a relative one to make it fail.
    host_.env["KESTRUNE_HOME"] = tmp_.Join("k");
    host_.env["PATH"] = tmp_.Join("bin");
  }
  // The unit file name comes from launchdLabelForHome of the given home plus ".service", matching
  // the name the systemctl call expectations use.
  std::string UnitPath(const std::string& home) const {
    return tmp_.Join("cfg/systemd/user/" + launchdLabelForHome(home) + ".service");
  }

  TempDir tmp_;
  bus::Paths paths_;
  // Initialized from tmp_, which works only because tmp_ is declared first and so constructed
  // first; moving this field above tmp_ would call Join on an unconstructed object.
  std::string agents_ = tmp_.Join("h/agents");
  ScriptedServiceHost host_;
};

// Only the low nine bits survive: the directory type bits of 040775 and the setuid bit of 04755
// are dropped, and there is no zero padding beyond one leading zero, so 07 gives "07" and 0 gives
// "0".
TEST(DoctorFormatTest, OctalMode) {
  const std::pair<mode_t, std::string> cases[] = {
      {0755, "0755"}, {0700, "0700"},   {0600, "0600"},  {0, "0"},
      {07, "07"},     {040775, "0775"}, {04755, "0755"}, {0100644, "0644"},
  };
  for (const auto& [mode, want] : cases) EXPECT_EQ(octalMode(mode), want) << mode;
}

TEST(DoctorFormatTest, DocumentsKeepTheirFieldOrderAndLeaveOutEmptyFields) {
  // An empty message, a false fix_applied, an empty fix_error and an unset detail are all left
  // out, leaving only name and status.
  doctorCheck bare{"agents_dir", "ok", "", false, "", std::nullopt};
  EXPECT_EQ(Text(bare), R"({"name":"agents_dir","status":"ok"})");
  // The detail object is written as built, "b" before "a", so nothing reorders keys on output.
  doctorCheck full{"daemon_profiles", "error", "m", true, "boom", OrderedJSON{{"b", 1}, {"a", 2}}};
  EXPECT_EQ(Text(full),
            R"({"name":"daemon_profiles","status":"error","message":"m","fix_applied":true,)"
            R"("fix_error":"boom","detail":{"b":1,"a":2}})");
  doctorResult result{false, "/h", {bare}};
  EXPECT_EQ(EncodeJSON(doctorResultJSON(result)),
            R"({"ok":false,"home":"/h","checks":[{"name":"agents_dir","status":"ok"}]})");
  // A finding always writes all three keys, even when mode is the empty string.
  EXPECT_EQ(EncodeJSON(profileFindingJSON({"/p", "", "wrong_owner"})),
            R"({"path":"/p","mode":"","action":"wrong_owner"})");
}

TEST_F(DoctorTest, ClaudeOnPath) {
  // PATH holds only tmp/bin, so the first call finds nothing and reports the install hint.
  const std::string claude = tmp_.Join("bin/claude");
  EXPECT_EQ(
      Text(checkClaudeOnPATH(host_)),
      R"({"name":"claude_on_path","status":"error","message":"claude binary not found on )"
      R"(PATH; install Claude Code from https://docs.anthropic.com/en/docs/claude-code/setup"})");
  // A file that exists but lacks the execute bit does not count as found, so the lookup tests
  // executability and not just existence.
  WriteFileOrDie(claude, "#!/bin/sh\n", 0644);  // not executable: not found either
  EXPECT_EQ(checkClaudeOnPATH(host_).StatusWord, "error");
  // After chmod 0755 the check is "ok" and the detail carries the full path it found.
  ASSERT_EQ(::chmod(claude.c_str(), 0755), 0);
  EXPECT_EQ(Text(checkClaudeOnPATH(host_)),
            R"({"name":"claude_on_path","status":"ok","message":"claude is on PATH",)"
            R"("detail":{"path":")" +
                claude + R"("}})");
}

TEST_F(DoctorTest, AgentsDirectory) {
  const std::string d = agents_;
  struct Case {
    std::string name;
    std::function<void()> setUp;
    bool fix;
    std::string want;
    mode_t modeAfter;  // 0: absent (or a link)
  };
  // mkdir followed by chmod sets the exact mode regardless of the process umask, which mkdir alone
  // would apply.
  auto makeDir = [&](mode_t mode) {
    return [&d, mode] {
      ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(d.c_str(), mode), 0);
    };
  };
  // The prefix is left open so each case can append fix_applied or detail before closing the
  // object.
  auto head = [](const std::string& status, const std::string& message) {
    return R"({"name":"agents_dir","status":")" + status + R"(","message":")" + message + "\"";
  };
  const Case cases[] = {
      {"missing", [] {}, false,
       head("warn", "agents directory " + d + " does not exist; run with --fix to create it") + "}",
       0},
      {"missing, fixed", [] {}, true,
       head("fixed", "created " + d + " (0700)") + R"(,"fix_applied":true})", 040700},
      {"private", makeDir(0700), false, head("ok", d + " mode 0700") + "}", 040700},
      {"readable by others", makeDir(0755), true, head("ok", d + " mode 0755") + "}", 040755},
      {"group-writable", makeDir(0775), false,
       head("warn", "agents directory " + d +
                        " is group- or world-writable (mode 0775); run with --fix to chmod 0700") +
           "}",
       040775},
      {"world-writable", makeDir(0702), false,
       head("warn", "agents directory " + d +
                        " is group- or world-writable (mode 0702); run with --fix to chmod 0700") +
           "}",
       040702},
      {"group-writable, fixed", makeDir(0775), true,
       head("fixed", "chmod 0700 " + d) + R"(,"fix_applied":true})", 040700},
      {"a file", [&] { WriteFileOrDie(d, "x", 0600); }, true,
       head("error", d + " exists but is not a directory") + "}", 0100600},
      {"a link to a private directory",
       [&] {
         // The link's target is private, so the "error" comes only from the agents path being a
         // link; the check does not follow it.
         ASSERT_EQ(::mkdir(tmp_.Join("real").c_str(), 0700), 0);
         ASSERT_EQ(::symlink(tmp_.Join("real").c_str(), d.c_str()), 0);
       },
       true, head("error", d + " must not be a symlink") + "}", 0120777},
  };
  // Every case starts from nothing at the agents path and the link target.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all removes a symlink itself, not what it points to, which is why "real" is removed
    // separately.
    std::filesystem::remove_all(d);
    std::filesystem::remove_all(tmp_.Join("real"));
    c.setUp();
    EXPECT_EQ(Text(checkAgentsDir(c.fix, paths_)), c.want);
    // The full mode includes the type bits, so a file that is still a file (0100600) or a link
    // that is still a link (0120777) shows nothing was replaced; 0755 stays 040755 with fix
    // because only group and world write bits (022) trigger a warning, and 0702 trips the world
    // write bit.
    EXPECT_EQ(ModeOf(d), c.modeAfter);
  }
}

// With the home being a plain file, lstat of plain/agents fails with ENOTDIR, and the errno text
// ends up in the message.
TEST_F(DoctorTest, AgentsDirectoryThatCannotBeExamined) {
  WriteFileOrDie(tmp_.Join("plain"), "x");
  Result<bus::Paths> underFile = bus::ResolvePaths(tmp_.Join("plain"));
  ASSERT_TRUE(underFile);
  doctorCheck check = checkAgentsDir(true, *underFile);
  EXPECT_EQ(check.StatusWord, "error");
  EXPECT_EQ(check.Message, "could not inspect agents directory: lstat " +
                               tmp_.Join("plain/agents") + ": Not a directory");
  // Even with fix true, nothing is repaired when the directory cannot be examined.
  EXPECT_FALSE(check.FixApplied);

  // Created with the home that holds it.
  Result<bus::Paths> fresh = bus::ResolvePaths(tmp_.Join("new/home"));
  ASSERT_TRUE(fresh);
  // Neither new nor new/home exists, yet the fix succeeds and the agents directory ends up 0700,
  // so creation makes the missing parents too.
  EXPECT_EQ(checkAgentsDir(true, *fresh).StatusWord, "fixed");
  EXPECT_EQ(ModeOf(tmp_.Join("new/home/agents")), 040700u);
}

TEST_F(DoctorTest, AgentsDirectoryOfAnotherUser) {
  // chown to another uid needs root, so other users skip the test instead of failing.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a directory to another user needs root";
  ASSERT_EQ(::mkdir(agents_.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(agents_.c_str(), 0775), 0);
  ASSERT_EQ(::chown(agents_.c_str(), testing::kOtherUID, testing::kOtherGID), 0);
  // Mode 0775 alone would be repairable, but the foreign owner makes it an "error" with no chmod.
  EXPECT_EQ(Text(checkAgentsDir(true, paths_)),
            R"({"name":"agents_dir","status":"error","message":"agents directory is not owned )"
            R"(by the current user; cannot auto-fix"})");
  // The mode is still 0775, so the ownership test comes before any chmod.
  EXPECT_EQ(ModeOf(agents_), 040775u);
}

TEST_F(DoctorTest, AgentProfileFiles) {
  // Only p's mode is followed after each case; q and the link are read through the detail JSON.
  const std::string p = agents_ + "/a.bot.json";
  const std::string q = agents_ + "/b.bot.json";
  const std::string link = agents_ + "/c.bot.json";
  struct Case {
    std::string name;
    std::function<void()> setUp;
    bool fix;
    std::string want;
    mode_t pAfter;
  };
  auto head = [](const std::string& status, const std::string& message) {
    return R"({"name":"agent_profile_files","status":")" + status + R"(","message":")" + message +
           "\"";
  };
  // Builds one profileFinding as JSON text, in its fixed key order of path, mode and action.
  auto finding = [](const std::string& path, const std::string& mode, const std::string& action) {
    return R"({"path":")" + path + R"(","mode":")" + mode + R"(","action":")" + action + "\"}";
  };
  // Creates the agents directory 0700, so the directory check does not interfere with profile
  // findings.
  auto dir = [&] { ASSERT_EQ(::mkdir(agents_.c_str(), 0700), 0); };
  const Case cases[] = {
      {"no directory", [] {}, true, head("ok", "no agent profiles to check") + "}", 0},
      {"empty directory", dir, false,
       head("ok", "all agent profile files have 0600 permissions") + "}", 0},
      {"private profiles",
       [&] {
         dir();
         // A 0400 profile (q) counts as fine, so only group and other bits matter and owner bits
         // below 0600 are not raised.
         WriteFileOrDie(p, "{}", 0600);
         WriteFileOrDie(q, "{}", 0400);
       },
       false, head("ok", "all agent profile files have 0600 permissions") + "}", 0100600},
      {"others and directories are ignored",
       [&] {
         dir();
         // These three fail the filter: the suffix match is case-sensitive (UPPER.JSON),
         // directories are skipped even when named *.json, and other extensions are ignored, so
         // their 0644 and 0777 modes draw no warning even with fix.
         WriteFileOrDie(agents_ + "/notes.txt", "x", 0644);
         WriteFileOrDie(agents_ + "/UPPER.JSON", "x", 0644);
         ASSERT_EQ(::mkdir((agents_ + "/sub.json").c_str(), 0777), 0);
       },
       true, head("ok", "all agent profile files have 0600 permissions") + "}", 0},
      {"readable by others",
       [&] {
         dir();
         WriteFileOrDie(p, "{}", 0644);
       },
       false,
       head("warn",
            "1 profile file(s) have group/world-readable permissions; "
            "run with --fix to chmod 0600") +
           R"(,"detail":{"bad":[)" + finding(p, "0644", "needs_chmod_0600") + "]}}",
       0100644},
      {"readable by others, fixed",
       [&] {
         dir();
         // The reported mode is the one read before the chmod, and 0604 is fixed too because the
         // other-read bit counts.
         WriteFileOrDie(p, "{}", 0644);
         WriteFileOrDie(q, "{}", 0604);
       },
       true,
       head("fixed", "chmod 0600 on 2 profile file(s)") +
           R"(,"fix_applied":true,"detail":{"fixed":[)" + finding(p, "0644", "chmod_0600") + "," +
           finding(q, "0604", "chmod_0600") + "]}}",
       0100600},
      {"beside a link, fixed",
       [&] {
         dir();
         WriteFileOrDie(p, "{}", 0640);
         // The link points at a private regular file outside the directory; it is still
         // "not_regular_file" with an empty mode because it is examined with lstat and never read
         // through.
         WriteFileOrDie(tmp_.Join("elsewhere.json"), "{}", 0600);
         // Any unfixable file makes the status "error" even when others were fixed; an empty list
         // such as "bad" under fix is written as null.
         ASSERT_EQ(::symlink(tmp_.Join("elsewhere.json").c_str(), link.c_str()), 0);
       },
       true,
       head("error", "1 profile file(s) cannot be auto-repaired") +
           R"(,"detail":{"bad":null,"fixed":[)" + finding(p, "0640", "chmod_0600") +
           R"(],"unfixable":[)" + finding(link, "", "not_regular_file") + "]}}",
       0100600},
      {"beside a link, not fixed",
       [&] {
         dir();
         WriteFileOrDie(p, "{}", 0640);
         // A dangling link is still listed as unfixable, and without fix p keeps 0640 and appears
         // under "bad".
         ASSERT_EQ(::symlink(tmp_.Join("gone").c_str(), link.c_str()), 0);
       },
       false,
       head("error", "1 profile file(s) cannot be auto-repaired") + R"(,"detail":{"bad":[)" +
           finding(p, "0640", "needs_chmod_0600") + R"(],"fixed":null,"unfixable":[)" +
           finding(link, "", "not_regular_file") + "]}}",
       0100640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(agents_);
    c.setUp();
    // The expected detail always has its keys in the order bad, fixed, unfixable, whichever lists
    // are present.
    EXPECT_EQ(Text(checkAgentProfileFiles(c.fix, paths_)), c.want);
    EXPECT_EQ(ModeOf(p), c.pAfter);
  }
  // The link was left as it was.
  EXPECT_EQ(ModeOf(link), 0120777u);
}

TEST_F(DoctorTest, AgentProfileFilesThatCannotBeListed) {
  // A plain file at the agents path makes opening it for listing fail with ENOTDIR, reported as an
  // "error" with an "open" prefix.
  WriteFileOrDie(agents_, "x", 0600);
  doctorCheck check = checkAgentProfileFiles(true, paths_);
  EXPECT_EQ(check.StatusWord, "error");
  EXPECT_EQ(check.Message,
            "could not read agents directory: open " + agents_ + ": Not a directory");
}

TEST_F(DoctorTest, AgentProfileOfAnotherUserIsLeftAlone) {
  // Needs root for chown, like AgentsDirectoryOfAnotherUser.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  ASSERT_EQ(::mkdir(agents_.c_str(), 0700), 0);
  const std::string p = agents_ + "/a.bot.json";
  WriteFileOrDie(p, "{}", 0644);
  ASSERT_EQ(::chown(p.c_str(), testing::kOtherUID, testing::kOtherGID), 0);
  // A file owned by someone else is listed as "wrong_owner" with an empty mode, and both "bad" and
  // "fixed" are null.
  EXPECT_EQ(Text(checkAgentProfileFiles(true, paths_)),
            R"({"name":"agent_profile_files","status":"error","message":"1 profile file(s) cannot )"
            R"(be auto-repaired","detail":{"bad":null,"fixed":null,"unfixable":[{"path":")" +
                p + R"(","mode":"","action":"wrong_owner"}]}})");
  // The owner check comes before any chmod, so the 0644 mode is untouched even with fix.
  EXPECT_EQ(ModeOf(p), 0100644u);
}

TEST_F(DoctorTest, ProfileHandlesOnDisk) {
  // A missing agents directory is a success with no handles, not an error.
  Result<std::vector<std::string>> none = agentProfileHandlesOnDisk(paths_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  ASSERT_EQ(::mkdir(agents_.c_str(), 0700), 0);
  // ".json" yields the empty handle, while "Z.JSON" and "notes.txt" fail the case-sensitive suffix
  // match.
  for (const char* name : {"b.bot.json", "a.bot.json", ".json", "notes.txt", "Z.JSON"}) {
    WriteFileOrDie(agents_ + "/" + name, "{}");
  }
  ASSERT_EQ(::mkdir((agents_ + "/dir.json").c_str(), 0700), 0);
  // A dangling link is no directory, so "link.json" gives a handle; "dir.json" is excluded.
  ASSERT_EQ(::symlink("nowhere", (agents_ + "/link.json").c_str()), 0);
  Result<std::vector<std::string>> handles = agentProfileHandlesOnDisk(paths_);
  ASSERT_TRUE(handles);
  // Bytewise sorting puts the empty handle first, then "a.bot" before "b.bot" despite their write
  // order.
  EXPECT_EQ(*handles, (Lines{"", "a.bot", "b.bot", "link"}));

  std::filesystem::remove_all(agents_);
  WriteFileOrDie(agents_, "x");
  Result<std::vector<std::string>> broken = agentProfileHandlesOnDisk(paths_);
  ASSERT_FALSE(broken);
  // Any listing failure other than a missing directory is returned, here with the ENOTDIR errno
  // kept inside the error.
  EXPECT_TRUE(broken.error().IsErrno(ENOTDIR)) << broken.error().message();
}

TEST(ClassifyPostReloadProfilesTest, Outcomes) {
  const OrderedJSON err = {{"code", "INVALID_AGENT_PROFILE"}, {"message", "invalid agent profile"}};
  struct Case {
    std::string name;
    Lines onDisk, loaded;
    std::optional<std::vector<OrderedJSON>> errors;
    std::string want;
  };
  // onDisk is compared against loaded, not the other way round: extra loaded handles such as
  // "x.bot" never cause a problem, and the count in the message is the size of loaded (3).
  const Case cases[] = {
      {"all loaded",
       {"a.bot", "b.bot"},
       {"b.bot", "a.bot", "x.bot"},
       std::vector<OrderedJSON>{},
       R"({"name":"daemon_profiles","status":"fixed","message":"reloaded; daemon now has 3 agent )"
       R"~(profile(s)","fix_applied":true})~"},
      {"nothing at all",
       {},
       {},
       std::nullopt,
       R"({"name":"daemon_profiles","status":"fixed","message":"reloaded; daemon now has 0 agent )"
       R"~(profile(s)","fix_applied":true})~"},
      {"errors remain",
       {"a.bot"},
       {"a.bot"},
       std::vector<OrderedJSON>{err, err},
       R"({"name":"daemon_profiles","status":"warn","message":"reload applied but 2 profile-load )"
       R"(error(s) remain; run `vantle bus reload-profiles` for details","fix_applied":true,)"
       R"("detail":{"loaded":["a.bot"],"loaded_errors":[)" +
           EncodeJSON(err) + "," + EncodeJSON(err) + R"(],"missing":null}})"},
      {"still missing",
       {"a.bot", "b.bot", "c.bot"},
       {"b.bot"},
       std::vector<OrderedJSON>{},
       R"({"name":"daemon_profiles","status":"error","message":"2 profile(s) still missing after )"
       R"(reload","fix_applied":true,"detail":{"loaded":["b.bot"],"loaded_errors":[],)"
       R"("missing":["a.bot","c.bot"]}})"},
      {"still missing, nothing loaded",
       {"a.bot"},
       {},
       std::nullopt,
       R"({"name":"daemon_profiles","status":"error","message":"1 profile(s) still missing after )"
       R"(reload","fix_applied":true,"detail":{"loaded":null,"loaded_errors":null,)"
       R"("missing":["a.bot"]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(classifyPostReloadProfiles("daemon_profiles", c.onDisk, c.loaded, c.errors)),
              c.want);
  }
}

TEST_F(DoctorTest, DaemonInstalledOnSystemd) {
  const std::string unit = UnitPath(paths_.Home);
  // Without fix, a missing unit is only a "warn", and the assertion below confirms no systemctl
  // command was issued.
  EXPECT_EQ(Text(checkDaemonInstalled(host_, false, paths_)),
            R"({"name":"daemon_installed","status":"warn","message":"systemd user unit missing; )"
            R"(run with --fix to invoke `vantle bus install`"})");
  EXPECT_TRUE(host_.systemctlCalls.empty());

  EXPECT_EQ(Text(checkDaemonInstalled(host_, true, paths_)),
            R"({"name":"daemon_installed","status":"fixed","message":"ran `vantle bus install`",)"
            R"("fix_applied":true})");
  const std::string name = launchdLabelForHome(paths_.Home) + ".service";
  // An install issues exactly these four systemctl calls in this order: reload definitions, stop,
  // enable and start, then restart.
  EXPECT_EQ(host_.systemctlCalls, (Lines{"--user daemon-reload", "--user stop " + name,
                                         "--user enable --now " + name, "--user restart " + name}));
  EXPECT_TRUE(testing::PathExists(unit));
  // The install also writes the home's owner capability file next to the unit.
  EXPECT_TRUE(testing::PathExists(paths_.OwnerCapability));

  // A third call, with fix, finds the unit and reports "ok" with its path, so no second install
  // happens.
  EXPECT_EQ(
      Text(checkDaemonInstalled(host_, true, paths_)),
      R"({"name":"daemon_installed","status":"ok","message":"systemd user unit installed at )" +
          unit + "\"}");
}

TEST_F(DoctorTest, FixInstallsTheDefaultHomesServiceNotTheCheckedOne) {
  Result<bus::Paths> other = bus::ResolvePaths(tmp_.Join("other"));
  ASSERT_TRUE(other);
  // The checked home differs from the host's VANTLE_HOME, yet the repair reports "fixed".
  doctorCheck check = checkDaemonInstalled(host_, true, *other);
  EXPECT_EQ(check.StatusWord, "fixed");
  EXPECT_TRUE(testing::PathExists(UnitPath(paths_.Home)));
  EXPECT_FALSE(testing::PathExists(UnitPath(other->Home)));
  // Only the default home's unit is written; the checked home is not even created.
  EXPECT_FALSE(testing::PathExists(other->Home));
  // The checked home still has none.
  EXPECT_EQ(checkDaemonInstalled(host_, false, *other).StatusWord, "warn");
}

TEST_F(DoctorTest, DaemonInstalledFailures) {
  // Before any install: no bus configuration names a Kestrune home.
  host_.env["KESTRUNE_HOME"] = "relative/k";
  // A relative KESTRUNE_HOME makes config derivation fail before any tool runs, and the message
  // names the backend the platform flags select.
  EXPECT_EQ(Text(checkDaemonInstalled(host_, true, paths_)),
            R"({"name":"daemon_installed","status":"error","message":"could not derive systemd )"
            R"(config: invalid kestrune home"})");
  host_.isLinux = false;
  host_.macOS = true;
  EXPECT_EQ(Text(checkDaemonInstalled(host_, true, paths_)),
            R"({"name":"daemon_installed","status":"error","message":"could not derive launchd )"
            R"(config: invalid kestrune home"})");
  host_.macOS = false;
  // With neither platform flag set there is no backend, so the result is a "warn" that suggests
  // `vantle bus run` rather than an error.
  EXPECT_EQ(Text(checkDaemonInstalled(host_, true, paths_)),
            R"({"name":"daemon_installed","status":"warn","message":"no persistent daemon backend )"
            R"(on this platform; run `vantle bus run` under your own service manager"})");
  EXPECT_TRUE(host_.systemctlCalls.empty());
  EXPECT_TRUE(host_.launchctlCalls.empty());

  host_.isLinux = true;
  host_.env["KESTRUNE_HOME"] = tmp_.Join("k");
  // Only daemon-reload fails, so the install stops at the first of its four calls.
  host_.systemctl = [](const std::vector<std::string>& args) {
    return args.at(1) == "daemon-reload" ? ToolExit(1, "Failed to connect to bus\n") : ToolExit(0);
  };
  doctorCheck failed = checkDaemonInstalled(host_, true, paths_);
  EXPECT_EQ(failed.StatusWord, "error");
  EXPECT_EQ(failed.Message, "systemd user unit missing");
  EXPECT_FALSE(failed.FixApplied);
  // The tool's trailing newline is trimmed, a period is added, and the unsupported-service text
  // follows; status becomes "error" with fix_applied false.
  EXPECT_EQ(failed.FixError,
            "systemctl --user daemon-reload failed: exit status 1: Failed to connect to bus. " +
                unsupportedPersistentServiceMessage("install"));
}

TEST_F(DoctorTest, DaemonInstalledOnLaunchd) {
  // HOME points at the temporary directory, so the plist is written under
  // tmp/Library/LaunchAgents.
  ScopedEnv home("HOME", tmp_.path());
  host_.isLinux = false;
  host_.macOS = true;
  const std::string plist =
      tmp_.Join("Library/LaunchAgents/" + launchdLabelForHome(paths_.Home) + ".plist");
  EXPECT_EQ(Text(checkDaemonInstalled(host_, false, paths_)),
            R"({"name":"daemon_installed","status":"warn","message":"launchd plist missing; run )"
            R"(with --fix to invoke `vantle bus install`"})");
  EXPECT_TRUE(host_.launchctlCalls.empty());

  EXPECT_EQ(checkDaemonInstalled(host_, true, paths_).StatusWord, "fixed");
  EXPECT_TRUE(testing::PathExists(plist));
  ASSERT_FALSE(host_.launchctlCalls.empty());
  // A launchd install ends by kickstarting the job, and no systemctl call is made.
  EXPECT_TRUE(host_.launchctlCalls.back().starts_with("kickstart ")) << host_.launchctlCalls.back();
  EXPECT_TRUE(host_.systemctlCalls.empty());

  EXPECT_EQ(Text(checkDaemonInstalled(host_, false, paths_)),
            R"({"name":"daemon_installed","status":"ok","message":"launchd plist installed at )" +
                plist + "\"}");

  // Only bootstrap fails; the tool's output must appear somewhere in fix_error after the plist has
  // been removed again.
  host_.launchctl = [](const std::vector<std::string>& args) {
    return args.at(0) == "bootstrap" ? ToolExit(1, "Bootstrap failed: 17") : ToolExit(0);
  };
  ASSERT_EQ(::unlink(plist.c_str()), 0);
  doctorCheck failed = checkDaemonInstalled(host_, true, paths_);
  EXPECT_EQ(failed.StatusWord, "error");
  EXPECT_EQ(failed.Message, "launchd plist missing");
  EXPECT_TRUE(failed.FixError.find("Bootstrap failed: 17") != std::string::npos) << failed.FixError;
}

TEST_F(DoctorTest, DaemonRunning) {
  // Every expected message names this socket path.
  const std::string s = paths_.Socket;
  const std::string name = launchdLabelForHome(paths_.Home) + ".service";
  struct Case {
    std::string name;
    bool onLinux;
    int healthyFrom;
    bool fix;
    std::string want;
    size_t probes;
    size_t installs;
  };
  const Case cases[] = {
      {"answering", true, 1, true,
       R"({"name":"daemon_running","status":"ok","message":"daemon responds to health on )" + s +
           "\"}",
       1, 0},
      {"silent", true, 0, false,
       R"({"name":"daemon_running","status":"warn","message":"daemon is not responding on )" + s +
           R"(; run with --fix to reinstall and kickstart"})",
       1, 0},
      {"answers after the reinstall", true, 4, true,
       R"({"name":"daemon_running","status":"fixed","message":"daemon reinstalled and is )"
       R"(responding on )" +
           s + R"(","fix_applied":true})",
       4, 1},
      {"silent after the reinstall", true, 0, true,
       R"({"name":"daemon_running","status":"error","message":"daemon still not responding after )"
       R"(reinstall; check `vantle bus status` and ~/.vantle/logs/vantled.err.log"})",
       31, 1},
      {"no service manager", false, 0, true,
       R"({"name":"daemon_running","status":"error","message":"daemon not responding",)"
       R"("fix_error":")" +
           unsupportedPersistentServiceMessage("install") + "\"}",
       1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.isLinux = c.onLinux;
    host_.systemctlCalls.clear();
    host_.sleeps.clear();
    ScriptedProbe probe(c.healthyFrom);
    EXPECT_EQ(Text(checkDaemonRunning(host_, probe, c.fix, paths_)), c.want);
    // For "answers after the reinstall" (healthyFrom 4): probe 1 fails, the reinstall runs, probes
    // 2 and 3 fail with a pause each and probe 4 answers, giving 2 sleeps; "silent after the
    // reinstall" makes 1 + 30 probes and 30 sleeps, so the last failed probe is also followed by
    // one.
    EXPECT_EQ(probe.paths.size(), c.probes);
    EXPECT_EQ(probe.paths.front(), s);
    // One pause of 100 ms after each failed probe that followed the reinstall.
    const size_t pauses = c.installs == 0 ? 0 : c.probes - 1 - (c.healthyFrom > 0 ? 1 : 0);
    EXPECT_EQ(host_.sleeps, std::vector<Duration>(pauses, 100ms));
    // Each reinstall is the same four-call install, so calls are 4 per install and the last is the
    // restart.
    EXPECT_EQ(host_.systemctlCalls.size(), 4 * c.installs);
    if (c.installs > 0) {
      EXPECT_EQ(host_.systemctlCalls.back(), "--user restart " + name);
    }
  }
}

TEST_F(DoctorTest, FixStopsAtASocketPathThatIsNoSocket) {
  // A directory with contents sits where the socket should be, and the only probe is always
  // silent.
  ASSERT_TRUE(MkdirAll(paths_.Socket + "/inside", 0700));
  ScriptedProbe probe(0);
  EXPECT_EQ(Text(checkDaemonRunning(host_, probe, true, paths_)),
            R"({"name":"daemon_running","status":"error","message":"daemon not responding",)"
            R"("fix_error":"daemon socket path )" +
                paths_.Socket +
                R"( is a directory, not a socket; move it out of the way and try again"})");
  // The service is not started on top of it, and the folder stays.
  const std::string name = launchdLabelForHome(paths_.Home) + ".service";
  // The install gets only as far as the stop, so the service is never enabled or restarted over
  // the directory.
  EXPECT_EQ(host_.systemctlCalls, (Lines{"--user daemon-reload", "--user stop " + name}));
  // The directory and its contents survive, so the fix neither removes nor replaces what is in the
  // way.
  EXPECT_TRUE(testing::PathExists(paths_.Socket + "/inside"));
}

// A fake daemon whose health answer changes once it has been asked to reload.
class DaemonProfilesTest : public DoctorTest {
 protected:
  // Wraps a result in the daemon's success envelope.
  static std::string OK(const std::string& result) {
    return R"({"ok":true,"result":)" + result + "}";
  }
  void Serve(std::string before, std::string after, std::string reload) {
    // The old daemon is destroyed and its socket file unlinked before a new one binds the same
    // path.
    daemon_.reset();
    ::unlink(paths_.Socket.c_str());
    // A fresh flag per Serve keeps one case's reload from switching the next case to its "after"
    // answer.
    reloaded_ = std::make_shared<bool>(false);
    // The lambda captures this shared_ptr by value, so it and the fixture share one flag for the
    // daemon's lifetime.
    auto reloaded = reloaded_;
    daemon_ =
        std::make_unique<FakeDaemon>(paths_.Socket, [=](const std::string& line) -> std::string {
          // Only reload-profiles flips the flag; every other op, health included, gets "before"
          // until then and "after" from then on.
          if (ParseJSON(line).value("op", "") == "reload-profiles") {
            *reloaded = true;
            return reload;
          }
          return *reloaded ? after : before;
        });
    ASSERT_TRUE(daemon_->bound());
  }
  // The op names of all requests the daemon received, in order, to show which questions a check
  // asked.
  Lines Ops() {
    Lines ops;
    for (const SortedJSON& r : daemon_->Requests()) ops.push_back(r.value("op", ""));
    return ops;
  }
  void WriteProfiles(const Lines& handles) {
    // Each case gets a fresh agents directory holding exactly the listed handles as files.
    std::filesystem::remove_all(agents_);
    ASSERT_EQ(::mkdir(agents_.c_str(), 0700), 0);
    for (const std::string& h : handles) WriteFileOrDie(agents_ + "/" + h + ".json", "{}");
  }

  std::unique_ptr<FakeDaemon> daemon_;
  std::shared_ptr<bool> reloaded_;
  SocketDaemonHealthProbe probe_;
};

TEST_F(DaemonProfilesTest, Outcomes) {
  // The owner capability file exists once, before the fake daemon is ever asked.
  ASSERT_TRUE(bus::EnsureOwnerCapability(paths_));
  const std::string loadError =
      R"({"code":"INVALID_AGENT_PROFILE","message":"invalid agent profile","profile":"x.bot"})";
  const std::string both =
      R"({"agent_profile_handles":["b.bot","a.bot"],"profile_load_errors":[]})";
  const std::string onlyA = R"({"agent_profile_handles":["a.bot"],"profile_load_errors":[]})";
  const std::string reloadOK = OK(R"({"added":[],"removed":[],"restarted":[],"errors":[]})");
  const std::string head = R"({"name":"daemon_profiles","status":")";
  const std::string missingDetail =
      R"("detail":{"loaded":["a.bot"],"loaded_errors":[],"missing":["b.bot"],)"
      R"("on_disk":["a.bot","b.bot"]})";
  // Without a reload there are two health requests: the liveness probe, then the profile query
  // after the disk listing; a reload adds reload-profiles and one re-query.
  const Lines checked = {"health", "health"};
  const Lines reloadedOps = {"health", "health", "reload-profiles", "health"};
  struct Case {
    std::string name;
    Lines files;
    std::string before, after, reload;
    bool fix;
    std::string want;
    Lines ops;
  };
  // In the "all loaded" case the daemon reports b.bot before a.bot, but the detail lists them
  // sorted; an empty loaded list is written as null in the next case.
  const Case cases[] = {
      {"all loaded",
       {"a.bot", "b.bot"},
       OK(both),
       "",
       "",
       true,
       head + R"(ok","message":"daemon has 2 agent profile(s) loaded",)"
              R"("detail":{"loaded":["a.bot","b.bot"]}})",
       checked},
      {"nothing anywhere",
       {},
       OK(R"({"agent_profile_handles":[],"profile_load_errors":[]})"),
       "",
       "",
       false,
       head + R"(ok","message":"daemon has 0 agent profile(s) loaded","detail":{"loaded":null}})",
       checked},
      {"one missing",
       {"a.bot", "b.bot"},
       OK(onlyA),
       "",
       "",
       false,
       head +
           R"(warn","message":"1 profile(s) on disk are not loaded; run with --fix to reload",)" +
           missingDetail + "}",
       checked},
      {"one missing, reloaded",
       {"a.bot", "b.bot"},
       OK(onlyA),
       OK(both),
       reloadOK,
       true,
       head +
           R"~(fixed","message":"reloaded; daemon now has 2 agent profile(s)","fix_applied":true})~",
       reloadedOps},
      {"one missing, still",
       {"a.bot", "b.bot"},
       OK(onlyA),
       OK(onlyA),
       reloadOK,
       true,
       head + R"(error","message":"1 profile(s) still missing after reload","fix_applied":true,)"
              R"("detail":{"loaded":["a.bot"],"loaded_errors":[],"missing":["b.bot"]}})",
       reloadedOps},
      {"a load error only, without fix",
       {"a.bot"},
       OK(R"({"agent_profile_handles":["a.bot"],"profile_load_errors":[)" + loadError + "]}"),
       "",
       "",
       false,
       head +
           R"(warn","message":"0 profile(s) on disk are not loaded; run with --fix to reload",)"
           R"("detail":{"loaded":["a.bot"],"loaded_errors":[)" +
           loadError + R"(],"missing":null,"on_disk":["a.bot"]}})",
       checked},
      {"a load error that stays",
       {"a.bot"},
       OK(R"({"agent_profile_handles":["a.bot"],"profile_load_errors":[)" + loadError + "]}"),
       OK(R"({"agent_profile_handles":["a.bot"],"profile_load_errors":[)" + loadError + "]}"),
       reloadOK,
       true,
       head +
           R"(warn","message":"reload applied but 1 profile-load error(s) remain; run `vantle )"
           R"(bus reload-profiles` for details","fix_applied":true,"detail":{"loaded":["a.bot"],)"
           R"("loaded_errors":[)" +
           loadError + R"(],"missing":null}})",
       reloadedOps},
      {"reload refused",
       {"a.bot", "b.bot"},
       OK(onlyA),
       "",
       R"({"ok":false,"error":{"code":"FORBIDDEN","message":"no","retryable":false}})",
       true,
       head +
           R"(error","message":"reload-profiles failed","fix_error":"reload-profiles returned )"
           R"(error: \u0026{FORBIDDEN no false}",)" +
           missingDetail + "}",
       {"health", "health", "reload-profiles"}},
      {"re-query fails",
       {"a.bot", "b.bot"},
       OK(onlyA),
       R"({"ok":false,"error":{"code":"X","message":"down","retryable":true}})",
       reloadOK,
       true,
       head + R"(error","message":"could not re-query daemon after reload: daemon health )"
              R"(returned error: \u0026{X down true}"})",
       reloadedOps},
      {"counts only, too few",
       {"a.bot", "b.bot"},
       OK(R"({"profiles_loaded":1})"),
       "",
       "",
       true,
       head + R"(warn","message":"daemon reports only 1 profile(s) loaded but 2 exist on disk; )"
              R"(reinstall the daemon (`vantle bus install`) and rerun doctor"})",
       checked},
      {"counts only, enough",
       {"a.bot", "b.bot"},
       OK(R"({"profiles_loaded":2})"),
       "",
       "",
       true,
       head + R"(ok","message":"daemon reports 2 profile(s) loaded; reinstall the daemon )"
              R"((`vantle bus install`) for detailed inspection","detail":{"on_disk":["a.bot",)"
              R"("b.bot"],"profiles_loaded":2}})",
       checked},
      {"health without a result",
       {"a.bot"},
       R"({"ok":true})",
       "",
       "",
       true,
       head + R"(error","message":"could not query daemon profile state: daemon health result )"
              R"(was not an object"})",
       checked},
  };
  // Each case rebuilds the profiles on disk and restarts the daemon with its three scripted
  // answers.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteProfiles(c.files);
    Serve(c.before, c.after, c.reload);
    EXPECT_EQ(Text(checkDaemonProfiles(probe_, c.fix, paths_)), c.want);
    // A refused reload stops before the re-query, and the "counts only" and "no result" cases
    // never reload even with fix.
    EXPECT_EQ(Ops(), c.ops);
  }
}

TEST_F(DaemonProfilesTest, SkippedOrBrokenBeforeTheDaemonIsAsked) {
  // With no daemon bound on the socket the check is skipped as a "warn" before the disk is read.
  EXPECT_EQ(
      Text(checkDaemonProfiles(probe_, true, paths_)),
      R"({"name":"daemon_profiles","status":"warn","message":"skipped: daemon is not running"})");
  WriteFileOrDie(agents_, "x");
  Serve(OK("{}"), "", "");
  // The disk listing fails after the liveness probe and before the profile query, so the daemon
  // sees just one health request.
  doctorCheck check = checkDaemonProfiles(probe_, true, paths_);
  EXPECT_EQ(check.StatusWord, "error");
  EXPECT_EQ(check.Message,
            "could not enumerate profiles on disk: open " + agents_ + ": Not a directory");
  EXPECT_EQ(Ops(), Lines{"health"});
}

TEST_F(DoctorTest, AllSixChecksRunInOrder) {
  host_.isLinux = false;
  ScriptedProbe silent(0);
  // The first run has no `claude`, no agents directory, no backend and a silent probe, so the
  // result is not OK.
  doctorResult result = runDoctorChecks(host_, silent, false, paths_);
  EXPECT_FALSE(result.OK);
  EXPECT_EQ(result.Home, paths_.Home);
  Lines names;
  for (const doctorCheck& check : result.Checks) names.push_back(check.Name);
  EXPECT_EQ(names, (Lines{"claude_on_path", "agents_dir", "agent_profile_files", "daemon_installed",
                          "daemon_running", "daemon_profiles"}));

  // Each check sees the repairs of those before it; "fixed" counts as healthy.
  WriteFileOrDie(tmp_.Join("bin/claude"), "#!/bin/sh\n", 0755);
  host_.isLinux = true;
  ASSERT_TRUE(MkdirAll(tmp_.Join("cfg/systemd/user"), 0755));
  WriteFileOrDie(UnitPath(paths_.Home), "[Unit]\n", 0644);
  FakeDaemon daemon(paths_.Socket,
                    std::string(R"({"ok":true,"result":{"agent_profile_handles":[]}})"));
  ASSERT_TRUE(daemon.bound());
  SocketDaemonHealthProbe probe;
  result = runDoctorChecks(host_, probe, true, paths_);
  Lines statuses;
  for (const doctorCheck& check : result.Checks) statuses.push_back(check.StatusWord);
  // The agents_dir check creates the directory ("fixed"), so the profile check sees an empty
  // directory instead of a missing one.
  EXPECT_EQ(statuses, (Lines{"ok", "fixed", "ok", "ok", "ok", "ok"}));
  EXPECT_TRUE(result.OK);
  EXPECT_EQ(result.Checks[2].Message, "all agent profile files have 0600 permissions");
  // No systemctl call is made because the unit existed and the daemon answered, so no install or
  // reinstall was needed.
  EXPECT_TRUE(host_.systemctlCalls.empty());
}

}  // namespace doctor_test
}  // namespace vantle::service
