/*
 * Runs the liveness loop of a tracked runtime and the task that wraps it. The loop keeps a
 * three-valued state and writes a line only when that state changes. The wrapper derives a
 * cancellable context, runs the loop on its own thread, then removes the runtime and releases its
 * done latch.
 */
#include "runtime/runtime_watcher.h"

#include <optional>
#include <string_view>

#include "base/sleep_context.h"
#include "runtime/runtime_log.h"
#include "runtime/runtime_table.h"
#include "runtime/transient_runtime_health.h"

namespace vantle::bus {
namespace {

// paused and errored share the slow interval and differ only in the event they log.
enum class WatchState { healthy, paused, errored };

void logWatchEvent(RuntimePart& part, std::string_view level, std::string_view event,
                   const TransientRuntimeRecord& record, std::string_view errorCode) {
  SortedJSON data = transientRuntimeTaskLogData(record);
  if (!errorCode.empty()) data["error_code"] = std::string(errorCode);
  logTransientRuntimeEvent(part.diagnostics(), level, event, data);
}

}  // namespace

void watchTransientRuntime(RuntimePart& part, const Context& ctx, TransientRuntime& runtime,
                           const CancelFunc& cancel) {
  WatchState state = WatchState::healthy;
  while (!ctx.Done()) {
    std::optional<SocketError> failed = verifyTransientRuntime(part.tmux(), ctx, runtime);
    // Testing ctx again after the check drops a failure caused by ctx ending mid-check, without
    // logging it.
    if (ctx.Done()) return;
    if (failed) {
      if (failed->Code == kConflict || !failed->Retryable) {
        logWatchEvent(part, "warn", "runtime.poller_stopped", runtime.record, failed->Code);
        cancel();
        return;
      }
      const WatchState next = failed->Code == kPaneBusy ? WatchState::paused : WatchState::errored;
      if (next != state) {
        logWatchEvent(part, "warn",
                      next == WatchState::paused ? "runtime.poller_paused" : "runtime.poller_error",
                      runtime.record, failed->Code);
        state = next;
      }
    } else if (state != WatchState::healthy) {
      logWatchEvent(part, "info", "runtime.poller_resumed", runtime.record, "");
      state = WatchState::healthy;
    }
    // Chosen after the state update, so the check that changed the state already sets the next
    // pause.
    const Duration pause =
        state == WatchState::healthy ? part.pollInterval() : part.pollSlowInterval();
    if (!sleepWithContext(ctx, pause)) return;
  }
}

void runTransientRuntimeWatcher(RuntimePart& part, const Context& ctx,
                                const std::shared_ptr<TransientRuntime>& runtime) {
  auto [watchCtx, watchCancel] = WithCancel(ctx);
  // The watch returns only once its context has ended, so the child task of
  // the poller's form would add nothing here: it runs on this thread.
  watchTransientRuntime(part, watchCtx, *runtime, watchCancel);
  watchCtx.Wait();
  watchCancel();
  // Removal and the count-down come last, so anyone waiting on done finds the runtime already out
  // of the table.
  removeTransientRuntime(part, runtime);
  runtime->done.count_down();
}

}  // namespace vantle::bus
