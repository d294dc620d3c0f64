// Reloading the daemon's agent profiles and bot registry, and the profile
// parts of the health report.
#ifndef VANTLE_DAEMON_PROFILE_RELOAD_H_
#define VANTLE_DAEMON_PROFILE_RELOAD_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "daemon/daemon.h"
#include "home/profiles.h"

namespace vantle::bus {

// The code of the error a reload adds when the bus configuration file could
// not be written.
inline constexpr std::string_view kWriteBusConfigFailedCode = "WRITE_BUS_CONFIG_FAILED";
// Its message.
inline constexpr std::string_view kWriteBusConfigFailedMessage = "could not persist daemon profile config";

// The answer of reload-profiles.
struct ProfileReloadResult {
  std::vector<std::string> Added;         // "added": newly loaded handles, ascending
  std::vector<std::string> Removed;       // "removed": handles no longer loaded, ascending
  std::vector<std::string> Restarted;     // "restarted": always empty
  std::vector<ProfileReloadError> Errors;  // "errors": the load's errors, then a bus config failure
  int ProfilesLoaded = 0;                 // "profiles_loaded": profiles in force afterwards
  int BotsLoaded = 0;                     // "bots_loaded": registry bots in force afterwards
};

// The result with its keys in field order; the four lists are always lists.
OrderedJSON ToJSON(const ProfileReloadResult& result);

// The handles that appear in and vanish from a profile map.
struct ProfileHandleDiff {
  std::vector<std::string> Added;    // keys of next missing from previous, ascending
  std::vector<std::string> Removed;  // keys of previous missing from next, ascending
};

// Compares the handles of two profile maps; a changed profile under the same
// handle is in neither list.
ProfileHandleDiff diffProfileHandles(const std::map<std::string, AgentProfile>& previous,
                                     const std::map<std::string, AgentProfile>& next);

// Loads the profiles and the registry again (kestruneHome "" keeps the home in
// force) and replaces the daemon's profile state unless a fatal error was met;
// the errors are stored for health either way. Takes profileMu for writing for
// the whole load and the bus config write, then brings the notification
// pollers in line with the outcome after releasing it. The caller holds no
// lock. Never fails as a whole.
ProfileReloadResult reloadProfiles(Daemon& d, const Context& ctx, std::string_view kestruneHome);

// The profile parts of the health report, all from one profile state.
struct ProfileHealth {
  int Profiles = 0;                            // loaded agent profiles
  int Bots = 0;                                // loaded registry bots
  int Errors = 0;                              // stored profile errors
  std::vector<std::string> Handles;            // loaded handles, ascending
  std::vector<ProfileReloadError> LoadErrors;  // the stored errors, in order
};

// Read under one profile read lock; the caller holds no profile lock.
ProfileHealth profileHealth(Daemon& d);

// The loaded profile handles in ascending byte order (empty when none); takes
// the profile read lock.
std::vector<std::string> agentProfileHandlesLoaded(Daemon& d);

// A copy of the stored profile errors of the last load, in order; takes the
// profile read lock.
std::vector<ProfileReloadError> profileLoadErrorsSnapshot(Daemon& d);

}  // namespace vantle::bus

#endif  // VANTLE_DAEMON_PROFILE_RELOAD_H_
