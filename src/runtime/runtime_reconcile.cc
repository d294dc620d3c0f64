/*
 * Rebuilds the daemon's runtime table from the stored rows. Each row is checked for validity,
 * verified against tmux, given its profile's slot and tracked; rows failing the first three steps
 * are deleted. The two store helpers each take the bus lock for one call and fail when the store
 * is closed.
 */
#include "runtime/runtime_reconcile.h"

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/runtime_log.h"
#include "runtime/runtime_table.h"
#include "runtime/runtime_task.h"
#include "runtime/transient_runtime.h"
#include "runtime/transient_runtime_health.h"
#include "runtime/transient_runtime_launch.h"
#include "runtime/transient_runtime_store.h"

namespace vantle::bus {
namespace {

Result<std::vector<transientRuntimeStoreRow>> listStoredRows(RuntimePart& part) {
  MutexLock bus(part.messages().mu());
  Store* store = part.messages().store();
  if (store == nullptr) return Fail("message store is closed");
  return listTransientRuntimeRows(*store);
}

// Keyed by the row's run id as listed, so a row whose other columns do not decode can still be
// removed.
Status deleteInvalidRow(RuntimePart& part, std::string_view runID) {
  MutexLock bus(part.messages().mu());
  Store* store = part.messages().store();
  if (store == nullptr) return Fail("message store is closed");
  return deleteTransientRuntimeRow(*store, runID);
}

void warn(RuntimePart& part, std::string_view event, const TransientRuntimeRecord& record,
          const std::optional<SocketError>& failed = std::nullopt) {
  SortedJSON data = transientRuntimeLogData(record);
  if (failed) data["error_code"] = failed->Code;
  logTransientRuntimeEvent(part.diagnostics(), "warn", event, data);
}

}  // namespace

Status reconcileTransientRuntimes(RuntimePart& part, const Context& ctx) {
  Result<std::vector<transientRuntimeStoreRow>> rows = listStoredRows(part);
  if (!rows) return Fail(rows.error());
  for (transientRuntimeStoreRow& row : *rows) {
    // Checked before each row; rows adopted earlier stay tracked when this returns early.
    if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
    TransientRuntimeRecord& record = row.Record;

    if (!row.Valid) {
      // A failed delete ends the whole pass, and the warn is written only after the row is gone.
      if (Status deleted = deleteInvalidRow(part, row.RunID); !deleted) return deleted;
      warn(part, "runtime.reconcile_dropped_invalid", record);
      continue;
    }

    record.Env.clear();  // never stored; a re-adopted runtime has none
    auto runtime = std::make_shared<TransientRuntime>();
    runtime->record = record;
    runtime->expectedNames = expectedTransientRuntimeCommandNames(record);
    // A gone session gives CONFLICT and the row is deleted. A pane running another command gives
    // PANE_BUSY and a failing tmux call gives UPSTREAM_ERROR; both are adopted with a warn.
    if (std::optional<SocketError> failed = verifyTransientRuntime(part.tmux(), ctx, *runtime)) {
      if (failed->Code == kConflict || !failed->Retryable) {
        if (Status deleted = deleteStoredTransientRuntime(part, record.RunID); !deleted) {
          return deleted;
        }
        warn(part, "runtime.reconcile_dropped", record, failed);
        continue;
      }
      warn(part, "runtime.reconcile_degraded", record, failed);
    }

    // Rows come oldest first, so when two mains share a profile the older holds the slot and the
    // newer row is deleted.
    if (!reserveTransientRuntime(part, record.Profile, record.Role, record.RunID)) {
      if (Status deleted = deleteStoredTransientRuntime(part, record.RunID); !deleted) {
        return deleted;
      }
      warn(part, "runtime.reconcile_duplicate_main", record);
      continue;
    }
    // expectedNames is moved out because runtime is not used after verification.
    if (!trackTransientRuntime(part, record, std::move(runtime->expectedNames))) {
      // The daemon's shutdown began: nothing more is tracked, the row stays.
      removeTransientRuntimeReservation(part, record.Profile, record.Role, record.RunID);
      continue;
    }
    logTransientRuntimeEvent(part.diagnostics(), "info", "runtime.reconciled",
                             transientRuntimeLogData(record));
  }
  return Ok();
}

}  // namespace vantle::bus
