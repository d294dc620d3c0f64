// The Kestrune bot shortcut of `vantle run <bot>`: a bot word (its bot name,
// its full handle, or the bot part of its handle) resolved through the bot
// registry of the Kestrune home the bus configuration names.
#ifndef VANTLE_CMD_RUN_RUN_SHORTCUT_H_
#define VANTLE_CMD_RUN_RUN_SHORTCUT_H_

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "home/paths.h"
#include "home/registry.h"

namespace vantle::cmd {

// Loads the profile state of paths with the bus configuration's Kestrune home
// (else the default one) and returns the one bot that word matches. Problems
// of the load other than single agent-profile ones fail with "could not load
// Kestrune bot registry: [...]" listing every problem; then "Kestrune bot %q
// is not set up on this computer; ..." (no match), "Kestrune bot name %q is
// ambiguous; use the full handle", "Kestrune bot %q is not configured for
// `vantle run <bot>`; run `vantle kestrune setup --bot <handle>` again" (no
// managed sessions), "Kestrune bot %q has invalid runtime %q" (a runtime
// other than "", "claude" or "codex").
Result<bus::BotRegistryEntry> resolveKestruneRunShortcut(std::string_view word,
                                                         const bus::Paths& paths);

// The decision of resolveKestruneRunShortcut once the registry is loaded:
// the one bot of bots that word matches, or the error texts above.
Result<bus::BotRegistryEntry> selectKestruneRunShortcut(
    std::string_view word, const std::map<std::string, bus::BotRegistryEntry>& bots);

// True when word equals the bot's name, its handle, or the part of its handle
// after the first "."; exact, case-sensitive comparisons.
bool kestruneRunShortcutMatches(std::string_view word, const bus::BotRegistryEntry& bot);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_RUN_RUN_SHORTCUT_H_
