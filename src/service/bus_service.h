// The daemon's per-user service as other commands reach it: install and
// uninstall (also called by maintenance commands), and start, stop and status,
// each handed to the service manager the system has.
#ifndef VANTLE_SERVICE_BUS_SERVICE_H_
#define VANTLE_SERVICE_BUS_SERVICE_H_

#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"
#include "service/service_host.h"

namespace vantle::service {

// Installs (or refreshes) the service of home and starts it, returning the
// result map. An empty Kestrune home is first replaced by KESTRUNE_HOME; empty
// home and executable select the defaults. A system with neither manager fails
// with the platform sentence naming "install".
Result<SortedJSON> busInstall(ServiceHost& host, std::string_view home,
                              std::string_view kestruneHome, std::string_view executable,
                              bool dryRun);
// Stops and removes the service of home; the platform sentence naming
// "uninstall" on a system with neither manager.
Result<SortedJSON> busUninstall(ServiceHost& host, std::string_view home);

// Starts and stops the installed service; the platform sentence naming
// "start" or "stop" on a system with neither manager.
Result<SortedJSON> busStart(ServiceHost& host, std::string_view home);
Result<SortedJSON> busStop(ServiceHost& host, std::string_view home);
// The service's state. On a system with neither manager this is no error: ok
// true, supported, installed and loaded false, home, socket_path,
// history_path, and message the platform sentence naming "status".
Result<SortedJSON> busStatus(ServiceHost& host, std::string_view home);

}  // namespace vantle::service

#endif  // VANTLE_SERVICE_BUS_SERVICE_H_
