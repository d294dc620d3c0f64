// The daily reset of managed sessions: once a day, from 02:00 local time in
// each bot's zone, a background loop asks every live managed session created
// before that moment to write a Markdown handoff of its day to a known file
// and confirm with `vantle kestrune session reset --log-path <path>`
// (sessions.reset-complete). A reset the agent does not confirm before its
// deadline, or whose tmux session is gone, is finished by the loop with a
// fallback log (daily_reset_completion.h). The reset lives in the old
// session's record, so a daemon restart continues it.
//
// Reset transitions made here: (none, or an earlier date) -> requested when a
// due pass finds the live session created before the boundary; requested ->
// requested with prompted_at once the prompt was typed and submitted.
#ifndef VANTLE_SESSION_DAILY_RESET_H_
#define VANTLE_SESSION_DAILY_RESET_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "home/registry.h"
#include "home/session_record.h"
#include "proto/protocol.h"
#include "session/daily_reset_completion.h"
#include "session/session_part.h"
#include "store/message.h"

namespace vantle::bus {

// One pass at one reading of the daemon clock: every target in order, each
// failure with the target's profile and an empty message id. Nothing once
// ctx has ended. No lock held.
std::vector<MessageDispatchError> runManagedSessionDailyResetOnce(SessionPart& sessions, const Context& ctx);

// The enabled registry bots with a handle (their agent profile loaded or
// not), copied under the profile read lock, sorted by profile then bot name.
std::vector<managedSessionResetTarget> managedSessionResetTargets(SessionPart& sessions);

// The reset work of one target at the pass instant: VALIDATION_ERROR
// "invalid managed session reset timezone" for a zone that cannot be
// resolved; nothing before the boundary; otherwise, under the session lock
// (taken here), today's reset continued or the live session created before
// the boundary asked for its handoff.
std::optional<SocketError> reconcileManagedSessionDailyReset(SessionPart& sessions, const Context& ctx,
                                                             Time instant,
                                                             const managedSessionResetTarget& target);

// Today's reset of a bot among all session records of its profile scope.
struct DailyResetState {
  bool completed = false;   // some record completed date's reset
  bool pending = false;     // else some record's reset of date is requested or replacing
  SessionRecord record;     // the preferred pending record
  std::optional<SocketError> error;  // UPSTREAM_ERROR "could not read sessions"
};
// The caller holds the session lock.
DailyResetState dailyResetStateForTargetLocked(SessionPart& sessions, std::string_view profile,
                                               std::string_view botName, std::string_view date);

// Carries a pending reset on: a "replacing" one is finished again; a
// "requested" one is left alone while prompted, live and before its
// deadline, prompted again when not yet prompted, and finished with the
// fallback otherwise. The caller holds the session lock.
std::optional<SocketError> continuePendingDailyResetLocked(SessionPart& sessions, const Context& ctx,
                                                           std::string_view timezone, Time instant,
                                                           const managedSessionResetTarget& target,
                                                           const SessionRecord& record);

// Records a new reset of date on the live record ("requested", deadline the
// instant plus the reset deadline), prepares the log directory (0700) and
// prompts the agent; a tmux session found gone finishes the reset at once.
// UPSTREAM_ERROR "could not resolve daily reset log path", "could not prepare
// daily reset log directory", "could not secure daily reset log directory",
// "could not record daily reset" and the prompt's errors (retryable). The
// caller holds the session lock.
std::optional<SocketError> requestDailyResetLocked(SessionPart& sessions, const Context& ctx,
                                                   std::string_view date, std::string_view timezone,
                                                   const managedSessionResetTarget& target,
                                                   const SessionRecord& record, Time instant);

// The outcome of a prompt.
struct DailyResetPrompt {
  bool tmuxMissing = false;          // the tmux session is gone
  std::optional<SocketError> error;  // UPSTREAM_ERROR, retryable
  SessionRecord record;              // with prompted_at once submitted and recorded
};

// Types the reset prompt into the record's pane under its nudge lock (taken
// here), waits the submit delay, presses Enter and records prompted_at =
// instant. An ended context stops it without error or record. UPSTREAM_ERROR
// "could not request daily reset handoff", "could not submit daily reset
// handoff", "could not record daily reset handoff". The caller holds the
// session lock.
DailyResetPrompt sendDailyResetPromptLocked(SessionPart& sessions, const Context& ctx,
                                            std::string_view timezone, Time instant,
                                            const managedSessionResetTarget& target,
                                            const SessionRecord& record, const DailyResetRecord& reset);

// The handoff log of bot for date: <brain projection>/logs/<date>.md for a
// bot with a brain reference whose folder can be named, else
// <Kestrune home>/logs/<handle with "." as "_">/<bot name>/<date>.md with
// kestruneHome (the daemon's when empty) resolved. Takes the profile read
// lock only when kestruneHome is empty.
Result<std::string> dailyResetLogPath(SessionPart& sessions, std::string_view kestruneHome,
                                      std::string_view date, const BotRegistryEntry& bot);

// The one-line prompt asking the agent for its handoff, the log path
// shell-quoted. Pure.
std::string formatDailyResetPrompt(std::string_view timezone, const BotRegistryEntry& bot,
                                   const SessionRecord& record, const DailyResetRecord& reset);

}  // namespace vantle::bus

#endif  // VANTLE_SESSION_DAILY_RESET_H_
