// A bot's brain folder made a mirrored library projection, as library sync
// leaves it, so that the brain projection checks pass for that bot.
#ifndef VANTLE_TESTING_BRAIN_MIRROR_H_
#define VANTLE_TESTING_BRAIN_MIRROR_H_

#include <string>

#include "home/paths.h"
#include "home/registry.h"

namespace vantle::testing {

// The brain reference of bot name of handle ("owner.bot"): the brain folder
// "Kestrune/<owner>/<name>/brain", bot agent "agt_<name>", fixed other ids.
bus::BotBrainRef SampleBrainRef(const std::string& name, const std::string& handle);

// Makes bot's brain (bot.BrainRef must be set, its relative path of the form
// "Kestrune/<owner>/<bot>/brain") a mirrored projection under the library
// root root: the sync config names root, every folder from root down to the
// brain is made private, and library sync's placement state (created when
// missing) holds the brain's AGENTS.md placement with bot's identity. root's
// parent must exist. Returns the brain folder; failures are test failures.
std::string MirrorKestruneBrain(const bus::Paths& paths, const std::string& root,
                                const bus::BotRegistryEntry& bot);

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_BRAIN_MIRROR_H_
