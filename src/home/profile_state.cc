/*
 * Resolves and checks the Kestrune home, then loads the agent profiles and a bot registry that is
 * given those profiles, and merges their errors.
 */
#include "home/profile_state.h"

#include <iterator>

#include "base/filepath.h"
#include "base/trusted_path.h"

namespace vantle::bus {

ProfileLoadResult LoadProfileState(const ProfileLoadOptions& options) {
  ProfileLoadResult out;
  // An empty option falls back as the header describes.
  const std::string base_url = resolveDefaultBaseURL(options.DefaultBaseURL);

  // An empty KestruneHome resolves to the default home.
  Result<std::string> home = ResolveKestruneHome(options.KestruneHome);
  if (!home) {
    out.Errors.push_back(
        agentProfileLoadError(kInvalidKestruneHomeCode, "invalid kestrune home", ""));
    return out;
  }
  // The home is stored before the trust checks, so a trust failure still reports it.
  out.State.KestruneHome = *home;

  // The parent is checked first; the home is checked only if the parent passed, so at most one
  // message is reported.
  Status trusted = validateTrustedSearchPathDir(DirName(*home), "kestrune home parent");
  if (trusted) trusted = validateKestruneHomeTrust(*home);
  if (!trusted) {
    out.Errors.push_back(
        agentProfileLoadError(kInvalidKestruneHomeCode, trusted.error().message(), ""));
    return out;
  }

  AgentProfileLoad profiles = LoadAgentProfiles(base_url, options.Paths);
  KestruneRegistryLoad registry = LoadKestruneRegistry(*home, profiles.Profiles);

  out.State.AgentProfiles = std::move(profiles.Profiles);
  out.State.BotRegistry = std::move(registry.Bots);
  out.Errors = std::move(profiles.Errors);
  out.Errors.insert(out.Errors.end(), std::make_move_iterator(registry.Errors.begin()),
                    std::make_move_iterator(registry.Errors.end()));
  return out;
}

}  // namespace vantle::bus
