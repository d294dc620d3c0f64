// `vantle doctor`: six fixed checks of one local installation (the coding
// assistant on PATH, the agents directory, the agent profile files, the
// daemon's service definition, whether the daemon answers, whether it has
// loaded every profile on disk) and, when asked, the repairs that are safe.
// Every check runs in the command's process, one after another, each seeing
// the repairs of those before it; none fails: a problem is its status.
#ifndef VANTLE_SERVICE_DOCTOR_H_
#define VANTLE_SERVICE_DOCTOR_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "home/paths.h"
#include "service/daemon_health_probe.h"
#include "service/service_host.h"

namespace vantle::service {

// One check's outcome.
struct doctorCheck {
  std::string Name;         // "name"
  // "status": "warn" or "error" (something left to do), "ok" or "fixed".
  std::string StatusWord;
  std::string Message;      // "message", left out when empty
  bool FixApplied = false;  // "fix_applied", left out when false
  std::string FixError;     // "fix_error": a failed repair's text, left out when empty
  // "detail": an object whose keys are in alphabetical order; left out when unset.
  std::optional<OrderedJSON> Detail;
};

// The whole run.
struct doctorResult {
  bool OK = true;                   // "ok": no check is "warn" or "error"
  std::string Home;                 // "home": the resolved Vantle home
  std::vector<doctorCheck> Checks;  // "checks", in the order they ran
};

// One examined profile file; all three fields are always written.
struct profileFinding {
  std::string Path;    // "path"
  std::string Mode;    // "mode": octalMode of its bits; "" when not read
  std::string Action;  // "action": "stat_failed:<error>", "not_regular_file",
                       // "wrong_owner", "chmod_failed:<error>", "chmod_0600"
                       // or "needs_chmod_0600"
};

// The documents, fields in declared order.
OrderedJSON doctorCheckJSON(const doctorCheck& check);
OrderedJSON doctorResultJSON(const doctorResult& result);
OrderedJSON profileFindingJSON(const profileFinding& finding);

// The nine permission bits of mode in octal with a leading zero ("0755"; "0"
// for none).
std::string octalMode(mode_t mode);

// claude_on_path: `claude` looked up on the host's PATH.
doctorCheck checkClaudeOnPATH(const ServiceHost& host);
// agents_dir: the agents directory, looked at without following a link;
// created (0700) or tightened to 0700 with fix.
doctorCheck checkAgentsDir(bool fix, const bus::Paths& paths);
// agent_profile_files: the mode of every *.json in the agents directory that
// is no directory; group and other bits are cleared with fix.
doctorCheck checkAgentProfileFiles(bool fix, const bus::Paths& paths);
// daemon_installed: the service definition of the doctor's home for the
// service manager the host has; installed with fix (a plain `vantle bus install`).
doctorCheck checkDaemonInstalled(ServiceHost& host, bool fix, const bus::Paths& paths);
// daemon_running: probe answers on the home's socket; with fix the default
// home's service is reinstalled and probed up to 30 times, the host's Sleep
// of 100 ms after each failed probe.
doctorCheck checkDaemonRunning(ServiceHost& host, DaemonHealthProbe& probe, bool fix,
                               const bus::Paths& paths);
// daemon_profiles: whether the answering daemon has loaded every profile on
// disk without load errors; with fix it is asked to reload them.
doctorCheck checkDaemonProfiles(DaemonHealthProbe& probe, bool fix, const bus::Paths& paths);

// The outcome of check name after a reload: handles of onDisk (as listed
// before it) missing from loaded give "error"; otherwise remaining loadErrors
// "warn"; otherwise "fixed". fix_applied is true in all three.
doctorCheck classifyPostReloadProfiles(std::string_view name,
                                       const std::vector<std::string>& onDisk,
                                       const std::vector<std::string>& loaded,
                                       const std::optional<std::vector<OrderedJSON>>& loadErrors);

// The handles of the profile files on disk: every entry of the agents
// directory that is no directory and whose name ends in ".json", without that
// ending, sorted bytewise. A missing directory gives none; another listing
// failure is returned.
Result<std::vector<std::string>> agentProfileHandlesOnDisk(const bus::Paths& paths);

// The six checks in order on paths; ok false when any is "warn" or "error".
doctorResult runDoctorChecks(ServiceHost& host, DaemonHealthProbe& probe, bool fix,
                             const bus::Paths& paths);

}  // namespace vantle::service

#endif  // VANTLE_SERVICE_DOCTOR_H_
