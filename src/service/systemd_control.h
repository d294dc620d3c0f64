// The daemon as a systemd user unit: systemctl --user runs, the unit's
// activity, and install, start, stop, status and uninstall, each giving the
// result map its command prints.
#ifndef VANTLE_SERVICE_SYSTEMD_CONTROL_H_
#define VANTLE_SERVICE_SYSTEMD_CONTROL_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "service/service_config.h"
#include "service/service_host.h"

namespace vantle::service {

// Runs `systemctl --user ARGS` within 10 s. On failure the output is still
// returned, with the error "systemctl --user ARGS failed: CAUSE: OUTPUT.
// ADVICE" (": OUTPUT" left out when the trimmed output is empty), which wraps
// the run's error; ADVICE is unsupportedPersistentServiceMessage(word), word
// being the bus subcommand running.
ToolRun runSystemctlUserOutput(ServiceHost& host, std::string_view word,
                               const std::vector<std::string>& args);
// The same, the output dropped.
Status runSystemctlUser(ServiceHost& host, std::string_view word,
                        const std::vector<std::string>& args);

// True when text, lower-cased, says the unit is missing: "not loaded", "not
// found", "could not be found", "does not exist" or "no such file".
bool isSystemdMissingServiceText(std::string_view text);
// isSystemdMissingServiceText of the error's text; false without an error.
bool isSystemdMissingServiceError(const std::optional<Error>& err);

// `systemctl --user is-active UNIT`: active only when it succeeds and answers
// "active". A failure answering "inactive", "failed" or "unknown", or with a
// missing-unit text, is inactive; any other failure is returned.
Result<bool> systemdServiceActive(ServiceHost& host, std::string_view word,
                                  const std::string& unitName);

// Install (idempotent): derive and validate the record; a dry run returns the
// base with dry_run and unit and touches nothing. Otherwise prepare the home
// (prepareServiceHome), write the unit, daemon-reload, stop the old unit (a
// missing unit is fine), free the socket (reclaimDaemonSocket), enable --now
// and restart; the base with installed, loaded, owner_capability_path and
// owner_capability_new. A failure stops there and undoes nothing.
Result<SortedJSON> busInstallSystemdResult(ServiceHost& host, std::string_view home,
                                           std::string_view kestruneHome,
                                           std::string_view executable, bool dryRun);
// Start: requires the unit file ("systemd user service is not installed; run
// `vantle bus install` first"), then daemon-reload and start; installed and
// loaded true.
Result<SortedJSON> runBusStartSystemd(ServiceHost& host, std::string_view home);
// Stop: stops the unit when it is active; installed (the unit file exists)
// and loaded false.
Result<SortedJSON> runBusStopSystemd(ServiceHost& host, std::string_view home);
// Status: supported (the activity query worked), installed, loaded (active)
// and message (the query's error text, "" when it worked). A failed query is
// reported, not returned.
Result<SortedJSON> runBusStatusSystemd(ServiceHost& host, std::string_view home);
// Uninstall: disable --now (a missing unit is fine), remove the unit file (a
// missing one is fine), daemon-reload; installed and loaded false, from the
// uninstall record. The socket, the home and the bus configuration stay.
Result<SortedJSON> busUninstallSystemdResult(ServiceHost& host, std::string_view home);

}  // namespace vantle::service

#endif  // VANTLE_SERVICE_SYSTEMD_CONTROL_H_
