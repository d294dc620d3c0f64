// The bot-name form shared by parameters, profiles and the registry.
#ifndef VANTLE_HOME_BOT_NAME_H_
#define VANTLE_HOME_BOT_NAME_H_

#include <string_view>

#include "base/patterns.h"

namespace vantle::bus {

// A name of 3 to 63 bytes matching botNamePattern.
inline bool isBotName(std::string_view name) {
  return name.size() >= 3 && name.size() <= 63 && MatchesWhole(Patterns().botNamePattern, name);
}

}  // namespace vantle::bus

#endif  // VANTLE_HOME_BOT_NAME_H_
