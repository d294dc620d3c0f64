// Starting managed sessions: sessions.start, the launch of a new session
// (registration, tmux session, pane target, runtime wait, startup
// instruction, activation) and the ensure step through which local delivery
// and the ready-queue dispatch make sure a bot with managed sessions has a
// live session before a message is nudged into it. Before anything is
// launched the scope's records are reconciled; a live one is reused.
//
// Launch transitions: (none) -> starting at registration; starting -> alive
// once the runtime shows and the startup instruction was handled; starting ->
// dead when the launch fails ("launch_failed", "pane_target_unavailable",
// "runtime_start_failed") or is cut short by its context; a failed write of
// the pane target or the alive state leaves the record starting, its tmux
// session killed, for reconciliation. Every failure after the tmux session
// exists kills it. A failed launch's dead record keeps no pane, and it
// replaces the bot's earlier records of failed launches (removed with their
// capability files), so a bot whose launch keeps failing keeps one; the
// records of sessions that were alive are never removed.
#ifndef VANTLE_SESSION_SESSION_LAUNCH_H_
#define VANTLE_SESSION_SESSION_LAUNCH_H_

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "home/registry.h"
#include "home/session_record.h"
#include "proto/params.h"
#include "proto/protocol.h"
#include "session/session_part.h"

namespace vantle::bus {

// The bot of a managed session with what a launch copies of the profile state.
struct ManagedSessionBot {
  std::string KestruneHome;  // the profile state's Kestrune home
  bool Enabled = false;      // the bot's managed_session.enabled
  BotRegistryEntry Bot;
};

// managedSessionBot, and CONFLICT "bot is not configured for managed
// sessions" for a bot whose managed sessions are not enabled.
std::expected<ManagedSessionBot, SocketError> sessionBot(SessionPart& sessions, std::string_view profile,
                                                         std::string_view botName);

// The launch of a new session of profile's bot in the scope, logged
// "session.started" (and "session.restarted" when restarted). A context that
// ends before or during the launch gives an empty record (no session id) and
// no error. The caller holds the session lock for the whole launch (tmux
// calls, a runtime wait of up to 2 s, the startup typing).
std::expected<SessionRecord, SocketError> createAndLaunchSessionLockedWithContext(
    SessionPart& sessions, const Context& ctx, std::string_view profile, std::string_view botName,
    std::string_view scopeType, std::string_view scopeID, const BotRegistryEntry& bot,
    std::string_view kestruneHome, bool restarted);

// The same on a background context.
std::expected<SessionRecord, SocketError> createAndLaunchSessionLocked(
    SessionPart& sessions, std::string_view profile, std::string_view botName,
    std::string_view scopeType, std::string_view scopeID, const BotRegistryEntry& bot,
    std::string_view kestruneHome, bool restarted);

// The outcome of ensureManagedSessionLockedWithContext.
struct ManagedSessionEnsure {
  bool ready = false;                // the bot has managed sessions and no error came
  bool found = false;                // ready, and a session record was written to *out
  bool nudged = false;               // the session's ready-queue head was nudged
  std::optional<SocketError> error;  // unset on success
};

// Ensures the managed session of botName acting as profile: reconciles the
// profile scope and reuses its live session (nudging the head when the
// reconciliation released claims and the session is idle), else launches
// one and nudges its head without an idle check. A bot whose managed session
// is disabled gives nothing; an unknown one NOT_FOUND "bot profile is not
// loaded". An ended context gives no record (found false) and no error. out
// may be null; it is written only when found. The caller holds the session
// lock.
ManagedSessionEnsure ensureManagedSessionLockedWithContext(SessionPart& sessions, const Context& ctx,
                                                           std::string_view profile,
                                                           std::string_view botName,
                                                           SessionRecord* out);

// sessions.start for the owner's target profile and botName (chosen by the
// owner-target rules before this is called): CONFLICT `managed session for
// <profile> uses runtime "<runtime>"` when expected_runtime differs from the
// bot's configured runtime, then, under the session lock (taken here), the
// live session of the scope reused or a new one launched, and the head of the
// bot's ready queue nudged under a request named "sessions.start_nudge"; a
// nudge error fails the operation, the session staying alive.
std::expected<SessionRecord, SocketError> startSession(SessionPart& sessions, const Context& ctx,
                                                       const SocketRequest& request,
                                                       const SessionStartParams& params,
                                                       std::string_view profile, std::string_view botName);

}  // namespace vantle::bus

#endif  // VANTLE_SESSION_SESSION_LAUNCH_H_
