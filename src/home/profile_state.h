// The loaded profile state: every agent profile of the Vantle home and every
// registered bot of the Kestrune home, with the coded problems of the load.
#ifndef VANTLE_HOME_PROFILE_STATE_H_
#define VANTLE_HOME_PROFILE_STATE_H_

#include <map>
#include <string>
#include <vector>

#include "home/paths.h"
#include "home/profiles.h"
#include "home/registry.h"

namespace vantle::bus {

// Agent profiles and registered bots as one load saw them.
struct ProfileState {
  std::map<std::string, AgentProfile> AgentProfiles;    // by handle
  std::map<std::string, BotRegistryEntry> BotRegistry;  // by bot name
  std::string KestruneHome;  // the resolved Kestrune home; "" when it could not be resolved
};

// No profiles, no bots, no Kestrune home.
inline ProfileState EmptyProfileState() { return ProfileState{}; }

// What LoadProfileState reads.
struct ProfileLoadOptions {
  bus::Paths Paths;            // the Vantle home
  std::string KestruneHome;    // "" for the default Kestrune home
  std::string DefaultBaseURL;  // "" for VANTLE_BASE_URL or the built-in endpoint
};

// The state and the problems of one load: profile errors first, then registry
// errors, each in the order met.
struct ProfileLoadResult {
  ProfileState State;
  std::vector<ProfileReloadError> Errors;
};

// Loads the agent profiles and the bot registry. Never stops at one bad file
// or entry; a Kestrune home that cannot be resolved or trusted stops the whole
// load with empty maps and a single INVALID_KESTRUNE_HOME. Keeps nothing
// between calls and takes no lock.
ProfileLoadResult LoadProfileState(const ProfileLoadOptions& options);

}  // namespace vantle::bus

#endif  // VANTLE_HOME_PROFILE_STATE_H_
