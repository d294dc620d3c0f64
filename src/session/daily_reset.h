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
