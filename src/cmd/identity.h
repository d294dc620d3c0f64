// The caller identities of commands that talk to the daemon: the Vantle home,
// the owner identity from owner.cap, and the managed-session identity from the
// environment. None of these contact the daemon.
#ifndef VANTLE_CMD_IDENTITY_H_
#define VANTLE_CMD_IDENTITY_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "home/paths.h"
#include "proto/protocol.h"
#include "cmd/command_env.h"

namespace vantle::cmd {

// The managed-session environment variables.
inline constexpr char kEnvProfile[] = "VANTLE_PROFILE";
inline constexpr char kEnvBotName[] = "VANTLE_BOT_NAME";
inline constexpr char kEnvSessionID[] = "VANTLE_SESSION_ID";
inline constexpr char kEnvSessionGeneration[] = "VANTLE_SESSION_GENERATION";
inline constexpr char kEnvSessionCapFile[] = "VANTLE_SESSION_CAP_FILE";
// Set (non-empty) inside transient runtimes, which carry only VANTLE_PROFILE.
inline constexpr char kEnvRuntimeRun[] = "VANTLE_RUNTIME_RUN";

// "incomplete managed-session environment": some but not all of the five
// session variables are set. Recognised by identity.
const Error& errIncompleteManagedSessionEnv();
// "owner-only command is not allowed from a managed session".
const Error& errOwnerOnlyFromManagedSession();

// The help text of every command's --home flag.
inline constexpr char kHomeUsage[] = "Vantle home directory";
// The help text of every --kestrune-home flag.
inline constexpr char kKestruneHomeUsage[] = "Kestrune home directory";

// The home from homeFlag, else VANTLE_HOME, else the default ~/.vantle,
// resolved by ResolvePaths (whose error is returned unchanged).
Result<bus::Paths> resolveCLIPaths(const Environment& env, std::string_view homeFlag);

// The outcome of sessionAuthFromEnv. managed is true from the first sign of a
// managed session on, also when error is set; auth is set only without error.
struct SessionEnvAuth {
  std::optional<bus::SocketAuth> auth;
  std::string bot;  // VANTLE_BOT_NAME
  bool managed = false;
  std::optional<Error> error;
};

// Reads the managed-session identity from the environment and the session's
// capability file (through the private open, relative to paths.Home).
SessionEnvAuth sessionAuthFromEnv(const Environment& env, const bus::Paths& paths);

// The owner identity from owner.cap; profile is carried only when non-empty.
Result<bus::SocketAuth> ownerAuth(std::string_view profile, const bus::Paths& paths);
// As ownerAuth, but refuses any managed session (and passes its environment
// errors on unchanged). A transient runtime acts as the owner.
Result<bus::SocketAuth> ownerOnlyAuth(const Environment& env, std::string_view profile,
                                      const bus::Paths& paths);

// The input of socketAuth.
struct socketAuthOptions {
  bus::Paths Paths;
  std::string Profile;          // --profile, may be empty
  std::string Bot;              // --bot or a positional, may be empty
  std::string KestruneHome;     // --kestrune-home, may be empty
  bool requireProfile = false;  // an owner identity must carry a resolved profile
  bool allowSession = false;    // use a managed-session identity when present
};

// The identity of a session-capable command: the managed session when allowed
// and present (selected profile and bot must be the session's), else the owner,
// with the profile resolved when required or selected.
Result<bus::SocketAuth> socketAuth(const Context& ctx, const Environment& env,
                                   const socketAuthOptions& options);

// The profile handle a command acts for outside a managed session: the selected
// profile, or the selected bot's handle from the bot registry.
Result<std::string> resolveCLIProfile(const Context& ctx, std::string_view profile,
                                      std::string_view bot, std::string_view kestruneHome,
                                      const bus::Paths& paths);

// kestruneHome when non-empty, else the bus configuration's Kestrune home,
// else "" (an unreadable configuration counts as none).
std::string persistedCLIKestruneHome(std::string_view kestruneHome, const bus::Paths& paths);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_IDENTITY_H_
