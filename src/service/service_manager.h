// Which service manager runs the daemon's per-user service on this system,
// and the sentence every service command gives where there is none.
#ifndef VANTLE_SERVICE_SERVICE_MANAGER_H_
#define VANTLE_SERVICE_SERVICE_MANAGER_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "service/service_host.h"

namespace vantle::service {

enum class ServiceManager {
  kSystemd,      // Linux: a systemd user unit
  kLaunchd,      // macOS: a launchd agent
  kUnsupported,  // any other system
};

// systemd when the host is Linux and not macOS; otherwise launchd when it is
// macOS; otherwise unsupported. Asked afresh by every command.
ServiceManager chooseServiceManager(const ServiceHost& host);

// "vantle bus WORD supports macOS launchd and Linux systemd --user; run
// `vantle bus run` under your user service manager as a foreground fallback",
// WORD being the bus subcommand (install, start, stop, status, uninstall).
std::string unsupportedPersistentServiceMessage(std::string_view word);
// The same sentence as an error.
Error unsupportedPersistentServiceError(std::string_view word);

}  // namespace vantle::service

#endif  // VANTLE_SERVICE_SERVICE_MANAGER_H_
