/*
 * Checks the systemctl wrappers and the install order against ScriptedServiceHost, whose systemctl
 * callback answers each run from its arguments and whose systemctlCalls keeps each line run. As
 * args[0] is always "--user", the callbacks read the systemctl verb from args[1].
 */
#include "service/systemd_control.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "service/service_label.h"
#include "service/service_manager.h"
#include "testing/scoped_env.h"
#include "testing/scripted_service_host.h"
#include "testing/temp_dir.h"

namespace vantle::service {
namespace systemd_control_test {

using ::vantle::testing::ScopedEnv;
using ::vantle::testing::ScriptedServiceHost;
using ::vantle::testing::TempDir;
using ::vantle::testing::ToolExit;
using ::vantle::testing::WriteFileOrDie;

TEST(SystemctlRunTest, FailuresNameTheLineTheOutputAndTheAdvice) {
  ScriptedServiceHost host;
  host.systemctl = [](const std::vector<std::string>& args) {
    if (args[1] == "stop") return ToolExit(5, "  Unit x.service not loaded.\n");
    if (args[1] == "daemon-reload") return ToolExit(1);
    return ToolExit(0, "ok\n");
  };
  // The raw output, spaces and newline included, stays in run.output, while the message uses the
  // trimmed text followed by its own period and the added ". ".
  service::ToolRun stopped = runSystemctlUserOutput(host, "install", {"stop", "x.service"});
  ASSERT_TRUE(stopped.error);
  EXPECT_EQ(stopped.output, "  Unit x.service not loaded.\n");
  EXPECT_EQ(stopped.error->message(),
            "systemctl --user stop x.service failed: exit status 5: Unit x.service not loaded.. " +
                unsupportedPersistentServiceMessage("install"));
  // A failure with no output leaves out ": OUTPUT", giving "failed: exit status 1. " before the
  // advice.
  Status reloaded = runSystemctlUser(host, "start", {"daemon-reload"});
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error().message(), "systemctl --user daemon-reload failed: exit status 1. " +
                                            unsupportedPersistentServiceMessage("start"));
  service::ToolRun fine = runSystemctlUserOutput(host, "status", {"is-active", "x.service"});
  EXPECT_FALSE(fine.error);
  EXPECT_EQ(fine.output, "ok\n");
  // Each run is recorded as its full line with "--user" first, whether it succeeded or not.
  EXPECT_EQ(host.systemctlCalls,
            (std::vector<std::string>{"--user stop x.service", "--user daemon-reload",
                                      "--user is-active x.service"}));
}

TEST(SystemctlRunTest, ActivityIsReadFromTheAnswer) {
  struct Case {
    service::ToolRun answer;
    bool active;
    bool fails;
  } cases[] = {
      {ToolExit(0, "active\n"), true, false},
      {ToolExit(0, "activating\n"), false, false},
      {ToolExit(3, "inactive\n"), false, false},
      {ToolExit(3, "failed\n"), false, false},
      {ToolExit(4, "unknown\n"), false, false},
      {ToolExit(4, "Unit x.service could not be found.\n"), false, false},
      {ToolExit(1, "Failed to connect to bus: No medium found\n"), false, true},
      {ToolExit(1), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.output);
    ScriptedServiceHost host;
    // Each case answers a single is-active run; exit 4 with "could not be found" is inactive
    // through the missing-unit text, while exit 1 with a bus error or no output is a failure.
    host.systemctl = [&](const std::vector<std::string>&) { return c.answer; };
    Result<bool> active = systemdServiceActive(host, "status", "x.service");
    EXPECT_EQ(host.systemctlCalls, std::vector<std::string>{"--user is-active x.service"});
    if (c.fails) {
      EXPECT_FALSE(active);
    } else {
      ASSERT_TRUE(active) << active.error().message();
      EXPECT_EQ(*active, c.active);
    }
  }
}

TEST(SystemctlRunTest, MissingUnitTexts) {
  for (const char* text : {"Unit x.service not loaded.", "Unit x.service NOT FOUND.",
                           "Unit x.service could not be found.",
                           "Unit file x.service does not exist.", "No such file or directory"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(isSystemdMissingServiceText(text));
    EXPECT_TRUE(isSystemdMissingServiceError(Error(text)));
  }
  // A failure text that names no missing unit does not count, and no error at all is never a
  // missing unit.
  EXPECT_FALSE(isSystemdMissingServiceText("Access denied"));
  EXPECT_FALSE(isSystemdMissingServiceError(std::nullopt));
}

// An install whose stop fails otherwise than for a missing unit stops there:
// the socket is not freed and nothing is enabled.
TEST(SystemdInstallTest, AFailingStopEndsTheInstall) {
  TempDir tmp;
  // HOME and XDG_CONFIG_HOME point into the temporary folder, and a runnable file at tmp/vantle is
  // given as the executable.
  ScopedEnv home("HOME", tmp.path());
  WriteFileOrDie(tmp.Join("vantle"), "#!/bin/sh\n", 0755);
  ScriptedServiceHost host;
  host.isLinux = true;
  host.env["XDG_CONFIG_HOME"] = tmp.Join("cfg");
  host.systemctl = [](const std::vector<std::string>& args) {
    if (args[1] == "stop") return ToolExit(1, "Access denied\n");
    return ToolExit(0);
  };
  Result<SortedJSON> installed =
      busInstallSystemdResult(host, tmp.Join("vh"), tmp.Join("k"), tmp.Join("vantle"), false);
  ASSERT_FALSE(installed);
  // The unit name is the launchd label of the home followed by ".service".
  const std::string unit = launchdLabelForHome(tmp.Join("vh")) + ".service";
  EXPECT_EQ(installed.error().message(),
            "systemctl --user stop " + unit + " failed: exit status 1: Access denied. " +
                unsupportedPersistentServiceMessage("install"));
  // Only the daemon-reload and the failing stop ran: after the stop fails, no reclaim, enable or
  // restart follows.
  ASSERT_EQ(host.systemctlCalls.size(), 2u);
  EXPECT_EQ(host.systemctlCalls[0], "--user daemon-reload");
}

}  // namespace systemd_control_test
}  // namespace vantle::service
