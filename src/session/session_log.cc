#include "session/session_log.h"

namespace vantle::bus {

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
  data["released_messages"] = releasedMessageIDs.size();
  if (err) data["error_code"] = err->Code;
  diagnostics.logger()->write(err ? "warn" : "info", "session.stale", data);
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
  if (!errorCode.empty()) data["error_code"] = std::string(errorCode);
  diagnostics.logger()->write("warn", "tmux.nudge_failed", data);
}

}  // namespace vantle::bus
