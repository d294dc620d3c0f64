/*
 * Reads and writes the bus configuration, a JSON object with a format version and an optional
 * Kestrune home, kept as config.json in the bus directory. ReadBusConfig treats a missing file as
 * an empty, not-found result. It checks the type of each known key before it checks any value,
 * then resolves the home with ResolveKestruneHome. WriteBusConfig resolves the home the same way
 * before anything reaches disk, then writes atomically at mode 0600. Decoding failures are wrapped
 * with the file's path, so they differ from the plain version and home refusals.
 */
#include "home/bus_config.h"

#include <cerrno>
#include <limits>

#include "base/filepath.h"
#include "base/json.h"
#include "base/private_file.h"
#include "base/read_file.h"

namespace vantle::bus {

namespace {

Error DecodeError(const std::string& path, const std::string& detail) {
  return Error::Wrap("decode bus config " + path, Error(detail));
}

}  // namespace

std::string BusConfigPath(const Paths& paths) { return JoinPath(paths.Bus, "config.json"); }

Result<BusConfigFile> ReadBusConfig(const Paths& paths) {
  const std::string path = BusConfigPath(paths);
  Result<std::string> data = ReadWholeFile(path);
  if (!data) {
    // Only ENOENT counts as absent; any other read error, such as the path being a directory, is
    // passed on.
    if (data.error().IsErrno(ENOENT)) return BusConfigFile{};
    return Fail(data.error());
  }

  OrderedJSON doc = ParseOrderedJSON(*data);
  if (doc.is_discarded()) return Fail(DecodeError(path, "invalid JSON"));
  if (!doc.is_object()) return Fail(DecodeError(path, "not a JSON object"));

  // A null value counts as an absent key.
  long long version = 0;
  if (auto it = doc.find("version"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail(DecodeError(path, "version must be an integer"));
    // Unsigned values above the long long maximum are clamped to it. 18446744073709551615
    // therefore becomes a huge version that the check below still refuses, rather than wrapping to
    // -1.
    if (it->is_number_unsigned()) {
      auto u = it->get<unsigned long long>();
      version = u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                    ? std::numeric_limits<long long>::max()
                    : static_cast<long long>(u);
    } else {
      version = it->get<long long>();
    }
  }
  std::string kestrune_home;
  if (auto it = doc.find("kestrune_home"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(DecodeError(path, "kestrune_home must be a string"));
    kestrune_home = it->get<std::string>();
  }

  // Both types are checked before the version, so a wrongly typed kestrune_home is a decoding
  // error even with version 2. An absent version stays 0 and is refused here.
  if (version != 1) return Fail("unsupported bus config version");
  BusConfigFile out;
  out.found = true;
  out.config.version = 1;
  if (!kestrune_home.empty()) {
    Result<std::string> resolved = ResolveKestruneHome(kestrune_home);
    if (!resolved) return Fail(resolved.error());
    out.config.kestrune_home = *resolved;
  }
  return out;
}

Status WriteBusConfig(const BusConfig& config, const Paths& paths) {
  OrderedJSON doc = OrderedJSON::object();
  // Version 0 means unset and is written as 1; any other value, even an unreadable one such as 7,
  // is written as given.
  doc["version"] = config.version == 0 ? 1 : config.version;
  if (!config.kestrune_home.empty()) {
    Result<std::string> resolved = ResolveKestruneHome(config.kestrune_home);
    if (!resolved) return Fail(resolved.error());
    doc["kestrune_home"] = *resolved;
  }
  return WritePrivateFileAtomic(BusConfigPath(paths), EncodeJSON(doc, 2) + "\n", 0600);
}

}  // namespace vantle::bus
