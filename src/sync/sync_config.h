// The sync configuration (sync/config.json) and credentials
// (sync/credentials.json) of the state home: their records, JSON forms and
// reading. Login writes both; the switches rewrite the configuration; the
// daemon's local-sync readers (decodeLocalSyncRuntimeConfig,
// readLocalSyncRoot) read the same configuration file.
#ifndef VANTLE_SYNC_SYNC_CONFIG_H_
#define VANTLE_SYNC_SYNC_CONFIG_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "home/paths.h"

namespace vantle::sync {

// The scope and its label that login writes.
inline constexpr std::string_view kLibrarySyncScope = "library-sync:read:kestrune-brains";
inline constexpr std::string_view kLibrarySyncScopeLabel =
    "My Files, Shared With Me, Team Wiki, and Kestrune brains";

// sync/config.json; the JSON keys in this order.
struct Config {
  std::int64_t Version = 0;         // "version": format version, 1 as written
  std::string BaseURL;              // "base_url": every request goes here
  std::string Root;                 // "root": the sync root
  std::string Scope;                // "scope"
  std::string ScopeLabel;           // "scope_label"
  std::string HumanID;              // "human_id", left out when empty
  std::string KeyID;                // "key_id", left out when empty
  std::int64_t ConfigGeneration = 0;  // "config_generation": change counter
  Time ConfiguredAt{};              // "configured_at": UTC, RFC 3339, up to 9 fraction digits
  bool BackgroundSync = false;      // "background_sync"
  bool ManualOnly = false;          // "manual_only": the opposite of BackgroundSync
  bool LiveSyncEnabled = false;     // "live_sync_enabled"
};

// sync/credentials.json; the JSON keys in this order.
struct Credentials {
  std::int64_t Version = 0;  // "version": 1 as written, never consulted
  std::string APIKey;        // "api_key": the scoped library sync key
  Time CreatedAt{};          // "created_at": equal to the configuration's configured_at
};

// The two files under the state home.
std::string configPath(const bus::Paths& paths);
std::string credentialsPath(const bus::Paths& paths);

// The records as JSON objects with their keys in the order above, for
// writeJSON0600.
OrderedJSON configJSON(const Config& config);
OrderedJSON credentialsJSON(const Credentials& credentials);

// Decodes the bytes of a configuration or credentials file (path names it in
// errors): keys not listed are ignored, an absent or null key leaves its zero
// value, a value of the wrong type (a time must be an RFC 3339 text) fails
// with "decode PATH: invalid \"KEY\"", text that is no JSON object with
// "decode PATH: ...". No version or key check is made here.
Result<Config> decodeConfig(std::string_view data, const std::string& path);
Result<Credentials> decodeCredentials(std::string_view data, const std::string& path);

// Reads and decodes sync/config.json. A missing file is the read's not-exist
// error unchanged (IsErrno(ENOENT): sync is not configured); a read or decode
// error is returned unchanged; a version of 2 or more fails with "sync config
// was written by a newer vantle binary".
Result<Config> readConfig(const bus::Paths& paths);
// Reads and decodes sync/credentials.json the same way; a missing or empty
// api_key fails with "sync credentials are missing api_key".
Result<Credentials> readCredentials(const bus::Paths& paths);

}  // namespace vantle::sync

#endif  // VANTLE_SYNC_SYNC_CONFIG_H_
