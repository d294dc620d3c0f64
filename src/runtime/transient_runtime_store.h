// The transient_runtimes table of the message store: the records of tracked
// runtimes, kept so that a restarted daemon can adopt the runtimes that
// outlived it. One row per run id; env is never stored. Each operation is one
// statement on the store's connection, outside any transaction.
//
// The connection is shared with the message operations, which run under the
// bus lock, and an explicit transaction on it covers every statement the
// connection runs: the caller holds the bus lock (plainly, as no stage) for
// the one call, never across a tmux call or the runtime lock.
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
