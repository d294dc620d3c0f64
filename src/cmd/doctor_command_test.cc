#include "cmd/doctor_command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "service/service_label.h"
#include "testing/cli_process.h"
#include "testing/fake_systemctl.h"
#include "testing/profile_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::cmd {
namespace doctor_command_test {

using ::vantle::testing::CLIResult;
using ::vantle::testing::FakeSystemctl;
using ::vantle::testing::PathExists;
using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::RunVantle;
using ::vantle::testing::TempDir;
using ::vantle::testing::WaitUntil;
using ::vantle::testing::WriteFileOrDie;
using Lines = std::vector<std::string>;

// Masks with 07777 so the setuid, setgid and sticky bits count too, and uses lstat so a symlink
// reports its own mode; a path lstat cannot read yields 0, which never equals the 0700 or 0600 the
// tests expect.
mode_t PermissionBits(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The built vantle run on Linux with VANTLE_HOME h, a stand-in claude and a
// stand-in systemctl first on PATH, and HOME and XDG_CONFIG_HOME in the test
// directory, so that `--fix` installs h's service under the test directory
// and never asks a real service manager.
class DoctorCommandTest : public ::testing::Test {
 protected:
  // The stub is an executable shell script that exits 0, which is enough for claude_on_path to
  // report ok with this path; bin_ already exists here because member initializers run before the
  // constructor body.
  DoctorCommandTest() { WriteFileOrDie(bin_ + "/claude", "#!/bin/sh\nexit 0\n", 0755); }
  ~DoctorCommandTest() override { StopDaemon(); }

  // HOME and XDG_CONFIG_HOME both point into tmp_, so `bus install` writes its unit under
  // cfg/systemd/user, exactly where unitPath_ looks for it.
  CLIResult Vantle(const std::vector<std::string>& args) {
    return RunVantle(args, {{"PATH", systemctl_.PathValue()},
                            {"HOME", tmp_.path()},
                            {"XDG_CONFIG_HOME", tmp_.Join("cfg")},
                            {"VANTLE_HOME", h_}});
  }

  // From now on the stand-in's `restart` starts the daemon on h, as the
  // unit would, and returns once it answers, or after 7 s: within the 10 s
  // every systemctl run is given, so a slow start is the doctor's to wait for.
  void RestartStartsTheDaemon() {
    // Single quotes keep a binary path with blanks intact inside the shell script built below.
    const std::string bin = "'" + testing::VantleBinary() + "'";
    // The script starts `bus run` in the background, appending its output to daemon.log, then
    // polls every 0.05 s until the socket exists and `daemon health` succeeds; it exits 0 at the
    // deadline as well, so restart itself never reports a failure and only the doctor's own
    // probing decides the outcome.
    systemctl_.RunFirst("restart", "nohup " + bin + " bus run --home '" + h_ + "' >>'" +
                                       tmp_.Join("daemon.log") +
                                       "' 2>&1 </dev/null &\n"
                                       "end=$(($(date +%s) + 7))\n"
                                       "until [ -S '" + h_ + "/daemon.sock' ] && " +
                                       bin + " daemon health --home '" + h_ +
                                       "' >/dev/null 2>&1; do\n"
                                       "  [ \"$(date +%s)\" -ge \"$end\" ] && exit 0; sleep 0.05\n"
                                       "done\n");
  }

  // Ends a daemon the stand-in started and waits for it to clean up.
  void StopDaemon() {
    // An empty read (no pid file) means no daemon was started, so there is nothing to stop;
    // std::stoi throws if the file holds no number.
    const std::string pid = ReadFileOrEmpty(h_ + "/daemon.pid");
    if (pid.empty()) return;
    ::kill(std::stoi(pid), SIGTERM);
    // The pid file disappearing is taken as the sign that the daemon finished its cleanup; on a
    // timeout the daemon log is printed to explain why.
    EXPECT_TRUE(WaitUntil([&] { return !PathExists(h_ + "/daemon.pid"); }))
        << ReadFileOrEmpty(tmp_.Join("daemon.log"));
  }

  // The checks of a printed document by name.
  static std::map<std::string, SortedJSON> Checks(const CLIResult& r) {
    // A document that is not a JSON object fails the test and yields an empty map, so later
    // lookups by name find nothing instead of crashing.
    SortedJSON doc = ParseJSON(r.out);
    EXPECT_TRUE(doc.is_object()) << r.out;
    std::map<std::string, SortedJSON> out;
    if (!doc.is_object()) return out;
    // A check without a name lands under the empty key, and a repeated name keeps the last check
    // printed.
    for (const SortedJSON& check : doc["checks"]) out[check.value("name", "")] = check;
    return out;
  }

  // Declaration order matters: tmp_ comes first because bin_, h_ and the unit paths are built from
  // its path, and bin_ comes before systemctl_, which is constructed in that directory.
  TempDir tmp_;
  // Creates the bin directory with mode 0700 and ignores a failure; the claude write in the
  // constructor would fail instead.
  std::string bin_ = [this] {
    ::mkdir(tmp_.Join("bin").c_str(), 0700);
    return tmp_.Join("bin");
  }();
  FakeSystemctl systemctl_{bin_};
  // Nothing creates h_ up front, so a test starts from a home that does not exist unless it makes
  // one.
  std::string h_ = tmp_.Join("h");
  // The unit name is the label derived from h_ plus ".service", the same name the recorded
  // systemctl commands must carry.
  std::string unitName_ = service::launchdLabelForHome(h_) + ".service";
  std::string unitPath_ = tmp_.Join("cfg/systemd/user/" + unitName_);
};

// Without --fix the doctor must only report: it leaves the home uncreated and calls no systemctl,
// and four warnings give exit status 2.
TEST_F(DoctorCommandTest, FreshHomeWithoutFix) {
  VANTLE_REQUIRE_BINARY();
  CLIResult r = Vantle({"doctor"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "");
  OrderedJSON want = {
      {"ok", false},
      {"home", h_},
      {"checks",
       {
           {{"name", "claude_on_path"},
            {"status", "ok"},
            {"message", "claude is on PATH"},
            {"detail", {{"path", bin_ + "/claude"}}}},
           {{"name", "agents_dir"},
            {"status", "warn"},
            {"message",
             "agents directory " + h_ + "/agents does not exist; run with --fix to create it"}},
           {{"name", "agent_profile_files"},
            {"status", "ok"},
            {"message", "no agent profiles to check"}},
           {{"name", "daemon_installed"},
            {"status", "warn"},
            {"message",
             "systemd user unit missing; run with --fix to invoke `vantle bus install`"}},
           {{"name", "daemon_running"},
            {"status", "warn"},
            {"message", "daemon is not responding on " + h_ +
                            "/daemon.sock; run with --fix to reinstall and kickstart"}},
           {{"name", "daemon_profiles"},
            {"status", "warn"},
            {"message", "skipped: daemon is not running"}},
       }},
  };
  // Compares the exact encoding with indent 2 and a trailing newline, so key order and check order
  // both matter here.
  EXPECT_EQ(r.out, EncodeJSON(want, 2) + "\n");
  EXPECT_TRUE(systemctl_.Calls().empty());
  EXPECT_FALSE(PathExists(h_));
}

TEST_F(DoctorCommandTest, FixWhenTheServiceNeverStartsTheDaemon) {
  VANTLE_REQUIRE_BINARY();
  CLIResult r = Vantle({"doctor", "--fix"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "");
  std::map<std::string, SortedJSON> checks = Checks(r);
  EXPECT_EQ(checks["agents_dir"], (SortedJSON{{"name", "agents_dir"},
                                              {"status", "fixed"},
                                              {"message", "created " + h_ + "/agents (0700)"},
                                              {"fix_applied", true}}));
  // The newly created agents directory holds no profiles, yet this message is the one reported
  // rather than "no agent profiles to check".
  EXPECT_EQ(checks["agent_profile_files"]["message"],
            "all agent profile files have 0600 permissions");
  EXPECT_EQ(checks["daemon_installed"], (SortedJSON{{"name", "daemon_installed"},
                                                    {"status", "fixed"},
                                                    {"message", "ran `vantle bus install`"},
                                                    {"fix_applied", true}}));
  // 30 probes after the reinstall, then the hint naming the default log.
  EXPECT_EQ(checks["daemon_running"],
            (SortedJSON{{"name", "daemon_running"},
                        {"status", "error"},
                        {"message",
                         "daemon still not responding after reinstall; check `vantle bus status` "
                         "and ~/.vantle/logs/vantled.err.log"}}));
  EXPECT_EQ(checks["daemon_profiles"]["status"], "warn");
  EXPECT_EQ(PermissionBits(h_ + "/agents"), 0700u);
  EXPECT_TRUE(PathExists(unitPath_));
  // Two installs: the one of daemon_installed and the one of daemon_running.
  const Lines install = {"--user daemon-reload", "--user stop " + unitName_,
                         "--user enable --now " + unitName_, "--user restart " + unitName_};
  // Builds the expected log as two copies of the four install commands in a row.
  Lines twice = install;
  twice.insert(twice.end(), install.begin(), install.end());
  EXPECT_EQ(systemctl_.Calls(), twice);
}

// A profile written with mode 0644 gives the fix something to tighten; its old mode must appear in
// the detail.
TEST_F(DoctorCommandTest, FixInstallsAServiceThatAnswers) {
  VANTLE_REQUIRE_BINARY();
  RestartStartsTheDaemon();
  ASSERT_EQ(::mkdir(h_.c_str(), 0700), 0);
  const std::string profile =
      testing::WriteAgentProfile(h_, {.handle = "acme.helper", .mode = 0644});

  CLIResult r = Vantle({"doctor", "--fix"});
  // On failure the document and the daemon log are shown together to tell a doctor fault from a
  // daemon that never started.
  EXPECT_EQ(r.exitCode, 0) << r.out << ReadFileOrEmpty(tmp_.Join("daemon.log"));
  EXPECT_EQ(r.err, "");
  // Checks() ignores top-level keys, so this prefix test pins "ok" as the first key and true.
  EXPECT_TRUE(r.out.starts_with("{\n  \"ok\": true,\n  \"home\": ")) << r.out;
  std::map<std::string, SortedJSON> checks = Checks(r);
  EXPECT_EQ(checks["agents_dir"]["message"], h_ + "/agents mode 0700");
  EXPECT_EQ(checks["agent_profile_files"],
            (SortedJSON{
                {"name", "agent_profile_files"},
                {"status", "fixed"},
                {"message", "chmod 0600 on 1 profile file(s)"},
                {"fix_applied", true},
                {"detail",
                 {{"fixed", {{{"path", profile}, {"mode", "0644"}, {"action", "chmod_0600"}}}}}}}));
  EXPECT_EQ(checks["daemon_installed"]["status"], "fixed");
  // The install of daemon_installed already started the daemon.
  EXPECT_EQ(checks["daemon_running"],
            (SortedJSON{{"name", "daemon_running"},
                        {"status", "ok"},
                        {"message", "daemon responds to health on " + h_ + "/daemon.sock"}}));
  EXPECT_EQ(checks["daemon_profiles"],
            (SortedJSON{{"name", "daemon_profiles"},
                        {"status", "ok"},
                        {"message", "daemon has 1 agent profile(s) loaded"},
                        {"detail", {{"loaded", {"acme.helper"}}}}}));
  EXPECT_EQ(PermissionBits(profile), 0600u);
  // Four calls mean a single install: daemon_running found the daemon already answering and did
  // not reinstall.
  EXPECT_EQ(systemctl_.Calls().size(), 4u);
}

// The unit is installed while restart still starts nothing, so the doctor meets an installed
// service with no daemon; ClearCalls leaves only the doctor's own commands in the log.
TEST_F(DoctorCommandTest, FixReinstallsAnInstalledDaemonThatDoesNotAnswer) {
  VANTLE_REQUIRE_BINARY();
  ASSERT_EQ(Vantle({"bus", "install"}).exitCode, 0);
  ASSERT_TRUE(PathExists(unitPath_));
  RestartStartsTheDaemon();
  systemctl_.ClearCalls();

  CLIResult r = Vantle({"doctor", "--fix"});
  EXPECT_EQ(r.exitCode, 0) << r.out << ReadFileOrEmpty(tmp_.Join("daemon.log"));
  std::map<std::string, SortedJSON> checks = Checks(r);
  EXPECT_EQ(checks["daemon_installed"],
            (SortedJSON{{"name", "daemon_installed"},
                        {"status", "ok"},
                        {"message", "systemd user unit installed at " + unitPath_}}));
  EXPECT_EQ(
      checks["daemon_running"],
      (SortedJSON{{"name", "daemon_running"},
                  {"status", "fixed"},
                  {"message", "daemon reinstalled and is responding on " + h_ + "/daemon.sock"},
                  {"fix_applied", true}}));
  EXPECT_EQ(checks["daemon_profiles"]["message"], "daemon has 0 agent profile(s) loaded");
  // Four calls here are the one reinstall made by daemon_running; daemon_installed found the unit
  // and ran nothing.
  EXPECT_EQ(systemctl_.Calls().size(), 4u);

  // Checked again without --fix, everything is in order.
  CLIResult again = Vantle({"doctor"});
  // The daemon started by the reinstall is still running, so the plain check passes with exit
  // status 0.
  EXPECT_EQ(again.exitCode, 0) << again.out;
}

// Argument errors give exit status 1 and print nothing on stdout, unlike the status 2 of a
// finished check.
TEST_F(DoctorCommandTest, FlagsAndArguments) {
  VANTLE_REQUIRE_BINARY();
  CLIResult extra = Vantle({"doctor", "now"});
  EXPECT_EQ(extra.exitCode, 1);
  EXPECT_EQ(extra.out, "");
  EXPECT_EQ(extra.err, "doctor does not accept positional arguments\n");

  CLIResult bogus = Vantle({"doctor", "--bogus"});
  EXPECT_EQ(bogus.exitCode, 1);
  // The flag parser names the unknown flag with a single dash, whatever number of dashes was
  // typed.
  EXPECT_TRUE(
      bogus.err.starts_with("flag provided but not defined: -bogus\n"
                            "Usage of vantle doctor:\n"))
      << bogus.err;
  // The usage text must include the description of --fix.
  EXPECT_NE(bogus.err.find("Apply safe repairs"), std::string::npos) << bogus.err;

  // --home chooses the home that is checked.
  const std::string other = tmp_.Join("other");
  CLIResult r = Vantle({"doctor", "--home", other});
  EXPECT_EQ(r.exitCode, 2);
  SortedJSON doc = ParseJSON(r.out);
  EXPECT_EQ(doc["home"], other);
  // Index 1 is agents_dir, by the check order shown in FreshHomeWithoutFix.
  EXPECT_EQ(doc["checks"][1]["message"],
            "agents directory " + other + "/agents does not exist; run with --fix to create it");
}

}  // namespace doctor_command_test
}  // namespace vantle::cmd
