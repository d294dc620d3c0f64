// The bot registry entry that `vantle kestrune setup` writes for an approved
// bot: every field taken from the service's approval, the agent profile
// written for it, the brain folder found in the synced library and the
// runtime chosen on the command line.
#ifndef VANTLE_CMD_KESTRUNE_KESTRUNE_SETUP_ENTRY_H_
#define VANTLE_CMD_KESTRUNE_KESTRUNE_SETUP_ENTRY_H_

#include <string_view>

#include "home/registry.h"
#include "kestrune/kestrune_setup_protocol.h"
#include "sync/kestrune_brain_lookup.h"

namespace vantle::cmd {

// name bot_slug; display name bot_name through
// NormalizeBotDisplayNameForRegistry (left out when that gives ""); handle
// bot_handle; credential profile profilePath; the brain reference of the
// approval's brain ids, owner and bot agent ids and setup generation, at the
// projection's relative path; managed sessions on with runtime and the
// schedule's time zone (left out when empty).
bus::BotRegistryEntry kestruneSetupRegistryEntry(const bus::kestruneSetupPollResponse& approved,
                                                 std::string_view profilePath,
                                                 const sync::KestruneBrainProjection& projection,
                                                 std::string_view runtime);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_KESTRUNE_KESTRUNE_SETUP_ENTRY_H_
