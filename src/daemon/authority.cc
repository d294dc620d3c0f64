/*
 * Works out on whose behalf a socket message request acts. Session callers are verified again
 * through d.sessions on every call and bound to the bot and profile of the verified record, never
 * to the profile their auth claims. Owner callers are resolved from the params' bot or profile, or
 * else their auth's profile, through botByName and botByProfile, which read the registry under
 * profileMu and return copies. lockSessionAuthIfNeeded holds sessionMu through verification,
 * liveness sync and trust check, then hands the held lock to a sessionAuthUnlock that the handler
 * releases after its store work.
 */
#include "daemon/authority.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <shared_mutex>
#include <utility>

#include "home/bot_name.h"
#include "core/diagnostics.h"
#include "session/managed_sessions.h"
#include "store/message.h"
#include "daemon/server.h"
#include "core/timed_stage.h"

namespace vantle::bus {
namespace {

constexpr std::string_view kInvalidSessionCapability = "invalid session capability";
constexpr std::string_view kBotProfileNotLoaded = "bot profile is not loaded";

// The answer for any failed bot or profile lookup and for a malformed recipient list; the tests
// show it is not retryable.
SocketError botNotLoaded() { return socketError(kNotFound, kBotProfileNotLoaded, false); }

// The auth's profile when it carries a non-empty one.
std::optional<std::string> authProfile(const SocketAuth& auth) {
  // An empty profile counts as none, so such an owner auth is confined to no profile.
  if (auth.Profile && !auth.Profile->empty()) return auth.Profile;
  return std::nullopt;
}

bool isSessionAuth(const SocketRequest& request) {
  // Any other mode, or no auth at all, takes the owner path, where owner mode is checked
  // separately.
  return request.Auth && request.Auth->Mode == "session";
}

Result<SessionRecord> verifySessionCapabilityFor(Daemon& d, const SocketAuth& auth) {
  return d.sessions.verifyCapability(auth);
}

// The common session rule of the three authority operations: the capability
// verified again and the authority built from the verified record.
std::expected<messageAuthority, SocketError> sessionCallerAuthority(Daemon& d,
                                                                    const SocketRequest& request) {
  // The capability is checked again rather than trusted from lockSessionAuthIfNeeded, so bot and
  // profile always come from a record the verifier just returned; callers reach this only after
  // isSessionAuth, so request.Auth is set.
  Result<SessionRecord> record = verifySessionCapabilityFor(d, *request.Auth);
  if (!record) return std::unexpected(socketError(kForbidden, kInvalidSessionCapability, false));
  return authorityForSessionRecord(*record);
}

// A session's "bot" and "profile" params, when given, must be its own.
std::optional<SocketError> paramsMatchAuthority(const BotProfileSelector& selector,
                                                const messageAuthority& authority) {
  const std::optional<std::string>& bot = selector.Bot;
  const std::optional<std::string>& profile = selector.Profile;
  // An absent bot or profile passes. Bot "reviewer" with profile "other.helper" fails on the
  // profile even though the bot matches.
  if ((bot && *bot != authority.BotName) || (profile && *profile != authority.Profile)) {
    return socketError(kForbidden, "session profile mismatch", false);
  }
  return std::nullopt;
}

// The shared rule of messageMutationAuthority and messageListAuthority.
std::expected<messageAuthority, SocketError> selectedAuthority(Daemon& d,
                                                               const SocketRequest& request,
                                                               const BotProfileSelector& selector) {
  if (isSessionAuth(request)) {
    std::expected<messageAuthority, SocketError> authority = sessionCallerAuthority(d, request);
    if (!authority) return authority;
    if (std::optional<SocketError> mismatch = paramsMatchAuthority(selector, *authority)) {
      return std::unexpected(*mismatch);
    }
    return authority;
  }
  return ownerSelectedAuthority(d, request.Auth, selector);
}

}  // namespace

// The self check keeps a self-move from releasing the lock and then moving from itself.
sessionAuthUnlock& sessionAuthUnlock::operator=(sessionAuthUnlock&& other) noexcept {
  if (this != &other) {
    (*this)();
    lock_ = std::move(other.lock_);
  }
  return *this;
}

void sessionAuthUnlock::operator()() {
  // Resetting drops the mutex association, so later calls and the destructor do nothing and a
  // spent guard never unlocks sessionMu that another holder has since taken.
  if (lock_.owns_lock()) lock_.unlock();
  lock_ = std::unique_lock<Mutex>();
}

std::expected<sessionAuthUnlock, SocketError> lockSessionAuthIfNeeded(Daemon& d,
                                                                      const SocketRequest& request) {
  if (!isSessionAuth(request)) return sessionAuthUnlock();

  // Taken before the capability check so all three checks see one session state. Every error
  // return leaves the lock in this local, whose destructor releases sessionMu.
  std::unique_lock<Mutex> lock = movableSessionLockForSocketRequest(d.sessions, request);
  const Context ctx = contextWithDiagnosticSocketRequest(Context::Background(), request);

  std::optional<SessionRecord> record;
  {
    socketStageTracker stage = startSocketStage(d.diagnostics, "session.verify_capability", request);
    Result<SessionRecord> verified = verifySessionCapabilityFor(d, *request.Auth);
    if (!verified) {
      stage.failed(verified.error().message());
      return std::unexpected(socketError(kForbidden, kInvalidSessionCapability, false));
    }
    stage.done();
    record = std::move(*verified);
  }

  {
    socketStageTracker stage = startSocketStage(d.diagnostics, "session.sync_liveness", request);
    // The synced record replaces the verified one, so the alive check below judges the state after
    // the sync.
    SessionLivenessResult synced = syncSessionLivenessLocked(d.sessions, ctx, *record);
    if (synced.error) {
      stage.failed(synced.error->Code);
      return std::unexpected(*synced.error);
    }
    stage.done();
    record = std::move(synced.session);
  }
  // A record not "alive" after the sync gets the same answer as a bad capability.
  if (record->State != "alive") {
    return std::unexpected(socketError(kForbidden, kInvalidSessionCapability, false));
  }

  {
    socketStageTracker stage = startSocketStage(d.diagnostics, "session.verify_runtime_trust", request);
    if (std::optional<SocketError> untrusted = verifySessionRuntimeTrustLocked(d.sessions, ctx, *record)) {
      stage.failed(untrusted->Code);
      return std::unexpected(*untrusted);
    }
    stage.done();
  }
  return sessionAuthUnlock(std::move(lock));
}

std::expected<messageAuthority, SocketError> resolveSenderAuthority(
    Daemon& d, const SocketRequest& request, const std::optional<std::string>& fromBot) {
  if (isSessionAuth(request)) {
    std::expected<messageAuthority, SocketError> authority = sessionCallerAuthority(d, request);
    if (!authority) return authority;
    if (fromBot && *fromBot != authority->BotName) {
      return std::unexpected(socketError(kForbidden, "sender bot does not match session", false));
    }
    return authority;
  }
  // Checked here because the from_bot path does not pass through ownerSelectedAuthority.
  if (!request.Auth || request.Auth->Mode != "owner") {
    return std::unexpected(socketError(kForbidden, "owner auth required", false));
  }
  if (fromBot) {
    std::expected<BotRegistryEntry, SocketError> bot = botByName(d, *fromBot);
    if (!bot) return std::unexpected(bot.error());
    std::optional<std::string> confined = authProfile(*request.Auth);
    // Auth profile acme.reviewer with from_bot "helper" (handle other.helper) is refused; an
    // unconfined owner may send as any loaded bot.
    if (confined && *confined != bot->Handle) {
      return std::unexpected(socketError(kForbidden, "owner profile does not match sender", false));
    }
    return authorityForBot(*bot);
  }
  return ownerSelectedAuthority(d, request.Auth, BotProfileSelector{});
}

std::expected<messageAuthority, SocketError> messageMutationAuthority(
    Daemon& d, const SocketRequest& request, const BotProfileSelector& selector) {
  return selectedAuthority(d, request, selector);
}

std::expected<messageAuthority, SocketError> messageListAuthority(
    Daemon& d, const SocketRequest& request, const BotProfileSelector& selector) {
  return selectedAuthority(d, request, selector);
}

std::expected<messageAuthority, SocketError> ownerSelectedAuthority(
    Daemon& d, const std::optional<SocketAuth>& auth, const BotProfileSelector& selector) {
  if (!auth || auth->Mode != "owner") {
    return std::unexpected(socketError(kForbidden, "owner auth required", false));
  }
  // The step order decides which error wins: the bot lookup first, so an unknown bot is NOT_FOUND
  // even beside a profile; then bot against profile; then the auth's profile as fallback; then
  // confinement; the profile lookup only when no bot was named.
  std::optional<BotRegistryEntry> chosen;
  std::optional<std::string> target;
  if (const std::optional<std::string>& botName = selector.Bot) {
    std::expected<BotRegistryEntry, SocketError> bot = botByName(d, *botName);
    if (!bot) return std::unexpected(bot.error());
    chosen = std::move(*bot);
    target = chosen->Handle;
  }
  if (std::optional<std::string> profile = selector.Profile) {
    if (chosen && chosen->Handle != *profile) {
      return std::unexpected(socketError(kValidationError, "bot and profile do not match", false));
    }
    target = std::move(profile);
  }
  const std::optional<std::string> confined = authProfile(*auth);
  if (!target && confined) target = confined;
  if (!target) {
    return std::unexpected(
        socketError(kValidationError, "message operation requires a profile or bot", false));
  }
  if (confined && *confined != *target) {
    return std::unexpected(
        socketError(kForbidden, "owner profile does not match operation profile", false));
  }
  if (!chosen) {
    std::expected<BotRegistryEntry, SocketError> bot = botByProfile(d, *target);
    if (!bot) return std::unexpected(bot.error());
    chosen = std::move(*bot);
  }
  return authorityForBot(*chosen);
}

std::expected<MessageListFilter, SocketError> messageListFilter(
    Daemon& d, const SocketRequest& request, const BotProfileSelector& selector,
    int64_t limit, const std::string& cursor) {
  std::expected<messageAuthority, SocketError> authority =
      messageListAuthority(d, request, selector);
  if (!authority) return std::unexpected(authority.error());
  MessageListFilter filter;
  filter.Profile = authority->Profile;
  // An owner naming only a profile gets an empty BotName and lists every bot of the profile.
  if (authority->isSession() || selector.Bot) filter.BotName = authority->BotName;
  filter.Limit = limit;
  filter.Cursor = cursor;
  return filter;
}

std::expected<std::vector<LocalMessageRecipient>, SocketError> resolveRecipients(
    Daemon& d, const std::vector<std::string>& to) {
  std::vector<LocalMessageRecipient> recipients;
  std::set<std::string> seen;
  for (const std::string& entry : to) {
    std::string_view name = entry;
    if (name.starts_with('@')) name.remove_prefix(1);
    // isBotName alone picks the lookup; a bare name is never retried as a profile, so "worker"
    // fails although acme.worker has a profile-only bot.
    std::expected<BotRegistryEntry, SocketError> bot =
        isBotName(name) ? botByName(d, name) : botByProfile(d, name);
    if (!bot) return std::unexpected(bot.error());
    // Deduplicates by handle: "helper" and "@other.helper" both resolve to other.helper and give
    // one recipient at the first one's place.
    if (seen.insert(bot->Handle).second) {
      recipients.push_back(LocalMessageRecipient{bot->Handle, bot->Name});
    }
  }
  return recipients;
}

std::expected<std::vector<LocalMessageRecipient>, SocketError> resolveRecipients(
    Daemon& d, const SortedJSON& to) {
  // A non-array list or a non-string entry gets the same NOT_FOUND as an unknown bot.
  if (!to.is_array()) return std::unexpected(botNotLoaded());
  std::vector<std::string> entries;
  entries.reserve(to.size());
  for (const SortedJSON& entry : to) {
    if (!entry.is_string()) return std::unexpected(botNotLoaded());
    entries.push_back(entry.get<std::string>());
  }
  return resolveRecipients(d, entries);
}

std::expected<BotRegistryEntry, SocketError> botByName(Daemon& d, std::string_view name) {
  ReaderMutexLock lock(d.profiles.mu());
  auto it = d.profiles.state().BotRegistry.find(std::string(name));
  if (it == d.profiles.state().BotRegistry.end()) return std::unexpected(botNotLoaded());
  return it->second;
}

std::expected<BotRegistryEntry, SocketError> botByProfile(Daemon& d, std::string_view profile) {
  ReaderMutexLock lock(d.profiles.mu());
  // A registry bot always wins over the profile-only bot; among bots of one handle the first in
  // iteration order is taken.
  for (const auto& [name, bot] : d.profiles.state().BotRegistry) {
    if (bot.Handle == profile) return bot;
  }
  if (d.profiles.state().AgentProfiles.contains(std::string(profile))) {
    return profileOnlyNotificationBot(profile);
  }
  return std::unexpected(botNotLoaded());
}

}  // namespace vantle::bus
