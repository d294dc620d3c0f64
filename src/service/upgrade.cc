/*
 * Upgrades the installed command-line program through npm and reinstalls the background service
 * with the fresh binary. performUpgrade works in a fixed order: platform check, npm resolution and
 * global install, location of the installed binaries, then trust checks on them. A health check of
 * each fresh binary against a throwaway home follows, then, unless skipped, a bus install and
 * polling until the daemon reports the fresh version. Any step's failure ends the run with a
 * wrapped error. upgradeDryRunResult describes the same commands without running any.
 */
#include "service/upgrade.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "base/build_settings.h"
#include "base/filepath.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/trusted_executable.h"
#include "base/trusted_path.h"
#include "base/unicode_space.h"
#include "service/build_platform.h"
#include "service/child_executable.h"
#include "service/upgrade_paths.h"

namespace vantle::service {
namespace {

using namespace std::chrono_literals;

// The refusal text for any OS and architecture pair outside the four accepted.
constexpr std::string_view kUnsupportedPlatform =
    "vantle upgrade is supported on macOS and Linux on x64 or arm64 only; @vantle/cli currently "
    "ships npm binaries only for macOS and Linux on x64 or arm64";
constexpr std::string_view kNativeBinPlaceholder = "<resolved npm native binary>";

// The limits of the steps.
constexpr Duration kInstallLimit = 10min;
// Per-step limits: 30 s for each fresh binary's health check and 2 min for the daemon reinstall,
// against 10 min for the npm install.
constexpr Duration kFreshHealthLimit = 30s;
constexpr Duration kReinstallLimit = 2min;

// A sorted object turned into an ordered one whose keys keep the sorted order.
OrderedJSON orderedFromSorted(const SortedJSON& value) {
  // Recurses, so nested objects keep the sorted key order too; arrays keep element order and
  // scalars convert directly.
  if (value.is_object()) {
    OrderedJSON out = OrderedJSON::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = orderedFromSorted(*it);
    return out;
  }
  if (value.is_array()) {
    OrderedJSON out = OrderedJSON::array();
    for (const SortedJSON& item : value) out.push_back(orderedFromSorted(item));
    return out;
  }
  return OrderedJSON(value);
}

// `npm install -g --prefer-online <spec>`'s arguments.
std::vector<std::string> npmInstallArgs(const upgradeOptions& options) {
  return {"install", "-g", "--prefer-online", options.PackageSpec};
}

void appendOptionalFlag(std::vector<std::string>& args, std::string_view flag,
                        const std::string& value) {
  // An empty value adds neither the flag nor a value, leaving the child to its own default.
  if (value.empty()) return;
  args.emplace_back(flag);
  args.push_back(value);
}

// `bus install`'s arguments, up to (not including) --bin.
std::vector<std::string> daemonInstallArgs(const upgradeOptions& options) {
  std::vector<std::string> args = {"bus", "install"};
  appendOptionalFlag(args, "--home", options.Home);
  appendOptionalFlag(args, "--kestrune-home", options.KestruneHome);
  return args;
}

// The version member of a health object when it is a string; "" otherwise.
std::string reportedVersion(const SortedJSON& health) {
  auto it = health.find("version");
  if (it == health.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// A new private directory "vantle-upgrade-health-<digits>" in dir.
Result<std::string> makeHealthHome(const std::string& dir) {
  // Up to 10000 random names are tried. EEXIST means a collision and a new name, while any other
  // mkdir error ends the search at once. Mode 0700 keeps the directory to its owner.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    Result<std::string> bytes = RandomBytes(4);
    if (!bytes) return Fail(bytes.error());
    std::uint32_t n = 0;
    // Four random bytes read as an unsigned 32-bit number give the decimal suffix, somewhere from
    // 0 to 4294967295.
    std::memcpy(&n, bytes->data(), sizeof n);
    const std::string path = JoinPath(dir, "vantle-upgrade-health-" + std::to_string(n));
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return Fail(Error::Errno(errno, "mkdir", path));
  }
  // Every attempt collided, so the failure is reported as EEXIST on the name pattern.
  return Fail(Error::Errno(EEXIST, "mkdir", JoinPath(dir, "vantle-upgrade-health-*")));
}

// The directory nearest the root on the way to path, as named and then with
// its links resolved, whose owner or mode the trust rules refuse; "" when
// there is none (the refusal was about something else).
std::string refusedDirOnTheWay(const std::string& path) {
  // Two routes are searched: the parent as named and, when path resolves, the parent of its
  // resolved form.
  std::vector<std::string> ways = {DirName(path)};
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (resolved) ways.push_back(DirName(resolved.get()));
  for (const std::string& way : ways) {
    std::vector<std::string> dirs;
    // Collects the cleaned directory and each ancestor, stopping at the root, where DirName
    // returns its own argument.
    for (std::string dir = CleanPath(way);; dir = DirName(dir)) {
      dirs.push_back(dir);
      if (DirName(dir) == dir) break;
    }
    // Walking from the root downward, the first refused directory found is the one nearest the
    // root.
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
      struct stat st;
      // Missing entries and links are passed over; a linked directory is examined through the
      // resolved route instead.
      if (::lstat(it->c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
      // A directory fails on an owner that validateTrustedPathOwner rejects or on an unsafe mode;
      // group-writable directories pass here, and bin directories get no allowance.
      if (!validateTrustedPathOwner(st, "") ||
          isUnsafeTrustedDirMode(*it, st, /*allow_bin_dirs=*/false,
                                 /*allow_group_writable=*/true)) {
        return *it;
      }
    }
  }
  return "";
}

// resolveTrustedExecutable's verdict on a fresh binary; its refusal names the
// directory at fault when one is.
Status checkFreshBinaryTrust(const std::string& path, std::string_view label) {
  Result<std::string> trusted = resolveTrustedExecutable(path, label);
  if (trusted) return Ok();
  const std::string dir = refusedDirOnTheWay(path);
  // When no directory on the way is at fault, the original refusal is returned unchanged;
  // otherwise the directory is appended in parentheses and the original error kept as the cause.
  if (dir.empty()) return Fail(trusted.error());
  return Fail(Error::WithCause(trusted.error().message() + " (" + dir + ")", trusted.error()));
}

// `bus health --home <fresh private temporary directory>` of binary (30 s);
// the directory, named "vantle-upgrade-health-<digits>" in tempDir, is
// removed afterwards.
Result<SortedJSON> runUpgradeFreshCLIHealth(const upgradeCommands& cmds, const Context& ctx,
                                            const std::string& tempDir, const std::string& binary) {
  // An empty tempDir falls back to /tmp.
  Result<std::string> home = makeHealthHome(tempDir.empty() ? "/tmp" : tempDir);
  if (!home) return Fail(home.error());
  Result<SortedJSON> health = runUpgradeJSONCommand(cmds, ctx, kFreshHealthLimit, binary,
                                                    {"bus", "health", "--home", *home});
  // The throwaway home is removed whether or not the check succeeded; a failed removal is ignored
  // and leaves the result unchanged.
  std::error_code ignored;
  std::filesystem::remove_all(*home, ignored);
  return health;
}

// bus install's environment: without --kestrune-home, environ with
// KESTRUNE_HOME set to the empty value; otherwise none (inherited).
std::optional<std::vector<std::string>> upgradeDaemonInstallEnv(
    const upgradeOptions& options, const std::vector<std::string>& environ) {
  // With the flag, the child inherits the environment untouched; without it, KESTRUNE_HOME is set
  // to the empty value rather than inherited.
  if (!options.KestruneHome.empty()) return std::nullopt;
  return envWithValue(environ, "KESTRUNE_HOME", "");
}

}  // namespace

std::string defaultUpgradePackage(std::string_view envValue) {
  // Surrounding Unicode white space is trimmed, so a blank value counts as unset and gives the
  // latest tag.
  std::string_view trimmed = TrimUnicodeSpace(envValue);
  if (!trimmed.empty()) return std::string(trimmed);
  return "@vantle/cli@latest";
}

std::string_view upgradeRuntimeOS() { return BuildOS(); }

std::string_view upgradeRuntimeArch() { return BuildArch(); }

Status validateUpgradeSupportedPlatformForRuntime(std::string_view os, std::string_view arch) {
  // Only linux or darwin combined with amd64 or arm64 pass.
  if ((os == "linux" || os == "darwin") && (arch == "amd64" || arch == "arm64")) return Ok();
  return Fail(std::string(kUnsupportedPlatform));
}

Status validateUpgradeSupportedPlatform() {
  return validateUpgradeSupportedPlatformForRuntime(upgradeRuntimeOS(), upgradeRuntimeArch());
}

OrderedJSON upgradeDryRunResult(const upgradeCommands& cmds, const upgradeOptions& options) {
  SortedJSON npm = {{"args", npmInstallArgs(options)}};
  // A resolution failure does not fail the dry run: bin keeps the name as given and the error is
  // reported beside it.
  Result<std::string> bin = resolveUpgradeExecutable(cmds, options.NPM);
  if (bin) {
    npm["bin"] = *bin;
  } else {
    npm["bin"] = options.NPM;
    npm["resolution_error"] = bin.error().message();
  }
  // daemon.args appears only when the daemon step is not skipped.
  SortedJSON daemon = {{"skipped", options.SkipDaemon}};
  if (!options.SkipDaemon) {
    std::vector<std::string> args = daemonInstallArgs(options);
    args.emplace_back("--bin");
    args.emplace_back(kNativeBinPlaceholder);
    daemon["args"] = args;
  }
  SortedJSON out = {
      {"ok", true},
      {"dry_run", true},
      {"from_version", std::string(kProgramVersion)},
      {"package", options.PackageSpec},
      {"npm", npm},
      {"daemon", daemon},
  };
  return orderedFromSorted(out);
}

Result<OrderedJSON> performUpgrade(const upgradeHost& host, const Context& ctx,
                                   const upgradeOptions& options) {
  const upgradeCommands& cmds = host.commands;
  if (Status supported = validateUpgradeSupportedPlatform(); !supported) {
    return Fail(supported.error());
  }
  Result<std::string> npm = resolveUpgradeExecutable(cmds, options.NPM);
  if (!npm) return Fail(npm.error());
  // Kept so the result reports exactly the arguments that ran.
  const std::vector<std::string> installArgs = npmInstallArgs(options);
  if (Result<std::string> installed =
          runUpgradeCommand(cmds, ctx, kInstallLimit, *npm, installArgs);
      !installed) {
    return Fail(Error::Wrap("npm install failed", installed.error()));
  }
  Result<upgradeInstalledPaths> paths =
      resolveNpmInstalledVantlePaths(cmds, ctx, *npm, upgradeRuntimeOS(), upgradeRuntimeArch());
  if (!paths) return Fail(paths.error());

  // The fresh binaries run here and the service binary becomes the login
  // service, which the daemon later holds to the same trust as every program
  // it starts: both are checked before either runs.
  if (Status trusted = checkFreshBinaryTrust(paths->VantleBin, "fresh vantle binary"); !trusted) {
    return Fail(trusted.error());
  }
  // When one binary serves both roles, it is checked and health-tested only once.
  if (paths->ServiceBin != paths->VantleBin) {
    if (Status trusted = checkFreshBinaryTrust(paths->ServiceBin, "fresh service binary");
        !trusted) {
      return Fail(trusted.error());
    }
  }

  // Runs only after both trust checks, so no fresh binary executes before passing them.
  Result<SortedJSON> health = runUpgradeFreshCLIHealth(cmds, ctx, host.tempDir, paths->VantleBin);
  if (!health) return Fail(Error::Wrap("fresh CLI health check failed", health.error()));
  if (Status valid = validateUpgradeCLIHealth(*health, paths->PackageVersion); !valid) {
    return Fail(valid.error());
  }
  // When the service binary is the CLI binary, its health is the CLI's.
  SortedJSON serviceHealth = *health;
  if (paths->ServiceBin != paths->VantleBin) {
    Result<SortedJSON> fresh = runUpgradeFreshCLIHealth(cmds, ctx, host.tempDir, paths->ServiceBin);
    if (!fresh) return Fail(Error::Wrap("fresh service binary health check failed", fresh.error()));
    if (Status valid = validateUpgradeCLIHealth(*fresh, paths->PackageVersion); !valid) {
      return Fail(valid.error());
    }
    serviceHealth = *fresh;
  }

  // cli.paths is null here; finish fills it in on the ordered document after the conversion.
  SortedJSON result = {
      {"ok", true},
      {"from_version", std::string(kProgramVersion)},
      {"package", options.PackageSpec},
      {"npm", {{"bin", *npm}, {"args", installArgs}}},
      {"cli", {{"paths", nullptr}, {"health", *health}, {"service_health", serviceHealth}}},
      {"daemon", {{"skipped", options.SkipDaemon}}},
  };
  // A PATH warning from resolution is reported but does not fail the upgrade.
  if (!paths->PathWarning.empty()) result["warnings"] = SortedJSON::array({paths->PathWarning});
  auto finish = [&paths](const SortedJSON& sorted) {
    OrderedJSON out = orderedFromSorted(sorted);
    out["cli"]["paths"] = upgradeInstalledPathsJSON(*paths);
    return out;
  };
  // With the daemon skipped, the result ends here with daemon.skipped true.
  if (options.SkipDaemon) return finish(result);

  std::vector<std::string> daemonArgs = daemonInstallArgs(options);
  daemonArgs.emplace_back("--bin");
  daemonArgs.push_back(paths->ServiceBin);
  // The fresh service binary runs its own reinstall, and --bin names that same binary.
  Result<SortedJSON> installed = runUpgradeJSONCommandWithEnv(
      cmds, ctx, kReinstallLimit, upgradeDaemonInstallEnv(options, host.environ), paths->ServiceBin,
      daemonArgs);
  if (!installed) return Fail(Error::Wrap("daemon reinstall failed", installed.error()));

  // The daemon must report the version the fresh service binary reported; if that was empty, any
  // successful health reply passes.
  Result<SortedJSON> daemonHealth = waitForUpgradeDaemonHealth(
      cmds, ctx, paths->ServiceBin, options.Home, reportedVersion(serviceHealth), host.daemonWait);
  if (!daemonHealth) return Fail(daemonHealth.error());
  // daemon is replaced only now, with the arguments, the final health and the install output.
  result["daemon"] = {
      {"skipped", false}, {"args", daemonArgs}, {"health", *daemonHealth}, {"result", *installed}};
  return finish(result);
}

Status validateUpgradeCLIHealth(const SortedJSON& health, std::string_view packageVersion) {
  const std::string version = reportedVersion(health);
  if (version.empty()) return Fail("fresh CLI health did not report a version");
  // An empty package version skips the comparison, so only a missing reported version fails.
  if (!packageVersion.empty() && version != packageVersion) {
    return Fail("fresh CLI version " + GoQuote(version) +
                " does not match installed package version " + GoQuote(packageVersion));
  }
  return Ok();
}

Result<SortedJSON> waitForUpgradeDaemonHealth(const upgradeCommands& cmds, const Context& ctx,
                                              const std::string& binary, const std::string& home,
                                              const std::string& expectedVersion,
                                              const upgradeDaemonWait& pacing) {
  std::vector<std::string> args = {"daemon", "health"};
  appendOptionalFlag(args, "--home", home);
  // The deadline is fixed before the first try, so slow tries count against it.
  const auto deadline = Context::Clock::now() + pacing.deadline;
  for (;;) {
    Result<SortedJSON> health = runUpgradeJSONCommand(cmds, ctx, pacing.tryLimit, binary, args);
    // last keeps the latest failure, reported if the deadline passes.
    std::optional<Error> last;
    if (health) {
      Status valid = validateUpgradeDaemonVersion(*health, expectedVersion);
      if (valid) return *health;
      last = valid.error();
    } else {
      last = health.error();
    }
    // At least one try runs, and the deadline is checked only after a failed one, so last is
    // always set when it is read.
    if (Context::Clock::now() >= deadline) {
      return Fail(Error::Wrap("daemon did not become healthy after upgrade", *last));
    }
    // A true result from WaitFor is treated as cancellation and wrapped with ctx.Err().
    if (ctx.WaitFor(pacing.interval)) {
      return Fail(Error::Wrap("daemon health check canceled after upgrade", *ctx.Err()));
    }
  }
}

Status validateUpgradeDaemonVersion(const SortedJSON& health, std::string_view expectedVersion) {
  // With no expected version, any reply passes, even one without a version.
  if (expectedVersion.empty()) return Ok();
  const std::string version = reportedVersion(health);
  if (version.empty()) return Fail("daemon health did not report a version");
  if (version != expectedVersion) {
    return Fail("daemon version " + GoQuote(version) + " does not match fresh CLI version " +
                GoQuote(expectedVersion));
  }
  return Ok();
}

std::vector<std::string> envWithValue(const std::vector<std::string>& env, std::string_view key,
                                      std::string_view value) {
  // Matching on "KEY=" keeps a longer key that merely starts with the same letters from matching.
  const std::string prefix = std::string(key) + "=";
  const std::string entry = prefix + std::string(value);
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  bool replaced = false;
  // The first entry with the key is replaced in place and later ones dropped. Example: {A=1, K=x,
  // K=y} with K and "" gives {A=1, K=}. With no match, the entry is appended at the end.
  for (const std::string& e : env) {
    if (!e.starts_with(prefix)) {
      out.push_back(e);
    } else if (!replaced) {
      out.push_back(entry);
      replaced = true;
    }
  }
  if (!replaced) out.push_back(entry);
  return out;
}

}  // namespace vantle::service
