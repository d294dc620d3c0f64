// The doctor's two questions to the daemon about agent profiles: which
// handles it has loaded (from its health answer) and a request to reload them
// as the owner.
#ifndef VANTLE_SERVICE_DAEMON_PROFILE_CALLS_H_
#define VANTLE_SERVICE_DAEMON_PROFILE_CALLS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "home/paths.h"
#include "proto/protocol.h"

namespace vantle::service {

// What the daemon's health answer says of its agent profiles.
struct daemonProfileHandles {
  std::vector<std::string> Loaded;  // agent_profile_handles' strings, sorted bytewise
  int64_t ProfilesLoaded = 0;       // profiles_loaded truncated; 0 when no number
  // profile_load_errors element by element as decoded; unset when it was no array.
  std::optional<std::vector<OrderedJSON>> LoadErrors;
  bool HandlesReported = false;  // agent_profile_handles was an array
};

// Sends health (no auth, empty params) through CallSocket within 5 s. A call
// failure comes back unchanged; ok false fails with "daemon health returned
// error: " and the socket error as "&{CODE MESSAGE true|false}"; a result
// that is no object with "daemon health result was not an object".
Result<daemonProfileHandles> daemonAgentProfileHandles(const bus::Paths& paths);

// The owner identity (mode "owner" and the capability) read from owner.cap
// with ReadPrivateCapability under the home; unset when it cannot be read.
std::optional<bus::SocketAuth> ownerAuthFromCapability(const bus::Paths& paths);

// Sends reload-profiles with empty params through CallSocket within 10 s,
// as the owner, or without auth (which the daemon refuses) when owner.cap
// cannot be read. A call failure comes back unchanged; ok false fails with
// "reload-profiles returned error: " and the socket error as above.
Status callDaemonReloadProfiles(const bus::Paths& paths);

}  // namespace vantle::service

#endif  // VANTLE_SERVICE_DAEMON_PROFILE_CALLS_H_
