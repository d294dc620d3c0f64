/*
 * Runs one connection of the live event stream. RunLiveSync first reads the configuration,
 * credentials and stored cursor, dials the WebSocket and sends a first ping; then a single loop
 * takes one wake at a time from a LiveMailbox. A reader thread decodes frames and hands events
 * over one by one. A ticker thread posts ping ticks, a quiet timer fires after the last counted
 * event, and a context watch posts the context's end. LiveRun gathers events per slug or as a
 * full-pass request, and its flush turns them into refreshes or full passes, then commits the
 * greatest cursor reached.
 */
#include "sync/live_sync.h"

#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "base/context_watch.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/sleep_context.h"
#include "base/thread_annotations.h"
#include "net/net_conn.h"
#include "net/websocket_frame.h"
#include "sync/live_websocket.h"
#include "sync/sync_config.h"
#include "sync/sync_http.h"

namespace vantle::sync {
namespace {

// What the loop takes next.
enum class LiveWake { ContextEnded, ReaderError, Event, EventsClosed, Quiet, Tick };

// The meeting point of the loop with the reader, the timers and the context
// watch. The reader hands over one event at a time and waits until the loop
// takes it or the run releases it; the error slot keeps the first error.
class LiveMailbox {
 public:
  // Reader: waits until the loop took event (true) or the run ended (false).
  bool handOver(LiveEvent event) {
    MutexLock lock(mu_);
    // Once released, the hand-over returns at once, so the reader never blocks on a run that no
    // longer takes events.
    if (released_) return false;
    offered_ = std::move(event);
    cv_.SignalAll();
    while (offered_ && !released_) cv_.Wait(mu_);
    // After a release the event still counts as taken when the loop emptied the slot first.
    // Otherwise it was dropped and the reader stops.
    return !released_ || !offered_;
  }
  void putError(const Error& e) {
    MutexLock lock(mu_);
    // Later errors never overwrite the first one.
    if (!error_) error_ = e;
    cv_.SignalAll();
  }
  void closeEvents() {
    MutexLock lock(mu_);
    eventsClosed_ = true;
    cv_.SignalAll();
  }
  void postTick() {
    MutexLock lock(mu_);
    tick_ = true;
    cv_.SignalAll();
  }
  void postContextEnded() {
    MutexLock lock(mu_);
    contextEnded_ = true;
    cv_.SignalAll();
  }
  // Timer: a new quiet period; earlier ones no longer count.
  uint64_t armQuiet() {
    MutexLock lock(mu_);
    // Each arm gets a new generation, so a sleeper from an earlier period that wakes late cannot
    // fire the current one. For example, arming gives 1, a new event arms 2, and fireQuiet(1) then
    // matches nothing.
    quietArmed_ = ++quietGeneration_;
    return quietArmed_;
  }
  void disarmQuiet() {
    MutexLock lock(mu_);
    quietArmed_ = 0;
  }
  void fireQuiet(uint64_t generation) {
    MutexLock lock(mu_);
    // A stale generation still signals, which only makes a waiting next recheck its conditions.
    if (generation == quietArmed_) quietFired_ = true;
    cv_.SignalAll();
  }
  // The run ends: a waiting hand-over returns and no later one waits.
  void release() {
    MutexLock lock(mu_);
    released_ = true;
    cv_.SignalAll();
  }

  // Loop: waits for the first thing ready and takes it.
  LiveWake next(std::optional<LiveEvent>& event, std::optional<Error>& error) {
    MutexLock lock(mu_);
    for (;;) {
      // The order of these checks is the priority: context end, reader error, an offered event,
      // closed events, quiet, tick.
      if (contextEnded_) return LiveWake::ContextEnded;
      if (error_) {
        error = error_;
        return LiveWake::ReaderError;
      }
      if (offered_) {
        event = std::move(offered_);
        offered_.reset();
        // Wakes the reader blocked in handOver so that it reads the next frame.
        cv_.SignalAll();
        return LiveWake::Event;
      }
      if (eventsClosed_) return LiveWake::EventsClosed;
      // Quiet counts only while armed, and taking it disarms, so one quiet period yields at most
      // one flush.
      if (quietFired_ && quietArmed_ != 0) {
        quietFired_ = false;
        quietArmed_ = 0;
        return LiveWake::Quiet;
      }
      if (tick_) {
        tick_ = false;
        return LiveWake::Tick;
      }
      cv_.Wait(mu_);
    }
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::optional<LiveEvent> offered_ GUARDED_BY(mu_);
  std::optional<Error> error_ GUARDED_BY(mu_);
  bool eventsClosed_ GUARDED_BY(mu_) = false;
  bool tick_ GUARDED_BY(mu_) = false;
  bool contextEnded_ GUARDED_BY(mu_) = false;
  bool released_ GUARDED_BY(mu_) = false;
  uint64_t quietGeneration_ GUARDED_BY(mu_) = 0;
  uint64_t quietArmed_ GUARDED_BY(mu_) = 0;  // 0: stopped
  bool quietFired_ GUARDED_BY(mu_) = false;
};

// A background wait of the run (the quiet period, the ping ticker), on a
// thread of its own, cancelled and awaited on Stop.
class LiveTimerThread {
 public:
  LiveTimerThread() = default;
  // Joining here keeps a body from outliving what it captured by reference. In RunLiveSync both
  // timers are declared after the mailbox, so they are destroyed first.
  ~LiveTimerThread() { Stop(); }
  LiveTimerThread(const LiveTimerThread&) = delete;
  LiveTimerThread& operator=(const LiveTimerThread&) = delete;

  // Stops a running body, then runs body(ctx) until it returns or Stop.
  void Start(std::function<void(const Context&)> body) {
    // Stopping first cancels and joins the previous body, so at most one body runs per timer. For
    // the quiet timer this restarts the period.
    Stop();
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = std::move(cancel);
    // The body gets its own cancellable context rather than the run's, so only Stop ends it.
    thread_ = std::thread([ctx, body = std::move(body)] { body(ctx); });
  }
  void Stop() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
    cancel_ = nullptr;
  }

 private:
  CancelFunc cancel_;
  std::thread thread_;
};

// Reads frames until the stream fails or closes: events to the loop, pongs
// for pings (their failure ignored), everything else dropped.
void runLiveReader(ConnReader& reader, LockedWebSocketWriter& writer, LiveMailbox& box) {
  for (;;) {
    Result<WebSocketFrame> frame = ReadWebSocketServerFrame(reader);
    // Any read failure, including the one caused by end aborting the connection, becomes the run's
    // error and ends the reader.
    if (!frame) {
      box.putError(frame.error());
      break;
    }
    if (frame->Opcode == kWebSocketText) {
      Result<LiveEvent> event = decodeLiveEvent(frame->Payload);
      // A frame that fails to decode or has no type is skipped without ending the stream.
      if (!event || event->Type.empty()) continue;
      if (!box.handOver(std::move(*event))) break;
    } else if (frame->Opcode == kWebSocketClose) {
      box.putError(errLiveSyncEOF());
      break;
    } else if (frame->Opcode == kWebSocketPing) {
      (void)writer.WriteFrame(kWebSocketPong, frame->Payload);
    }
  }
  // This is set on every exit, but next reports a stored error ahead of it, so EventsClosed shows
  // only when the reader stopped without one.
  box.closeEvents();
}

// The greater of two cursors, compared as bytes.
const std::string& greaterCursor(const std::string& a, const std::string& b) {
  // Cursors compare by bytes, so an empty cursor is below any other and "c9" ranks above "c10". A
  // tie returns a.
  return b > a ? b : a;
}

// The state of one run and the work its events cause.
class LiveRun {
 public:
  LiveRun(const Context& ctx, const SyncOptions& options, const LiveSyncDeps& deps,
          const bus::Paths& paths, const Config& config, std::string cursor, Time start)
      : ctx_(ctx),
        options_(options),
        deps_(deps),
        paths_(paths),
        config_(config),
        current_(std::move(cursor)),
        window_(start) {}

  const std::string& current() const { return current_; }
  LiveRunCounts& counts() { return counts_; }
  bool pending() const { return fullPass_ || !changes_.empty(); }

  // Handles one event; sets counted when it restarts the quiet period. Fails
  // only when a heartbeat's cursor cannot be written.
  Status handle(const LiveEvent& event, const Clock& clock, bool& counted) {
    counted = false;
    const std::string& type = event.Type;
    // While work is pending, a heartbeat's cursor is held back for the next flush, so the stored
    // cursor never passes events not yet worked off. Otherwise the cursor is written at once.
    if (type == "heartbeat") {
      if (event.Cursor.empty()) return Ok();
      if (pending()) {
        heldHeartbeat_ = greaterCursor(heldHeartbeat_, event.Cursor);
        return Ok();
      }
      if (Status written = writeLiveCursor(event.Cursor, paths_, config_); !written) return written;
      current_ = greaterCursor(current_, event.Cursor);
      return Ok();
    }
    // These three types invalidate the mirror. They set a full pass and keep the greatest cursor
    // among them.
    if (type == "reset_required" || type == "document_removed" || type == "snapshot_invalidated") {
      writeLiveEventReceivedLog(paths_, event, clock);
      fullPass_ = true;
      fullPassCursor_ = greaterCursor(fullPassCursor_, event.Cursor);
      ++counts_.EventsProcessed;
      counted = true;
      return Ok();
    }
    if (type == "document_projection_changed") {
      if (event.Slug.empty()) return Ok();
      writeLiveEventReceivedLog(paths_, event, clock);
      auto it = changes_.find(event.Slug);
      if (it == changes_.end()) {
        changes_.emplace(event.Slug, event);
      } else if (it->second.Revision <= event.Revision) {
        it->second = event;
      }
      ++counts_.EventsProcessed;
      counted = true;
    }
    return Ok();
  }

  // Works off what is pending and commits the cursor reached.
  Status flush(Time now) {
    // A pending full pass covers every gathered change. The changes are cleared without refreshes,
    // and the commit takes the greatest of the full-pass cursor, the held heartbeat and all change
    // cursors.
    if (fullPass_) {
      if (Result<OnceResult> pass = deps_.FullPass(ctx_, options_); !pass)
        return Fail(pass.error());
      ++counts_.SnapshotRefreshes;
      fullPass_ = false;
      std::string commitCursor = greaterCursor(fullPassCursor_, heldHeartbeat_);
      for (const auto& [slug, event] : changes_)
        commitCursor = greaterCursor(commitCursor, event.Cursor);
      changes_.clear();
      heldHeartbeat_.clear();
      return commit(commitCursor);
    }
    // Over 60 pending slugs, or a batch the window refuses, also runs one full pass instead. The
    // size test short-circuits, so an oversize batch is never charged to the window.
    if (changes_.size() > kLiveMaxRefreshBatch || !window_.allow(changes_.size(), now)) {
      if (Result<OnceResult> pass = deps_.FullPass(ctx_, options_); !pass)
        return Fail(pass.error());
      ++counts_.SnapshotRefreshes;
      std::string commitCursor = heldHeartbeat_;
      for (const auto& [slug, event] : changes_)
        commitCursor = greaterCursor(commitCursor, event.Cursor);
      changes_.clear();
      heldHeartbeat_.clear();
      return commit(commitCursor);
    }
    // Refreshes run in slug order, and each one raises the running cursor only after it succeeds.
    // A failure returns before the commit, so the cursor file stays where it was.
    std::string running = heldHeartbeat_;
    // changes_ is ordered by slug bytes.
    while (!changes_.empty()) {
      auto it = changes_.begin();
      Result<RefreshResult> refreshed = deps_.Refresh(ctx_, options_, it->second);
      if (!refreshed) return Fail(refreshed.error());
      // A refresh that asks for a full pass gets it at once, and the loop goes on with the next
      // slug.
      if (refreshed->FullPassNeeded) {
        if (Result<OnceResult> pass = deps_.FullPass(ctx_, options_); !pass) {
          return Fail(pass.error());
        }
        ++counts_.SnapshotRefreshes;
      }
      counts_.ProjectionRefreshes += refreshed->Rewritten;
      counts_.NotModified += refreshed->NotModified;
      running = greaterCursor(running, it->second.Cursor);
      changes_.erase(it);
    }
    Status committed = commit(running);
    heldHeartbeat_.clear();
    return committed;
  }

 private:
  // Writes a non-empty cursor, even one below the current cursor, which only rises.
  Status commit(const std::string& cursor) {
    // An empty cursor has nothing to write, for example after a flush where no event carried one.
    if (cursor.empty()) return Ok();
    if (Status written = writeLiveCursor(cursor, paths_, config_); !written) return written;
    // With current_ at "c5" and a commit of "c3", the file holds "c3" while pings keep sending
    // "c5".
    current_ = greaterCursor(current_, cursor);
    return Ok();
  }

  // These are references, so a LiveRun must not outlive the RunLiveSync locals it was built from.
  const Context& ctx_;
  const SyncOptions& options_;
  const LiveSyncDeps& deps_;
  const bus::Paths& paths_;
  const Config& config_;
  std::string current_;
  std::map<std::string, LiveEvent> changes_;  // by slug
  bool fullPass_ = false;
  std::string fullPassCursor_;
  std::string heldHeartbeat_;
  liveRefreshWindow window_;
  LiveRunCounts counts_;
};

}  // namespace

const Error& errLiveSyncEOF() {
  // Allocated once and never freed, so the returned reference stays valid even during static
  // destruction.
  static const Error* e = new Error("EOF");
  return *e;
}

const Error& errLiveSyncPongTimeout() {
  static const Error* e = new Error("live sync websocket pong timeout");
  return *e;
}

std::string livePingPayload(std::string_view cursor) {
  // The ordered object keeps "type" ahead of "cursor" in the encoded text.
  OrderedJSON ping = OrderedJSON::object();
  ping["type"] = "ping";
  if (!cursor.empty()) ping["cursor"] = std::string(cursor);
  return EncodeJSON(ping);
}

bool liveRefreshWindow::allow(size_t slugs, Time now) {
  // With start 0: 100 slugs at 10 s are allowed (count 100). Then 30 at 40 s are refused (130 >
  // 120) and the count stays 100. Then 30 at 61 s restart the window and are allowed with count
  // 30.
  if (slugs == 0) return true;
  if (now - start_ >= kLiveRefreshWindow) {
    start_ = now;
    count_ = 0;
  }
  if (count_ + slugs > kLiveRefreshWindowSlugs) return false;
  count_ += slugs;
  return true;
}

LiveRunEnd RunLiveSync(const Context& ctx, const SyncOptions& options, const LiveSyncDeps& deps) {
  // Failures before the connection exists return zero counts and skip the end path, so no live
  // status is written.
  auto failed = [](const Error& e) { return LiveRunEnd{LiveRunCounts{}, e}; };
  const std::shared_ptr<const Clock> clock =
      deps.ClockSource ? deps.ClockSource : std::make_shared<const SystemClock>();
  const SleepFunc sleep = deps.Sleep ? deps.Sleep : SleepFunc(sleepWithContext);

  Result<bus::Paths> paths = resolvePaths(options.Home);
  if (!paths) return failed(paths.error());
  Result<Config> config = readConfig(*paths);
  if (!config) return failed(config.error());
  Result<Credentials> credentials = readCredentials(*paths);
  if (!credentials) return failed(credentials.error());
  const std::shared_ptr<const SyncHTTPClient> client =
      syncHTTPClientOr(options.HTTPClient, kSyncPassRequestLimit);

  Result<std::optional<std::string>> stored = readLiveCursor(*paths, *config);
  // A failed or empty cursor read starts the stream without a cursor instead of failing the run.
  const std::string cursor = stored && *stored ? **stored : std::string();
  Result<std::string> url = buildLiveEventsURL(config->BaseURL, cursor);
  if (!url) return failed(url.error());
  Result<WebSocketStream> stream = dialLiveWebSocket(ctx, *client, *url, credentials->APIKey);
  if (!stream) return failed(stream.error());

  NetConn& conn = *stream->Conn;
  // Shared by the loop's pings and the reader's pongs.
  LockedWebSocketWriter writer(conn, kLiveFrameWriteLimit);
  LiveMailbox box;
  std::thread reader;
  LiveTimerThread ticker;
  LiveTimerThread quiet;
  std::optional<ContextWatch> watch;
  // Every way out from here: the helpers stop, the reader is released, cut
  // off and awaited, "disconnected" is written, and the connection closes
  // with the stream.
  auto end = [&](LiveRunCounts counts, const Error& e) {
    // The watch and timers stop first so nothing new is posted. The release and the abort then
    // come before the join, so the reader is not left waiting on the loop or on the stream.
    if (watch) watch->Stop();
    ticker.Stop();
    quiet.Stop();
    box.release();
    conn.Abort();
    if (reader.joinable()) reader.join();
    (void)writeLiveConnectionStatus("disconnected", *paths, *config, *clock);
    return LiveRunEnd{counts, e};
  };

  if (Status pinged = writer.WriteFrame(kWebSocketText, livePingPayload(cursor)); !pinged) {
    // This failure already goes through end, so "disconnected" is written even though no event was
    // read.
    return end(LiveRunCounts{}, pinged.error());
  }
  // The pong deadline counts from before the first tick can be taken.
  Time lastPong = clock->Now();
  // The reader captures locals by reference, and end always joins it before they go.
  reader = std::thread([&] { runLiveReader(*stream->Reader, writer, box); });
  ticker.Start([&box, sleep](const Context& tickCtx) {
    while (sleep(tickCtx, kLivePingInterval)) box.postTick();
  });
  watch.emplace(ctx, [&box] { box.postContextEnded(); });
  // The refresh window starts at the same instant as the pong deadline.
  LiveRun run(ctx, options, deps, *paths, *config, cursor, lastPong);

  // Flushes only when something is pending, so a quiet run ends without calling out.
  auto flushPending = [&]() -> Status { return run.pending() ? run.flush(clock->Now()) : Ok(); };
  for (;;) {
    std::optional<LiveEvent> event;
    std::optional<Error> readerError;
    switch (box.next(event, readerError)) {
      case LiveWake::ContextEnded:
        return end(run.counts(), ctx.Err().value_or(ErrContextCanceled()));
      case LiveWake::ReaderError:
        // Pending work is flushed before the reader's error is reported, so events already
        // received still commit their cursor. A flush failure is reported in its place.
        if (Status flushed = flushPending(); !flushed) return end(run.counts(), flushed.error());
        return end(run.counts(), *readerError);
      case LiveWake::EventsClosed:
        if (Status flushed = flushPending(); !flushed) return end(run.counts(), flushed.error());
        return end(run.counts(), errLiveSyncEOF());
      case LiveWake::Quiet:
        // Quiet flushes without checking pending. With nothing pending, the commit gets an empty
        // cursor and writes nothing.
        if (Status flushed = run.flush(clock->Now()); !flushed) {
          return end(run.counts(), flushed.error());
        }
        break;
      case LiveWake::Tick:
        // With the last pong at 0 and ticks at 30, 60, 90 and 120 s, only the tick at 120 s finds
        // more than 90 s and ends the run.
        if (clock->Now() - lastPong > kLivePongTimeout) {
          return end(run.counts(), errLiveSyncPongTimeout());
        }
        if (Status pinged = writer.WriteFrame(kWebSocketText, livePingPayload(run.current()));
            !pinged) {
          return end(run.counts(), pinged.error());
        }
        break;
      case LiveWake::Event: {
        // A pong moves the deadline and rewrites the connected status each time. It never reaches
        // the run.
        if (event->Type == "pong") {
          lastPong = clock->Now();
          (void)writeLiveConnectionStatus("connected", *paths, *config, *clock);
          break;
        }
        bool counted = false;
        if (Status handled = run.handle(*event, *clock, counted); !handled) {
          return end(run.counts(), handled.error());
        }
        if (counted) {
          // Each counted event restarts the quiet period. Start stops the previous sleeper and the
          // new generation voids a late fire from it, so the flush comes 2 s after the last
          // counted event. Heartbeats and ignored types do not restart it.
          const uint64_t generation = box.armQuiet();
          quiet.Start([&box, sleep, generation](const Context& quietCtx) {
            if (sleep(quietCtx, kLiveQuietPeriod)) box.fireQuiet(generation);
          });
        }
        break;
      }
    }
  }
}

}  // namespace vantle::sync
