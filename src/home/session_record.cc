/*
 * Converts a SessionRecord to and from the ordered JSON object that is its file content, and
 * checks a tmux pane target. Writing puts the keys in a fixed order, leaves out a few fields when
 * empty, always writes last_nudge with nulls for unset fields, and writes daily_reset only when
 * present. Reading parses the text, requires an object, and reads each known field in turn, and
 * any failure gives the single message "invalid session json".
 */
#include "home/session_record.h"

#include "base/json.h"
#include "base/patterns.h"
#include "base/secret.h"

namespace vantle::bus {
namespace {

// An unset optional becomes JSON null rather than being left out, so last_nudge keeps all four
// keys.
OrderedJSON nullableString(const std::optional<std::string>& value) {
  return value ? OrderedJSON(*value) : OrderedJSON(nullptr);
}

// prompted_at, completed_at and replacement_session_id are left out when empty; the other six keys
// are written even when empty.
OrderedJSON dailyResetJSON(const DailyResetRecord& reset) {
  OrderedJSON out = OrderedJSON::object();
  out["date"] = reset.Date;
  out["state"] = reset.State;
  out["reason"] = reset.Reason;
  out["requested_at"] = reset.RequestedAt;
  if (!reset.PromptedAt.empty()) out["prompted_at"] = reset.PromptedAt;
  out["deadline_at"] = reset.DeadlineAt;
  out["log_path"] = reset.LogPath;
  if (!reset.CompletedAt.empty()) out["completed_at"] = reset.CompletedAt;
  if (!reset.ReplacementSessionID.empty()) {
    out["replacement_session_id"] = reset.ReplacementSessionID;
  }
  return out;
}

// A missing or null last_nudge succeeds and leaves out untouched; any other non-object value fails
// the whole decode.
bool decodeLastNudge(const OrderedJSON& object, LastNudgeRecord& out) {
  auto it = object.find("last_nudge");
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  // The && chain stops at the first field that fails to read.
  return ReadJSONField(*it, "message_id", out.MessageID) &&
         ReadJSONField(*it, "pane_target", out.PaneTarget) &&
         ReadJSONField(*it, "attempted_at", out.AttemptedAt) &&
         ReadJSONField(*it, "succeeded_at", out.SucceededAt);
}

// Fills a local record and assigns out only once every field has been read, so a failed read never
// leaves a partly set daily reset.
bool decodeDailyReset(const OrderedJSON& object, std::optional<DailyResetRecord>& out) {
  auto it = object.find("daily_reset");
  // Missing or null leaves out empty, matching the writer, which omits daily_reset when it is
  // absent.
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  DailyResetRecord reset;
  if (!ReadJSONField(*it, "date", reset.Date) || !ReadJSONField(*it, "state", reset.State) ||
      !ReadJSONField(*it, "reason", reset.Reason) ||
      !ReadJSONField(*it, "requested_at", reset.RequestedAt) ||
      !ReadJSONField(*it, "prompted_at", reset.PromptedAt) ||
      !ReadJSONField(*it, "deadline_at", reset.DeadlineAt) ||
      !ReadJSONField(*it, "log_path", reset.LogPath) ||
      !ReadJSONField(*it, "completed_at", reset.CompletedAt) ||
      !ReadJSONField(*it, "replacement_session_id", reset.ReplacementSessionID)) {
    return false;
  }
  out = std::move(reset);
  return true;
}

}  // namespace

// The keys are written in the record file's layout order, which the struct's field order mirrors.
OrderedJSON sessionRecordJSON(const SessionRecord& record) {
  OrderedJSON out = OrderedJSON::object();
  out["session_id"] = record.SessionID;
  out["profile"] = record.Profile;
  out["bot_name"] = record.BotName;
  out["scope_type"] = record.ScopeType;
  out["scope_id"] = record.ScopeID;
  out["kestrune_home"] = record.KestruneHome;
  out["session_name"] = record.SessionName;
  out["pane_target"] = record.PaneTarget;
  out["generation"] = record.Generation;
  out["capability_file"] = record.CapabilityFile;
  out["runtime"] = record.Runtime;
  if (!record.RuntimePath.empty()) out["runtime_path"] = record.RuntimePath;
  if (!record.RuntimeCommandPath.empty()) out["runtime_command_path"] = record.RuntimeCommandPath;
  // A list, never null, even when empty.
  OrderedJSON command = OrderedJSON::array();
  for (const std::string& word : record.RuntimeCommand) command.push_back(word);
  out["runtime_command"] = std::move(command);
  out["created_at"] = record.CreatedAt;
  OrderedJSON nudge = OrderedJSON::object();
  nudge["message_id"] = nullableString(record.LastNudge.MessageID);
  nudge["pane_target"] = nullableString(record.LastNudge.PaneTarget);
  nudge["attempted_at"] = nullableString(record.LastNudge.AttemptedAt);
  nudge["succeeded_at"] = nullableString(record.LastNudge.SucceededAt);
  out["last_nudge"] = std::move(nudge);
  // An absent daily reset leaves the key out entirely rather than writing null.
  if (record.DailyReset) out["daily_reset"] = dailyResetJSON(*record.DailyReset);
  out["state"] = record.State;
  return out;
}

// Indented by two spaces; no trailing newline is added here.
std::string encodeSessionRecord(const SessionRecord& record) {
  return EncodeJSON(sessionRecordJSON(record), 2);
}

Result<SessionRecord> decodeSessionRecord(std::string_view text) {
  OrderedJSON doc = ParseOrderedJSON(text);
  // A syntax error surfaces as a discarded value, and a root that is not an object fails with the
  // same message.
  if (doc.is_discarded() || !doc.is_object()) return Fail("invalid session json");
  SessionRecord r;
  // Fields are read in key order and && stops at the first failure; every failure gives the same
  // message without naming the field.
  bool ok = ReadJSONField(doc, "session_id", r.SessionID) &&
            ReadJSONField(doc, "profile", r.Profile) &&
            ReadJSONField(doc, "bot_name", r.BotName) &&
            ReadJSONField(doc, "scope_type", r.ScopeType) &&
            ReadJSONField(doc, "scope_id", r.ScopeID) &&
            ReadJSONField(doc, "kestrune_home", r.KestruneHome) &&
            ReadJSONField(doc, "session_name", r.SessionName) &&
            ReadJSONField(doc, "pane_target", r.PaneTarget) &&
            ReadJSONField(doc, "generation", r.Generation) &&
            ReadJSONField(doc, "capability_file", r.CapabilityFile) &&
            ReadJSONField(doc, "runtime", r.Runtime) &&
            ReadJSONField(doc, "runtime_path", r.RuntimePath) &&
            ReadJSONField(doc, "runtime_command_path", r.RuntimeCommandPath) &&
            ReadJSONField(doc, "runtime_command", r.RuntimeCommand) &&
            ReadJSONField(doc, "created_at", r.CreatedAt) && decodeLastNudge(doc, r.LastNudge) &&
            decodeDailyReset(doc, r.DailyReset) && ReadJSONField(doc, "state", r.State);
  if (!ok) return Fail("invalid session json");
  return r;
}

// Allocated once and never freed, so every call returns the same object and the reference stays
// valid even during static destruction.
const Error& errInvalidSession() {
  static const Error* e = new Error("invalid session");
  return *e;
}

Status validateTmuxPaneTarget(std::string_view target) {
  // The whole string must match the pattern and hold no secret-like value; either failure gives
  // the same message.
  if (!MatchesWhole(Patterns().tmuxPaneTargetPattern, target) || containsSecretValue(target)) {
    return Fail("invalid tmux pane target");
  }
  return Ok();
}

}  // namespace vantle::bus
