/*
 * Writes the Kestrune side of a test home. RegistryBot builds registry entries. WriteBotRegistry
 * writes them to registry.json in the Kestrune home, first writing a default agent profile for
 * each bot that names no credential profile. WriteBusConfigKestruneHome points the Vantle home's
 * bus config at that Kestrune home.
 */
#include "testing/registry_fixture.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/json.h"
#include "testing/profile_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::testing {
namespace {

void MakeDirOrDie(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    std::perror(dir.c_str());
    std::abort();
  }
}

}  // namespace

bus::BotRegistryEntry RegistryBot(const std::string& name, const std::string& handle, bool enabled,
                                  const std::string& runtime) {
  bus::BotRegistryEntry bot;
  bot.Name = name;
  bot.Handle = handle;
  bot.ManagedSession.Enabled = enabled;
  // A disabled bot gets an empty runtime whatever was passed, so RegistryBot("b", "h", false) has
  // Runtime "".
  bot.ManagedSession.Runtime = enabled ? runtime : "";
  return bot;
}

void WriteBotRegistry(const std::string& vantleHome, const std::string& kestruneHome,
                      std::vector<bus::BotRegistryEntry> bots) {
  MakeDirOrDie(kestruneHome);
  OrderedJSON list = OrderedJSON::array();
  // bots is taken by value, so filling in CredentialProfile changes only this copy; the profile's
  // returned path becomes the bot's credential profile.
  for (bus::BotRegistryEntry& bot : bots) {
    if (bot.CredentialProfile.empty()) {
      bot.CredentialProfile = WriteAgentProfile(vantleHome, {.handle = bot.Handle});
    }
    list.push_back(bus::ToJSON(bot));
  }
  OrderedJSON doc = OrderedJSON::object();
  doc["bots"] = std::move(list);
  // The registry is written indented (EncodeJSON with 2) to kestruneHome, which MakeDirOrDie made
  // above.
  WriteFileOrDie(kestruneHome + "/registry.json", EncodeJSON(doc, 2));
}

void WriteBusConfigKestruneHome(const std::string& vantleHome, const std::string& kestruneHome) {
  MakeDirOrDie(vantleHome + "/bus");
  OrderedJSON doc = OrderedJSON::object();
  doc["version"] = 1;
  doc["kestrune_home"] = kestruneHome;
  WriteFileOrDie(vantleHome + "/bus/config.json", EncodeJSON(doc, 2));
}

}  // namespace vantle::testing
