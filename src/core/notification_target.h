// Cloud notification targets: the pair of the agent profile whose credentials
// lease a notification and the bot that receives it, resolved from the loaded
// profile state, with the profile-only bot that stands in for a profile no
// registry bot serves.
#ifndef VANTLE_CORE_NOTIFICATION_TARGET_H_
#define VANTLE_CORE_NOTIFICATION_TARGET_H_

#include <string_view>

#include "core/profile_part.h"
#include "home/profile_state.h"
#include "home/profiles.h"
#include "home/registry.h"

namespace vantle::bus {

// The bot that serves handle when no registry bot does: only Name and Handle
// set. Name is the text after the handle's last "." when there is one, it is
// not the last character and that text is a bot name; "agent" in every other
// case (a handle without a dot among them). Pure.
BotRegistryEntry profileOnlyNotificationBot(std::string_view handle);

// A resolved target; both records empty when not ok.
struct CloudNotificationTarget {
  AgentProfile Profile;
  BotRegistryEntry Bot;
  bool ok = false;
};

// Resolves handle (and botName, "" for any) against state. Not ok without a
// loaded profile of handle. A named bot is the registry bot of that name when
// it is bound to handle; else, with profileLevel, the profile-only bot when
// its name is botName. Without a name, the first registry bot in byte order
// of names that is bound to handle; else, with profileLevel, the profile-only
// bot. The caller holds the profile lock (for reading or writing).
CloudNotificationTarget cloudNotificationTargetLocked(const ProfileState& state,
                                                      std::string_view handle,
                                                      std::string_view botName, bool profileLevel);

// The same under the profile read lock of profiles, taken and released here;
// no other lock is taken. The caller holds no profile lock.
CloudNotificationTarget cloudNotificationTarget(ProfilePart& profiles, std::string_view handle,
                                                std::string_view botName, bool profileLevel);

// True when two resolutions name the same target: equal profiles (handle,
// secret, base URL, path), bots equal in name, handle and credential path,
// both without a brain reference or with equal ones (all seven fields), and
// equal managed-session settings. Display name and credential profile do not
// count. Pure.
bool sameCloudNotificationTarget(const AgentProfile& profileA, const BotRegistryEntry& botA,
                                 const AgentProfile& profileB, const BotRegistryEntry& botB);

}  // namespace vantle::bus

#endif  // VANTLE_CORE_NOTIFICATION_TARGET_H_
