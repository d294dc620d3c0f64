// `vantle upgrade` below its flags: the plan a dry run prints, and the upgrade
// itself, which installs the npm package globally, checks the fresh launcher
// and native binary, reinstalls the daemon's service with the fresh binary
// and waits until the daemon reports the fresh version. Every child runs
// through the upgradeCommands it is given.
#ifndef VANTLE_SERVICE_UPGRADE_H_
#define VANTLE_SERVICE_UPGRADE_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "service/child_command.h"

namespace vantle::service {

// The parsed flags of `vantle upgrade`.
struct upgradeOptions {
  std::string Home;          // --home; "" for the default
  std::string KestruneHome;  // --kestrune-home; "" for the caller's choice
  std::string PackageSpec;   // --package, trimmed
  std::string NPM;           // --npm: a path or a name
  bool SkipDaemon = false;   // --skip-daemon
  bool DryRun = false;       // --dry-run
};

// The package spec when --package is not given: envValue (VANTLE_CLI_PACKAGE)
// trimmed, or "@vantle/cli@latest" when that is empty.
std::string defaultUpgradePackage(std::string_view envValue);

// The names of the platform this program was built for, as the package's
// native binaries spell them: "linux" or "darwin", "amd64" or "arm64" (others
// as themselves).
std::string_view upgradeRuntimeOS();
std::string_view upgradeRuntimeArch();
// os must be "linux" or "darwin" and arch "amd64" or "arm64"; otherwise "vantle
// upgrade is supported on macOS and Linux on x64 or arm64 only; ...".
Status validateUpgradeSupportedPlatformForRuntime(std::string_view os, std::string_view arch);
// The same for the running platform.
Status validateUpgradeSupportedPlatform();

// Pacing of waitForUpgradeDaemonHealth.
struct upgradeDaemonWait {
  Duration deadline = std::chrono::seconds(30);        // the whole wait
  Duration tryLimit = std::chrono::seconds(5);         // one `daemon health`
  Duration interval = std::chrono::milliseconds(500);  // between tries
};
// What an upgrade takes from the process it runs in.
struct upgradeHost {
  upgradeCommands commands;
  // The caller's environment, from which `bus install` gets its own.
  std::vector<std::string> environ;
  // The system's temporary directory, where the fresh CLI's health homes go.
  std::string tempDir;
  // How the daemon's health is awaited after the reinstall.
  upgradeDaemonWait daemonWait;
};

// The plan: ok, dry_run, from_version, package, npm (args; bin resolved, or
// as given with resolution_error) and daemon (skipped; args with the
// placeholder "<resolved npm native binary>" unless skipped). Runs nothing.
OrderedJSON upgradeDryRunResult(const upgradeCommands& cmds, const upgradeOptions& options);

// The upgrade, each step ending it at its first failure: the platform, the
// npm, `npm install -g --prefer-online <spec>` (10 min), where npm put the
// package, the trust of the fresh launcher and service binary, the fresh
// health of both, then (unless skipped) `bus install` of the fresh binary (2
// min) and the wait for the daemon to report the package's version. The
// result object on success.
Result<OrderedJSON> performUpgrade(const upgradeHost& host, const Context& ctx,
                                   const upgradeOptions& options);

// health's version must be a non-empty string ("fresh CLI health did not
// report a version") equal to packageVersion when that is not empty
// ("fresh CLI version %q does not match installed package version %q").
Status validateUpgradeCLIHealth(const SortedJSON& health, std::string_view packageVersion);

// Runs `daemon health [--home home]` of binary until its output passes
// validateUpgradeDaemonVersion: "daemon did not become healthy after upgrade:
// <last failure>" once the deadline has passed, "daemon health check canceled
// after upgrade: <ctx error>" when ctx ends during a pause.
Result<SortedJSON> waitForUpgradeDaemonHealth(const upgradeCommands& cmds, const Context& ctx,
                                              const std::string& binary, const std::string& home,
                                              const std::string& expectedVersion,
                                              const upgradeDaemonWait& pacing = {});
// An empty expected version accepts anything; otherwise health's version must
// be a non-empty string ("daemon health did not report a version") equal to it
// ("daemon version %q does not match fresh CLI version %q").
Status validateUpgradeDaemonVersion(const SortedJSON& health, std::string_view expectedVersion);

// A copy of env with the first key= entry replaced by key=value, later ones
// dropped, and key=value appended when there was none.
std::vector<std::string> envWithValue(const std::vector<std::string>& env, std::string_view key,
                                      std::string_view value);

}  // namespace vantle::service

#endif  // VANTLE_SERVICE_UPGRADE_H_
