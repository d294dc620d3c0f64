/*
 * Drives the daemon as a systemd user unit by running `systemctl --user` through ServiceHost, each
 * run bounded by 10 s and each failure rewritten to name the command line, its trimmed output and
 * the advice for the bus subcommand. The bus commands each derive a systemdServiceConfig, act
 * through those runs, and return systemdResult's map with their own keys added. Install writes the
 * unit, reloads systemd, stops any old unit, frees the socket with reclaimDaemonSocket, then
 * enables and restarts, in that order; start, stop, status and uninstall treat a missing unit
 * according to their own needs. The first failing step ends a command without undoing earlier
 * steps.
 */
#include "service/systemd_control.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/ascii.h"
#include "base/json.h"
#include "service/service_file.h"
#include "service/service_home.h"
#include "service/service_manager.h"
#include "service/socket_reclaim.h"
#include "service/systemd_unit.h"

namespace vantle::service {
namespace {

using namespace std::chrono_literals;

// The limit of one systemctl run.
constexpr auto kSystemctlTimeout = 10s;

constexpr char kSystemdNotInstalled[] =
    "systemd user service is not installed; run `vantle bus install` first";

// Arguments are joined with single spaces and never quoted, so {"stop", "a b"} reads "stop a b";
// only error messages use it.
std::string joinArgs(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += ' ';
    line += arg;
  }
  return line;
}

SortedJSON programArgumentsJSON(const std::optional<std::vector<std::string>>& args) {
  // null keeps the program_arguments key present even when the record has no arguments.
  if (!args) return nullptr;
  return SortedJSON(*args);
}

// The keys every systemd map holds: ok, service_manager "systemd", label,
// unit_name, home, kestrune_home, socket_path, history_path, unit_path and
// program_arguments (null when the record has none).
SortedJSON systemdResult(const systemdServiceConfig& cfg) {
  SortedJSON out = SortedJSON::object();
  out["ok"] = true;
  out["service_manager"] = "systemd";
  out["label"] = cfg.Label;
  out["unit_name"] = cfg.UnitName;
  out["home"] = cfg.Paths.Home;
  out["kestrune_home"] = cfg.KestruneHome;
  out["socket_path"] = cfg.Paths.Socket;
  out["history_path"] = cfg.Paths.History;
  out["unit_path"] = cfg.UnitPath;
  out["program_arguments"] = programArgumentsJSON(cfg.ProgramArguments);
  return out;
}

}  // namespace

ToolRun runSystemctlUserOutput(ServiceHost& host, std::string_view word,
                               const std::vector<std::string>& args) {
  // "--user" is put first, so args {"stop", "x.service"} run as `systemctl --user stop x.service`.
  std::vector<std::string> full = {"--user"};
  full.insert(full.end(), args.begin(), args.end());
  auto [ctx, cancel] = WithTimeout(Context::Background(), kSystemctlTimeout);
  ToolRun run = host.RunSystemctl(ctx, full);
  // The timeout is cancelled as soon as the run returns, on success as well as on failure.
  cancel();
  if (!run.error) return run;
  std::string text = "systemctl " + joinArgs(full) + " failed: " + run.error->message();
  std::string_view output = TrimASCIISpace(run.output);
  // The trimmed output is joined as it stands, so a trailing period is followed by the added ". ",
  // giving "not loaded.. " as the tests show.
  if (!output.empty()) text += ": " + std::string(output);
  text += ". " + unsupportedPersistentServiceMessage(word);
  run.error = Error::WithCause(std::move(text), *run.error);
  return run;
}

Status runSystemctlUser(ServiceHost& host, std::string_view word,
                        const std::vector<std::string>& args) {
  ToolRun run = runSystemctlUserOutput(host, word, args);
  if (run.error) return Fail(*run.error);
  return Ok();
}

bool isSystemdMissingServiceText(std::string_view text) {
  // Matching is on substrings of lower-cased text, so "Unit x.service NOT FOUND." counts as
  // missing.
  const std::string lower = ASCIILower(text);
  for (std::string_view words :
       {"not loaded", "not found", "could not be found", "does not exist", "no such file"}) {
    if (lower.find(words) != std::string::npos) return true;
  }
  return false;
}

bool isSystemdMissingServiceError(const std::optional<Error>& err) {
  return err && isSystemdMissingServiceText(err->message());
}

Result<bool> systemdServiceActive(ServiceHost& host, std::string_view word,
                                  const std::string& unitName) {
  // The output is read even on failure, because is-active exits non-zero for units that are merely
  // inactive (exit 3 with "inactive").
  ToolRun run = runSystemctlUserOutput(host, word, {"is-active", unitName});
  const std::string_view answer = TrimASCIISpace(run.output);
  // On success only the exact trimmed answer "active" counts; "activating" reads as inactive.
  if (!run.error) return answer == "active";
  if (answer == "inactive" || answer == "failed" || answer == "unknown" ||
      isSystemdMissingServiceText(run.output)) {
    return false;
  }
  return Fail(*run.error);
}

Result<SortedJSON> busInstallSystemdResult(ServiceHost& host, std::string_view home,
                                           std::string_view kestruneHome,
                                           std::string_view executable, bool dryRun) {
  constexpr std::string_view word = "install";
  Result<systemdServiceConfig> cfg = newSystemdServiceConfig(host, home, kestruneHome, executable);
  if (!cfg) return Fail(cfg.error());
  const std::string unit = buildSystemdUnit(*cfg);
  // A dry run returns before prepareServiceHome, so neither the home nor the unit file is touched.
  if (dryRun) {
    SortedJSON out = systemdResult(*cfg);
    out["dry_run"] = true;
    out["unit"] = unit;
    return out;
  }

  Result<bus::OwnerCapabilityFile> owner = prepareServiceHome(cfg->Paths, cfg->KestruneHome);
  if (!owner) return Fail(owner.error());
  if (Status written = writeServiceFile(cfg->UnitPath, unit); !written) {
    return Fail(written.error());
  }
  if (Status s = runSystemctlUser(host, word, {"daemon-reload"}); !s) return Fail(s.error());
  ToolRun stopped = runSystemctlUserOutput(host, word, {"stop", cfg->UnitName});
  // The old unit is stopped before the socket is reclaimed so that a daemon it runs is stopped by
  // systemd first; only a missing-unit failure is let through.
  if (stopped.error && !isSystemdMissingServiceError(stopped.error)) return Fail(*stopped.error);
  // The socket is freed before enable and restart, so the daemon they start finds the path
  // cleared; a refusal ends the install with the old unit stopped.
  if (Status s = reclaimDaemonSocket(host, cfg->Paths); !s) return Fail(s.error());
  if (Status s = runSystemctlUser(host, word, {"enable", "--now", cfg->UnitName}); !s) {
    return Fail(s.error());
  }
  if (Status s = runSystemctlUser(host, word, {"restart", cfg->UnitName}); !s) {
    return Fail(s.error());
  }

  SortedJSON out = systemdResult(*cfg);
  out["installed"] = true;
  out["loaded"] = true;
  out["owner_capability_path"] = owner->path;
  out["owner_capability_new"] = owner->created;
  return out;
}

Result<SortedJSON> runBusStartSystemd(ServiceHost& host, std::string_view home) {
  constexpr std::string_view word = "start";
  // Start derives the record with an empty kestrune home and executable.
  Result<systemdServiceConfig> cfg = newSystemdServiceConfig(host, home, "", "");
  if (!cfg) return Fail(cfg.error());
  struct stat st;
  // stat follows a link; only ENOENT means the unit is not installed, and any other error is
  // returned with the path.
  if (::stat(cfg->UnitPath.c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail(kSystemdNotInstalled);
    return Fail(Error::Errno(errno, "stat", cfg->UnitPath));
  }
  if (Status s = runSystemctlUser(host, word, {"daemon-reload"}); !s) return Fail(s.error());
  if (Status s = runSystemctlUser(host, word, {"start", cfg->UnitName}); !s) {
    return Fail(s.error());
  }
  SortedJSON out = systemdResult(*cfg);
  out["installed"] = true;
  out["loaded"] = true;
  return out;
}

Result<SortedJSON> runBusStopSystemd(ServiceHost& host, std::string_view home) {
  constexpr std::string_view word = "stop";
  Result<systemdServiceConfig> cfg = newSystemdServiceConfig(host, home, "", "");
  if (!cfg) return Fail(cfg.error());
  // A failed activity query ends the stop; the unit is stopped only when the query answers active.
  Result<bool> active = systemdServiceActive(host, word, cfg->UnitName);
  if (!active) return Fail(active.error());
  if (*active) {
    if (Status s = runSystemctlUser(host, word, {"stop", cfg->UnitName}); !s) {
      return Fail(s.error());
    }
  }
  SortedJSON out = systemdResult(*cfg);
  out["installed"] = fileExists(cfg->UnitPath);
  out["loaded"] = false;
  return out;
}

Result<SortedJSON> runBusStatusSystemd(ServiceHost& host, std::string_view home) {
  constexpr std::string_view word = "status";
  Result<systemdServiceConfig> cfg = newSystemdServiceConfig(host, home, "", "");
  if (!cfg) return Fail(cfg.error());
  Result<bool> active = systemdServiceActive(host, word, cfg->UnitName);
  // The activity result is not checked before this: a failed query is folded into supported false,
  // loaded false and its message, and status still succeeds.
  SortedJSON out = systemdResult(*cfg);
  out["supported"] = active.has_value();
  out["installed"] = fileExists(cfg->UnitPath);
  out["loaded"] = active.has_value() && *active;
  out["message"] = active ? std::string() : active.error().message();
  return out;
}

Result<SortedJSON> busUninstallSystemdResult(ServiceHost& host, std::string_view home) {
  constexpr std::string_view word = "uninstall";
  // Uninstall derives its record with newSystemdUninstallConfig rather than
  // newSystemdServiceConfig.
  Result<systemdServiceConfig> cfg = newSystemdUninstallConfig(host, home);
  if (!cfg) return Fail(cfg.error());
  ToolRun disabled = runSystemctlUserOutput(host, word, {"disable", "--now", cfg->UnitName});
  if (disabled.error && !isSystemdMissingServiceError(disabled.error)) {
    return Fail(*disabled.error);
  }
  // The unit file is removed after disable --now and before daemon-reload; a file already gone is
  // accepted.
  if (::unlink(cfg->UnitPath.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::Errno(errno, "remove", cfg->UnitPath));
  }
  if (Status s = runSystemctlUser(host, word, {"daemon-reload"}); !s) return Fail(s.error());
  SortedJSON out = systemdResult(*cfg);
  out["installed"] = false;
  out["loaded"] = false;
  return out;
}

}  // namespace vantle::service
