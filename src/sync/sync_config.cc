/*
 * Maps the sync config and credentials records to and from JSON files in the state home's sync
 * folder. Writers build ordered JSON objects field by field. Readers parse the text into a sorted
 * object, copy each known key through ReadJSONField, and report the first bad key as a "decode
 * PATH" error that names it. readConfig and readCredentials read the file first and then apply one
 * last check to the decoded record.
 */
#include "sync/sync_config.h"

#include "base/filepath.h"
#include "base/json.h"
#include "base/read_file.h"
#include "base/timefmt.h"
#include "sync/local_sync_env.h"

namespace vantle::sync {
namespace {

// Shared by every field failure, so the message names both the file and the key that failed.
Error configFieldError(const std::string& path, const char* key) {
  return Error("decode " + path + ": invalid \"" + std::string(key) + "\"");
}

// Decodes data as a JSON object; "decode PATH: ..." otherwise.
Result<SortedJSON> configObject(std::string_view data, const std::string& path) {
  SortedJSON doc = ParseJSON(data);
  // A discarded value marks input that did not parse as JSON.
  if (doc.is_discarded()) return Fail("decode " + path + ": invalid JSON");
  if (!doc.is_object()) return Fail("decode " + path + ": not a JSON object");
  return doc;
}

// A time field: absent or null leaves out as it is; an RFC 3339 text fills it.
bool readTimeField(const SortedJSON& doc, const char* key, Time& out) {
  std::string text;
  auto it = doc.find(key);
  // Absent or null leaves out unchanged, so the Time already in the record stays when the key is
  // missing.
  if (it == doc.end() || it->is_null()) return true;
  // A present, non-null value must read as text and parse as RFC 3339; otherwise the caller
  // reports this key.
  if (!ReadJSONField(doc, key, text)) return false;
  Result<Time> parsed = ParseRFC3339(text);
  if (!parsed) return false;
  out = *parsed;
  return true;
}

}  // namespace

std::string configPath(const bus::Paths& paths) {
  return JoinPath(bus::localSyncDir(paths), "config.json");
}

std::string credentialsPath(const bus::Paths& paths) {
  return JoinPath(bus::localSyncDir(paths), "credentials.json");
}

OrderedJSON configJSON(const Config& config) {
  OrderedJSON out = OrderedJSON::object();
  out["version"] = config.Version;
  out["base_url"] = config.BaseURL;
  out["root"] = config.Root;
  out["scope"] = config.Scope;
  out["scope_label"] = config.ScopeLabel;
  // human_id and key_id are written only when non-empty, so the file leaves these keys out instead
  // of storing empty text.
  if (!config.HumanID.empty()) out["human_id"] = config.HumanID;
  if (!config.KeyID.empty()) out["key_id"] = config.KeyID;
  out["config_generation"] = config.ConfigGeneration;
  // Written with FormatRFC3339Trimmed; readTimeField reads the text back through ParseRFC3339.
  out["configured_at"] = FormatRFC3339Trimmed(config.ConfiguredAt);
  out["background_sync"] = config.BackgroundSync;
  out["manual_only"] = config.ManualOnly;
  out["live_sync_enabled"] = config.LiveSyncEnabled;
  return out;
}

OrderedJSON credentialsJSON(const Credentials& credentials) {
  OrderedJSON out = OrderedJSON::object();
  out["version"] = credentials.Version;
  out["api_key"] = credentials.APIKey;
  out["created_at"] = FormatRFC3339Trimmed(credentials.CreatedAt);
  return out;
}

Result<Config> decodeConfig(std::string_view data, const std::string& path) {
  Result<SortedJSON> doc = configObject(data, path);
  if (!doc) return Fail(doc.error());
  Config c;
  struct TextField {
    const char* key;
    std::string* out;
  };
  // Pointers into c let one loop fill every text field and stop at the first failure; the list
  // order decides which key is named when several are bad.
  for (const TextField& f : {TextField{"base_url", &c.BaseURL}, TextField{"root", &c.Root},
                             TextField{"scope", &c.Scope}, TextField{"scope_label", &c.ScopeLabel},
                             TextField{"human_id", &c.HumanID}, TextField{"key_id", &c.KeyID}}) {
    if (!ReadJSONField(*doc, f.key, *f.out)) return Fail(configFieldError(path, f.key));
  }
  if (!ReadJSONField(*doc, "version", c.Version)) return Fail(configFieldError(path, "version"));
  if (!ReadJSONField(*doc, "config_generation", c.ConfigGeneration)) {
    return Fail(configFieldError(path, "config_generation"));
  }
  if (!readTimeField(*doc, "configured_at", c.ConfiguredAt)) {
    return Fail(configFieldError(path, "configured_at"));
  }
  struct FlagField {
    const char* key;
    bool* out;
  };
  // The three flags are read the same way as the text fields, and the first bad flag is reported.
  for (const FlagField& f : {FlagField{"background_sync", &c.BackgroundSync},
                             FlagField{"manual_only", &c.ManualOnly},
                             FlagField{"live_sync_enabled", &c.LiveSyncEnabled}}) {
    if (!ReadJSONField(*doc, f.key, *f.out)) return Fail(configFieldError(path, f.key));
  }
  return c;
}

Result<Credentials> decodeCredentials(std::string_view data, const std::string& path) {
  Result<SortedJSON> doc = configObject(data, path);
  if (!doc) return Fail(doc.error());
  Credentials c;
  if (!ReadJSONField(*doc, "version", c.Version)) return Fail(configFieldError(path, "version"));
  if (!ReadJSONField(*doc, "api_key", c.APIKey)) return Fail(configFieldError(path, "api_key"));
  if (!readTimeField(*doc, "created_at", c.CreatedAt)) {
    return Fail(configFieldError(path, "created_at"));
  }
  return c;
}

Result<Config> readConfig(const bus::Paths& paths) {
  const std::string path = configPath(paths);
  Result<std::string> data = ReadWholeFile(path);
  if (!data) return Fail(data.error());
  Result<Config> config = decodeConfig(*data, path);
  if (!config) return Fail(config.error());
  // A successfully decoded config with Version 2 or higher is refused; lower versions are
  // returned.
  if (config->Version >= 2) return Fail("sync config was written by a newer vantle binary");
  return config;
}

Result<Credentials> readCredentials(const bus::Paths& paths) {
  const std::string path = credentialsPath(paths);
  Result<std::string> data = ReadWholeFile(path);
  if (!data) return Fail(data.error());
  Result<Credentials> credentials = decodeCredentials(*data, path);
  if (!credentials) return Fail(credentials.error());
  // Decoding may leave APIKey empty, and an empty key is refused here with a message of its own.
  if (credentials->APIKey.empty()) return Fail("sync credentials are missing api_key");
  return credentials;
}

}  // namespace vantle::sync
