/*
 * Implements the two start-up waits of a new runtime's pane and the text normalization the second
 * one compares by. The foreground wait asks for the pane's current command in a loop with fixed
 * pauses and one deadline taken at entry. The settle wait captures the pane in a loop, keeping the
 * first non-empty picture, the current one and the time it appeared. Both read only the steady
 * clock, so changes to the wall clock neither stretch nor shorten them.
 */
#include "runtime/runtime_waits.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/sleep_context.h"
#include "base/unicode_space.h"

namespace vantle::bus {
namespace {

constexpr std::chrono::milliseconds kRuntimeStartPollPause{50};
constexpr Duration kDefaultStartupCaptureInterval = std::chrono::milliseconds(100);
// Lines of the pane the settle wait compares.
constexpr int kStartupPaneSnapshotLines = 80;

using SteadyClock = std::chrono::steady_clock;

}  // namespace

std::optional<SocketError> waitForTransientRuntime(TmuxController& tmux,
                                                   const std::set<std::string>& expectedNames,
                                                   Duration limit,
                                                   const TransientRuntimeRecord& record) {
  // The deadline is tested only after a look, so even a limit of zero asks once and succeeds if
  // the runtime already shows.
  const auto deadline = SteadyClock::now() + limit;
  for (;;) {
    Result<std::string> command = tmux.PaneCurrentCommand(Context::Background(), record.PaneTarget);
    if (!command) {
      if (command.error().Is(errTmuxSessionNotRunning())) {
        return socketError(kConflict, "runtime session is not running", false);
      }
      // While the pane's process execs the runtime, tmux can read its
      // command as empty for a moment: a runtime not showing yet.
      if (!command.error().Is(errTmuxPaneCommandInvalid())) {
        return socketError(kUpstreamError, "could not inspect tmux pane command", true);
      }
    } else if (expectedNames.contains(*command)) {
      return std::nullopt;
    }
    if (SteadyClock::now() >= deadline) {
      return socketError(kUpstreamError, "runtime did not start", true);
    }
    // The pause is not clipped to the time left, so the last look can land up to one pause past
    // the limit.
    std::this_thread::sleep_for(kRuntimeStartPollPause);
  }
}

void waitForTransientRuntimeStartupInput(TmuxController& tmux, const Context& ctx,
                                         const TransientRuntimeRecord& record,
                                         const StartupSettleTimings& timings) {
  if (record.PaneTarget.empty() || timings.maxWait <= Duration::zero()) return;
  const Duration interval = timings.captureInterval > Duration::zero()
                                ? timings.captureInterval
                                : kDefaultStartupCaptureInterval;
  const Duration quiet =
      timings.quietPeriod > Duration::zero() ? timings.quietPeriod : timings.maxWait;
  const auto deadline = SteadyClock::now() + timings.maxWait;

  // first stays unset until a non-empty picture arrives, so blank or failed captures never become
  // the baseline. changed tells whether any picture other than the first has been seen; an
  // unchanging screen therefore never settles early and runs until maxWait.
  std::optional<std::string> first;
  std::string current;
  SteadyClock::time_point currentSince;
  bool changed = false;
  while (!ctx.Done()) {
    Result<std::string> captured =
        tmux.CapturePane(ctx, record.PaneTarget, kStartupPaneSnapshotLines);
    if (!captured && captured.error().Is(errTmuxSessionNotRunning())) return;
    if (captured) {
      const auto seenAt = SteadyClock::now();
      std::string snapshot = normalizeStartupPaneSnapshot(*captured);
      if (!snapshot.empty()) {
        if (!first) {
          first = snapshot;
          current = std::move(snapshot);
          currentSince = seenAt;
        } else if (snapshot == current) {
          // Example: "starting" at 0 s and "> ready" from 1 s set changed and currentSince; with a
          // 1250 ms quiet period, the capture at about 2.25 s returns.
          if (changed && seenAt - currentSince >= quiet) return;
        } else {
          // A return to the first picture keeps changed true, because the picture in between
          // already set it.
          if (snapshot != *first) changed = true;
          current = std::move(snapshot);
          currentSince = seenAt;
        }
      }
    }
    const Duration left = deadline - SteadyClock::now();
    if (left <= Duration::zero()) return;
    // The pause is clipped to the time left, so the wait ends near maxWait rather than a full
    // interval after it.
    if (!sleepWithContext(ctx, std::min(interval, left))) return;
  }
}

std::string normalizeStartupPaneSnapshot(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Skipping the LF that follows a CR makes CR LF a single newline. "a\r\nb" and "a\nb\n"
      // therefore compare equal once trimmed.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return std::string(TrimUnicodeSpace(out));
}

}  // namespace vantle::bus
