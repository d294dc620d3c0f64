// The log lines of managed sessions that session work writes itself: the
// shared field set of a session record and the session and nudge events.
#ifndef VANTLE_SESSION_SESSION_LOG_H_
#define VANTLE_SESSION_SESSION_LOG_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/diagnostics_part.h"
#include "home/session_record.h"
#include "proto/protocol.h"

namespace vantle::bus {

// profile, bot_name, session_id, session_generation, scope_type, scope_id,
// state, session_name, pane_target; always present, empty when empty.
SortedJSON sessionLogData(const SessionRecord& session);

// "session.stale" with reason, released_messages (the number of ids) and,
// whenever err is given, error_code (even ""); warn with err, else info.
// Written through diagnostics.logger() (nothing when there is no log).
void logSessionStale(DiagnosticsPart& diagnostics, const SessionRecord& session,
                     std::string_view reason, const std::vector<std::string>& releasedMessageIDs,
                     const std::optional<SocketError>& err);

// "session.started" (info), then "session.restarted" with the same data when
// the session replaced an earlier one.
void logSessionStarted(DiagnosticsPart& diagnostics, const SessionRecord& session, bool restarted);

// What the "error" of "session.dead" says instead of an error text in which
// a credential-like value was found.
inline constexpr std::string_view kWithheldSessionErrorText = "session error withheld";

// "session.dead" (info) with previous_state, reason, released_messages and
// live_before_stop, and error when error is not empty: why a launch failed,
// written as kWithheldSessionErrorText when it holds a credential-like value.
void logSessionDead(DiagnosticsPart& diagnostics, const SessionRecord& session,
                    std::string_view previousState, std::string_view reason,
                    std::size_t releasedMessages, bool liveBeforeStop, std::string_view error = {});

// "tmux.startup_instruction_failed" (warn); error_code only when err has a
// non-empty code.
void logStartupInstructionFailed(DiagnosticsPart& diagnostics, const SessionRecord& session,
                                 const std::optional<SocketError>& err);

// "runtime.startup_instruction.profile_not_loaded" (warn) with session_name,
// profile and bot_name: a new session got no startup instruction.
void logStartupProfileNotLoaded(DiagnosticsPart& diagnostics, const SessionRecord& session);

// "tmux.nudge_attempted" (info) with message_id.
void logNudgeAttempted(DiagnosticsPart& diagnostics, const SessionRecord& session,
                       std::string_view messageID);
// "tmux.nudge_succeeded" (info) with message_id.
void logNudgeSucceeded(DiagnosticsPart& diagnostics, const SessionRecord& session,
                       std::string_view messageID);
// "tmux.nudge_failed" (warn) with message_id, stage and error_code when not empty.
void logNudgeFailed(DiagnosticsPart& diagnostics, const SessionRecord& session,
                    std::string_view messageID, std::string_view stage,
                    std::string_view errorCode);

}  // namespace vantle::bus

#endif  // VANTLE_SESSION_SESSION_LOG_H_
