/*
 * Checks the building of service records against a temporary user home. HOME points into the test
 * directory, the scripted host's XDG_CONFIG_HOME, KESTRUNE_HOME and VANTLE_HOME start empty, and a
 * small script stands in as the executable. The tests cover the checks on the executable, the
 * directory for the definition file, the precedence among the sources of the home and the Kestrune
 * home, every field of the install records, and how the uninstall records work without an
 * executable.
 */
#include "service/service_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/filepath.h"
#include "base/process.h"
#include "base/workdir.h"
#include "home/bus_config.h"
#include "service/service_label.h"
#include "testing/scoped_env.h"
#include "testing/scripted_service_host.h"
#include "testing/temp_dir.h"

namespace vantle::service {
namespace service_config_test {

using ::vantle::testing::ScopedEnv;
using ::vantle::testing::ScriptedServiceHost;
using ::vantle::testing::TempDir;
using ::vantle::testing::WriteFileOrDie;

// A user home in the test directory, no Kestrune or Vantle home in the
// environment, and an executable to name.
class ServiceConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mode 0755 sets the execute bits that resolveLaunchdBinaryPath requires of the file.
    WriteFileOrDie(binary_, "#!/bin/sh\n", 0755);
    // Empty values count as unset in the code under test, so every test starts from the defaults
    // whatever the runner's environment holds.
    host_.env["XDG_CONFIG_HOME"] = "";
    host_.env["KESTRUNE_HOME"] = "";
    host_.env["VANTLE_HOME"] = "";
  }

  TempDir tmp_;
  // Pointing HOME at the test directory sends the user home, "~" expansion and every default path
  // into it.
  ScopedEnv home_{"HOME", tmp_.path()};
  // The process variable is unset as well as the host's, so an inherited value cannot change what
  // a test expects.
  ScopedEnv kestrune_{"KESTRUNE_HOME", std::nullopt};
  ScriptedServiceHost host_;
  std::string binary_ = tmp_.Join("vantle");
};

TEST_F(ServiceConfigTest, BinaryPathMustBeAnExecutableRegularFile) {
  ASSERT_EQ(::mkdir(tmp_.Join("dir").c_str(), 0700), 0);
  WriteFileOrDie(tmp_.Join("plain"), "x", 0644);
  Result<std::string> cwd = WorkingDirectory();
  ASSERT_TRUE(cwd);
  // The relative spelling is taken from the working directory, and resolving it must lead back to
  // binary_.
  std::optional<std::string> relative = RelPath(*cwd, binary_);
  ASSERT_TRUE(relative);
  Result<std::string> running = CurrentExecutablePath();
  ASSERT_TRUE(running);

  // An empty path must give the running test executable; "//./" checks that the result is cleaned;
  // the last three cases check the failures in the order the code tests them.
  struct Case {
    std::string path;
    std::string want;   // the path returned
    std::string error;  // or the error text
  } cases[] = {
      {"", *running, ""},
      {*relative, binary_, ""},
      {tmp_.path() + "//./vantle", binary_, ""},
      {tmp_.Join("dir"), "", "vantle binary must be a regular file"},
      {tmp_.Join("plain"), "", "vantle binary must be executable"},
      {tmp_.Join("missing"), "",
       "vantle binary must exist: stat " + tmp_.Join("missing") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string> got = resolveLaunchdBinaryPath(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      // The message is compared whole, including the wrapped stat cause.
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // The cause stays inspectable.
  EXPECT_TRUE(resolveLaunchdBinaryPath(tmp_.Join("missing")).error().IsErrno(ENOENT));
}

// The checks follow the link to the executable, but the returned path is the link itself.
TEST_F(ServiceConfigTest, SymlinkToBinaryIsKept) {
  ASSERT_EQ(::symlink(binary_.c_str(), tmp_.Join("link").c_str()), 0);
  Result<std::string> got = resolveLaunchdBinaryPath(tmp_.Join("link"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, tmp_.Join("link"));
}

// An empty value falls back to HOME, a relative one is resolved against the working directory, and
// a trailing slash does not double up.
TEST_F(ServiceConfigTest, UnitDirectoryFollowsXDGConfigHome) {
  Result<std::string> cwd = WorkingDirectory();
  ASSERT_TRUE(cwd);
  struct Case {
    std::string xdg;
    std::string want;
  } cases[] = {
      {"", tmp_.path() + "/.config/systemd/user"},
      {"rel", *cwd + "/rel/systemd/user"},
      {"/srv/cfg/", "/srv/cfg/systemd/user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdg);
    host_.env["XDG_CONFIG_HOME"] = c.xdg;
    Result<std::string> got = userSystemdUnitDir(host_);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  Result<std::string> agents = userLaunchAgentsDir();
  ASSERT_TRUE(agents);
  EXPECT_EQ(*agents, tmp_.path() + "/Library/LaunchAgents");
}

// Without HOME both directories fail, except the unit directory once XDG_CONFIG_HOME is set,
// because that branch never consults the user home.
TEST_F(ServiceConfigTest, WithoutAUserHomeTheDirectoriesFail) {
  ScopedEnv noHome("HOME", std::nullopt);
  EXPECT_FALSE(userLaunchAgentsDir());
  EXPECT_FALSE(userSystemdUnitDir(host_));
  host_.env["XDG_CONFIG_HOME"] = "/srv/cfg";
  EXPECT_TRUE(userSystemdUnitDir(host_));
}

// XDG_CONFIG_HOME places the unit under the test directory, and the Kestrune home is given
// explicitly, so neither the bus configuration nor the environment is consulted.
TEST_F(ServiceConfigTest, SystemdRecordHoldsEveryDerivedPath) {
  const std::string home = tmp_.Join("vh");
  host_.env["XDG_CONFIG_HOME"] = tmp_.Join("cfg");
  Result<systemdServiceConfig> cfg =
      newSystemdServiceConfig(host_, home, tmp_.Join("k"), binary_);
  ASSERT_TRUE(cfg) << cfg.error().message();
  const std::string label = launchdLabelForHome(home);
  EXPECT_EQ(cfg->Paths.Home, home);
  EXPECT_EQ(cfg->Label, label);
  EXPECT_EQ(cfg->UnitName, label + ".service");
  EXPECT_EQ(cfg->Home, home);
  EXPECT_EQ(cfg->KestruneHome, tmp_.Join("k"));
  EXPECT_EQ(cfg->BinaryPath, binary_);
  EXPECT_EQ(cfg->UnitPath, tmp_.Join("cfg/systemd/user/" + label + ".service"));
  EXPECT_EQ(cfg->StdoutPath, home + "/logs/vantled.out.log");
  EXPECT_EQ(cfg->StderrPath, home + "/logs/vantled.err.log");
  EXPECT_EQ(cfg->ProgramArguments,
            (std::vector<std::string>{binary_, "bus", "run", "--home", home}));

  // The launchd record built from the same inputs must share the arguments and log paths and
  // differ only in where its definition lives.
  Result<launchAgentConfig> agent = newLaunchAgentConfig(host_, home, tmp_.Join("k"), binary_);
  ASSERT_TRUE(agent) << agent.error().message();
  EXPECT_EQ(agent->PlistPath, tmp_.Join("Library/LaunchAgents/" + label + ".plist"));
  EXPECT_EQ(agent->ProgramArguments, cfg->ProgramArguments);
  EXPECT_EQ(agent->StdoutPath, cfg->StdoutPath);
}

TEST_F(ServiceConfigTest, HomeComesFromTheFlagThenVantleHomeThenTheDefault) {
  host_.env["VANTLE_HOME"] = tmp_.Join("from-env");
  Result<launchAgentConfig> fromEnv = newLaunchAgentConfig(host_, "", "", binary_);
  ASSERT_TRUE(fromEnv) << fromEnv.error().message();
  EXPECT_EQ(fromEnv->Home, tmp_.Join("from-env"));
  // "~/flag" is expanded against HOME, giving tmp/flag, and the flag beats the VANTLE_HOME set
  // just above.
  Result<launchAgentConfig> fromFlag = newLaunchAgentConfig(host_, "~/flag", "", binary_);
  ASSERT_TRUE(fromFlag);
  EXPECT_EQ(fromFlag->Home, tmp_.Join("flag"));
  host_.env["VANTLE_HOME"] = "";
  Result<launchAgentConfig> byDefault = newLaunchAgentConfig(host_, "", "", binary_);
  ASSERT_TRUE(byDefault);
  EXPECT_EQ(byDefault->Home, tmp_.Join(".vantle"));
}

TEST_F(ServiceConfigTest, KestruneHomeComesFromTheBusConfigurationWhenNoneIsGiven) {
  const std::string home = tmp_.Join("vh");
  // The resolved paths tell WriteBusConfig and the raw file writes below where the bus
  // configuration lives.
  Result<bus::Paths> paths = bus::ResolvePaths(home);
  ASSERT_TRUE(paths);
  auto derived = [&](std::string_view given) -> std::string {
    Result<launchAgentConfig> cfg = newLaunchAgentConfig(host_, home, given, binary_);
    // Errors become a string, so one EXPECT_EQ can compare either outcome.
    return cfg ? cfg->KestruneHome : "error: " + cfg.error().message();
  };

  // Nothing anywhere: the default; then KESTRUNE_HOME.
  EXPECT_EQ(derived(""), tmp_.Join("kestrune"));
  host_.env["KESTRUNE_HOME"] = tmp_.Join("env-k");
  EXPECT_EQ(derived(""), tmp_.Join("env-k"));

  // The bus configuration's wins over the environment, the given one over both.
  ASSERT_TRUE(bus::WriteBusConfig(bus::BusConfig{1, tmp_.Join("cfg-k")}, *paths));
  EXPECT_EQ(derived(""), tmp_.Join("cfg-k"));
  EXPECT_EQ(derived("~/given"), tmp_.Join("given"));
  // A relative given value is rejected rather than passed over in favour of the configuration.
  EXPECT_EQ(derived("relative"), "error: invalid kestrune home");

  // A configuration of another version is passed over, not an error.
  WriteFileOrDie(paths->Bus + "/config.json", "{\"version\": 2, \"kestrune_home\": \"/x\"}\n");
  // A configuration of another version and a file that is not JSON both leave the choice to
  // KESTRUNE_HOME.
  EXPECT_EQ(derived(""), tmp_.Join("env-k"));
  WriteFileOrDie(paths->Bus + "/config.json", "not json");
  EXPECT_EQ(derived(""), tmp_.Join("env-k"));
}

// Neither the executable nor the bus configuration is consulted, so the fields they would fill
// stay empty and ProgramArguments stays disengaged.
TEST_F(ServiceConfigTest, UninstallRecordsNeedNoExecutableAndNoConfiguration) {
  const std::string home = tmp_.Join("vh");
  host_.env["XDG_CONFIG_HOME"] = tmp_.Join("cfg");
  Result<systemdServiceConfig> unit = newSystemdUninstallConfig(host_, home);
  ASSERT_TRUE(unit) << unit.error().message();
  EXPECT_EQ(unit->Label, launchdLabelForHome(home));
  EXPECT_EQ(unit->UnitName, unit->Label + ".service");
  EXPECT_EQ(unit->UnitPath, tmp_.Join("cfg/systemd/user/" + unit->UnitName));
  EXPECT_EQ(unit->Home, home);
  EXPECT_EQ(unit->KestruneHome, "");
  EXPECT_EQ(unit->BinaryPath, "");
  EXPECT_FALSE(unit->ProgramArguments.has_value());

  Result<launchAgentConfig> agent = newLaunchAgentUninstallConfig(host_, home);
  ASSERT_TRUE(agent) << agent.error().message();
  EXPECT_EQ(agent->PlistPath, tmp_.Join("Library/LaunchAgents/" + agent->Label + ".plist"));
  EXPECT_EQ(agent->KestruneHome, "");
  EXPECT_FALSE(agent->ProgramArguments.has_value());
}

// A missing executable stops the install record at the binary check, yet the uninstall record for
// the same home still builds.
TEST_F(ServiceConfigTest, MissingExecutableFailsTheInstallRecordsOnly) {
  const std::string missing = tmp_.Join("gone/vantle");
  Result<systemdServiceConfig> unit = newSystemdServiceConfig(host_, tmp_.Join("vh"), "", missing);
  ASSERT_FALSE(unit);
  EXPECT_TRUE(unit.error().message().starts_with("vantle binary must exist: "));
  EXPECT_TRUE(newSystemdUninstallConfig(host_, tmp_.Join("vh")));
}

}  // namespace service_config_test
}  // namespace vantle::service
