// The Kestrune bot registry: registry.json in the Kestrune home, its entries,
// the rules each entry must meet, and the trust checks of the Kestrune home
// and the registry file (also made before the registry is written).
#ifndef VANTLE_HOME_REGISTRY_H_
#define VANTLE_HOME_REGISTRY_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "home/profiles.h"

namespace vantle::bus {

// Where a bot's brain folder lies in the synced library.
struct BotBrainRef {
  std::string WorkspaceID;        // "workspace_id"
  std::string OwnerAgentID;       // "owner_agent_id", left out when empty
  std::string BotAgentID;         // "bot_agent_id", left out when empty
  std::string ContainerID;        // "container_id"
  std::string RootFolderID;       // "root_folder_id"
  std::string RelativePath;       // "relative_path": Kestrune/<owner label>/<bot>/brain
  long long SetupGeneration = 0;  // "setup_generation", left out when 0
};

// Whether a bot gets a managed session, and how it runs.
struct ManagedSessionSetting {
  bool Enabled = false;  // "enabled"
  std::string Runtime;   // "runtime": "", "claude" or "codex"
  std::string Timezone;  // "timezone", left out when empty
};

// One registered bot.
struct BotRegistryEntry {
  std::string Name;                      // "name"
  std::string DisplayName;               // "display_name", left out when empty
  std::string Handle;                    // "handle"
  std::string CredentialProfile;         // "credential_profile", as written
  std::string CredentialPath;            // resolved CredentialProfile; never read or written
  std::optional<BotBrainRef> BrainRef;   // "brain_ref", left out when absent
  ManagedSessionSetting ManagedSession;  // "managed_session"
};

// The JSON records, keys in the order of the fields above.
OrderedJSON ToJSON(const BotBrainRef& ref);
OrderedJSON ToJSON(const ManagedSessionSetting& setting);
OrderedJSON ToJSON(const BotRegistryEntry& entry);

// Decodes a whole registry document into its entries, in array order. Unknown
// keys are ignored and null counts as absent; a value of another wrong type
// anywhere fails with "invalid kestrune registry json", a missing or null
// "bots" with "kestrune registry bots must be an array".
Result<std::vector<BotRegistryEntry>> DecodeKestruneRegistry(std::string_view data);

// An error for one entry; Bot is filled only for a bot name, Profile only for
// a handle of the handle form.
ProfileReloadError registryProfileLoadError(std::string_view code, std::string_view message,
                                            std::string_view name, std::string_view handle);

// The shape rules of one entry, first failure as a plain fixed text.
Status validateRegistryBotShape(const BotRegistryEntry& entry);
// The rules of a brain reference for the bot name and its handle.
Status validateBotBrainRef(std::string_view handle, std::string_view name, const BotBrainRef& ref);
// True when name is a zone the system time-zone database knows.
bool isKnownTimeZone(std::string_view name);

// White space runs collapsed to one blank and trimmed; "" unless the result is
// non-empty, at most 100 characters, and holds no NUL or secret-like value.
std::string NormalizeBotDisplayNameForRegistry(std::string_view text);

// A safe path string without "://" that is absolute, "~", "~/...", or relative
// and staying inside its base once cleaned.
bool isSafeRegistryCredentialPath(std::string_view text);
// The absolute clean path of a credential_profile value; a relative value is
// taken against kestrune_home. "invalid path" for an unsafe value.
Result<std::string> resolveRegistryPath(std::string_view kestrune_home, std::string_view value);

// registry.json in a Kestrune home.
std::string KestruneRegistryPath(std::string_view kestrune_home);

// The Kestrune home as looked at without following a link; an absent home passes.
Status validateKestruneHomeTrust(std::string_view kestrune_home);
// registry.json as looked at without following a link: the lstat error (ENOENT
// when absent), or the fixed text of the first failed trust rule.
Status validateRegistryFileTrust(std::string_view path);

// The registered bots of a Kestrune home and the problems met, in order.
struct KestruneRegistryLoad {
  std::map<std::string, BotRegistryEntry> Bots;  // by name
  std::vector<ProfileReloadError> Errors;
};

// Loads registry.json of a resolved Kestrune home against the loaded profiles.
// A missing registry gives nothing; an untrusted, unreadable or undecodable one
// a single error; each bad entry one error. The registry lock is not taken.
KestruneRegistryLoad LoadKestruneRegistry(std::string_view kestrune_home,
                                          const std::map<std::string, AgentProfile>& profiles);

// Resolves kestrune_home ("" for the default) and checks it and any existing
// registry.json before the registry is written; returns the resolved home.
Result<std::string> ValidateKestruneRegistryWriteTarget(std::string_view kestrune_home);

}  // namespace vantle::bus

#endif  // VANTLE_HOME_REGISTRY_H_
