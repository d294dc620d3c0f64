// What the two service definitions of one Vantle home hold, derived afresh by
// every service command and stored nowhere: the label, the daemon executable
// and its arguments, the log paths and the path of the definition file.
#ifndef VANTLE_SERVICE_SERVICE_CONFIG_H_
#define VANTLE_SERVICE_SERVICE_CONFIG_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "home/paths.h"
#include "service/service_host.h"

namespace vantle::service {

// The daemon as a launchd agent.
struct launchAgentConfig {
  bus::Paths Paths;          // the resolved path set of the Vantle home
  std::string Label;         // launchdLabelForHome(Home)
  std::string Home;          // Paths.Home
  std::string KestruneHome;  // resolved; "" in the uninstall record
  std::string BinaryPath;    // absolute, clean path of the vantle executable
  std::string PlistPath;     // <launch agents dir>/<Label>.plist
  std::string StdoutPath;    // <Logs>/vantled.out.log
  std::string StderrPath;    // <Logs>/vantled.err.log
  // The executable, "bus", "run", "--home", Home; absent in the uninstall record.
  std::optional<std::vector<std::string>> ProgramArguments;
};

// The daemon as a systemd user unit; the shared fields as in launchAgentConfig.
struct systemdServiceConfig {
  bus::Paths Paths;
  std::string Label;
  std::string UnitName;  // Label + ".service"
  std::string Home;
  std::string KestruneHome;
  std::string BinaryPath;
  std::string UnitPath;  // <unit dir>/<UnitName>
  std::string StdoutPath;
  std::string StderrPath;
  std::optional<std::vector<std::string>> ProgramArguments;
};

// The path set of home, else of VANTLE_HOME, else of ~/.vantle, as
// bus::ResolvePaths makes it (its error unchanged).
Result<bus::Paths> resolveServicePaths(const ServiceHost& host, std::string_view home);

// The daemon executable: executable, or the running one when empty, made
// absolute against the working directory and cleaned (links kept). It must
// exist ("vantle binary must exist: " and the cause), be a regular file
// ("vantle binary must be a regular file") and have an execute bit ("vantle
// binary must be executable").
Result<std::string> resolveLaunchdBinaryPath(std::string_view executable);

// ~/Library/LaunchAgents; fails only without a user home.
Result<std::string> userLaunchAgentsDir();
// $XDG_CONFIG_HOME/systemd/user when XDG_CONFIG_HOME is non-empty (made
// absolute against the working directory), else ~/.config/systemd/user.
Result<std::string> userSystemdUnitDir(const ServiceHost& host);

// The records of home, Kestrune home and executable; an empty text selects the
// default. An empty Kestrune home is taken from the bus configuration file
// when it reads and names one, else KESTRUNE_HOME, else ~/kestrune; a bad
// one fails with "invalid kestrune home". The systemd record is validated
// (validateSystemdServiceConfig). The first failure is returned as it is.
Result<launchAgentConfig> newLaunchAgentConfig(const ServiceHost& host, std::string_view home,
                                               std::string_view kestruneHome,
                                               std::string_view executable);
Result<systemdServiceConfig> newSystemdServiceConfig(const ServiceHost& host,
                                                     std::string_view home,
                                                     std::string_view kestruneHome,
                                                     std::string_view executable);

// The records that removing a service needs: Paths, Label, Home and the
// definition's name and path only. They read neither the bus configuration
// nor the executable, so a service whose executable is gone can be removed.
Result<launchAgentConfig> newLaunchAgentUninstallConfig(const ServiceHost& host,
                                                        std::string_view home);
Result<systemdServiceConfig> newSystemdUninstallConfig(const ServiceHost& host,
                                                       std::string_view home);

}  // namespace vantle::service

#endif  // VANTLE_SERVICE_SERVICE_CONFIG_H_
