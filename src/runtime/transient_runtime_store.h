// The transient_runtimes table of the message store: the records of tracked
// runtimes, kept so that a restarted daemon can adopt the runtimes that
// outlived it. One row per run id; env is never stored. Each operation is one
// statement of its own, run as no stage.
//
// The store has one connection, shared with the message operations: a
// statement run on it while another thread's transaction is open would join
// that transaction (and be rolled back with it). So the caller serialises its
// use as everyone does, by holding the bus lock for the one call, taken
// plainly and never across a tmux call, a wait or the runtime lock.
#ifndef VANTLE_RUNTIME_TRANSIENT_RUNTIME_STORE_H_
#define VANTLE_RUNTIME_TRANSIENT_RUNTIME_STORE_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "runtime/transient_runtime_record.h"
#include "store/store.h"

namespace vantle::bus {

// One row as listed: the record as read (env empty, an empty role read as
// "main"), the run_id column as read, and whether the command list decoded
// and the record passed validateTransientRuntimeRecord.
struct transientRuntimeStoreRow {
  TransientRuntimeRecord Record;
  std::string RunID;
  bool Valid = false;
};

// Validates record (its error unchanged, nothing written), then inserts its
// fifteen columns, runtime_command as a JSON array of strings, or replaces
// the other fourteen of the row with its run id. The database's error
// unchanged.
Status PutTransientRuntime(Store& store, const TransientRuntimeRecord& record);

// "invalid transient runtime id" for a run id not of the session id form;
// else deleteTransientRuntimeRow.
Status DeleteTransientRuntime(Store& store, std::string_view runID);

// Deletes the row whose run_id is runID ("invalid transient runtime id" for
// an empty one); no row is no error. For rows that failed validation, whose
// run id need not have its proper form.
Status deleteTransientRuntimeRow(Store& store, std::string_view runID);

// Every row, by started_at and then run_id. A row whose command list is not
// a JSON array of strings, or that fails validation, is listed with Valid
// false. A row that cannot be read (a NULL column) ends the listing with its
// error and no rows, as does a failing step.
Result<std::vector<transientRuntimeStoreRow>> listTransientRuntimeRows(Store& store);

}  // namespace vantle::bus

#endif  // VANTLE_RUNTIME_TRANSIENT_RUNTIME_STORE_H_
