/*
 * Exercises the bus service commands end to end. Most tests run the built vantle binary with PATH
 * pointing at a directory whose systemctl records every invocation and answers as the test scripts
 * it. The tests then assert the exact sequence of systemctl calls, the printed JSON map and the
 * files left in a temporary directory. The `daemon` alias is mixed in alongside `bus` to show that
 * both reach the same handlers. The last test calls runServiceCommand in-process with a
 * ScriptedServiceHost to cover a system with no supported service manager.
 */
#include "cmd/service_commands.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "home/bus_config.h"
#include "home/paths.h"
#include "service/service_label.h"
#include "service/service_manager.h"
#include "testing/cli_process.h"
#include "testing/fake_systemctl.h"
#include "testing/scripted_service_host.h"
#include "testing/temp_dir.h"

namespace vantle::cmd {
namespace service_commands_test {

using ::vantle::testing::CLIResult;
using ::vantle::testing::FakeSystemctl;
using ::vantle::testing::PathExists;
using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::RunningDaemon;
using ::vantle::testing::RunVantle;
using ::vantle::testing::ScriptedServiceHost;
using ::vantle::testing::TempDir;
using ::vantle::testing::WriteFileOrDie;
using Lines = std::vector<std::string>;

// Exceptions are turned off, so output that is not JSON yields a discarded document. The
// expectation then fails and prints the raw output instead of throwing.
SortedJSON ParseServiceOut(const CLIResult& r) {
  SortedJSON doc = SortedJSON::parse(r.out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << r.out;
  return doc;
}

// The mask keeps the permission and special bits. A failed stat gives 0, so a missing file never
// equals 0600 or 0644.
mode_t FileMode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Symlinks are resolved so the path matches the binary path the unit records. If realpath fails,
// the input path is returned unchanged.
std::string Resolved(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  std::string out = resolved != nullptr ? resolved : path;
  ::free(resolved);
  return out;
}

// The built vantle run on Linux with a stand-in systemctl first on PATH, HOME
// and XDG_CONFIG_HOME in the test directory, the Vantle home vh and the
// Kestrune home k.
class SystemdCommandsTest : public ::testing::Test {
 protected:
  // Entries in extra are applied after the three base variables, so a test can override PATH, HOME
  // or XDG_CONFIG_HOME as well as add new variables.
  CLIResult Vantle(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {{"PATH", systemctl_.PathValue()},
                                              {"HOME", tmp_.path()},
                                              {"XDG_CONFIG_HOME", tmp_.Join("cfg")}};
    for (auto& [name, value] : extra) env[name] = value;
    return RunVantle(args, env);
  }
  CLIResult Install() { return Vantle({"bus", "install", "--home", vh_, "--kestrune-home", k_}); }

  TempDir tmp_;
  // This runs during member initialisation. tmp_ is declared first, so the directory exists before
  // the bin directory is made and before systemctl_ is built on it.
  std::string bin_ = [this] {
    ::mkdir(tmp_.Join("bin").c_str(), 0700);
    return tmp_.Join("bin");
  }();
  FakeSystemctl systemctl_{bin_};
  std::string vh_ = tmp_.Join("vh");
  std::string k_ = tmp_.Join("k");
  // The systemd unit name is the same label used for launchd with ".service" appended.
  std::string unit_ = service::launchdLabelForHome(vh_) + ".service";
  // The unit lives under XDG_CONFIG_HOME, which Vantle() sets to tmp/cfg.
  std::string unitPath_ = tmp_.Join("cfg/systemd/user/" + unit_);
};

TEST_F(SystemdCommandsTest, InstallPreparesTheHomeWritesTheUnitAndStartsIt) {
  VANTLE_REQUIRE_BINARY();
  CLIResult r = Install();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The order matters: reload, stop any running instance, enable and start the unit, then restart
  // it.
  EXPECT_EQ(systemctl_.Calls(), (Lines{"--user daemon-reload", "--user stop " + unit_,
                                      "--user enable --now " + unit_, "--user restart " + unit_}));

  const std::string binary = Resolved(testing::VantleBinary());
  // program_arguments carries the resolved binary path, which is the same path written into
  // ExecStart below.
  SortedJSON want = {
      {"ok", true},
      {"service_manager", "systemd"},
      {"label", service::launchdLabelForHome(vh_)},
      {"unit_name", unit_},
      {"home", vh_},
      {"kestrune_home", k_},
      {"socket_path", vh_ + "/daemon.sock"},
      {"history_path", vh_ + "/bus/history.sqlite"},
      {"unit_path", unitPath_},
      {"program_arguments", {binary, "bus", "run", "--home", vh_}},
      {"installed", true},
      {"loaded", true},
      {"owner_capability_path", vh_ + "/bus/capabilities/owner.cap"},
      {"owner_capability_new", true},
  };
  EXPECT_EQ(ParseServiceOut(r), want);
  // Printed in sorted key order, two blanks deep.
  EXPECT_TRUE(r.out.starts_with("{\n  \"history_path\": ")) << r.out;

  // The owner capability file must be readable by its owner only.
  EXPECT_EQ(FileMode(vh_ + "/bus/capabilities/owner.cap"), 0600u);
  EXPECT_TRUE(PathExists(vh_ + "/bus/history.sqlite"));
  // Install records the --kestrune-home value in the home's bus configuration.
  Result<bus::Paths> paths = bus::ResolvePaths(vh_);
  ASSERT_TRUE(paths);
  Result<bus::BusConfigFile> config = bus::ReadBusConfig(*paths);
  ASSERT_TRUE(config && config->found);
  EXPECT_EQ(config->config.kestrune_home, k_);

  const std::string unit = ReadFileOrEmpty(unitPath_);
  EXPECT_EQ(FileMode(unitPath_), 0644u);
  // Each ExecStart argument is written double-quoted. For example, the home becomes "\"" + vh_ +
  // "\"".
  EXPECT_NE(unit.find("\nExecStart=\"" + binary + "\" \"bus\" \"run\" \"--home\" \"" + vh_ +
                      "\"\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nStandardOutput=append:" + vh_ + "/logs/vantled.out.log\n"),
            std::string::npos);

  // Installing again keeps the capability and repeats the same four runs.
  systemctl_.ClearCalls();
  CLIResult again = Install();
  ASSERT_EQ(again.exitCode, 0) << again.err;
  // A second install finds the existing capability, so it reports that no new capability was
  // created.
  EXPECT_EQ(ParseServiceOut(again)["owner_capability_new"], false);
  EXPECT_EQ(systemctl_.Calls().size(), 4u);
}

TEST_F(SystemdCommandsTest, DryRunPrintsTheUnitAndTouchesNothing) {
  VANTLE_REQUIRE_BINARY();
  // `daemon install` takes the same handler as `bus install`, including --dry-run.
  CLIResult r = Vantle({"daemon", "install", "--dry-run", "--home", vh_, "--kestrune-home", k_});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  SortedJSON doc = ParseServiceOut(r);
  EXPECT_EQ(doc["dry_run"], true);
  EXPECT_TRUE(doc["unit"].get<std::string>().starts_with("[Unit]\nDescription="));
  EXPECT_EQ(doc["unit_path"], unitPath_);
  // A dry run reports the unit text and where it would go, but not the installed or loaded state.
  EXPECT_FALSE(doc.contains("installed"));
  // The unit text is one JSON string, its quotes escaped.
  EXPECT_NE(r.out.find("ExecStart=\\\""), std::string::npos);
  EXPECT_TRUE(systemctl_.Calls().empty());
  // A dry run creates neither the Vantle home nor the systemd configuration directory.
  EXPECT_FALSE(PathExists(vh_));
  EXPECT_FALSE(PathExists(tmp_.Join("cfg")));
}

TEST_F(SystemdCommandsTest, KestruneHomeOfInstallAndOfStatus) {
  VANTLE_REQUIRE_BINARY();
  auto dryRunHome = [&](std::map<std::string, std::string> env) {
    return ParseServiceOut(Vantle({"bus", "install", "--dry-run", "--home", vh_}, env))
        ["kestrune_home"];
  };
  auto statusHome = [&](std::map<std::string, std::string> env) {
    return ParseServiceOut(Vantle({"bus", "status", "--home", vh_}, env))["kestrune_home"];
  };
  // With no flag, no environment variable and no configuration, the Kestrune home defaults to
  // "kestrune" under HOME, which is tmp_ here.
  EXPECT_EQ(dryRunHome({}), tmp_.Join("kestrune"));
  EXPECT_EQ(dryRunHome({{"KESTRUNE_HOME", tmp_.Join("env-k")}}), tmp_.Join("env-k"));

  Result<bus::Paths> paths = bus::ResolvePaths(vh_);
  ASSERT_TRUE(paths);
  ASSERT_TRUE(bus::EnsureBaseDirs(*paths));
  // Writing a configuration makes the stored Kestrune home visible to both install and status.
  ASSERT_TRUE(bus::WriteBusConfig(bus::BusConfig{1, tmp_.Join("cfg-k")}, *paths));
  // Install: the flag, then KESTRUNE_HOME, then the configuration.
  EXPECT_EQ(dryRunHome({}), tmp_.Join("cfg-k"));
  EXPECT_EQ(dryRunHome({{"KESTRUNE_HOME", tmp_.Join("env-k")}}), tmp_.Join("env-k"));
  // Status: the configuration, then KESTRUNE_HOME.
  EXPECT_EQ(statusHome({{"KESTRUNE_HOME", tmp_.Join("env-k")}}), tmp_.Join("cfg-k"));
}

TEST_F(SystemdCommandsTest, StatusReportsTheUnitAndAFailedQuery) {
  VANTLE_REQUIRE_BINARY();
  ASSERT_EQ(Install().exitCode, 0);
  systemctl_.ClearCalls();

  CLIResult r = Vantle({"bus", "status", "--home", vh_});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  SortedJSON doc = ParseServiceOut(r);
  EXPECT_EQ(doc["supported"], true);
  EXPECT_EQ(doc["installed"], true);
  // Without a scripted "active" answer, the unit is installed but not reported as loaded. Status
  // makes exactly one systemctl call.
  EXPECT_EQ(doc["loaded"], false);
  EXPECT_EQ(doc["message"], "");
  EXPECT_EQ(systemctl_.Calls(), Lines{"--user is-active " + unit_});

  systemctl_.Answer("is-active", "active\n", 0);
  EXPECT_EQ(ParseServiceOut(Vantle({"daemon", "status", "--home", vh_}))["loaded"], true);

  // A failed is-active query still exits 0. It turns supported false and reports a message made of
  // the command, its exit status, its output and the unsupported sentence.
  systemctl_.Answer("is-active", "Failed to connect to bus: No medium found\n", 1);
  CLIResult failed = Vantle({"bus", "status", "--home", vh_});
  ASSERT_EQ(failed.exitCode, 0) << failed.err;
  SortedJSON down = ParseServiceOut(failed);
  EXPECT_EQ(down["supported"], false);
  EXPECT_EQ(down["loaded"], false);
  EXPECT_EQ(down["installed"], true);
  EXPECT_EQ(down["message"],
            "systemctl --user is-active " + unit_ +
                " failed: exit status 1: Failed to connect to bus: No medium found. " +
                service::unsupportedPersistentServiceMessage("status"));
}

TEST_F(SystemdCommandsTest, StartNeedsTheUnitAndStopOnlyStopsAnActiveOne) {
  VANTLE_REQUIRE_BINARY();
  // Start checks for the unit file before calling systemctl, so it fails without touching
  // systemctl.
  CLIResult notInstalled = Vantle({"bus", "start", "--home", vh_});
  EXPECT_EQ(notInstalled.exitCode, 1);
  EXPECT_EQ(notInstalled.out, "");
  EXPECT_EQ(notInstalled.err,
            "systemd user service is not installed; run `vantle bus install` first\n");
  EXPECT_TRUE(systemctl_.Calls().empty());

  ASSERT_EQ(Install().exitCode, 0);
  systemctl_.ClearCalls();
  CLIResult started = Vantle({"daemon", "start", "--home", vh_});
  ASSERT_EQ(started.exitCode, 0) << started.err;
  EXPECT_EQ(ParseServiceOut(started)["loaded"], true);
  // Start reloads the unit files and then starts the unit. It does not enable or restart it.
  EXPECT_EQ(systemctl_.Calls(), (Lines{"--user daemon-reload", "--user start " + unit_}));

  systemctl_.ClearCalls();
  CLIResult idle = Vantle({"bus", "stop", "--home", vh_});
  ASSERT_EQ(idle.exitCode, 0) << idle.err;
  // When is-active does not report active, stop only asks and never calls systemctl stop.
  EXPECT_EQ(systemctl_.Calls(), Lines{"--user is-active " + unit_});

  systemctl_.ClearCalls();
  systemctl_.Answer("is-active", "active\n", 0);
  systemctl_.Answer("stop", "", 0);
  CLIResult stopped = Vantle({"bus", "stop", "--home", vh_});
  ASSERT_EQ(stopped.exitCode, 0) << stopped.err;
  SortedJSON doc = ParseServiceOut(stopped);
  EXPECT_EQ(doc["installed"], true);
  EXPECT_EQ(doc["loaded"], false);
  EXPECT_EQ(systemctl_.Calls(), (Lines{"--user is-active " + unit_, "--user stop " + unit_}));

  // A failing start is the command's error.
  systemctl_.Answer("start", "Job failed.\n", 1);
  CLIResult failed = Vantle({"bus", "start", "--home", vh_});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.err, "systemctl --user start " + unit_ + " failed: exit status 1: Job failed.. " +
                            service::unsupportedPersistentServiceMessage("start") + "\n");
}

TEST_F(SystemdCommandsTest, UninstallOfAGoneUnitSucceeds) {
  VANTLE_REQUIRE_BINARY();
  // Disabling a unit that does not exist is treated as already uninstalled rather than as an
  // error.
  systemctl_.Answer("disable", "Unit file " + unit_ + " does not exist.\n", 1);
  CLIResult r = Vantle({"bus", "uninstall", "--home", vh_});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  SortedJSON doc = ParseServiceOut(r);
  EXPECT_EQ(doc["installed"], false);
  EXPECT_EQ(doc["loaded"], false);
  // After uninstall, kestrune_home is reported empty and program_arguments is null.
  EXPECT_EQ(doc["kestrune_home"], "");
  EXPECT_TRUE(doc["program_arguments"].is_null());
  EXPECT_EQ(doc["unit_path"], unitPath_);
  // Uninstall disables and stops the unit first, then reloads.
  EXPECT_EQ(systemctl_.Calls(), (Lines{"--user disable --now " + unit_, "--user daemon-reload"}));
}

TEST_F(SystemdCommandsTest, UninstallRemovesTheUnitAndLeavesTheHome) {
  VANTLE_REQUIRE_BINARY();
  ASSERT_EQ(Install().exitCode, 0);
  CLIResult r = Vantle({"daemon", "uninstall", "--home", vh_});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The unit file is removed, but the home's history database and configuration are kept.
  EXPECT_FALSE(PathExists(unitPath_));
  EXPECT_TRUE(PathExists(vh_ + "/bus/history.sqlite"));
  EXPECT_TRUE(PathExists(vh_ + "/bus/config.json"));

  // Any other disable failure fails the command, and systemctl's output appears in the error.
  systemctl_.Answer("disable", "Access denied\n", 1);
  CLIResult refused = Vantle({"bus", "uninstall", "--home", vh_});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("Access denied"), std::string::npos) << refused.err;
}

TEST_F(SystemdCommandsTest, InstallEndsADaemonStillServingTheHome) {
  VANTLE_REQUIRE_BINARY();
  // The home is initialised so that a daemon started directly, outside the service manager, can
  // serve it.
  ASSERT_EQ(Vantle({"bus", "init", "--home", vh_}).exitCode, 0);
  RunningDaemon daemon(vh_, tmp_.path(), {{"HOME", tmp_.path()}});
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Stderr();
  CLIResult r = Install();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Install must end the old daemon. The assertion treats -1 as the daemon never exiting, and its
  // socket must be gone afterwards.
  int status = daemon.WaitExit();
  ASSERT_NE(status, -1) << "the old daemon kept running";
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_FALSE(PathExists(vh_ + "/daemon.sock"));
}

TEST_F(SystemdCommandsTest, PositionalArgumentsAreRefused) {
  VANTLE_REQUIRE_BINARY();
  // Each case names the expected stderr text. A flag before the positional, as in the stop case,
  // does not excuse the positional.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"bus", "install", "extra"}, "bus install does not accept positional arguments\n"},
      {{"bus", "start", "x"}, "bus start does not accept positional arguments\n"},
      {{"daemon", "stop", "--home", "/h", "x"}, "bus stop does not accept positional arguments\n"},
      {{"bus", "status", "x"}, "bus status does not accept positional arguments\n"},
      {{"daemon", "uninstall", "x"}, "bus uninstall does not accept positional arguments\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    CLIResult r = Vantle(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Every refusal happens during parsing, before any systemctl call.
  EXPECT_TRUE(systemctl_.Calls().empty());
}

// On a system with neither service manager, status reports it and every other
// command refuses with the sentence naming it.
TEST(UnsupportedPlatformTest, StatusReportsAndTheOthersRefuse) {
  TempDir tmp;
  ScriptedServiceHost host;
  const std::string home = tmp.Join("vh");
  std::ostringstream out, err;
  // The command environment is fixed and empty, so nothing is read from the test process's
  // environment.
  CommandEnv cli{out, err, Environment::Fixed({})};
  // On an unsupported system, status still succeeds. Its map has no label or unit keys and carries
  // the unsupported sentence as its message.
  ASSERT_TRUE(runServiceCommand(cli, host, "status", {"--home", home}));
  SortedJSON doc = SortedJSON::parse(out.str());
  SortedJSON want = {{"ok", true},
                     {"supported", false},
                     {"installed", false},
                     {"loaded", false},
                     {"home", home},
                     {"socket_path", home + "/daemon.sock"},
                     {"history_path", home + "/bus/history.sqlite"},
                     {"message", service::unsupportedPersistentServiceMessage("status")}};
  EXPECT_EQ(doc, want);
  EXPECT_EQ(service::unsupportedPersistentServiceMessage("status"),
            "vantle bus status supports macOS launchd and Linux systemd --user; run `vantle bus "
            "run` under your user service manager as a foreground fallback");

  // Every other word fails with the sentence for that word and prints nothing.
  for (const std::string word : {"install", "start", "stop", "uninstall"}) {
    SCOPED_TRACE(word);
    // The output buffer is reset for each word so that each check sees only that word's output.
    out.str("");
    Status refused = runServiceCommand(cli, host, word, {"--home", home});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), service::unsupportedPersistentServiceMessage(word));
    EXPECT_EQ(out.str(), "");
  }
  // No command on an unsupported system creates the Vantle home.
  EXPECT_FALSE(testing::PathExists(home));
}

}  // namespace service_commands_test
}  // namespace vantle::cmd
