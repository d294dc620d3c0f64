/*
 * Routes each bus service command to its systemd or launchd form, as chosen by
 * chooseServiceManager. When neither applies, the command fails with the unsupported-service error
 * for that command. Status is the exception: on an unsupported host it resolves the paths and
 * returns a report marking the service as unsupported, not installed and not loaded.
 */
#include "service/bus_service.h"

#include <string>

#include "base/json.h"
#include "service/launchd_control.h"
#include "service/service_config.h"
#include "service/service_manager.h"
#include "service/systemd_control.h"

namespace vantle::service {

Result<SortedJSON> busInstall(ServiceHost& host, std::string_view home,
                              std::string_view kestruneHome, std::string_view executable,
                              bool dryRun) {
  std::string kestrune(kestruneHome);
  // An empty kestruneHome falls back to the host's KESTRUNE_HOME variable.
  if (kestrune.empty()) kestrune = host.Getenv("KESTRUNE_HOME");
  // The switch has no default, so every enumerator is listed. kUnsupported breaks out to the error
  // after the switch.
  switch (chooseServiceManager(host)) {
    case ServiceManager::kSystemd:
      return busInstallSystemdResult(host, home, kestrune, executable, dryRun);
    case ServiceManager::kLaunchd:
      return busInstallLaunchdResult(host, home, kestrune, executable, dryRun);
    case ServiceManager::kUnsupported:
      break;
  }
  return Fail(unsupportedPersistentServiceError("install"));
}

Result<SortedJSON> busUninstall(ServiceHost& host, std::string_view home) {
  switch (chooseServiceManager(host)) {
    case ServiceManager::kSystemd:
      return busUninstallSystemdResult(host, home);
    case ServiceManager::kLaunchd:
      return busUninstallLaunchdResult(host, home);
    case ServiceManager::kUnsupported:
      break;
  }
  return Fail(unsupportedPersistentServiceError("uninstall"));
}

Result<SortedJSON> busStart(ServiceHost& host, std::string_view home) {
  switch (chooseServiceManager(host)) {
    case ServiceManager::kSystemd:
      return runBusStartSystemd(host, home);
    case ServiceManager::kLaunchd:
      return runBusStartLaunchd(host, home);
    case ServiceManager::kUnsupported:
      break;
  }
  return Fail(unsupportedPersistentServiceError("start"));
}

Result<SortedJSON> busStop(ServiceHost& host, std::string_view home) {
  switch (chooseServiceManager(host)) {
    case ServiceManager::kSystemd:
      return runBusStopSystemd(host, home);
    case ServiceManager::kLaunchd:
      return runBusStopLaunchd(host, home);
    case ServiceManager::kUnsupported:
      break;
  }
  return Fail(unsupportedPersistentServiceError("stop"));
}

Result<SortedJSON> busStatus(ServiceHost& host, std::string_view home) {
  switch (chooseServiceManager(host)) {
    case ServiceManager::kSystemd:
      return runBusStatusSystemd(host, home);
    case ServiceManager::kLaunchd:
      return runBusStatusLaunchd(host, home);
    case ServiceManager::kUnsupported:
      break;
  }
  // Even when unsupported, status reports the home, socket and history paths, so a failure to
  // resolve them is its only error.
  Result<bus::Paths> paths = resolveServicePaths(host, home);
  if (!paths) return Fail(paths.error());
  SortedJSON out = SortedJSON::object();
  // ok is true because the status query itself succeeded. supported false tells the caller that no
  // service manager is available.
  out["ok"] = true;
  out["supported"] = false;
  out["installed"] = false;
  out["loaded"] = false;
  out["home"] = paths->Home;
  out["socket_path"] = paths->Socket;
  out["history_path"] = paths->History;
  out["message"] = unsupportedPersistentServiceMessage("status");
  return out;
}

}  // namespace vantle::service
