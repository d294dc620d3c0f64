// The record of one transient runtime, as the daemon keeps it in memory,
// answers it over the socket and stores it in the message store; the record
// with a health word that status and list answers carry; and the one check a
// record must pass before it is stored.
#ifndef VANTLE_RUNTIME_TRANSIENT_RUNTIME_RECORD_H_
#define VANTLE_RUNTIME_TRANSIENT_RUNTIME_RECORD_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace vantle::bus {

// The roles of a runtime: a profile's one main runtime, whose pane is nudged
// with the profile's ready queue, and task runtimes, which are only watched.
inline constexpr std::string_view kTransientRuntimeRoleMain = "main";
inline constexpr std::string_view kTransientRuntimeRoleTask = "task";

// The states of a record: "alive" for every tracked and stored runtime;
// "exited" only in the answer of a start whose runtime ended before it could
// be attached.
inline constexpr std::string_view kTransientRuntimeStateAlive = "alive";
inline constexpr std::string_view kTransientRuntimeStateExited = "exited";

// The health words of status and list answers.
inline constexpr std::string_view kTransientRuntimeHealthy = "healthy";
inline constexpr std::string_view kTransientRuntimeBusy = "busy";
inline constexpr std::string_view kTransientRuntimeUnknown = "unknown";

// One transient runtime. Fields in the order of their JSON keys.
struct TransientRuntimeRecord {
  std::string RunID;        // "run_id": "sess_" and 28 local id characters
  std::string Profile;      // "profile": the agent profile handle it works for
  std::string Role;         // "role": "main" or "task"
  std::string BotName;      // "bot_name": the profile's bot
  std::string SessionName;  // "session_name": its tmux session (and server)
  std::string PaneTarget;   // "pane_target": empty only when the session ended before
                            // its pane was found
  std::string Runtime;      // "runtime": the first command word as the caller gave it
  std::vector<std::string> RuntimeCommand;  // "runtime_command": the words as sent
  std::string RuntimeCommandPath;           // "runtime_command_path": as resolved; may be a link
  std::string VantleCommandPath;  // "vantle_command_path", left out when empty: the command shim
  std::string OutputLogPath;      // "output_log_path", left out when empty
  std::string RuntimePath;        // "runtime_path": the trusted file the session executes
  std::string CWD;                // "cwd": the checked working directory
  std::vector<std::string> Env;   // "env", left out when empty: NAME=value local-sync
                                  // entries; never stored
  std::string State;              // "state": "alive" or "exited"
  std::string StartedAt;          // "started_at": bus time
};

// A record with its health: "healthy", "busy" or "unknown".
struct TransientRuntimeStatus {
  TransientRuntimeRecord Runtime;  // "runtime"
  std::string Health;              // "health"
};

// The record as a JSON object, keys in field order; vantle_command_path,
// output_log_path and env left out when empty; runtime_command always a list.
OrderedJSON transientRuntimeRecordJSON(const TransientRuntimeRecord& record);
// The record from a JSON object as the socket answers it: keys it does not
// define are ignored, a missing or null key leaves its field empty, a value of
// another type fails with "invalid transient runtime json".
Result<TransientRuntimeRecord> decodeTransientRuntimeRecord(const OrderedJSON& object);
// {"runtime": <record>, "health": <word>}.
OrderedJSON transientRuntimeStatusJSON(const TransientRuntimeStatus& status);

// An empty role reads as "main"; any other stays as it is.
std::string normalizeTransientRuntimeRole(std::string_view role);

// No error when the record may be stored: a run id, profile handle, role,
// bot name, tmux session name and pane target of their forms; a runtime and
// a first command word; the command path, shim path, output log path,
// runtime path and working directory not empty; state "alive"; a start time.
// Otherwise the one error "invalid transient runtime record". Env is not
// looked at.
Status validateTransientRuntimeRecord(const TransientRuntimeRecord& record);

}  // namespace vantle::bus

#endif  // VANTLE_RUNTIME_TRANSIENT_RUNTIME_RECORD_H_
