// Agent profiles: the files in the Vantle home's `agents` directory that hold
// each local agent's handle, agent secret and service base URL; the coded
// problems a profile load reports; and the checks made before a profile is
// written.
#ifndef VANTLE_HOME_PROFILES_H_
#define VANTLE_HOME_PROFILES_H_

#include <sys/stat.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "home/paths.h"

namespace vantle::bus {

// One local agent identity, loaded from agents/<handle>.json.
struct AgentProfile {
  std::string Handle;       // the handle, taken from the file name
  std::string AgentSecret;  // the agent secret, as stored
  std::string BaseURL;      // service base URL without one trailing "/"
  std::string Path;         // absolute, lexically clean path of the file
};

// One coded problem of a profile load.
struct ProfileReloadError {
  std::string Code;     // one of the k...Code constants
  std::string Message;  // the fixed text of the problem (never a secret)
  std::string Profile;  // the handle concerned, only when it has the handle form
  std::string Bot;      // the bot name concerned, only when it is a bot name
};

// Load-error codes.
inline constexpr std::string_view kInvalidKestruneHomeCode = "INVALID_KESTRUNE_HOME";
inline constexpr std::string_view kUntrustedAgentsDirCode = "UNTRUSTED_AGENTS_DIR";
inline constexpr std::string_view kReadAgentsDirFailedCode = "READ_AGENTS_DIR_FAILED";
inline constexpr std::string_view kInvalidAgentProfileCode = "INVALID_AGENT_PROFILE";
inline constexpr std::string_view kDuplicateAgentProfileCode = "DUPLICATE_AGENT_PROFILE";
inline constexpr std::string_view kUntrustedKestruneRegistryCode = "UNTRUSTED_KESTRUNE_REGISTRY";
inline constexpr std::string_view kReadKestruneRegistryFailedCode = "READ_KESTRUNE_REGISTRY_FAILED";
inline constexpr std::string_view kInvalidKestruneRegistryCode = "INVALID_KESTRUNE_REGISTRY";
inline constexpr std::string_view kInvalidBotCode = "INVALID_BOT";
inline constexpr std::string_view kDuplicateBotNameCode = "DUPLICATE_BOT_NAME";
inline constexpr std::string_view kDuplicateBotHandleCode = "DUPLICATE_BOT_HANDLE";
inline constexpr std::string_view kInvalidCredentialProfileCode = "INVALID_CREDENTIAL_PROFILE";
inline constexpr std::string_view kMissingCredentialProfileCode = "MISSING_CREDENTIAL_PROFILE";
inline constexpr std::string_view kHandleMismatchCode = "HANDLE_MISMATCH";

// True for the codes of one bad or duplicate profile file
// (INVALID_AGENT_PROFILE, DUPLICATE_AGENT_PROFILE); these never stop a bot of
// another profile from loading, nor refuse a reload.
bool isAgentProfileEntryError(const ProfileReloadError& error);

// True when at least one error is not a profile entry error.
bool HasFatalProfileReloadError(const std::vector<ProfileReloadError>& errors);

// {"code","message","profile"?,"bot"?}: profile and bot are left out when empty.
OrderedJSON ToJSON(const ProfileReloadError& error);

// The problems as one text, each record in braces with its field names and
// unquoted texts, in square brackets separated by blanks:
// "[{Code:C Message:M Profile:P Bot:B} {...}]"; "[]" for none.
std::string FormatProfileReloadErrors(const std::vector<ProfileReloadError>& errors);

// True when handle matches profileHandlePattern (an owner label, ".", an agent label).
bool isProfileHandle(std::string_view handle);

// An error for one profile; Profile is filled only when handle has the handle form.
ProfileReloadError agentProfileLoadError(std::string_view code, std::string_view message,
                                         std::string_view handle);

// base_url when not empty, else VANTLE_BASE_URL, without one trailing "/";
// the built-in service endpoint when that leaves nothing.
std::string resolveDefaultBaseURL(std::string_view base_url);

// The agents directory of a Vantle home.
std::string AgentProfilesDir(const Paths& paths);

// The agents directory as looked at without following a link: the lstat error
// (ENOENT when absent), or the fixed text of the first failed trust rule.
Status validateAgentDirectoryTrust(std::string_view dir);

// The trust rules of an opened profile file (st from fstat): regular, owned by
// the effective user, no group or other bit, one hard link.
Status validateAgentProfileFileTrust(const struct stat& st);

// Reads one profile file. handle comes from the file name; default_base_url is
// used when the file names none. The file is opened once, without following a
// link and without blocking, and checked on the descriptor. Errors are plain
// fixed texts that never hold the file's content.
Result<AgentProfile> readAgentProfileFile(std::string_view path, std::string_view handle,
                                          std::string_view default_base_url);

// The profiles of a Vantle home and the problems met, in order.
struct AgentProfileLoad {
  std::map<std::string, AgentProfile> Profiles;  // by handle
  std::vector<ProfileReloadError> Errors;
};

// Loads every agents/*.json of paths. A missing directory gives nothing; an
// untrusted or unreadable one a single error; each bad file one error.
AgentProfileLoad LoadAgentProfiles(std::string_view default_base_url, const Paths& paths);

// Makes sure dir (cleaned) is a directory of the user's that nobody else can
// write, creating it with mode 0700 when missing; its parent must pass the
// search-path check. label names the directory in every message.
Status ensureTrustedPrivateDir(std::string_view dir, std::string_view label);

// Checks handle and prepares the Vantle home and its agents directory before a
// profile is written; returns the path of the handle's profile file.
Result<std::string> ValidateAgentProfileWriteTarget(std::string_view handle, const Paths& paths);

}  // namespace vantle::bus

#endif  // VANTLE_HOME_PROFILES_H_
