/*
 * Runs launchctl through the host to install, start, stop, query and uninstall the daemon's launch
 * agent, and builds the JSON map each command returns. Each public command first derives a launch
 * agent record, then issues launchctl steps in a fixed order. Every step that names the domain or
 * a service resolves the domain afresh, so each bootout, bootstrap, kickstart or service print
 * comes right after a print of the GUI domain. Failures are returned at the first failing step and
 * nothing earlier is undone.
 */
#include "service/launchd_control.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <initializer_list>

#include "base/ascii.h"
#include "base/json.h"
#include "service/launch_agent_plist.h"
#include "service/service_file.h"
#include "service/service_home.h"
#include "service/socket_reclaim.h"

namespace vantle::service {
namespace {

using namespace std::chrono_literals;

// The limit of one launchctl run.
constexpr auto kLaunchctlTimeout = 10s;
// Bootstrap attempts before a transient failure is given up on.
constexpr int kBootstrapAttempts = 3;

// Returned by start only when stat of the plist reports ENOENT; no launchctl call happens before
// it.
constexpr char kLaunchdNotInstalled[] =
    "launchd service is not installed; run `vantle bus install` first";

// Joins with single spaces and no quoting, so an argument holding a space can't be told apart in
// error texts; {"bootstrap", "gui/1", "/p.plist"} gives "bootstrap gui/1 /p.plist".
std::string joinLaunchctlArgs(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += ' ';
    line += arg;
  }
  return line;
}

// Case-sensitive substring match; callers that want any case lower-case the text first, and
// isTransientLaunchctlError does not.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// An absent argument list becomes JSON null rather than an empty array, as the uninstall record
// shows.
SortedJSON launchdArgumentsJSON(const std::optional<std::vector<std::string>>& args) {
  if (!args) return nullptr;
  return SortedJSON(*args);
}

// Runs `launchctl ARGS` within 10 s. On failure the output is still returned,
// with the error "launchctl ARGS failed: CAUSE: OUTPUT" (": OUTPUT" left out
// when the trimmed output is empty), which wraps the run's error.
ToolRun runLaunchctlOutput(ServiceHost& host, const std::vector<std::string>& args) {
  // The cancel is called as soon as the run returns, so the timer does not outlive this one run.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kLaunchctlTimeout);
  ToolRun run = host.RunLaunchctl(ctx, args);
  cancel();
  // On success the run, output included, is passed through untouched.
  if (!run.error) return run;
  std::string text = "launchctl " + joinLaunchctlArgs(args) + " failed: " + run.error->message();
  // With exit 1 and empty output the error is just "launchctl bootstrap gui/1 /p.plist failed:
  // exit status 1".
  std::string_view output = TrimASCIISpace(run.output);
  if (!output.empty()) text += ": " + std::string(output);
  // The original error stays reachable as the cause; the wrapped message now also holds the
  // output, which the transient test relies on.
  run.error = Error::WithCause(std::move(text), *run.error);
  return run;
}

// The same, the output dropped.
Status runLaunchctl(ServiceHost& host, const std::vector<std::string>& args) {
  ToolRun run = runLaunchctlOutput(host, args);
  if (run.error) return Fail(*run.error);
  return Ok();
}

// "gui/UID" and "user/UID", UID the process's real user id.
std::string launchdGUIDomainTarget() { return "gui/" + std::to_string(::getuid()); }

std::string launchdUserDomainTarget() { return "user/" + std::to_string(::getuid()); }

// `launchctl print TARGET` (its own 10 s): false when it succeeds; true when
// its output or error is an unsupported-domain text.
bool launchdDomainUnsupported(ServiceHost& host, const std::string& domainTarget) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kLaunchctlTimeout);
  // Calls the host directly, not runLaunchctlOutput, so the raw error message is matched, not the
  // wrapped one.
  ToolRun run = host.RunLaunchctl(ctx, {"print", domainTarget});
  cancel();
  // Any failure whose output and message lack the refusal texts, a timeout for instance, also
  // yields false and keeps the GUI domain.
  if (!run.error) return false;
  return isUnsupportedLaunchdDomainText(run.output) ||
         isUnsupportedLaunchdDomainText(run.error->message());
}

// The GUI domain unless launchd refuses it, then the user domain; asked afresh
// (one print of the GUI domain) at every use.
std::string launchdDomainTarget(ServiceHost& host) {
  std::string gui = launchdGUIDomainTarget();
  // Not cached: each call costs one extra print.
  if (launchdDomainUnsupported(host, gui)) return launchdUserDomainTarget();
  return gui;
}

// launchdDomainTarget, "/", label.
std::string launchdServiceTarget(ServiceHost& host, const std::string& label) {
  return launchdDomainTarget(host) + "/" + label;
}

// `launchctl bootout SERVICE` when the job is loaded.
Status launchdBootoutIfLoaded(ServiceHost& host, const std::string& label) {
  // A failing loaded test, other than not found, stops the bootout and is returned.
  Result<bool> loaded = launchdServiceLoaded(host, label);
  if (!loaded) return Fail(loaded.error());
  if (!*loaded) return Ok();
  // Resolving the service target prints the GUI domain again, so the calls run print service,
  // print GUI domain, bootout.
  return runLaunchctl(host, {"bootout", launchdServiceTarget(host, label)});
}

// The keys every launchd map holds: ok, service_manager "launchd", label,
// home, kestrune_home, socket_path, history_path, plist_path and
// program_arguments (null when the record has none).
SortedJSON launchdResult(const launchAgentConfig& cfg) {
  // Nine base keys; install adds four more, so a full install map holds 13.
  SortedJSON out = SortedJSON::object();
  out["ok"] = true;
  out["service_manager"] = "launchd";
  out["label"] = cfg.Label;
  out["home"] = cfg.Paths.Home;
  out["kestrune_home"] = cfg.KestruneHome;
  out["socket_path"] = cfg.Paths.Socket;
  out["history_path"] = cfg.Paths.History;
  out["plist_path"] = cfg.PlistPath;
  out["program_arguments"] = launchdArgumentsJSON(cfg.ProgramArguments);
  return out;
}

}  // namespace

bool isUnsupportedLaunchdDomainText(std::string_view text) {
  // Lower-casing makes both rules case-blind: "Could NOT print domain: 125: ..." matches, while
  // "Could not print domain: 113" and "error 125" do not.
  const std::string lower = ASCIILower(text);
  if (lower.find("domain does not support specified action") != std::string::npos) return true;
  return lower.find("could not print domain") != std::string::npos &&
         lower.find("125") != std::string::npos;
}

Result<bool> launchdServiceLoaded(ServiceHost& host, const std::string& label) {
  // The not-found words are looked for in the output only, lower-cased; the error message is not
  // searched.
  ToolRun run = runLaunchctlOutput(host, {"print", launchdServiceTarget(host, label)});
  if (!run.error) return true;
  if (containsAny(ASCIILower(run.output),
                  {"could not find service", "no such process", "not found", "does not exist"})) {
    return false;
  }
  // E.g. output "Operation not permitted" with exit 1 comes back as "launchctl print gui/UID/x
  // failed: exit status 1: Operation not permitted".
  return Fail(*run.error);
}

bool isTransientLaunchctlError(const Error& err) {
  // Matched against the wrapped message, which contains launchctl's output, so "Bootstrap failed:
  // 5: Input/output error" printed by launchctl counts; case matters, "bootstrap failed: 5" does
  // not.
  return containsAny(err.message(), {"Input/output error", "Bootstrap failed: 5"});
}

// Linear: attempt 1 waits 500 ms, attempt 2 waits 1 s.
Duration launchctlBootstrapRetryDelay(int attempt) { return attempt * Duration(500ms); }

Status launchdBootstrapWithRetry(ServiceHost& host, const std::string& domainTarget,
                                 const std::string& plistPath) {
  // The loop only ends through a return; attempt counts from 1.
  for (int attempt = 1;; ++attempt) {
    Status loaded = runLaunchctl(host, {"bootstrap", domainTarget, plistPath});
    if (loaded) return Ok();
    // The third failure returns at once without sleeping, so three transient failures give the
    // sleeps 500 ms and 1 s; a non-transient failure returns on its first attempt with no sleep.
    if (!isTransientLaunchctlError(loaded.error()) || attempt == kBootstrapAttempts) {
      return loaded;
    }
    host.Sleep(launchctlBootstrapRetryDelay(attempt));
  }
}

Result<SortedJSON> busInstallLaunchdResult(ServiceHost& host, std::string_view home,
                                           std::string_view kestruneHome,
                                           std::string_view executable, bool dryRun) {
  // A record that can't be derived fails before any file or launchctl call.
  Result<launchAgentConfig> cfg = newLaunchAgentConfig(host, home, kestruneHome, executable);
  if (!cfg) return Fail(cfg.error());
  const std::string plist = buildLaunchAgentPlist(*cfg);
  // The dry run builds the plist but runs no launchctl and creates neither the home nor the plist.
  if (dryRun) {
    SortedJSON out = launchdResult(*cfg);
    out["dry_run"] = true;
    out["plist"] = plist;
    return out;
  }

  // The owner capability file prepared here is reported at the end; a second install reports it as
  // not new.
  Result<bus::OwnerCapabilityFile> owner = prepareServiceHome(cfg->Paths, cfg->KestruneHome);
  if (!owner) return Fail(owner.error());
  if (Status s = writeServiceFile(cfg->PlistPath, plist); !s) return Fail(s.error());
  // The old job is unloaded before the socket is reclaimed and the new plist bootstrapped.
  if (Status s = launchdBootoutIfLoaded(host, cfg->Label); !s) return Fail(s.error());
  if (Status s = reclaimDaemonSocket(host, cfg->Paths); !s) return Fail(s.error());
  // The domain found here is resolved again for the kickstart, costing one more GUI print.
  if (Status s = launchdBootstrapWithRetry(host, launchdDomainTarget(host), cfg->PlistPath); !s) {
    return Fail(s.error());
  }
  if (Status s = runLaunchctl(host, {"kickstart", launchdServiceTarget(host, cfg->Label)}); !s) {
    return Fail(s.error());
  }

  SortedJSON out = launchdResult(*cfg);
  out["installed"] = true;
  out["loaded"] = true;
  out["owner_capability_path"] = owner->path;
  out["owner_capability_new"] = owner->created;
  return out;
}

Result<SortedJSON> runBusStartLaunchd(ServiceHost& host, std::string_view home) {
  // Empty Kestrune home and executable: only the label and plist path are used here.
  Result<launchAgentConfig> cfg = newLaunchAgentConfig(host, home, "", "");
  if (!cfg) return Fail(cfg.error());
  struct stat st;
  // Any stat error other than ENOENT is returned with errno, naming the plist path.
  if (::stat(cfg->PlistPath.c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail(kLaunchdNotInstalled);
    return Fail(Error::Errno(errno, "stat", cfg->PlistPath));
  }
  Result<bool> loaded = launchdServiceLoaded(host, cfg->Label);
  if (!loaded) return Fail(loaded.error());
  // A job already loaded gets only the kickstart, with no bootstrap.
  if (!*loaded) {
    if (Status s = launchdBootstrapWithRetry(host, launchdDomainTarget(host), cfg->PlistPath); !s) {
      return Fail(s.error());
    }
  }
  if (Status s = runLaunchctl(host, {"kickstart", launchdServiceTarget(host, cfg->Label)}); !s) {
    return Fail(s.error());
  }
  SortedJSON out = launchdResult(*cfg);
  out["installed"] = true;
  out["loaded"] = true;
  return out;
}

Result<SortedJSON> runBusStopLaunchd(ServiceHost& host, std::string_view home) {
  Result<launchAgentConfig> cfg = newLaunchAgentConfig(host, home, "", "");
  if (!cfg) return Fail(cfg.error());
  // The plist stays on disk; stopping only unloads.
  if (Status s = launchdBootoutIfLoaded(host, cfg->Label); !s) return Fail(s.error());
  SortedJSON out = launchdResult(*cfg);
  // Installed reflects whether the plist exists after the unload.
  out["installed"] = fileExists(cfg->PlistPath);
  out["loaded"] = false;
  return out;
}

Result<SortedJSON> runBusStatusLaunchd(ServiceHost& host, std::string_view home) {
  Result<launchAgentConfig> cfg = newLaunchAgentConfig(host, home, "", "");
  if (!cfg) return Fail(cfg.error());
  // Read before the launchctl query; a failing query fails the whole status, installed or not.
  const bool installed = fileExists(cfg->PlistPath);
  Result<bool> loaded = launchdServiceLoaded(host, cfg->Label);
  if (!loaded) return Fail(loaded.error());
  SortedJSON out = launchdResult(*cfg);
  out["supported"] = true;
  out["installed"] = installed;
  out["loaded"] = *loaded;
  return out;
}

Result<SortedJSON> busUninstallLaunchdResult(ServiceHost& host, std::string_view home) {
  // The uninstall record needs no executable, and gives an empty Kestrune home and no program
  // arguments.
  Result<launchAgentConfig> cfg = newLaunchAgentUninstallConfig(host, home);
  if (!cfg) return Fail(cfg.error());
  if (Status s = launchdBootoutIfLoaded(host, cfg->Label); !s) return Fail(s.error());
  // A missing plist is not an error, so uninstalling twice succeeds.
  if (::unlink(cfg->PlistPath.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::Errno(errno, "remove", cfg->PlistPath));
  }
  SortedJSON out = launchdResult(*cfg);
  out["installed"] = false;
  out["loaded"] = false;
  return out;
}

}  // namespace vantle::service
