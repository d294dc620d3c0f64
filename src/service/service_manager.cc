/*
 * Chooses the service manager from the host's platform answers and builds the fallback message for
 * systems with neither.
 */
#include "service/service_manager.h"

namespace vantle::service {

ServiceManager chooseServiceManager(const ServiceHost& host) {
  const bool macOS = host.IsMacOS();
  // A host reporting both Linux and macOS is treated as macOS.
  if (host.IsLinux() && !macOS) return ServiceManager::kSystemd;
  if (macOS) return ServiceManager::kLaunchd;
  return ServiceManager::kUnsupported;
}

std::string unsupportedPersistentServiceMessage(std::string_view word) {
  return "vantle bus " + std::string(word) +
         " supports macOS launchd and Linux systemd --user; run `vantle bus run` under your "
         "user service manager as a foreground fallback";
}

Error unsupportedPersistentServiceError(std::string_view word) {
  return Error(unsupportedPersistentServiceMessage(word));
}

}  // namespace vantle::service
