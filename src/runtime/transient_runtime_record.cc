/*
 * Converts a transient runtime record to and from its JSON object, wraps a record with a health
 * word for status answers, fills in the default role, and checks a record before it is stored.
 * Encoding writes keys in field order and leaves out the three optional keys when empty; decoding
 * reads every key with ReadJSONField and stops at the first one that fails, turning any failure
 * into one error message. Validation is a single conjunction of pattern and emptiness checks with
 * one error.
 */
#include "runtime/transient_runtime_record.h"

#include "base/json.h"
#include "base/patterns.h"
#include "proto/params.h"

namespace vantle::bus {

OrderedJSON transientRuntimeRecordJSON(const TransientRuntimeRecord& record) {
  OrderedJSON out = OrderedJSON::object();
  out["run_id"] = record.RunID;
  out["profile"] = record.Profile;
  out["role"] = record.Role;
  out["bot_name"] = record.BotName;
  out["session_name"] = record.SessionName;
  out["pane_target"] = record.PaneTarget;
  out["runtime"] = record.Runtime;
  // A list, never null, even when empty.
  OrderedJSON command = OrderedJSON::array();
  for (const std::string& word : record.RuntimeCommand) command.push_back(word);
  out["runtime_command"] = std::move(command);
  out["runtime_command_path"] = record.RuntimeCommandPath;
  // Absent rather than empty, so a bare record encodes without these keys, and decoding a missing
  // key gives the empty string back.
  if (!record.VantleCommandPath.empty()) out["vantle_command_path"] = record.VantleCommandPath;
  if (!record.OutputLogPath.empty()) out["output_log_path"] = record.OutputLogPath;
  out["runtime_path"] = record.RuntimePath;
  out["cwd"] = record.CWD;
  if (!record.Env.empty()) {
    OrderedJSON env = OrderedJSON::array();
    for (const std::string& entry : record.Env) env.push_back(entry);
    out["env"] = std::move(env);
  }
  out["state"] = record.State;
  out["started_at"] = record.StartedAt;
  return out;
}

Result<TransientRuntimeRecord> decodeTransientRuntimeRecord(const OrderedJSON& object) {
  // Arrays, strings and other non-objects fail before any field is read.
  if (!object.is_object()) return Fail("invalid transient runtime json");
  TransientRuntimeRecord r;
  // The && chain stops at the first key whose value has the wrong type, and the half-filled r is
  // dropped with the error; missing and null keys still count as read.
  const bool ok = ReadJSONField(object, "run_id", r.RunID) &&
                  ReadJSONField(object, "profile", r.Profile) &&
                  ReadJSONField(object, "role", r.Role) &&
                  ReadJSONField(object, "bot_name", r.BotName) &&
                  ReadJSONField(object, "session_name", r.SessionName) &&
                  ReadJSONField(object, "pane_target", r.PaneTarget) &&
                  ReadJSONField(object, "runtime", r.Runtime) &&
                  ReadJSONField(object, "runtime_command", r.RuntimeCommand) &&
                  ReadJSONField(object, "runtime_command_path", r.RuntimeCommandPath) &&
                  ReadJSONField(object, "vantle_command_path", r.VantleCommandPath) &&
                  ReadJSONField(object, "output_log_path", r.OutputLogPath) &&
                  ReadJSONField(object, "runtime_path", r.RuntimePath) &&
                  ReadJSONField(object, "cwd", r.CWD) && ReadJSONField(object, "env", r.Env) &&
                  ReadJSONField(object, "state", r.State) &&
                  ReadJSONField(object, "started_at", r.StartedAt);
  if (!ok) return Fail("invalid transient runtime json");
  return r;
}

OrderedJSON transientRuntimeStatusJSON(const TransientRuntimeStatus& status) {
  OrderedJSON out = OrderedJSON::object();
  // The record is nested with the same encoding, so its optional keys are dropped here too.
  out["runtime"] = transientRuntimeRecordJSON(status.Runtime);
  out["health"] = status.Health;
  return out;
}

std::string normalizeTransientRuntimeRole(std::string_view role) {
  // Only the empty role is rewritten; any other role, valid or not, is left for
  // isTransientRuntimeRole in the validator to judge.
  if (role.empty()) return std::string(kTransientRuntimeRoleMain);
  return std::string(role);
}

Status validateTransientRuntimeRecord(const TransientRuntimeRecord& record) {
  const PatternTable& patterns = Patterns();
  // Patterns must match the whole field, not a part of it; State must be exactly "alive", so an
  // exited record never passes, and Env is not part of the check.
  const bool valid = MatchesWhole(patterns.sessionIDPattern, record.RunID) &&
                     MatchesWhole(patterns.profileHandlePattern, record.Profile) &&
                     isTransientRuntimeRole(record.Role) &&
                     MatchesWhole(patterns.botNamePattern, record.BotName) &&
                     MatchesWhole(patterns.tmuxSessionNamePattern, record.SessionName) &&
                     MatchesWhole(patterns.tmuxPaneTargetPattern, record.PaneTarget) &&
                     !record.Runtime.empty() && !record.RuntimeCommand.empty() &&
                     !record.RuntimeCommand.front().empty() && !record.RuntimeCommandPath.empty() &&
                     !record.VantleCommandPath.empty() && !record.OutputLogPath.empty() &&
                     !record.RuntimePath.empty() && !record.CWD.empty() &&
                     record.State == kTransientRuntimeStateAlive && !record.StartedAt.empty();
  if (!valid) return Fail("invalid transient runtime record");
  return Ok();
}

}  // namespace vantle::bus
