/*
 * Shuts down transient runtime tracking in three ordered steps: empty the table under its mutex,
 * cancel and await each runtime, then await pending starts.
 */
#include "runtime/transient_runtimes.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/runtime_table.h"
#include "runtime/transient_runtime.h"

namespace vantle::bus {

void stopAllTransientRuntimes(RuntimePart& runtimes) {
  std::vector<std::shared_ptr<TransientRuntime>> taken;
  {
    MutexLock lock(runtimes.mu());
    runtimes.stopped() = true;
    for (auto& [runID, runtime] : runtimes.runtimes()) taken.push_back(std::move(runtime));
    runtimes.runtimes().clear();
    runtimes.mainProfiles().clear();
  }
  // The waits run after the mutex is released, so no runtime's task is awaited while the table
  // lock is held.
  for (const std::shared_ptr<TransientRuntime>& runtime : taken) {
    cancelTransientRuntimeAndWait(*runtime);
  }
  runtimes.endStartsAndWait();
}

}  // namespace vantle::bus
