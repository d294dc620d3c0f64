// The live event stream of the library (RunLiveSync): one connection to the
// service's events WebSocket whose events become work on the local mirror.
// A changed document is refreshed on its own, events that invalidate the
// mirror run a full pass, bursts are gathered behind a 2 s quiet period, and
// the stream's cursor is stored so that the next connection resumes there.
// A run ends at its first failure and always returns an error; the daemon's
// sync worker starts the next one.
#ifndef VANTLE_SYNC_LIVE_SYNC_H_
#define VANTLE_SYNC_LIVE_SYNC_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "sync/full_pass.h"
#include "sync/live_files.h"
#include "sync/projection_refresh.h"
#include "sync/state_home.h"

namespace vantle::sync {

// The quiet period after the last counted event before a flush.
inline constexpr std::chrono::seconds kLiveQuietPeriod{2};
// Between two pings of the client.
inline constexpr std::chrono::seconds kLivePingInterval{30};
// A ping tick finding no pong for longer than this ends the run.
inline constexpr std::chrono::seconds kLivePongTimeout{90};
// The write limit of one frame.
inline constexpr std::chrono::seconds kLiveFrameWriteLimit{30};
// More pending slugs than this run one full pass instead of refreshes.
inline constexpr size_t kLiveMaxRefreshBatch = 60;
// At most this many slugs are refreshed one by one per window.
inline constexpr size_t kLiveRefreshWindowSlugs = 120;
inline constexpr std::chrono::seconds kLiveRefreshWindow{60};

// "EOF": the server closed the stream.
const Error& errLiveSyncEOF();
// "live sync websocket pong timeout".
const Error& errLiveSyncPongTimeout();

// The four counts of a run.
struct LiveRunCounts {
  std::int64_t EventsProcessed = 0;
  std::int64_t ProjectionRefreshes = 0;
  std::int64_t SnapshotRefreshes = 0;
  std::int64_t NotModified = 0;
  // True when any count is above zero.
  bool Any() const {
    return EventsProcessed > 0 || ProjectionRefreshes > 0 || SnapshotRefreshes > 0 ||
           NotModified > 0;
  }
};

// How a run ended: its counts as they stood and its error (always one).
struct LiveRunEnd {
  LiveRunCounts Counts;
  Error Err;
};

// The targeted refresh of the event's slug (under the sync lock).
using LiveRefreshFunc = std::function<Result<RefreshResult>(
    const Context& ctx, const SyncOptions& options, const LiveEvent& event)>;
// One full pass (Once).
using FullPassFunc =
    std::function<Result<OnceResult>(const Context& ctx, const SyncOptions& options)>;
// Waits d; true when all of it passed, false when ctx ended first.
using SleepFunc = std::function<bool(const Context& ctx, Duration d)>;

// What a run calls out to. Tests put stand-ins and a hand-moved clock here.
struct LiveSyncDeps {
  LiveRefreshFunc Refresh;  // required
  FullPassFunc FullPass;    // required
  // Pong ages, the refresh window and the live files' stamps; null: system clock.
  std::shared_ptr<const Clock> ClockSource;
  // The quiet period and the ping ticker; empty: sleepWithContext.
  SleepFunc Sleep;
};

// {"type":"ping","cursor":"<cursor>"}, the cursor left out when empty.
std::string livePingPayload(std::string_view cursor);

// The refresh window: asked whether a batch of slugs may be refreshed one by
// one, it allows at most kLiveRefreshWindowSlugs per kLiveRefreshWindow.
class liveRefreshWindow {
 public:
  explicit liveRefreshWindow(Time start) : start_(start) {}
  // An empty batch is allowed and changes nothing. A window started
  // kLiveRefreshWindow or more before now restarts at now with no slugs;
  // then the batch is refused when it would take the count past the limit,
  // else counted and allowed.
  bool allow(size_t slugs, Time now);

 private:
  Time start_;
  size_t count_ = 0;
};

// One run of the stream for options.Home (its configuration, credentials
// and cursor file; options.HTTPClient or one with a 60 s limit, whose limit
// bounds the handshake): dial, first ping, then events until the first
// failure, the server's close ("EOF"), a pong timeout or the end of ctx
// (its error). A failure before the handshake ends returns zero counts and
// writes no live status; later ones write "disconnected" on the way out.
// Only the daemon's one live task runs this.
LiveRunEnd RunLiveSync(const Context& ctx, const SyncOptions& options, const LiveSyncDeps& deps);

}  // namespace vantle::sync

#endif  // VANTLE_SYNC_LIVE_SYNC_H_
