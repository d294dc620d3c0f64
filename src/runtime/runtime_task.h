// The background task of a tracked transient runtime and the tracking that
// starts it: a main runtime gets the queue poller with its liveness watcher,
// a task runtime the liveness watcher alone. The task outlives the request
// that started it: it runs on a detached thread, on a context made from a
// background context, holding the runtime and the daemon record (the part's
// keep-alive handle); a store closed meanwhile meets it as an error.
#ifndef VANTLE_RUNTIME_RUNTIME_TASK_H_
#define VANTLE_RUNTIME_RUNTIME_TASK_H_

#include <memory>
#include <set>
#include <string>

#include "base/context.h"
#include "runtime/runtime_part.h"
#include "runtime/transient_runtime.h"

namespace vantle::bus {

// Tracks a runtime of record (Env included) and expectedNames: a cancellable
// context made from a background context, activateTransientRuntime for the
// record's profile, role and run id, then its background task started on a
// detached thread (one that cannot be made ends the runtime at once). Null
// when the daemon's shutdown has stopped the table (nothing tracked, no task).
// The caller holds no lock.
std::shared_ptr<TransientRuntime> trackTransientRuntime(RuntimePart& part,
                                                        TransientRuntimeRecord record,
                                                        std::set<std::string> expectedNames);

}  // namespace vantle::bus

#endif  // VANTLE_RUNTIME_RUNTIME_TASK_H_
