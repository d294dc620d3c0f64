// The daemon as a launchd agent: launchctl runs, the domain and service
// targets, whether the job is loaded, loading with retries, and install,
// start, stop, status and uninstall, each giving the result map its command
// prints. Part of every build; the host says whether the system has launchd.
#ifndef VANTLE_SERVICE_LAUNCHD_CONTROL_H_
#define VANTLE_SERVICE_LAUNCHD_CONTROL_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "service/service_config.h"
#include "service/service_host.h"

namespace vantle::service {

// True when text, lower-cased, holds "domain does not support specified
// action", or both "could not print domain" and "125".
bool isUnsupportedLaunchdDomainText(std::string_view text);

// `launchctl print SERVICE`: loaded when it succeeds; not loaded, without an
// error, when its output says "could not find service", "no such process",
// "not found" or "does not exist" (any case); any other failure is returned.
Result<bool> launchdServiceLoaded(ServiceHost& host, const std::string& label);
// True for an error holding "Input/output error" or "Bootstrap failed: 5".
bool isTransientLaunchctlError(const Error& err);
// The pause after failed bootstrap attempt n: n times 500 ms.
Duration launchctlBootstrapRetryDelay(int attempt);
// `launchctl bootstrap DOMAIN PLIST`, up to three attempts; only a transient
// failure is tried again, after the host's Sleep of the retry delay.
Status launchdBootstrapWithRetry(ServiceHost& host, const std::string& domainTarget,
                                 const std::string& plistPath);

// Install (idempotent): derive the record; a dry run returns the base with
// dry_run and plist and touches nothing. Otherwise prepare the home, write the
// plist, unload a loaded job, free the socket, bootstrap (with retries) and
// kickstart; the base with installed, loaded, owner_capability_path and
// owner_capability_new. A failure stops there and undoes nothing.
Result<SortedJSON> busInstallLaunchdResult(ServiceHost& host, std::string_view home,
                                           std::string_view kestruneHome,
                                           std::string_view executable, bool dryRun);
// Start: requires the plist ("launchd service is not installed; run `vantle
// bus install` first"), bootstraps the job when it is not loaded, kickstarts
// it; installed and loaded true.
Result<SortedJSON> runBusStartLaunchd(ServiceHost& host, std::string_view home);
// Stop: unloads a loaded job; installed (the plist exists) and loaded false.
Result<SortedJSON> runBusStopLaunchd(ServiceHost& host, std::string_view home);
// Status: supported true, installed (the plist exists), loaded.
Result<SortedJSON> runBusStatusLaunchd(ServiceHost& host, std::string_view home);
// Uninstall: unloads a loaded job and removes the plist (a missing one is
// fine); installed and loaded false, from the uninstall record.
Result<SortedJSON> busUninstallLaunchdResult(ServiceHost& host, std::string_view home);

}  // namespace vantle::service

#endif  // VANTLE_SERVICE_LAUNCHD_CONTROL_H_
