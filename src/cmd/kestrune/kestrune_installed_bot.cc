/*
 * Finds an installed Kestrune bot in a loaded profile state: first by exact registry name, then by
 * handle, and attaches the agent profile for its handle when one is loaded.
 */
#include "cmd/kestrune/kestrune_installed_bot.h"

#include <string>

#include "base/unicode_space.h"

namespace vantle::cmd {

std::optional<kestruneInstalledBot> findKestruneInstalledBot(const bus::ProfileState& state,
                                                             std::string_view bot) {
  const std::string wanted(TrimUnicodeSpace(bot));
  // A blank or all-space input returns before any lookup, so it can never match an entry with an
  // empty name or handle.
  if (wanted.empty()) return std::nullopt;
  const bus::BotRegistryEntry* found = nullptr;
  // A name match wins even when another bot's handle equals the same text. The handle scan runs
  // only when no name matches.
  if (auto it = state.BotRegistry.find(wanted); it != state.BotRegistry.end()) {
    found = &it->second;
  } else {
    for (const auto& [name, entry] : state.BotRegistry) {
      if (entry.Handle == wanted) {
        found = &entry;
        break;
      }
    }
  }
  if (found == nullptr) return std::nullopt;
  kestruneInstalledBot selected{.Bot = *found, .Profile = std::nullopt};
  // The profile is looked up by the found bot's handle. If none is loaded, Profile stays nullopt
  // and the bot is still returned.
  if (auto it = state.AgentProfiles.find(found->Handle); it != state.AgentProfiles.end()) {
    selected.Profile = it->second;
  }
  return selected;
}

}  // namespace vantle::cmd
