/*
 * Prepares a home for the service: it opens the store, ensures the owner capability while the
 * store is open, closes the store, then writes the bus configuration. fileExists is a plain stat
 * check.
 */
#include "service/service_home.h"

#include <sys/stat.h>

#include <memory>
#include <string>

#include "home/bus_config.h"
#include "store/store.h"

namespace vantle::service {

Result<bus::OwnerCapabilityFile> prepareServiceHome(const bus::Paths& paths,
                                                    std::string_view kestruneHome) {
  Result<std::unique_ptr<bus::Store>> store = bus::OpenStore(paths);
  if (!store) return Fail(store.error());
  Result<bus::OwnerCapabilityFile> owner = bus::EnsureOwnerCapability(paths);
  // Closed before either result is checked, so a capability failure still closes the store; the
  // owner error is reported ahead of the close error.
  Status closed = (*store)->Close();
  if (!owner) return Fail(owner.error());
  if (!closed) return Fail(closed.error());
  bus::BusConfig config{1, std::string(kestruneHome)};
  if (Status written = bus::WriteBusConfig(config, paths); !written) return Fail(written.error());
  return *owner;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace vantle::service
