/*
 * Works out the identity a CLI command presents on the daemon socket without contacting the
 * daemon. sessionAuthFromEnv turns the five managed-session variables into a session identity. It
 * reads the capability file only when all five are set and well formed and the file path equals
 * the one derived from the home's capabilities directory. ownerAuth reads the owner capability
 * file instead. socketAuth prefers a managed session when allowed, and otherwise resolves a
 * profile, possibly through the bot registry, before falling back to ownerAuth. ownerOnlyAuth
 * refuses any managed session.
 */
#include "cmd/identity.h"

#include "base/filepath.h"
#include "base/patterns.h"
#include "base/private_file.h"
#include "base/quote.h"
#include "home/bus_config.h"
#include "home/capability.h"
#include "home/profile_state.h"

namespace vantle::cmd {

// A function-local static yields one shared Error object per kind, so callers can recognise it
// with Is().
const Error& errIncompleteManagedSessionEnv() {
  static const Error err("incomplete managed-session environment");
  return err;
}

const Error& errOwnerOnlyFromManagedSession() {
  static const Error err("owner-only command is not allowed from a managed session");
  return err;
}

Result<bus::Paths> resolveCLIPaths(const Environment& env, std::string_view homeFlag) {
  std::string home(homeFlag);
  if (home.empty()) home = env.Get("VANTLE_HOME");
  return bus::ResolvePaths(home);
}

namespace {

// The managed-session capability file's label in the private open's refusals.
constexpr char kSessionCapabilityLabel[] = "managed-session capability file";

// managed stays true on failure, so a broken session environment is still reported as a session
// attempt.
SessionEnvAuth managedFailure(Error err) {
  SessionEnvAuth out;
  out.managed = true;
  out.error = std::move(err);
  return out;
}

// True when err is the incomplete-environment error caused only by a
// VANTLE_PROFILE equal to the selected profile, with no bot selected.
bool shouldIgnoreProfileOnlySessionEnv(const Environment& env, std::string_view profile,
                                       std::string_view bot, const std::optional<Error>& err) {
  // An example: only VANTLE_PROFILE=alice is set, without VANTLE_RUNTIME_RUN, and the command is
  // run with --profile alice and no --bot. That gives the incomplete error, which is ignored here
  // so socketAuth continues as owner. Unlike the non-empty tests of sessionAuthFromEnv, Present
  // rejects the other variables even when they are set but empty.
  if (!err || !err->Is(errIncompleteManagedSessionEnv())) return false;
  if (profile.empty() || !bot.empty()) return false;
  if (env.Get(kEnvProfile) != profile) return false;
  return !env.Present(kEnvBotName) && !env.Present(kEnvSessionID) &&
         !env.Present(kEnvSessionGeneration) && !env.Present(kEnvSessionCapFile);
}

}  // namespace

SessionEnvAuth sessionAuthFromEnv(const Environment& env, const bus::Paths& paths) {
  const std::string profile = env.Get(kEnvProfile);
  const std::string bot = env.Get(kEnvBotName);
  const std::string sessionID = env.Get(kEnvSessionID);
  const std::string generation = env.Get(kEnvSessionGeneration);
  const std::string capFile = env.Get(kEnvSessionCapFile);
  const bool runtimeRun = env.Present(kEnvRuntimeRun);

  const bool others = !bot.empty() || !sessionID.empty() || !generation.empty() ||
                      !capFile.empty();
  // A transient runtime carrying only its profile is not a managed session, so it returns the
  // empty outcome and acts as owner.
  if (runtimeRun && !profile.empty() && !others) return SessionEnvAuth{};
  // Each non-empty variable adds one. For example, profile and bot alone give 2, which is an
  // incomplete environment.
  const int present = !profile.empty() + !bot.empty() + !sessionID.empty() +
                      !generation.empty() + !capFile.empty();
  if (present == 0) return SessionEnvAuth{};
  if (present != 5) return managedFailure(errIncompleteManagedSessionEnv());

  const PatternTable& p = Patterns();
  // The profile, session ID and generation are matched against their patterns before they become
  // path components below.
  if (!MatchesWhole(p.profileHandlePattern, profile) || !MatchesWhole(p.botNamePattern, bot) ||
      !MatchesWhole(p.sessionIDPattern, sessionID) ||
      !MatchesWhole(p.generationIDPattern, generation)) {
    return managedFailure(Error("invalid managed-session environment"));
  }

  const std::string expected =
      JoinPath(JoinPath(JoinPath(paths.Capabilities, profile), sessionID), generation + ".cap");
  // The variable must name exactly Capabilities/<profile>/<session>/<generation>.cap in cleaned
  // form. A spelling that resolves to the same file, such as one holding "/./", is refused.
  if (CleanPath(capFile) != capFile || capFile != expected) {
    return managedFailure(Error("managed-session capability file does not match selected home"));
  }

  Result<UniqueFd> fd = OpenPrivateFile(paths.Home, capFile, kSessionCapabilityLabel);
  // Open errors are passed on unwrapped; read errors are wrapped.
  if (!fd) return managedFailure(fd.error());
  Result<std::string> capability = ReadCapabilityFromReader(fd->get());
  if (!capability) {
    return managedFailure(Error::Wrap("could not read session capability file", capability.error()));
  }
  if (!MatchesWhole(p.capabilityTokenPattern, *capability)) {
    return managedFailure(Error("invalid managed-session capability file"));
  }

  // The bot name is kept beside the auth and not in it, so socketAuth can compare it with --bot.
  SessionEnvAuth out;
  bus::SocketAuth auth;
  auth.Mode = "session";
  auth.Capability = *capability;
  auth.Profile = profile;
  auth.SessionID = sessionID;
  auth.SessionGeneration = generation;
  auth.profilePresent = auth.sessionIDPresent = auth.sessionGenerationPresent = true;
  out.auth = std::move(auth);
  out.bot = bot;
  out.managed = true;
  return out;
}

Result<bus::SocketAuth> ownerAuth(std::string_view profile, const bus::Paths& paths) {
  Result<UniqueFd> fd = OpenPrivateFile(paths.Home, paths.OwnerCapability,
                                        bus::kOwnerCapabilityLabel);
  if (!fd) return Fail(fd.error());
  Result<std::string> capability = ReadCapabilityFromReader(fd->get());
  if (!capability) {
    // Only a read failure gets the "bus init" hint; an open failure is returned as the private
    // open reported it.
    return Fail(Error::Wrap("owner capability unavailable; run vantle bus init first",
                            capability.error()));
  }
  if (!MatchesWhole(Patterns().capabilityTokenPattern, *capability)) {
    return Fail("invalid owner capability file");
  }
  bus::SocketAuth auth;
  auth.Mode = "owner";
  auth.Capability = *capability;
  if (!profile.empty()) {
    auth.Profile = std::string(profile);
    auth.profilePresent = true;
  }
  return auth;
}

Result<bus::SocketAuth> ownerOnlyAuth(const Environment& env, std::string_view profile,
                                      const bus::Paths& paths) {
  SessionEnvAuth session = sessionAuthFromEnv(env, paths);
  // An environment error is reported ahead of the owner-only refusal.
  if (session.error) return Fail(*session.error);
  if (session.managed) return Fail(errOwnerOnlyFromManagedSession());
  return ownerAuth(profile, paths);
}

Result<bus::SocketAuth> socketAuth(const Context& ctx, const Environment& env,
                                   const socketAuthOptions& options) {
  if (options.allowSession) {
    SessionEnvAuth session = sessionAuthFromEnv(env, options.Paths);
    if (session.error) {
      // Any session error other than the profile-only case stops the command; that case falls
      // through to the owner path.
      if (!shouldIgnoreProfileOnlySessionEnv(env, options.Profile, options.Bot, session.error)) {
        return Fail(*session.error);
      }
    } else if (session.managed) {
      const bus::SocketAuth& auth = *session.auth;
      // An empty selection accepts the session's own profile or bot.
      if (!options.Profile.empty() && options.Profile != auth.Profile.value_or("")) {
        return Fail("selected profile does not match managed session");
      }
      if (!options.Bot.empty() && options.Bot != session.bot) {
        return Fail("selected bot does not match managed session");
      }
      return auth;
    }
  }
  std::string profile = options.Profile;
  // With no selected profile and no requirement, the owner identity is built without a profile.
  if (options.requireProfile || !profile.empty()) {
    Result<std::string> resolved =
        resolveCLIProfile(ctx, options.Profile, options.Bot, options.KestruneHome, options.Paths);
    if (!resolved) return Fail(resolved.error());
    profile = *resolved;
  }
  return ownerAuth(profile, options.Paths);
}

Result<std::string> resolveCLIProfile(const Context& ctx, std::string_view profile,
                                      std::string_view bot, std::string_view kestruneHome,
                                      const bus::Paths& paths) {
  // A profile given alone is returned without consulting the registry.
  if (!profile.empty() && bot.empty()) return std::string(profile);
  if (bot.empty()) return Fail("this command requires --bot or --profile outside a managed session");

  bus::ProfileLoadOptions options;
  options.Paths = paths;
  options.KestruneHome = persistedCLIKestruneHome(kestruneHome, paths);
  bus::ProfileLoadResult loaded = bus::LoadProfileState(options);

  auto it = loaded.State.BotRegistry.find(std::string(bot));
  if (it != loaded.State.BotRegistry.end()) {
    // A registry hit wins even when loading reported errors. When a profile is also given, it must
    // equal the bot's handle.
    if (profile.empty() || profile == it->second.Handle) return it->second.Handle;
    return Fail("bot and profile do not match");
  }
  // Only the first load error is reported, as the likely reason the bot is missing.
  if (!loaded.Errors.empty()) {
    return Fail("could not resolve bot " + GoQuote(bot) + ": " + loaded.Errors.front().Message);
  }
  return Fail("bot " + GoQuote(bot) + " is not loaded");
}

std::string persistedCLIKestruneHome(std::string_view kestruneHome, const bus::Paths& paths) {
  if (!kestruneHome.empty()) return std::string(kestruneHome);
  Result<bus::BusConfigFile> config = bus::ReadBusConfig(paths);
  // An unreadable configuration and a missing one both give "".
  if (!config || !config->found) return "";
  return config->config.kestrune_home;
}

}  // namespace vantle::cmd
