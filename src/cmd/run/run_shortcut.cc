/*
 * Resolves the bot word of `vantle run <bot>` to one registry entry. resolveKestruneRunShortcut
 * loads the profile state and stops on fatal load problems. selectKestruneRunShortcut then
 * collects the bots that kestruneRunShortcutMatches accepts. It rejects no match, several matches,
 * a bot without managed sessions, or a runtime outside "claude" and "codex".
 */
#include "cmd/run/run_shortcut.h"

#include <string>
#include <vector>

#include "base/quote.h"
#include "cmd/identity.h"
#include "home/profile_state.h"
#include "home/profiles.h"

namespace vantle::cmd {

bool kestruneRunShortcutMatches(std::string_view word, const bus::BotRegistryEntry& bot) {
  if (word == bot.Name || word == bot.Handle) return true;
  const size_t dot = bot.Handle.find('.');
  // Only the first "." splits the handle, so for "a.b.c" the bot part is "b.c".
  return dot != std::string::npos && word == std::string_view(bot.Handle).substr(dot + 1);
}

Result<bus::BotRegistryEntry> resolveKestruneRunShortcut(std::string_view word,
                                                         const bus::Paths& paths) {
  bus::ProfileLoadResult load = bus::LoadProfileState(
      {.Paths = paths, .KestruneHome = persistedCLIKestruneHome("", paths), .DefaultBaseURL = ""});
  if (bus::HasFatalProfileReloadError(load.Errors)) {
    // The message lists every load problem, fatal or not.
    return Fail("could not load Kestrune bot registry: " +
                bus::FormatProfileReloadErrors(load.Errors));
  }
  return selectKestruneRunShortcut(word, load.State.BotRegistry);
}

Result<bus::BotRegistryEntry> selectKestruneRunShortcut(
    std::string_view word, const std::map<std::string, bus::BotRegistryEntry>& bots) {
  std::vector<const bus::BotRegistryEntry*> matches;
  for (const auto& [name, bot] : bots) {
    // Each bot is pushed at most once, so one bot that matches both by name and by handle part is
    // not ambiguous.
    if (kestruneRunShortcutMatches(word, bot)) matches.push_back(&bot);
  }
  const std::string quoted = GoQuote(word);
  if (matches.empty()) {
    return Fail("Kestrune bot " + quoted +
                " is not set up on this computer; run `vantle kestrune status` to see local bots");
  }
  // Ambiguity is decided before managed sessions are checked, so disabled bots still count toward
  // it.
  if (matches.size() > 1) {
    return Fail("Kestrune bot name " + quoted + " is ambiguous; use the full handle");
  }
  const bus::BotRegistryEntry& bot = *matches.front();
  if (!bot.ManagedSession.Enabled) {
    return Fail("Kestrune bot " + quoted + " is not configured for `vantle run <bot>`; run " +
                "`vantle kestrune setup --bot " + bot.Handle + "` again");
  }
  const std::string& runtime = bot.ManagedSession.Runtime;
  if (!runtime.empty() && runtime != "claude" && runtime != "codex") {
    return Fail("Kestrune bot " + quoted + " has invalid runtime " + GoQuote(runtime));
  }
  return bot;
}

}  // namespace vantle::cmd
