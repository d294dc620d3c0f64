/*
 * Stores and reads back the rows of the transient_runtimes table through cached prepared
 * statements. PutTransientRuntime validates a record, encodes its command list as a JSON array and
 * binds fifteen text values to one upsert keyed by run_id. listTransientRuntimeRows steps the
 * ordered select and turns each row into a transientRuntimeStoreRow with
 * scanTransientRuntimeStoreRow, which marks rows that fail to decode or validate rather than
 * failing on them. DeleteTransientRuntime checks the run id's form before deleting, while
 * deleteTransientRuntimeRow skips that check so rows with malformed ids can still be removed.
 */
#include "runtime/transient_runtime_store.h"

#include <array>
#include <optional>

#include "base/json.h"
#include "base/patterns.h"
#include "base/sqlite.h"

namespace vantle::bus {
namespace {

// Upsert on run_id: a second put for the same run id overwrites every other column in place rather
// than adding a row. Placeholders ?1 to ?15 follow the order of the values array in
// PutTransientRuntime.
constexpr std::string_view kPutTransientRuntimeSQL =
    "INSERT INTO transient_runtimes (run_id, profile, role, bot_name, session_name, pane_target, "
    "runtime, runtime_command_json, runtime_command_path, vantle_command_path, output_log_path, "
    "runtime_path, cwd, state, started_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
    "?12, ?13, ?14, ?15) ON CONFLICT(run_id) DO UPDATE SET profile = excluded.profile, "
    "role = excluded.role, bot_name = excluded.bot_name, session_name = excluded.session_name, "
    "pane_target = excluded.pane_target, runtime = excluded.runtime, "
    "runtime_command_json = excluded.runtime_command_json, "
    "runtime_command_path = excluded.runtime_command_path, "
    "vantle_command_path = excluded.vantle_command_path, "
    "output_log_path = excluded.output_log_path, runtime_path = excluded.runtime_path, "
    "cwd = excluded.cwd, state = excluded.state, started_at = excluded.started_at";

// A run id with no row deletes nothing, and StepAll still succeeds.
constexpr std::string_view kDeleteTransientRuntimeSQL =
    "DELETE FROM transient_runtimes WHERE run_id = ?1";

// The select list must stay in kColumns order, because scanTransientRuntimeStoreRow reads columns
// by position. run_id breaks ties between equal started_at values, so the listing order is fully
// determined.
constexpr std::string_view kListTransientRuntimesSQL =
    "SELECT run_id, profile, role, bot_name, session_name, pane_target, runtime, "
    "runtime_command_json, runtime_command_path, vantle_command_path, output_log_path, "
    "runtime_path, cwd, state, started_at FROM transient_runtimes "
    "ORDER BY started_at ASC, run_id ASC";

// The columns of the listing, in select order.
constexpr std::array<std::string_view, 15> kColumns = {
    "run_id", "profile", "role", "bot_name", "session_name", "pane_target", "runtime",
    "runtime_command_json", "runtime_command_path", "vantle_command_path", "output_log_path",
    "runtime_path", "cwd", "state", "started_at"};

// Writes the words in order as a JSON array of strings. An empty command gives an empty array.
// Words holding quotes, and empty words, come back unchanged through decodeRuntimeCommand.
std::string encodeRuntimeCommand(const std::vector<std::string>& command) {
  OrderedJSON list = OrderedJSON::array();
  for (const std::string& word : command) list.push_back(word);
  return EncodeJSON(list);
}

// The words of a stored command list; nullopt unless it is a JSON array of
// strings. "null" decodes to no words (and then fails validation).
std::optional<std::vector<std::string>> decodeRuntimeCommand(std::string_view text) {
  // Text that does not parse comes back discarded instead of throwing, so a stored value such as x
  // ends here as nullopt.
  SortedJSON doc = ParseJSON(text);
  if (doc.is_discarded()) return std::nullopt;
  if (doc.is_null()) return std::vector<std::string>{};
  if (!doc.is_array()) return std::nullopt;
  std::vector<std::string> words;
  for (const SortedJSON& word : doc) {
    // One non-string element, as in ["a", 1], rejects the whole list; no partial list is returned.
    if (!word.is_string()) return std::nullopt;
    words.push_back(word.get<std::string>());
  }
  return words;
}

// Reads the row the statement stands on into row; a NULL column is an error
// and leaves row empty.
Status scanTransientRuntimeStoreRow(const Statement& stmt, transientRuntimeStoreRow& row) {
  // All fifteen values are gathered before any field of row is set, so a NULL in any column fails
  // with row left untouched.
  std::array<std::string, kColumns.size()> values;
  for (size_t i = 0; i < kColumns.size(); ++i) {
    std::optional<std::string> text = stmt.ColumnText(static_cast<int>(i));
    if (!text) {
      // The message names the first NULL column in select order. For a row that holds only run_id
      // and started_at, that is profile.
      return Fail("read transient runtime row: column " + std::string(kColumns[i]) + " is null");
    }
    values[i] = std::move(*text);
  }
  TransientRuntimeRecord& r = row.Record;
  r.RunID = values[0];
  r.Profile = values[1];
  // An empty stored role reads back as main, so rows written without a role still list with one.
  r.Role = normalizeTransientRuntimeRole(values[2]);
  r.BotName = values[3];
  r.SessionName = values[4];
  r.PaneTarget = values[5];
  r.Runtime = values[6];
  r.RuntimeCommandPath = values[8];
  r.VantleCommandPath = values[9];
  r.OutputLogPath = values[10];
  r.RuntimePath = values[11];
  r.CWD = values[12];
  r.State = values[13];
  r.StartedAt = values[14];
  // The command is decoded after the other fields are filled. A failed decode leaves
  // RuntimeCommand empty while the rest of the record stays readable.
  std::optional<std::vector<std::string>> command = decodeRuntimeCommand(values[7]);
  if (command) r.RuntimeCommand = std::move(*command);
  // Valid needs both a successful decode and a passing validation. Validation sees the record
  // after role normalisation, not the raw role column.
  row.Valid = command.has_value() && validateTransientRuntimeRecord(r).has_value();
  // The raw run_id is kept apart from Record, so the caller can delete a row by it even when Valid
  // is false.
  row.RunID = values[0];
  return Ok();
}

}  // namespace

Status PutTransientRuntime(Store& store, const TransientRuntimeRecord& record) {
  // Validation runs before the statement is prepared, so an invalid record writes nothing and its
  // own error is returned unchanged.
  if (Status ok = validateTransientRuntimeRecord(record); !ok) return ok;
  Result<CachedStatement> stmt = store.db().PrepareCached(kPutTransientRuntimeSQL);
  if (!stmt) return Fail(stmt.error());
  // Env has no column and is dropped here. A record read back therefore always has an empty Env.
  const std::array<std::string, 15> values = {record.RunID,
                                              record.Profile,
                                              record.Role,
                                              record.BotName,
                                              record.SessionName,
                                              record.PaneTarget,
                                              record.Runtime,
                                              encodeRuntimeCommand(record.RuntimeCommand),
                                              record.RuntimeCommandPath,
                                              record.VantleCommandPath,
                                              record.OutputLogPath,
                                              record.RuntimePath,
                                              record.CWD,
                                              record.State,
                                              record.StartedAt};
  for (size_t i = 0; i < values.size(); ++i) {
    // SQLite parameters are numbered from 1, hence i + 1. A failed bind returns before any step
    // runs.
    if (Status s = stmt->BindText(static_cast<int>(i) + 1, values[i]); !s) return s;
  }
  return stmt->StepAll();
}

Status DeleteTransientRuntime(Store& store, std::string_view runID) {
  // The whole run id must match the session id pattern. A short id, an empty id or one with a
  // trailing newline is refused before the database is touched.
  if (!MatchesWhole(Patterns().sessionIDPattern, runID)) {
    return Fail("invalid transient runtime id");
  }
  return deleteTransientRuntimeRow(store, runID);
}

Status deleteTransientRuntimeRow(Store& store, std::string_view runID) {
  // Only an empty id is refused here, so damaged rows with ids such as sess_nul can still be
  // removed.
  if (runID.empty()) return Fail("invalid transient runtime id");
  Result<CachedStatement> stmt = store.db().PrepareCached(kDeleteTransientRuntimeSQL);
  if (!stmt) return Fail(stmt.error());
  if (Status s = stmt->BindText(1, runID); !s) return s;
  return stmt->StepAll();
}

Result<std::vector<transientRuntimeStoreRow>> listTransientRuntimeRows(Store& store) {
  Result<CachedStatement> stmt = store.db().PrepareCached(kListTransientRuntimesSQL);
  if (!stmt) return Fail(stmt.error());
  std::vector<transientRuntimeStoreRow> rows;
  for (;;) {
    // Step yields true while a row is available and false at the end; an error returns at once
    // with none of the rows gathered so far.
    Result<bool> more = stmt->Step();
    if (!more) return Fail(more.error());
    if (!*more) break;
    transientRuntimeStoreRow row;
    // One unreadable row discards every row already read.
    if (Status read = scanTransientRuntimeStoreRow(*stmt, row); !read) return Fail(read.error());
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vantle::bus
