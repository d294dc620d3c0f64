// The log lines of transient runtimes: the shared field sets of a runtime's
// record and the one writer every runtime event goes through. Event names
// are "runtime." and a lower-case word.
#ifndef VANTLE_RUNTIME_RUNTIME_LOG_H_
#define VANTLE_RUNTIME_RUNTIME_LOG_H_

#include <string_view>

#include "base/json.h"
#include "core/diagnostics_part.h"
#include "runtime/transient_runtime_record.h"

namespace vantle::bus {

// The seven keys of a start, clearing or removal event: profile, bot_name,
// run_id, session_name, pane_target, runtime and state of record as it
// stands; always present, empty when empty.
SortedJSON transientRuntimeLogData(const TransientRuntimeRecord& record);

// The three keys of a background task's event: profile, bot_name and run_id.
SortedJSON transientRuntimeTaskLogData(const TransientRuntimeRecord& record);

// Writes event at level ("info" or "warn") with data through diagnostics'
// log; nothing when there is none. Takes only the log's own lock.
void logTransientRuntimeEvent(DiagnosticsPart& diagnostics, std::string_view level,
                              std::string_view event, const SortedJSON& data);

}  // namespace vantle::bus

#endif  // VANTLE_RUNTIME_RUNTIME_LOG_H_
