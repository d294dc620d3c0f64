// The operations on the daemon's runtime table (RuntimePart): reserving and
// activating a profile's main slot, finding and clearing a tracked main
// runtime, a background task's removal of its own runtime, the end of a
// runtime's task, and the store rows the table's users write and delete.
//
// Each table operation holds the runtime lock only while it reads or writes
// the maps. Removal, forgetting and clearing act only while the table still
// maps the run id to the very runtime (shared_ptr) they were given, so that
// none removes a runtime another caller replaced meanwhile.
#ifndef VANTLE_RUNTIME_RUNTIME_TABLE_H_
#define VANTLE_RUNTIME_RUNTIME_TABLE_H_

#include <memory>
#include <string_view>

#include "base/error.h"
#include "runtime/runtime_part.h"
#include "runtime/transient_runtime.h"

namespace vantle::bus {

// The tracked runtime whose run id the profile's main slot holds; null when
// the profile has no slot or only a reservation.
std::shared_ptr<TransientRuntime> activeMainTransientRuntime(RuntimePart& part,
                                                             std::string_view profile);

// For role "task": true, nothing touched. For role main: false when the
// profile's main slot holds any run id (reserved or active), else the slot
// is set to runID (a reservation) and true.
bool reserveTransientRuntime(RuntimePart& part, std::string_view profile, std::string_view role,
                             std::string_view runID);

// Tracks runtime under runID, and for role main sets the profile's main slot
// to runID. Once the daemon's shutdown has stopped the table it touches
// neither map and answers false: the caller then starts no task (the row and
// the tmux session stay for the next daemon to adopt). True when tracked.
bool activateTransientRuntime(RuntimePart& part, std::string_view profile, std::string_view role,
                              std::string_view runID, std::shared_ptr<TransientRuntime> runtime);

// For role main only: deletes the profile's main slot while it still holds
// runID.
void removeTransientRuntimeReservation(RuntimePart& part, std::string_view profile,
                                       std::string_view role, std::string_view runID);

// True when the profile's tracked main runtime was found gone. Verifies it
// without the lock; on a CONFLICT, and only while slot and entry still name
// that very runtime, takes both out, ends its task, deletes its row (a
// failure warned as "runtime.persist_delete_failed") and warns
// "runtime.cleared_inactive" with profile, bot_name, run_id and error_code.
// A slot or entry changed meanwhile also answers true, changing nothing.
// False without a slot, with a reservation, or when the check passed or
// failed otherwise. The caller holds no lock.
bool clearInactiveTransientRuntime(RuntimePart& part, std::string_view profile);

// A background task's removal of its ended runtime: only while the table
// maps the run id to this very runtime, the entry and a main slot holding
// the run id are taken out, and then (without the lock) the row is deleted,
// a failure warned as "runtime.persist_delete_failed". A runtime someone
// else took out already is left alone, its row too. The caller holds no lock.
void removeTransientRuntime(RuntimePart& part, const std::shared_ptr<TransientRuntime>& runtime);

// Cancels runtime's background task and waits until it has ended; nothing
// when it has none (no cancel function). The caller holds no lock and has
// taken runtime out of the table.
void cancelTransientRuntimeAndWait(TransientRuntime& runtime);

// PutTransientRuntime and DeleteTransientRuntime on the daemon's store, each
// under the bus lock taken plainly for that one call ("message store is
// closed" without a store). The caller holds no lock.
Status putStoredTransientRuntime(RuntimePart& part, const TransientRuntimeRecord& record);
Status deleteStoredTransientRuntime(RuntimePart& part, std::string_view runID);

}  // namespace vantle::bus

#endif  // VANTLE_RUNTIME_RUNTIME_TABLE_H_
