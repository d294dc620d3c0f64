// Kestrune bot registries for tests: registry.json in a Kestrune home, written
// from registry entries with each bot's agent profile beside it in the Vantle
// home, in the forms and modes the profile loader trusts.
#ifndef VANTLE_TESTING_REGISTRY_FIXTURE_H_
#define VANTLE_TESTING_REGISTRY_FIXTURE_H_

#include <string>
#include <vector>

#include "home/registry.h"

namespace vantle::testing {

// A bot named name for handle whose managed sessions are on with runtime
// (off when enabled is false).
bus::BotRegistryEntry RegistryBot(const std::string& name, const std::string& handle,
                                  bool enabled = true, const std::string& runtime = "claude");

// Writes kestruneHome/registry.json (0600; the home is made 0700 when
// missing) holding bots in order. A bot without a credential profile gets its
// agent profile written in vantleHome and named as its credential profile.
// Aborts the test binary on failure.
void WriteBotRegistry(const std::string& vantleHome, const std::string& kestruneHome,
                      std::vector<bus::BotRegistryEntry> bots);

// Writes vantleHome/bus/config.json (the bus directory made 0700 when
// missing) naming kestruneHome as the Kestrune home.
void WriteBusConfigKestruneHome(const std::string& vantleHome, const std::string& kestruneHome);

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_REGISTRY_FIXTURE_H_
