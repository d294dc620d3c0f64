/*
 * Turns one verification of a tracked transient runtime into a reported health or, when the
 * failure means the runtime is gone for good, forgets it. Forgetting removes the table entry and
 * the profile's main slot under the part's lock, then cancels the task, deletes the stored row and
 * logs with the lock released. The identity check in the forget step means two racing callers
 * cannot both clear the same runtime.
 */
#include "runtime/runtime_inspect.h"

#include <mutex>
#include <string>

#include "runtime/runtime_log.h"
#include "runtime/runtime_table.h"
#include "runtime/transient_runtime_health.h"

namespace vantle::bus {

std::optional<TransientRuntimeStatus> inspectTrackedTransientRuntime(
    RuntimePart& part, const std::shared_ptr<TransientRuntime>& runtime) {
  std::optional<SocketError> failed =
      verifyTransientRuntime(part.tmux(), Context::Background(), *runtime);
  if (!failed)
    return TransientRuntimeStatus{runtime->record, std::string(kTransientRuntimeHealthy)};
  if (failed->Code == kConflict || !failed->Retryable) {
    (void)forgetInactiveTransientRuntime(part, runtime, failed);
    return std::nullopt;
  }
  const std::string_view health =
      failed->Code == kPaneBusy ? kTransientRuntimeBusy : kTransientRuntimeUnknown;
  return TransientRuntimeStatus{runtime->record, std::string(health)};
}

bool forgetInactiveTransientRuntime(RuntimePart& part,
                                    const std::shared_ptr<TransientRuntime>& runtime,
                                    const std::optional<SocketError>& failed) {
  const TransientRuntimeRecord& record = runtime->record;
  {
    MutexLock lock(part.mu());
    auto tracked = part.runtimes().find(record.RunID);
    // The shared pointer is compared as well as the run id, so a stale caller cannot remove a
    // runtime that has since been replaced under the same run id.
    if (tracked == part.runtimes().end() || tracked->second != runtime) return false;
    part.runtimes().erase(tracked);
    auto slot = part.mainProfiles().find(record.Profile);
    if (slot != part.mainProfiles().end() && slot->second == record.RunID) {
      part.mainProfiles().erase(slot);
    }
  }
  cancelTransientRuntimeAndWait(*runtime);
  if (Status deleted = deleteStoredTransientRuntime(part, record.RunID); !deleted) {
    logTransientRuntimeEvent(part.diagnostics(), "warn", "runtime.persist_delete_failed",
                             transientRuntimeLogData(record));
  }
  SortedJSON data = transientRuntimeLogData(record);
  if (failed) data["error_code"] = failed->Code;
  logTransientRuntimeEvent(part.diagnostics(), "warn", "runtime.cleared_inactive", data);
  return true;
}

}  // namespace vantle::bus
