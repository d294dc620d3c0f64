// Picking one of the Kestrune bots installed on this computer (its registry
// entry in a loaded profile state, with its agent profile) by the name or
// handle a user typed, for the `vantle kestrune` commands that report on a bot.
#ifndef VANTLE_CMD_KESTRUNE_KESTRUNE_INSTALLED_BOT_H_
#define VANTLE_CMD_KESTRUNE_KESTRUNE_INSTALLED_BOT_H_

#include <optional>
#include <string_view>

#include "home/profile_state.h"

namespace vantle::cmd {

// A registry bot and the agent profile of its handle, when one is loaded.
struct kestruneInstalledBot {
  bus::BotRegistryEntry Bot;
  std::optional<bus::AgentProfile> Profile;
};

// The registry bot whose name equals bot with surrounding white space removed
// (first), else the first, in bot-name order, whose handle equals it; nullopt
// when none does or the trimmed value is empty.
std::optional<kestruneInstalledBot> findKestruneInstalledBot(const bus::ProfileState& state,
                                                             std::string_view bot);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_KESTRUNE_KESTRUNE_INSTALLED_BOT_H_
