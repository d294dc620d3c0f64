/*
 * Builds the JSON field sets for runtime log events and hands each event to the diagnostics logger
 * when one is set. The full set extends the three task keys with four more.
 */
#include "runtime/runtime_log.h"

namespace vantle::bus {

SortedJSON transientRuntimeLogData(const TransientRuntimeRecord& record) {
  // Starting from the task keys means the two sets always agree on profile, bot_name and run_id.
  SortedJSON data = transientRuntimeTaskLogData(record);
  data["session_name"] = record.SessionName;
  data["pane_target"] = record.PaneTarget;
  data["runtime"] = record.Runtime;
  data["state"] = record.State;
  return data;
}

SortedJSON transientRuntimeTaskLogData(const TransientRuntimeRecord& record) {
  SortedJSON data = SortedJSON::object();
  data["profile"] = record.Profile;
  data["bot_name"] = record.BotName;
  data["run_id"] = record.RunID;
  return data;
}

void logTransientRuntimeEvent(DiagnosticsPart& diagnostics, std::string_view level,
                              std::string_view event, const SortedJSON& data) {
  if (structuredLogger* log = diagnostics.logger()) log->write(level, event, data);
}

}  // namespace vantle::bus
