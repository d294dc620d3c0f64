/*
 * Builds the launchd and systemd records for one home: the resolved path set, the label, the
 * Kestrune home, the checked daemon executable, the log paths and the path of the definition file.
 * The install constructors resolve the paths, the Kestrune home, the executable and the definition
 * directory in that order and return the first failure unchanged; the systemd one then validates
 * the finished record. The uninstall constructors resolve only the paths and the definition
 * directory, so they succeed when the executable is gone or the bus configuration is unreadable.
 * Both kinds derive the label from the resolved home, so installing and removing the same home
 * name the same file.
 */
#include "service/service_config.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/filepath.h"
#include "base/process.h"
#include "base/workdir.h"
#include "home/bus_config.h"
#include "service/service_label.h"
#include "service/systemd_unit.h"

namespace vantle::service {
namespace {

// The Kestrune home a service record names: the given one, else the bus
// configuration's, else KESTRUNE_HOME, else the default; resolved.
Result<std::string> serviceKestruneHome(const ServiceHost& host, const bus::Paths& paths,
                                        std::string_view given) {
  // A non-empty given value wins outright, and the bus configuration is then not read at all.
  std::string home(given);
  if (home.empty()) {
    // A missing, unreadable or unsupported file leaves the choice to the rest.
    Result<bus::BusConfigFile> config = bus::ReadBusConfig(paths);
    // found is false when there is no file; a file that names no kestrune_home leaves home empty,
    // so the environment is consulted next.
    if (config && config->found) home = config->config.kestrune_home;
  }
  // An empty KESTRUNE_HOME counts the same as an unset one. If everything is empty, "" reaches
  // ResolveKestruneHome, which gives ~/kestrune; a relative value such as "relative" fails there
  // with "invalid kestrune home".
  if (home.empty()) home = host.Getenv("KESTRUNE_HOME");
  return bus::ResolveKestruneHome(home);
}

// The five arguments the service starts the daemon with.
std::vector<std::string> daemonArguments(const std::string& binary, const std::string& home) {
  // The daemon is given the home, not the Kestrune home.
  return {binary, "bus", "run", "--home", home};
}

// Both logs live in the Logs directory of the path set; with home /h they are
// /h/logs/vantled.out.log and /h/logs/vantled.err.log.
std::string stdoutLog(const bus::Paths& paths) { return JoinPath(paths.Logs, "vantled.out.log"); }
std::string stderrLog(const bus::Paths& paths) { return JoinPath(paths.Logs, "vantled.err.log"); }

}  // namespace

Result<bus::Paths> resolveServicePaths(const ServiceHost& host, std::string_view home) {
  std::string chosen(home);
  // When both are empty, "" goes to ResolvePaths, which gives the default ~/.vantle.
  if (chosen.empty()) chosen = host.Getenv("VANTLE_HOME");
  return bus::ResolvePaths(chosen);
}

Result<std::string> resolveLaunchdBinaryPath(std::string_view executable) {
  std::string path(executable);
  if (path.empty()) {
    Result<std::string> running = CurrentExecutablePath();
    if (!running) return Fail(running.error());
    path = *running;
  }
  // This makes a relative path absolute against the working directory and cleans it, so
  // "dir//./vantle" becomes dir/vantle; a symbolic link stays as named.
  Result<std::string> absolute = AbsolutePath(path);
  if (!absolute) return Fail(absolute.error());
  struct stat st;
  // stat follows links, so a link to an executable passes these checks while the returned path is
  // still the link's own.
  if (::stat(absolute->c_str(), &st) != 0) {
    // The stat error is wrapped rather than replaced, so the message reads "vantle binary must
    // exist: stat <path>: No such file or directory" and IsErrno(ENOENT) still holds.
    return Fail(Error::Wrap("vantle binary must exist", Error::Errno(errno, "stat", *absolute)));
  }
  if (!S_ISREG(st.st_mode)) return Fail("vantle binary must be a regular file");
  // Any one of the owner, group or other execute bits is enough: 0755 passes and 0644 fails.
  // Whether the current user may actually run the file is not checked.
  if ((st.st_mode & 0111) == 0) return Fail("vantle binary must be executable");
  return *absolute;
}

Result<std::string> userLaunchAgentsDir() {
  Result<std::string> home = bus::UserHomeDir();
  if (!home) return Fail(home.error());
  return JoinPath(JoinPath(*home, "Library"), "LaunchAgents");
}

Result<std::string> userSystemdUnitDir(const ServiceHost& host) {
  // An empty value counts as unset; the user home is needed only in that branch, so with
  // XDG_CONFIG_HOME set a missing HOME is no error.
  std::string config = host.Getenv("XDG_CONFIG_HOME");
  if (config.empty()) {
    Result<std::string> home = bus::UserHomeDir();
    if (!home) return Fail(home.error());
    config = JoinPath(*home, ".config");
  } else {
    // A relative value is made absolute against the working directory: "rel" becomes
    // <cwd>/rel/systemd/user, and "/srv/cfg/" becomes /srv/cfg/systemd/user.
    Result<std::string> absolute = AbsolutePath(config);
    if (!absolute) return Fail(absolute.error());
    config = *absolute;
  }
  return JoinPath(JoinPath(config, "systemd"), "user");
}

Result<launchAgentConfig> newLaunchAgentConfig(const ServiceHost& host, std::string_view home,
                                               std::string_view kestruneHome,
                                               std::string_view executable) {
  // The paths come first because the Kestrune home reads the bus configuration through them; each
  // failure returns before any later step runs.
  Result<bus::Paths> paths = resolveServicePaths(host, home);
  if (!paths) return Fail(paths.error());
  Result<std::string> kestrune = serviceKestruneHome(host, *paths, kestruneHome);
  if (!kestrune) return Fail(kestrune.error());
  Result<std::string> binary = resolveLaunchdBinaryPath(executable);
  if (!binary) return Fail(binary.error());
  Result<std::string> agents = userLaunchAgentsDir();
  if (!agents) return Fail(agents.error());

  launchAgentConfig cfg;
  cfg.Paths = *paths;
  // The label comes from the resolved home, not the argument, so "~/flag" and its expanded form
  // give the same label and the same plist name.
  cfg.Label = launchdLabelForHome(paths->Home);
  cfg.Home = paths->Home;
  cfg.KestruneHome = *kestrune;
  cfg.BinaryPath = *binary;
  cfg.PlistPath = JoinPath(*agents, cfg.Label + ".plist");
  cfg.StdoutPath = stdoutLog(*paths);
  cfg.StderrPath = stderrLog(*paths);
  // The arguments are built from the stored BinaryPath and Home, so the record and the daemon's
  // command line always agree.
  cfg.ProgramArguments = daemonArguments(cfg.BinaryPath, cfg.Home);
  return cfg;
}

Result<systemdServiceConfig> newSystemdServiceConfig(const ServiceHost& host,
                                                     std::string_view home,
                                                     std::string_view kestruneHome,
                                                     std::string_view executable) {
  Result<bus::Paths> paths = resolveServicePaths(host, home);
  if (!paths) return Fail(paths.error());
  Result<std::string> kestrune = serviceKestruneHome(host, *paths, kestruneHome);
  if (!kestrune) return Fail(kestrune.error());
  Result<std::string> binary = resolveLaunchdBinaryPath(executable);
  if (!binary) return Fail(binary.error());
  Result<std::string> units = userSystemdUnitDir(host);
  if (!units) return Fail(units.error());

  systemdServiceConfig cfg;
  cfg.Paths = *paths;
  // systemd uses the launchd label function too, so both definitions of one home share a name.
  cfg.Label = launchdLabelForHome(paths->Home);
  cfg.UnitName = cfg.Label + ".service";
  cfg.Home = paths->Home;
  cfg.KestruneHome = *kestrune;
  cfg.BinaryPath = *binary;
  cfg.UnitPath = JoinPath(*units, cfg.UnitName);
  cfg.StdoutPath = stdoutLog(*paths);
  cfg.StderrPath = stderrLog(*paths);
  cfg.ProgramArguments = daemonArguments(cfg.BinaryPath, cfg.Home);
  // Validation runs only once every field is set; the launchd record has no such step.
  if (Status valid = validateSystemdServiceConfig(cfg); !valid) return Fail(valid.error());
  return cfg;
}

Result<launchAgentConfig> newLaunchAgentUninstallConfig(const ServiceHost& host,
                                                        std::string_view home) {
  Result<bus::Paths> paths = resolveServicePaths(host, home);
  if (!paths) return Fail(paths.error());
  Result<std::string> agents = userLaunchAgentsDir();
  if (!agents) return Fail(agents.error());
  // KestruneHome, BinaryPath and the log paths stay empty, and ProgramArguments stays disengaged,
  // which marks this as an uninstall record.
  launchAgentConfig cfg;
  cfg.Paths = *paths;
  cfg.Label = launchdLabelForHome(paths->Home);
  cfg.Home = paths->Home;
  cfg.PlistPath = JoinPath(*agents, cfg.Label + ".plist");
  return cfg;
}

Result<systemdServiceConfig> newSystemdUninstallConfig(const ServiceHost& host,
                                                       std::string_view home) {
  Result<bus::Paths> paths = resolveServicePaths(host, home);
  if (!paths) return Fail(paths.error());
  Result<std::string> units = userSystemdUnitDir(host);
  if (!units) return Fail(units.error());
  // This record lacks the same fields as the launchd uninstall record, so a unit whose executable
  // is gone can still be located.
  systemdServiceConfig cfg;
  cfg.Paths = *paths;
  cfg.Label = launchdLabelForHome(paths->Home);
  cfg.UnitName = cfg.Label + ".service";
  cfg.Home = paths->Home;
  cfg.UnitPath = JoinPath(*units, cfg.UnitName);
  return cfg;
}

}  // namespace vantle::service
