// The bus configuration file, config.json in the bus directory.
#ifndef VANTLE_HOME_BUS_CONFIG_H_
#define VANTLE_HOME_BUS_CONFIG_H_

#include <string>

#include "base/error.h"
#include "home/paths.h"

namespace vantle::bus {

// The bus configuration record.
struct BusConfig {
  int version = 0;            // format version; 1 is the only one read
  std::string kestrune_home;  // absolute clean Kestrune home; "" when not chosen
};

// The result of ReadBusConfig.
struct BusConfigFile {
  BusConfig config;
  bool found = false;  // false (with an empty config) when the file is missing
};

// The path of config.json for paths.
std::string BusConfigPath(const Paths& paths);

// Reads config.json: unknown keys are ignored, a known key of the wrong type
// makes the file invalid, a version other than 1 fails with "unsupported bus
// config version", and kestrune_home is resolved with ResolveKestruneHome.
Result<BusConfigFile> ReadBusConfig(const Paths& paths);

// Writes config.json atomically at 0600 (version 0 is written as 1; a
// non-empty kestrune_home is resolved first, and nothing is written when that
// fails).
Status WriteBusConfig(const BusConfig& config, const Paths& paths);

}  // namespace vantle::bus

#endif  // VANTLE_HOME_BUS_CONFIG_H_
