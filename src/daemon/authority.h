// On whose behalf a message operation of the socket acts. A managed session
// acts only as its own profile and bot, as its verified session record names
// them; the owner acts for the bot or profile its params name, or for the
// profile of its own auth, and an owner auth that carries a profile is confined
// to that profile. Also: the recipients of a send, the inbox filter of list and
// wait, the session lock a session caller holds for its request, and the
// socket error of a failed store call.
//
// Calling order in a handler: lockSessionAuthIfNeeded, then the authority
// (and the recipients of a send), then busMu and the store work, then the
// unlock of the session lock, so that a session caller holds sessionMu before
// busMu.
#ifndef VANTLE_DAEMON_AUTHORITY_H_
#define VANTLE_DAEMON_AUTHORITY_H_

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/notification_target.h"
#include "daemon/daemon.h"
#include "store/inbox.h"
#include "store/local_insert.h"
#include "proto/params.h"
#include "proto/protocol.h"
#include "home/registry.h"
#include "home/session_record.h"
#include "core/message_authority.h"
#include "core/store_socket_error.h"

namespace vantle::bus {

// The session lock a session caller holds for its request. Calling it (or
// destroying it) releases the lock once; later calls do nothing. For any other
// caller it holds nothing. Move-only.
class sessionAuthUnlock {
 public:
  // Holds nothing.
  sessionAuthUnlock() = default;
  // Takes over a held lock.
  explicit sessionAuthUnlock(std::unique_lock<Mutex> lock) : lock_(std::move(lock)) {}
  sessionAuthUnlock(sessionAuthUnlock&&) noexcept = default;
  sessionAuthUnlock& operator=(sessionAuthUnlock&& other) noexcept;
  sessionAuthUnlock(const sessionAuthUnlock&) = delete;
  sessionAuthUnlock& operator=(const sessionAuthUnlock&) = delete;
  ~sessionAuthUnlock() { (*this)(); }

  // Releases the session lock when it is still held here.
  void operator()();
  // True while the session lock is held through this object.
  bool holdsLock() const { return lock_.owns_lock(); }

 private:
  std::unique_lock<Mutex> lock_;
};

// For a session caller: takes sessionMu (timed for a diagnosed request),
// verifies the capability ("session.verify_capability"), syncs the session's
// liveness ("session.sync_liveness") and checks its runtime trust
// ("session.verify_runtime_trust"), and returns with sessionMu held in the
// unlock. FORBIDDEN "invalid session capability" for a bad capability or a
// session that is not alive afterwards; the liveness and trust errors as they
// come. On every error sessionMu is already released. Any other caller gets
// an unlock that holds nothing. The caller holds no lock.
std::expected<sessionAuthUnlock, SocketError> lockSessionAuthIfNeeded(Daemon& d,
                                                                      const SocketRequest& request);

// The sender of messages.send: a session as its own bot (fromBot, when
// given, must be it); the owner as fromBot (within its auth's profile) or
// else as ownerSelectedAuthority with no selector. Takes profileMu for
// reading only.
std::expected<messageAuthority, SocketError> resolveSenderAuthority(
    Daemon& d, const SocketRequest& request, const std::optional<std::string>& fromBot);
// The authority of messages.receive, renew, ack, release and
// activity.complete: a session whose selector's bot and profile, when given,
// name its own; the owner as ownerSelectedAuthority.
std::expected<messageAuthority, SocketError> messageMutationAuthority(
    Daemon& d, const SocketRequest& request, const BotProfileSelector& selector);
// The authority of messages.list, messages.sent and messages.wait; the same
// rules as messageMutationAuthority.
std::expected<messageAuthority, SocketError> messageListAuthority(
    Daemon& d, const SocketRequest& request, const BotProfileSelector& selector);
// The owner's authority for the bot or profile selector names, else the
// auth's profile; FORBIDDEN "owner auth required" unless auth is an owner auth.
std::expected<messageAuthority, SocketError> ownerSelectedAuthority(
    Daemon& d, const std::optional<SocketAuth>& auth, const BotProfileSelector& selector);

// The inbox filter of a list or wait request: the list authority's profile,
// its bot for a session or when the selector names a bot (else any bot),
// limit (the params' limit as read by limitFromParams; 50 for a wait) and
// cursor (empty when absent); the other fields empty.
std::expected<MessageListFilter, SocketError> messageListFilter(
    Daemon& d, const SocketRequest& request, const BotProfileSelector& selector, int64_t limit,
    const std::string& cursor);

// The recipients of a send's "to" (already validated): each entry without one
// leading "@", looked up as a bot name or else as a profile, one recipient per
// handle in order of first appearance; the first failed lookup fails all.
std::expected<std::vector<LocalMessageRecipient>, SocketError> resolveRecipients(
    Daemon& d, const std::vector<std::string>& to);
// The same for the JSON list of the params; an entry that is not a string
// fails the lookup.
std::expected<std::vector<LocalMessageRecipient>, SocketError> resolveRecipients(
    Daemon& d, const SortedJSON& to);

// A copy of the registry bot named name, or NOT_FOUND "bot profile is not
// loaded". Takes profileMu for reading.
std::expected<BotRegistryEntry, SocketError> botByName(Daemon& d, std::string_view name);
// A copy of the registry bot whose handle is profile, else the profile-only
// bot of a loaded agent profile, else NOT_FOUND "bot profile is not loaded".
// Takes profileMu for reading.
std::expected<BotRegistryEntry, SocketError> botByProfile(Daemon& d, std::string_view profile);

}  // namespace vantle::bus

#endif  // VANTLE_DAEMON_AUTHORITY_H_
