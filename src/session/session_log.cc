/*
 * Builds the structured log lines of session lifecycle and nudge events. Each writer starts from
 * the record fields of sessionLogData, except the profile-not-loaded line, which builds a
 * three-field object of its own. It then adds its event keys and writes through the diagnostics
 * logger: one line per call, or two for a restart. Every writer returns before building anything
 * when no logger is attached, so callers never check for one. A launch error text is screened by
 * containsSecretValue before it is logged.
 */
#include "session/session_log.h"

#include "base/secret.h"

namespace vantle::bus {

// Every key is set on every call, so all session events carry the same nine keys and consumers can
// read them without presence checks.
SortedJSON sessionLogData(const SessionRecord& session) {
  SortedJSON data = SortedJSON::object();
  data["profile"] = session.Profile;
  data["bot_name"] = session.BotName;
  data["session_id"] = session.SessionID;
  data["session_generation"] = session.Generation;
  data["scope_type"] = session.ScopeType;
  data["scope_id"] = session.ScopeID;
  data["state"] = session.State;
  data["session_name"] = session.SessionName;
  data["pane_target"] = session.PaneTarget;
  return data;
}

void logSessionStale(DiagnosticsPart& diagnostics, const SessionRecord& session,
                     std::string_view reason, const std::vector<std::string>& releasedMessageIDs,
                     const std::optional<SocketError>& err) {
  if (diagnostics.logger() == nullptr) return;
  SortedJSON data = sessionLogData(session);
  data["reason"] = std::string(reason);
  // Only the count is logged, not the ids; two released ids such as msg_1 and msg_2 log 2.
  data["released_messages"] = releasedMessageIDs.size();
  // Whether err is present, not its code, decides both the key and the level. An error with an
  // empty code still logs warn with "error_code":"".
  if (err) data["error_code"] = err->Code;
  diagnostics.logger()->write(err ? "warn" : "info", "session.stale", data);
}

void logSessionStarted(DiagnosticsPart& diagnostics, const SessionRecord& session, bool restarted) {
  if (diagnostics.logger() == nullptr) return;
  SortedJSON data = sessionLogData(session);
  diagnostics.logger()->write("info", "session.started", data);
  // A restart writes a second line from the same data object, so session.started always comes
  // first and both lines carry identical data.
  if (restarted) diagnostics.logger()->write("info", "session.restarted", data);
}

void logSessionDead(DiagnosticsPart& diagnostics, const SessionRecord& session,
                    std::string_view previousState, std::string_view reason,
                    std::size_t releasedMessages, bool liveBeforeStop, std::string_view error) {
  if (diagnostics.logger() == nullptr) return;
  SortedJSON data = sessionLogData(session);
  data["previous_state"] = std::string(previousState);
  data["reason"] = std::string(reason);
  data["released_messages"] = releasedMessages;
  data["live_before_stop"] = liveBeforeStop;
  // An empty error leaves the key out. A non-empty one is logged whole, or replaced whole by the
  // withheld text when containsSecretValue matches any part of it.
  if (!error.empty()) {
    data["error"] = std::string(containsSecretValue(error) ? kWithheldSessionErrorText : error);
  }
  diagnostics.logger()->write("info", "session.dead", data);
}

void logStartupInstructionFailed(DiagnosticsPart& diagnostics, const SessionRecord& session,
                                 const std::optional<SocketError>& err) {
  if (diagnostics.logger() == nullptr) return;
  SortedJSON data = sessionLogData(session);
  // Unlike logSessionStale, an error whose code is empty adds no error_code here, so its data
  // stays exactly the record fields.
  if (err && !err->Code.empty()) data["error_code"] = err->Code;
  diagnostics.logger()->write("warn", "tmux.startup_instruction_failed", data);
}

void logStartupProfileNotLoaded(DiagnosticsPart& diagnostics, const SessionRecord& session) {
  if (diagnostics.logger() == nullptr) return;
  // A fresh object rather than sessionLogData, so this line carries only these three keys.
  SortedJSON data = SortedJSON::object();
  data["session_name"] = session.SessionName;
  data["profile"] = session.Profile;
  data["bot_name"] = session.BotName;
  diagnostics.logger()->write("warn", "runtime.startup_instruction.profile_not_loaded", data);
}

void logNudgeAttempted(DiagnosticsPart& diagnostics, const SessionRecord& session,
                       std::string_view messageID) {
  if (diagnostics.logger() == nullptr) return;
  SortedJSON data = sessionLogData(session);
  data["message_id"] = std::string(messageID);
  diagnostics.logger()->write("info", "tmux.nudge_attempted", data);
}

void logNudgeSucceeded(DiagnosticsPart& diagnostics, const SessionRecord& session,
                       std::string_view messageID) {
  if (diagnostics.logger() == nullptr) return;
  SortedJSON data = sessionLogData(session);
  data["message_id"] = std::string(messageID);
  diagnostics.logger()->write("info", "tmux.nudge_succeeded", data);
}

void logNudgeFailed(DiagnosticsPart& diagnostics, const SessionRecord& session,
                    std::string_view messageID, std::string_view stage,
                    std::string_view errorCode) {
  if (diagnostics.logger() == nullptr) return;
  SortedJSON data = sessionLogData(session);
  data["message_id"] = std::string(messageID);
  data["stage"] = std::string(stage);
  // An empty code is left out; stage "paste" with "" logs no error_code.
  if (!errorCode.empty()) data["error_code"] = std::string(errorCode);
  diagnostics.logger()->write("warn", "tmux.nudge_failed", data);
}

}  // namespace vantle::bus
