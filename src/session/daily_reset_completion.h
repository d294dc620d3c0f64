// The end of a managed session's daily reset: the old session is retired
// (marked dead, its tmux session killed, its claims released) and a
// replacement found live or launched as a restart, then nudged. Both
// sessions.reset-complete (the agent confirmed its handoff) and the daily
// reset loop (no confirmation in time, or the tmux session gone, with a
// fallback log written in place of the handoff) end a reset here.
//
// Reset transitions made here: requested -> replacing (the record dead) when
// the retirement begins; replacing -> requested (the previous record state
// back) when the kill fails; replacing -> completed once a replacement
// exists. A reset stopped in replacing is completed by a later call.
#ifndef VANTLE_SESSION_DAILY_RESET_COMPLETION_H_
#define VANTLE_SESSION_DAILY_RESET_COMPLETION_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "home/registry.h"
#include "home/session_record.h"
#include "proto/protocol.h"
#include "session/session_part.h"

namespace vantle::bus {

// The finish reasons: the release reason, the "session.dead" reason and the
// fallback log's reason line.
inline constexpr std::string_view kDailyResetCompleteReason = "daily_reset_complete";
inline constexpr std::string_view kDailyResetFallbackReason = "daily_reset_fallback";
inline constexpr std::string_view kDailyResetTmuxMissingReason = "daily_reset_tmux_missing";
inline constexpr std::string_view kDailyResetTmuxUnhealthyReason = "daily_reset_tmux_unhealthy";
inline constexpr std::string_view kDailyResetReplacementRetryReason = "daily_reset_replacement_retry";

// One bot whose managed session is reset.
struct managedSessionResetTarget {
  std::string Profile;       // the bot's handle: the profile and scope id of its session
  std::string BotName;       // the registry name
  BotRegistryEntry Bot;      // a copy of the registry entry
  std::string KestruneHome;  // the profile state's Kestrune home when taken
};

// The outcome of a finish: the result object (ok, session_id, state,
// log_path, replacement_session_id, released_messages), or an error, or
// neither when the working context ended before a replacement was launched
// (the reset then stays "replacing").
struct DailyResetOutcome {
  std::optional<OrderedJSON> result;
  std::optional<SocketError> error;
};

// Retires record's session for its reset and brings up the replacement. With
// fallback the fallback log is written first; without it the handoff log
// must be ready. tmux is inspected and killed on contexts that never end.
// Errors: CONFLICT "no daily reset is pending for this session", "daily reset
// log is not ready"; UPSTREAM_ERROR "could not write daily reset fallback
// log", "could not stop resetting session", "could not stop tmux session for
// daily reset" (retryable); the claim release's, reconciliation's, launch's
// and nudge's own. The caller holds the session lock.
DailyResetOutcome finishDailyResetLocked(SessionPart& sessions, const Context& ctx,
                                         std::string_view reason, bool fallback,
                                         const managedSessionResetTarget& target,
                                         const SessionRecord& record);

// Writes the fallback handoff log for reset at reset.LogPath (0600, atomic),
// stamped with now; nothing when a non-empty regular file is already there.
Status writeDailyResetFallbackLog(std::string_view reason, Time now, const BotRegistryEntry& bot,
                                  const SessionRecord& record, const DailyResetRecord& reset);

// Ok when path, links followed, is a regular file of more than 0 bytes; the
// file system's error, or "daily reset log is empty".
Status verifyDailyResetLog(const std::string& path);

// The result object of a reset already completed: the record's stored
// outcome with no released messages.
OrderedJSON completedDailyResetResult(const SessionRecord& record);

}  // namespace vantle::bus

#endif  // VANTLE_SESSION_DAILY_RESET_COMPLETION_H_
