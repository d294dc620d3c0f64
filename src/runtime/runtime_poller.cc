/*
 * Runs a transient runtime's queue poller. Each pass nudges the ready-queue head into the
 * runtime's pane. When there is nothing to nudge, the pass waits on the cloud wake under a
 * per-pass child context that a local message cancels. runTransientRuntimePoller pairs the loop
 * with a watcher thread on one cancelable poll context, then removes the runtime.
 */
#include "runtime/runtime_poller.h"

#include <expected>
#include <latch>
#include <string>
#include <string_view>
#include <vector>

#include "base/detached_thread.h"
#include "base/sleep_context.h"
#include "cloud/cloud_wait.h"
#include "core/ready_queue_signals.h"
#include "runtime/runtime_log.h"
#include "runtime/runtime_nudge.h"
#include "runtime/runtime_table.h"
#include "runtime/runtime_watcher.h"

namespace vantle::bus {
namespace {

void logPollEvent(RuntimePart& part, std::string_view event, const TransientRuntimeRecord& record,
                  std::string_view errorCode) {
  SortedJSON data = transientRuntimeTaskLogData(record);
  data["error_code"] = std::string(errorCode);
  logTransientRuntimeEvent(part.diagnostics(), "warn", event, data);
}

}  // namespace

void runTransientRuntimePollLoop(RuntimePart& part, const Context& ctx, TransientRuntime& runtime) {
  const TransientRuntimeRecord& record = runtime.record;
  const TransientRuntimeTimings& timings = part.timings();
  // Cleared after any pass that did not fail, so three UPSTREAM_ERROR passes in a row write one
  // line, and a PANE_BUSY after them writes another.
  std::string failedCode;  // the code of the previous failure in a row
  while (!ctx.Done()) {
    // A message put into the ready queue of the runtime's profile and bot by
    // a local change ends this pass's wake wait and its pauses after the
    // cloud pass: the service's wake socket knows nothing of it. Subscribed
    // before the head is read, so a message stored after that read still
    // ends the wait.
    auto [localCtx, endLocalWait] = WithCancel(ctx);
    // endLocalWait cancels only localCtx, never ctx; the subscription ends with the loop body, so
    // each pass subscribes afresh.
    ReadyQueueSignals::Subscription localMessages(part.messages().readyQueueSignals(),
                                                  record.Profile, record.BotName, endLocalWait);
    std::expected<bool, SocketError> nudged = nudgeTransientReadyQueueHead(part, ctx, runtime);
    // Checked before the result so that a nudge cut short by shutdown ends quietly instead of
    // being logged as a failure.
    if (ctx.Done()) return;
    if (!nudged) {
      const SocketError& err = nudged.error();
      if (err.Code == kConflict || !err.Retryable) {
        logPollEvent(part, "runtime.poller_stopped", record, err.Code);
        return;
      }
      if (err.Code != failedCode) {
        logPollEvent(part, err.Code == kPaneBusy ? "runtime.poller_paused" : "runtime.poller_error",
                     record, err.Code);
        failedCode = err.Code;
      }
      // Paused on ctx, not localCtx, so a local message does not shorten the backoff after a
      // failed nudge.
      if (!sleepWithContext(ctx, timings.errorPause)) return;
      continue;
    }
    failedCode.clear();
    if (*nudged) {
      if (!sleepWithContext(ctx, part.pollInterval())) return;
      continue;
    }
    std::expected<bool, SocketError> woke = waitForCloudNotificationWake(
        part.cloud(), ctx, record.Profile, record.BotName, true, Duration::zero(), {}, &localCtx);
    if (!woke) {
      if (ctx.Done()) return;
      // The pause after this is on localCtx, so a local message ends it early; its result is
      // ignored because the while condition checks ctx.
      logPollEvent(part, "runtime.notification_poll_failed", record, woke.error().Code);
      (void)sleepWithContext(localCtx, timings.errorPause);
      continue;
    }
    // A notification taken in or a local message means more may be queued, so the next pass starts
    // at once.
    if (*woke || localCtx.Done()) continue;
    (void)sleepWithContext(localCtx, timings.idlePause);
  }
}

void runTransientRuntimePoller(RuntimePart& part, const Context& ctx,
                               const std::shared_ptr<TransientRuntime>& runtime) {
  auto [pollCtx, pollCancel] = WithCancel(ctx);
  // Shared with the detached thread so the latch outlives this call until the watcher's count_down
  // has finished.
  auto watcherDone = std::make_shared<std::latch>(1);
  Status watching = StartDetachedThread(
      [&part, pollCtx = pollCtx, pollCancel = pollCancel, runtime, watcherDone] {
        watchTransientRuntime(part, pollCtx, *runtime, pollCancel);
        watcherDone->count_down();
      });
  if (watching) {
    runTransientRuntimePollLoop(part, pollCtx, *runtime);
  } else {
    logPollEvent(part, "runtime.poller_stopped", runtime->record, kUpstreamError);
    // No watcher exists to count down, so the wait below would block without this.
    watcherDone->count_down();
  }
  // The watcher runs until the poll context ends, so it is cancelled before the wait. The runtime
  // is removed only after the watcher has returned, and done is released last so anyone waiting on
  // it sees the removal.
  pollCancel();
  watcherDone->wait();
  removeTransientRuntime(part, runtime);
  runtime->done.count_down();
  pollCancel();
}

}  // namespace vantle::bus
