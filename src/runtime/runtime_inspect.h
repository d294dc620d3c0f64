// The health of a tracked transient runtime as runtime.status and
// runtime.list report it, and the forgetting of a runtime found gone: its
// tracking, its background task and its stored row end, while its tmux
// session (and the program in it) is left alone.
#ifndef VANTLE_RUNTIME_RUNTIME_INSPECT_H_
#define VANTLE_RUNTIME_RUNTIME_INSPECT_H_

#include <memory>
#include <optional>

#include "proto/protocol.h"
#include "runtime/runtime_part.h"
#include "runtime/transient_runtime.h"
#include "runtime/transient_runtime_record.h"

namespace vantle::bus {

// Verifies runtime on a background context: passing is "healthy", PANE_BUSY
// "busy", any other retryable failure "unknown" (tmux could not be asked, or
// the binary or command is no longer trusted); the status carries the record
// as tracked, Env included. A CONFLICT or a failure not marked retryable
// forgets the runtime (forgetInactiveTransientRuntime) and answers nullopt:
// it is not to be reported. The caller holds no lock.
std::optional<TransientRuntimeStatus> inspectTrackedTransientRuntime(
    RuntimePart& part, const std::shared_ptr<TransientRuntime>& runtime);

// Only while the table maps runtime's run id to this very runtime: takes the
// entry out, and the profile's main slot when it holds the run id; then
// (without the lock) ends the runtime's task and waits for it, deletes its
// row (a failure warned as "runtime.persist_delete_failed") and warns
// "runtime.cleared_inactive" with the seven keys and, when failed is given,
// its code as error_code. True when it forgot the runtime; false when
// another caller had already removed or replaced it (nothing done). No tmux
// session is killed. The caller holds no lock.
bool forgetInactiveTransientRuntime(RuntimePart& part,
                                    const std::shared_ptr<TransientRuntime>& runtime,
                                    const std::optional<SocketError>& failed);

}  // namespace vantle::bus

#endif  // VANTLE_RUNTIME_RUNTIME_INSPECT_H_
