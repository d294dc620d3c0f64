// Choosing one Kestrune bot of a loaded profile state by the name or handle a
// user typed, for the `vantle kestrune` commands that report on a bot.
#ifndef VANTLE_CMD_KESTRUNE_BOT_SELECT_H_
#define VANTLE_CMD_KESTRUNE_BOT_SELECT_H_

#include <optional>
#include <string_view>

#include "home/profile_state.h"

namespace vantle::cmd {

// A registry bot and the agent profile of its handle, when one is loaded.
struct kestruneSelectedBot {
  bus::BotRegistryEntry Bot;
  std::optional<bus::AgentProfile> Profile;
};

// The registry bot whose name equals bot with surrounding white space removed
// (first), else the first, in bot-name order, whose handle equals it; nullopt
// when none does or the trimmed value is empty.
std::optional<kestruneSelectedBot> selectKestruneStatusBot(const bus::ProfileState& state,
                                                           std::string_view bot);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_KESTRUNE_BOT_SELECT_H_
