#include "runtime/runtime_task.h"

#include <utility>

#include "base/detached_thread.h"
#include "runtime/runtime_log.h"
#include "runtime/runtime_poller.h"
#include "runtime/runtime_table.h"
#include "runtime/runtime_watcher.h"

namespace vantle::bus {
namespace {

// Starts runtime's background task on a new detached thread with ctx and
// returns at once: runTransientRuntimeWatcher for a record whose role is
// exactly "task", runTransientRuntimePoller for every other. A thread that
// cannot be made ends the runtime at once as its task would
// ("runtime.poller_stopped" with UPSTREAM_ERROR, removal, done counted down).
// The caller holds no lock.
void launchTransientRuntime(RuntimePart& part, const Context& ctx,
                            std::shared_ptr<TransientRuntime> runtime) {
  Status started = StartDetachedThread([&part, keepAlive = part.keepAlive(), ctx, runtime] {
    if (runtime->record.Role == kTransientRuntimeRoleTask) {
      runTransientRuntimeWatcher(part, ctx, runtime);
    } else {
      runTransientRuntimePoller(part, ctx, runtime);
    }
  });
  if (started) return;
  SortedJSON data = transientRuntimeTaskLogData(runtime->record);
  data["error_code"] = std::string(kUpstreamError);
  logTransientRuntimeEvent(part.diagnostics(), "warn", "runtime.poller_stopped", data);
  removeTransientRuntime(part, runtime);
  runtime->done.count_down();
}

}  // namespace

std::shared_ptr<TransientRuntime> trackTransientRuntime(RuntimePart& part,
                                                        TransientRuntimeRecord record,
                                                        std::set<std::string> expectedNames) {
  auto runtime = std::make_shared<TransientRuntime>();
  runtime->record = std::move(record);
  runtime->expectedNames = std::move(expectedNames);
  auto [ctx, cancel] = WithCancel(Context::Background());
  runtime->cancel = cancel;
  const TransientRuntimeRecord& tracked = runtime->record;
  if (!activateTransientRuntime(part, tracked.Profile, tracked.Role, tracked.RunID, runtime)) {
    cancel();
    return nullptr;
  }
  launchTransientRuntime(part, ctx, runtime);
  return runtime;
}

}  // namespace vantle::bus
