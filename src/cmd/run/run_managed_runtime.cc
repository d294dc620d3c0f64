/*
 * Works out the coding-assistant runtime name for a managed session. requestedManagedRuntimeName
 * reduces a --runtime value to "claude", "codex" or "". validateRequestedManagedRuntime checks
 * that name against the runtime that configuredManagedSessionRuntime reads from the profile's
 * registry.
 */
#include "cmd/run/run_managed_runtime.h"

#include "base/quote.h"
#include "base/unicode_space.h"
#include "cmd/identity.h"
#include "home/profile_state.h"

namespace vantle::cmd {

std::string requestedManagedRuntimeName(std::string_view runtime) {
  // After trimming, trailing slashes go but one character always stays. So "/opt/claude/" becomes
  // "/opt/claude" and then "claude", while "/" stays "/" and becomes "" after the cut below.
  std::string_view name = TrimUnicodeSpace(runtime);
  while (name.size() > 1 && name.ends_with('/')) name.remove_suffix(1);
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  if (name == "claude" || name == "codex") return std::string(name);
  return "";
}

std::optional<std::string> configuredManagedSessionRuntime(std::string_view profile,
                                                           const bus::Paths& paths) {
  bus::ProfileLoadResult load = bus::LoadProfileState(
      {.Paths = paths, .KestruneHome = persistedCLIKestruneHome("", paths), .DefaultBaseURL = ""});
  // BotRegistry is walked in key order, and load.Errors are never looked at.
  for (const auto& [name, bot] : load.State.BotRegistry) {
    if (bot.Handle == profile && bot.ManagedSession.Enabled) return bot.ManagedSession.Runtime;
  }
  return std::nullopt;
}

Result<std::string> validateRequestedManagedRuntime(std::string_view profile,
                                                    std::string_view configured,
                                                    std::string_view requested) {
  std::string name = requestedManagedRuntimeName(requested);
  // An empty name fails even when nothing is configured.
  if (!name.empty() && (configured.empty() || configured == name)) return name;
  return Fail("managed session for " + std::string(profile) + " uses runtime " +
              GoQuote(configured) + "; cannot attach with --runtime " + std::string(requested));
}

}  // namespace vantle::cmd
