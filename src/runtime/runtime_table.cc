/*
 * Implements the runtime table operations on RuntimePart: runtimes maps a run id to its shared
 * runtime, and mainProfiles maps a profile to the run id in its main slot, both guarded by
 * part.mu(). A main start reserves the slot and then activates, which adds the entry. Clearing and
 * removal take entry and slot out under the lock, and do their slow work afterwards without the
 * runtime lock: tmux verification, ending the task, deleting the row. Store rows go through the
 * message store under its own bus lock, which this file never takes while holding the runtime
 * lock.
 */
#include "runtime/runtime_table.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "runtime/runtime_log.h"
#include "runtime/transient_runtime_health.h"
#include "runtime/transient_runtime_store.h"

namespace vantle::bus {
namespace {

// Only the exact main role string counts; every other role is handled like a task.
bool isMainRole(std::string_view role) { return role == kTransientRuntimeRoleMain; }

// The row of an ended runtime is deleted; a failure is only warned.
void deleteRowOrWarn(RuntimePart& part, const TransientRuntimeRecord& record) {
  // On failure the record's log data is warned and the caller carries on.
  if (deleteStoredTransientRuntime(part, record.RunID)) return;
  logTransientRuntimeEvent(part.diagnostics(), "warn", "runtime.persist_delete_failed",
                           transientRuntimeLogData(record));
}

}  // namespace

std::shared_ptr<TransientRuntime> activeMainTransientRuntime(RuntimePart& part,
                                                             std::string_view profile) {
  MutexLock lock(part.mu());
  auto slot = part.mainProfiles().find(std::string(profile));
  if (slot == part.mainProfiles().end()) return nullptr;
  auto tracked = part.runtimes().find(slot->second);
  // A slot whose run id has no entry is a reservation, so null is returned.
  if (tracked == part.runtimes().end()) return nullptr;
  return tracked->second;
}

bool reserveTransientRuntime(RuntimePart& part, std::string_view profile, std::string_view role,
                             std::string_view runID) {
  // Non-main roles never hold a slot, so the answer is true without taking the lock.
  if (!isMainRole(role)) return true;
  MutexLock lock(part.mu());
  // try_emplace leaves an existing slot as it is and reports false. For example, with the slot
  // holding kRunA, reserving kRunB returns false and kRunA stays.
  return part.mainProfiles().try_emplace(std::string(profile), std::string(runID)).second;
}

bool activateTransientRuntime(RuntimePart& part, std::string_view profile, std::string_view role,
                              std::string_view runID, std::shared_ptr<TransientRuntime> runtime) {
  MutexLock lock(part.mu());
  // Checked under the lock before either map is written, so a refused activation leaves both maps
  // untouched.
  if (part.stopped()) return false;
  // Assignment overwrites the slot whether or not it was reserved, or reserved for another run id.
  if (isMainRole(role)) part.mainProfiles()[std::string(profile)] = std::string(runID);
  part.runtimes()[std::string(runID)] = std::move(runtime);
  return true;
}

void removeTransientRuntimeReservation(RuntimePart& part, std::string_view profile,
                                       std::string_view role, std::string_view runID) {
  if (!isMainRole(role)) return;
  MutexLock lock(part.mu());
  auto slot = part.mainProfiles().find(std::string(profile));
  // Comparing the run id keeps one start from erasing another start's slot.
  if (slot != part.mainProfiles().end() && slot->second == runID) part.mainProfiles().erase(slot);
}

bool clearInactiveTransientRuntime(RuntimePart& part, std::string_view profile) {
  // The run id and shared_ptr are copied out under the lock, because verification calls tmux and
  // runs unlocked.
  std::string runID;
  std::shared_ptr<TransientRuntime> runtime;
  {
    MutexLock lock(part.mu());
    auto slot = part.mainProfiles().find(std::string(profile));
    if (slot != part.mainProfiles().end()) {
      runID = slot->second;
      auto tracked = part.runtimes().find(runID);
      if (tracked != part.runtimes().end()) runtime = tracked->second;
    }
  }
  if (!runtime) return false;

  std::optional<SocketError> failed =
      verifyTransientRuntime(part.tmux(), Context::Background(), *runtime);
  // Only CONFLICT means gone. A passing check or any other error keeps the runtime.
  if (!failed || failed->Code != kConflict) return false;

  {
    MutexLock lock(part.mu());
    auto slot = part.mainProfiles().find(std::string(profile));
    auto tracked = part.runtimes().find(runID);
    // Re-reads both maps. If the slot moved to another run id, or the entry was erased or replaced
    // meanwhile, true is returned and nothing is changed.
    if (slot == part.mainProfiles().end() || slot->second != runID ||
        tracked == part.runtimes().end() || tracked->second != runtime) {
      return true;
    }
    part.mainProfiles().erase(slot);
    part.runtimes().erase(tracked);
  }
  // Called after both maps are updated and the lock is released, as cancelTransientRuntimeAndWait
  // requires.
  cancelTransientRuntimeAndWait(*runtime);
  deleteRowOrWarn(part, runtime->record);
  SortedJSON data = transientRuntimeTaskLogData(runtime->record);
  // The verification's error code is added to the task log data.
  data["error_code"] = failed->Code;
  logTransientRuntimeEvent(part.diagnostics(), "warn", "runtime.cleared_inactive", data);
  return true;
}

void removeTransientRuntime(RuntimePart& part, const std::shared_ptr<TransientRuntime>& runtime) {
  const TransientRuntimeRecord& record = runtime->record;
  {
    MutexLock lock(part.mu());
    auto tracked = part.runtimes().find(record.RunID);
    // Compares by pointer, not by run id, so a new runtime tracked under the same run id stays,
    // along with its row.
    if (tracked == part.runtimes().end() || tracked->second != runtime) return;
    part.runtimes().erase(tracked);
    auto slot = part.mainProfiles().find(record.Profile);
    if (slot != part.mainProfiles().end() && slot->second == record.RunID) {
      part.mainProfiles().erase(slot);
    }
  }
  // Reached only when this call erased the entry.
  deleteRowOrWarn(part, record);
}

void cancelTransientRuntimeAndWait(TransientRuntime& runtime) {
  // Without a cancel function no task exists, so there is nothing to cancel or wait for.
  if (!runtime.cancel) return;
  runtime.cancel();
  runtime.done.wait();
}

Status putStoredTransientRuntime(RuntimePart& part, const TransientRuntimeRecord& record) {
  MutexLock bus(part.messages().mu());
  Store* store = part.messages().store();
  // A closed store fails before the database is touched.
  if (store == nullptr) return Fail("message store is closed");
  return PutTransientRuntime(*store, record);
}

Status deleteStoredTransientRuntime(RuntimePart& part, std::string_view runID) {
  MutexLock bus(part.messages().mu());
  Store* store = part.messages().store();
  if (store == nullptr) return Fail("message store is closed");
  return DeleteTransientRuntime(*store, runID);
}

}  // namespace vantle::bus
