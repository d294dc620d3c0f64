// What an install prepares in the Vantle home before the service starts the
// daemon on it: the message store, the owner capability and the bus
// configuration naming the Kestrune home.
#ifndef VANTLE_SERVICE_SERVICE_HOME_H_
#define VANTLE_SERVICE_SERVICE_HOME_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "home/capability.h"
#include "home/paths.h"

namespace vantle::service {

// Opens (creating) the message store, ensures owner.cap, closes the store
// (a capability failure is returned before a close failure), then writes the
// bus configuration with version 1 and kestruneHome, so the daemon the
// service starts finds the same Kestrune home. Returns owner.cap's path and
// whether it was made now.
Result<bus::OwnerCapabilityFile> prepareServiceHome(const bus::Paths& paths,
                                                    std::string_view kestruneHome);

// Whether path names something that stat can read.
bool fileExists(const std::string& path);

}  // namespace vantle::service

#endif  // VANTLE_SERVICE_SERVICE_HOME_H_
