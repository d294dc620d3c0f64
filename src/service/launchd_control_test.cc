/*
 * Tests the launchd control through the bus command entry points and its own helpers, with a
 * scripted host that records each launchctl call as its arguments joined by spaces and records
 * each requested sleep. Expected call lists pin the exact order, including the GUI domain print
 * before every service target. Other cases check the result maps, the files written or left alone,
 * the retry timing of bootstrap and the texts that mark domain refusals and transient failures.
 */
#include "service/launchd_control.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "home/bus_config.h"
#include "service/bus_service.h"
#include "service/launch_agent_plist.h"
#include "service/service_label.h"
#include "testing/cli_process.h"
#include "testing/scoped_env.h"
#include "testing/scripted_service_host.h"
#include "testing/temp_dir.h"

namespace vantle::service {
namespace launchd_control_test {

using ::vantle::testing::PathExists;
using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::ScopedEnv;
using ::vantle::testing::ScriptedServiceHost;
using ::vantle::testing::TempDir;
using ::vantle::testing::ToolExit;
using ::vantle::testing::WriteFileOrDie;
using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

// A macOS host in a test directory: HOME is the directory, the Vantle home
// vh in it, the Kestrune home k, and launchctl answers from the test's script.
class LaunchdControlTest : public ::testing::Test {
 protected:
  // A shell script stands in for the executable; both home variables are cleared so the homes come
  // only from the arguments and HOME, e.g. an empty Kestrune home resolves to HOME/kestrune.
  void SetUp() override {
    WriteFileOrDie(binary_, "#!/bin/sh\n", 0755);
    host_.macOS = true;
    host_.env["KESTRUNE_HOME"] = "";
    host_.env["VANTLE_HOME"] = "";
  }

  // HOME is the temp dir, so the agent plist sits under its Library/LaunchAgents, named by the
  // label.
  std::string Plist() const {
    return tmp_.Join("Library/LaunchAgents/" + label_ + ".plist");
  }
  // The plist the install writes, for starts and stops to find.
  void WritePlist() const {
    ::mkdir(tmp_.Join("Library").c_str(), 0700);
    ::mkdir(tmp_.Join("Library/LaunchAgents").c_str(), 0700);
    WriteFileOrDie(Plist(), "<plist/>\n", 0644);
  }

  // Members initialise in declaration order: tmp_ must exist before HOME is pointed at it and
  // before vh_, binary_ and label_ are derived from it.
  TempDir tmp_;
  ScopedEnv home_{"HOME", tmp_.path()};
  ScriptedServiceHost host_;
  std::string vh_ = tmp_.Join("vh");
  std::string binary_ = tmp_.Join("vantle");
  // The label depends on the Vantle home, so each test directory gets its own.
  std::string label_ = launchdLabelForHome(vh_);
  std::string gui_ = "gui/" + std::to_string(::getuid());
  std::string user_ = "user/" + std::to_string(::getuid());
};

// With no script every launchctl call succeeds, so the service print finds the job loaded and
// install boots it out before bootstrapping.
TEST_F(LaunchdControlTest, InstallOverALoadedJobUnloadsFreesAndLoadsAgain) {
  Result<SortedJSON> got = busInstall(host_, vh_, tmp_.Join("k"), binary_, false);
  ASSERT_TRUE(got) << got.error().message();
  const std::string service = gui_ + "/" + label_;
  // Eight calls: four actions, each preceded by a GUI domain print, the first action being the
  // service print.
  EXPECT_EQ(host_.launchctlCalls,
            (Calls{"print " + gui_, "print " + service, "print " + gui_, "bootout " + service,
                   "print " + gui_, "bootstrap " + gui_ + " " + Plist(), "print " + gui_,
                   "kickstart " + service}));

  const SortedJSON& m = *got;
  EXPECT_EQ(m["ok"], true);
  EXPECT_EQ(m["service_manager"], "launchd");
  EXPECT_EQ(m["label"], label_);
  EXPECT_EQ(m["home"], vh_);
  EXPECT_EQ(m["kestrune_home"], tmp_.Join("k"));
  EXPECT_EQ(m["socket_path"], vh_ + "/daemon.sock");
  EXPECT_EQ(m["history_path"], vh_ + "/bus/history.sqlite");
  EXPECT_EQ(m["plist_path"], Plist());
  EXPECT_EQ(m["program_arguments"], SortedJSON({binary_, "bus", "run", "--home", vh_}));
  EXPECT_EQ(m["installed"], true);
  EXPECT_EQ(m["loaded"], true);
  EXPECT_EQ(m["owner_capability_new"], true);
  EXPECT_EQ(m["owner_capability_path"], vh_ + "/bus/capabilities/owner.cap");
  // Nine base keys plus installed, loaded and the two owner capability keys.
  EXPECT_EQ(m.size(), 13u);

  Result<launchAgentConfig> cfg = newLaunchAgentConfig(host_, vh_, tmp_.Join("k"), binary_);
  ASSERT_TRUE(cfg);
  // The written plist must be byte-identical to one rebuilt from the same record.
  EXPECT_EQ(ReadFileOrEmpty(Plist()), buildLaunchAgentPlist(*cfg));
  EXPECT_TRUE(PathExists(vh_ + "/bus/history.sqlite"));
  Result<bus::BusConfigFile> config = bus::ReadBusConfig(cfg->Paths);
  ASSERT_TRUE(config && config->found);
  EXPECT_EQ(config->config.kestrune_home, tmp_.Join("k"));

  // A second install keeps the capability.
  Result<SortedJSON> again = busInstall(host_, vh_, tmp_.Join("k"), binary_, false);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)["owner_capability_new"], false);
}

// An empty Kestrune home falls back to HOME/kestrune even in a dry run.
TEST_F(LaunchdControlTest, DryRunReturnsThePlistAndTouchesNothing) {
  Result<SortedJSON> got = busInstall(host_, vh_, "", binary_, true);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["dry_run"], true);
  EXPECT_TRUE((*got)["plist"].get<std::string>().starts_with("<?xml"));
  EXPECT_EQ((*got)["kestrune_home"], tmp_.Join("kestrune"));
  EXPECT_FALSE(got->contains("installed"));
  EXPECT_TRUE(host_.launchctlCalls.empty());
  EXPECT_FALSE(PathExists(vh_));
  EXPECT_FALSE(PathExists(tmp_.Join("Library")));
}

// Each case lists launchctl's answers in order, the calls and sleeps expected, and the exact error
// text, "" meaning success.
TEST_F(LaunchdControlTest, BootstrapRetriesOnlyTransientFailures) {
  struct Case {
    std::vector<service::ToolRun> answers;
    size_t attempts;
    std::vector<Duration> sleeps;
    std::string error;  // "" for success
  } cases[] = {
      {{ToolExit(5, "Bootstrap failed: 5: Input/output error\n"),
        ToolExit(5, "Bootstrap failed: 5: Input/output error\n"), ToolExit(0)},
       3,
       {500ms, 1s},
       ""},
      {{ToolExit(5, "Bootstrap failed: 5: Input/output error\n"),
        ToolExit(5, "Bootstrap failed: 5: Input/output error\n"),
        ToolExit(5, "Bootstrap failed: 5: Input/output error\n")},
       3,
       {500ms, 1s},
       "launchctl bootstrap gui/1 /p.plist failed: exit status 5: Bootstrap failed: 5: "
       "Input/output error"},
      {{ToolExit(37, "Bootstrap failed: 37: Operation already in progress\n")},
       1,
       {},
       "launchctl bootstrap gui/1 /p.plist failed: exit status 37: Bootstrap failed: 37: "
       "Operation already in progress"},
      {{ToolExit(1)}, 1, {}, "launchctl bootstrap gui/1 /p.plist failed: exit status 1"},
  };
  // A fresh host per case keeps calls and sleeps from piling up across cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ScriptedServiceHost host;
    size_t next = 0;
    // at() throws if bootstrap asks for more answers than the case gives.
    host.launchctl = [&](const std::vector<std::string>&) { return c.answers.at(next++); };
    Status loaded = launchdBootstrapWithRetry(host, "gui/1", "/p.plist");
    EXPECT_EQ(host.launchctlCalls.size(), c.attempts);
    EXPECT_EQ(host.sleeps, c.sleeps);
    if (c.error.empty()) {
      EXPECT_TRUE(loaded) << loaded.error().message();
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message(), c.error);
    }
  }
}

// The GUI print fails with a mixed-case refusal, so every service target and the bootstrap move to
// the user domain while the probe itself keeps printing the GUI domain.
TEST_F(LaunchdControlTest, RefusedGUIDomainMovesEveryTargetToTheUserDomain) {
  WritePlist();
  host_.launchctl = [&](const std::vector<std::string>& args) {
    if (args == std::vector<std::string>{"print", gui_}) {
      return ToolExit(125, "Bad request.\nCould NOT print domain: 125: Domain does not exist\n");
    }
    // Service prints answer not found, so the job counts as not loaded and start must bootstrap
    // it.
    if (args[0] == "print") return ToolExit(113, "Could not find service \"x\" in domain");
    return ToolExit(0);
  };
  Result<SortedJSON> started = busStart(host_, vh_);
  ASSERT_TRUE(started) << started.error().message();
  const std::string service = user_ + "/" + label_;
  EXPECT_EQ(host_.launchctlCalls,
            (Calls{"print " + gui_, "print " + service, "print " + gui_,
                   "bootstrap " + user_ + " " + Plist(), "print " + gui_, "kickstart " + service}));
  EXPECT_EQ((*started)["installed"], true);
  EXPECT_EQ((*started)["loaded"], true);
}

// No plist yet: status reports not installed, and the not-found print makes it not loaded without
// an error.
TEST_F(LaunchdControlTest, ServiceThatCannotBeFoundIsNotLoaded) {
  host_.launchctl = [&](const std::vector<std::string>& args) {
    if (args[0] == "print" && args[1] != gui_) {
      return ToolExit(113, "could not find service \"" + label_ + "\" in domain for port\n");
    }
    return ToolExit(0);
  };
  Result<SortedJSON> status = busStatus(host_, vh_);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ((*status)["supported"], true);
  EXPECT_EQ((*status)["installed"], false);
  EXPECT_EQ((*status)["loaded"], false);

  WritePlist();
  host_.launchctlCalls.clear();
  Result<SortedJSON> stopped = busStop(host_, vh_);
  ASSERT_TRUE(stopped) << stopped.error().message();
  // The job is not loaded, so stop ends after the service print with no bootout.
  EXPECT_EQ(host_.launchctlCalls, (Calls{"print " + gui_, "print " + gui_ + "/" + label_}));
  EXPECT_EQ((*stopped)["installed"], true);
  EXPECT_EQ((*stopped)["loaded"], false);
}

// A print failure that is not a not-found text must surface as an error, both from the helper and
// from status.
TEST_F(LaunchdControlTest, LoadedTestPassesOtherFailuresOn) {
  host_.launchctl = [&](const std::vector<std::string>& args) {
    if (args[0] == "print" && args[1] != gui_) return ToolExit(1, "Operation not permitted\n");
    return ToolExit(0);
  };
  Result<bool> loaded = launchdServiceLoaded(host_, "x");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "launchctl print " + gui_ + "/x failed: exit status 1: Operation not permitted");
  Result<SortedJSON> status = busStatus(host_, vh_);
  ASSERT_FALSE(status);
}

// Without the plist start fails before any launchctl call.
TEST_F(LaunchdControlTest, StartNeedsTheInstalledPlist) {
  Result<SortedJSON> started = busStart(host_, vh_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "launchd service is not installed; run `vantle bus install` first");
  EXPECT_TRUE(host_.launchctlCalls.empty());

  // Installed and loaded: only the kickstart.
  WritePlist();
  Result<SortedJSON> again = busStart(host_, vh_);
  ASSERT_TRUE(again) << again.error().message();
  // The unscripted host says loaded, so no bootstrap appears.
  EXPECT_EQ(host_.launchctlCalls, (Calls{"print " + gui_, "print " + gui_ + "/" + label_,
                                         "print " + gui_, "kickstart " + gui_ + "/" + label_}));
}

// Uninstall must work even when the job and the executable are gone.
TEST_F(LaunchdControlTest, UninstallOfAGoneServiceSucceeds) {
  host_.launchctl = [&](const std::vector<std::string>& args) {
    if (args[0] == "print" && args[1] != gui_) return ToolExit(113, "Could not find service");
    return ToolExit(0);
  };
  // The executable may be gone too.
  ASSERT_EQ(::unlink(binary_.c_str()), 0);
  Result<SortedJSON> removed = busUninstall(host_, vh_);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ((*removed)["installed"], false);
  EXPECT_EQ((*removed)["loaded"], false);
  EXPECT_EQ((*removed)["kestrune_home"], "");
  EXPECT_TRUE((*removed)["program_arguments"].is_null());
  EXPECT_EQ((*removed)["plist_path"], Plist());

  // A present, loaded one is booted out and its plist removed.
  WritePlist();
  // Clearing the script restores the default all-success answers, so the job looks loaded again.
  host_.launchctl = nullptr;
  host_.launchctlCalls.clear();
  ASSERT_TRUE(busUninstall(host_, vh_));
  EXPECT_EQ(host_.launchctlCalls, (Calls{"print " + gui_, "print " + gui_ + "/" + label_,
                                         "print " + gui_, "bootout " + gui_ + "/" + label_}));
  EXPECT_FALSE(PathExists(Plist()));
}

// Boundary texts: only the 125 code marks a domain refusal, and the transient match is
// case-sensitive.
TEST(LaunchdTextTest, DomainRefusalAndTransientFailureTexts) {
  EXPECT_TRUE(isUnsupportedLaunchdDomainText("Domain does not support specified action"));
  EXPECT_TRUE(isUnsupportedLaunchdDomainText("Could not print domain: 125"));
  EXPECT_FALSE(isUnsupportedLaunchdDomainText("Could not print domain: 113"));
  EXPECT_FALSE(isUnsupportedLaunchdDomainText("error 125"));
  EXPECT_TRUE(isTransientLaunchctlError(Error("x: Input/output error")));
  EXPECT_TRUE(isTransientLaunchctlError(Error("Bootstrap failed: 5")));
  EXPECT_FALSE(isTransientLaunchctlError(Error("bootstrap failed: 5")));
  // Delays grow by 500 ms per attempt.
  EXPECT_EQ(launchctlBootstrapRetryDelay(1), Duration(500ms));
  EXPECT_EQ(launchctlBootstrapRetryDelay(2), Duration(1s));
}

}  // namespace launchd_control_test
}  // namespace vantle::service
