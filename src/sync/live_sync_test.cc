/*
 * Exercises RunLiveSync, which reads events from a FakeLiveEvents WebSocket server, batches them
 * behind a quiet period, then either refreshes single documents or runs a full pass before storing
 * the cursor. The fixture writes config and credentials into a temporary home. It replaces the
 * refresh and full-pass callbacks with counters guarded by mu_, and drives every timer of the run
 * with a ManualTime clock, so quiet periods and ping intervals elapse only when a test advances
 * them. Each test starts the run on its own thread, polls for visible effects (frames at the
 * server, the status and cursor files, started timers), then cancels and joins. The last test puts
 * the real Once pass behind a forwarding server and checks the written file.
 */
#include "sync/live_sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "net/websocket_frame.h"
#include "sync/sync_config.h"
#include "sync/sync_files.h"
#include "testing/fake_library_sync.h"
#include "testing/fake_live_events.h"
#include "testing/manual_time.h"
#include "testing/temp_dir.h"

namespace vantle::sync {
namespace live_sync_test {

using namespace std::chrono_literals;
using testing::FakeLiveEvents;

// The server is built to accept this key and the credentials file stores it, so the handshake
// succeeds; a test that needs a refused key must pass another one.
constexpr char kStreamKey[] = "vsk.stream-key";
// Bounds real waiting only; the run's own timers follow the manual clock, so this limit never
// shortens a quiet period or ping interval.
constexpr auto kStreamWait = std::chrono::seconds(10);
// Start instant of the manual clock; since nothing advances time before the first ping, the status
// file's updated_at is exactly this string.
constexpr char kStreamStart[] = "2026-05-06T07:08:09Z";

// Polls pred every few milliseconds until it holds or the deadline passes.
bool StreamEventually(const std::function<bool()>& pred) {
  // The deadline uses steady_clock, not the manual clock, so polling ends even when a test never
  // advances time.
  const auto deadline = std::chrono::steady_clock::now() + kStreamWait;
  while (!pred()) {
    // The predicate is evaluated before the deadline check, so one that becomes true late still
    // yields true.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A state home signed in to the fake, a hand-moved clock, counting
// stand-ins for the refresh and the full pass, and one run on a thread.
class LiveSyncTest : public ::testing::Test {
 protected:
  // Each fixture gets its own server, so ports, frames and connections never leak between tests.
  void SetUp() override { Configure(fake_.BaseURL()); }
  void TearDown() override { Finish(); }

  // Writes the config and credentials files into home, which the run reads on start; ABadBaseURL
  // calls this again to overwrite them with other base URLs.
  void Configure(const std::string& baseURL) {
    config_.Version = 1;
    config_.BaseURL = baseURL;
    config_.Root = dir_.Join("root");
    config_.Scope = std::string(kLibrarySyncScope);
    config_.KeyID = "key_1";
    config_.ConfigGeneration = 1;
    config_.ConfiguredAt = *ParseRFC3339("2026-01-01T00:00:00Z");
    config_.BackgroundSync = true;
    config_.LiveSyncEnabled = true;
    // ASSERT_TRUE in a void helper only returns from the helper, but the fatal failure is still
    // recorded and fails the test.
    ASSERT_TRUE(writeJSON0600(configPath(paths_), configJSON(config_)));
    Credentials credentials{.Version = 1, .APIKey = kStreamKey, .CreatedAt = config_.ConfiguredAt};
    ASSERT_TRUE(writeJSON0600(credentialsPath(paths_), credentialsJSON(credentials)));
  }

  LiveSyncDeps Deps() {
    LiveSyncDeps deps;
    // Runs on the runner thread, hence the lock; it records every event so tests can check slugs,
    // cursors and revisions in flush order.
    deps.Refresh = [this](const Context&, const SyncOptions& options,
                          const LiveEvent& event) -> Result<RefreshResult> {
      std::lock_guard<std::mutex> lock(mu_);
      EXPECT_EQ(options.Home, home_);
      refreshed_.push_back(event);
      return RefreshResult{.Rewritten = 1};
    };
    // Counts passes only; the snapshot id it returns is fixed and never checked here.
    deps.FullPass = [this](const Context&, const SyncOptions&) -> Result<OnceResult> {
      std::lock_guard<std::mutex> lock(mu_);
      ++passes_;
      return OnceResult{.SnapshotID = "snap_live"};
    };
    deps.ClockSource = time_;
    // The sleep is routed through the manual clock so that the clock can count each wait the run
    // starts and release it when a test advances time.
    deps.Sleep = [time = time_](const Context& ctx, Duration d) { return time->Sleep(ctx, d); };
    return deps;
  }

  void Start() {
    // A fresh cancellable context per Start lets the stored-cursor test start a second run after
    // Finish has cancelled the first.
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
    // Kept in a member so the deps outlive the runner thread, which passes them to RunLiveSync.
    deps_ = Deps();
    runner_ = std::thread([this] {
      SyncOptions options;
      options.Home = home_;
      // Blocks until the run ends by cancellation or error; the result is published under mu_ for
      // Ended and Finish.
      LiveRunEnd end = RunLiveSync(ctx_, options, deps_);
      std::lock_guard<std::mutex> lock(mu_);
      end_ = end;
    });
  }
  // Waits until the run has ended by itself.
  bool Ended() {
    return StreamEventually([&] {
      std::lock_guard<std::mutex> lock(mu_);
      return end_.has_value();
    });
  }
  // Cancels the run (if still going) and awaits it.
  std::optional<LiveRunEnd> Finish() {
    // cancel_ is empty when Start never ran, as in ABadBaseURL, so TearDown then only reads end_.
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
    std::lock_guard<std::mutex> lock(mu_);
    return end_;
  }
  // Waits for the run's first ping, sent after the handshake.
  void AwaitConnected() {
    // The first client frame is the ping sent right after the handshake; the status file proves
    // its pong was handled.
    ASSERT_TRUE(fake_.WaitForFrames(1, kStreamWait));
    // The pong of the first ping has been handled once the status says so.
    ASSERT_TRUE(StreamEventually(
        [&] { return ReadHome("sync/live-status.json").find("connected") != std::string::npos; }));
  }
  // Sends a change and waits until the run has counted it (a new quiet period).
  void Change(const std::string& slug, int64_t revision, const std::string& cursor) {
    // Every counted event starts a new quiet-period timer, so seeing the count reach quiet+1
    // proves the run took this change before the test moves on.
    const size_t quiet = time_->StartedCount(kLiveQuietPeriod);
    ASSERT_TRUE(fake_.SendChange(slug, revision, cursor));
    ASSERT_TRUE(time_->WaitForStarted(kLiveQuietPeriod, quiet + 1, kStreamWait));
  }
  std::string ReadHome(const std::string& rel) {
    // A missing file reads as "", which ABadBaseURL relies on to show that no status was written.
    return testing::ReadFileOrEmpty(home_ + "/" + rel);
  }
  // The cursor file is named after config_.KeyID ("key_1") and holds the cursor followed by a
  // newline.
  std::string Cursor() { return ReadHome("sync/live-cursor-key_1"); }
  std::vector<std::string> RefreshedSlugs() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> slugs;
    for (const LiveEvent& e : refreshed_) slugs.push_back(e.Slug);
    return slugs;
  }
  size_t Refreshes() {
    std::lock_guard<std::mutex> lock(mu_);
    return refreshed_.size();
  }
  int Passes() {
    std::lock_guard<std::mutex> lock(mu_);
    return passes_;
  }
  // The text payloads of the client's frames, in order.
  std::vector<std::string> ClientTexts() {
    std::vector<std::string> texts;
    for (const testing::RecordedLiveFrame& f : fake_.Frames()) {
      // Pongs and other control frames are skipped, so index 0 is the first ping and index 1 the
      // next text frame.
      if (f.Opcode == kWebSocketText) texts.push_back(f.Payload);
    }
    return texts;
  }

  // Declared first because home_ and paths_ below are initialised from it; members initialise in
  // declaration order.
  testing::TempDir dir_;
  FakeLiveEvents fake_{{.APIKey = kStreamKey}};
  std::string home_ = dir_.Join("home");
  // Dereferenced unchecked: a home that does not resolve would crash the fixture rather than fail
  // a test.
  bus::Paths paths_ = *bus::ResolvePaths(home_);
  Config config_;
  std::shared_ptr<testing::ManualTime> time_ =
      std::make_shared<testing::ManualTime>(*ParseRFC3339(kStreamStart));
  LiveSyncDeps deps_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::thread runner_;
  // Guards refreshed_, passes_ and end_, which the runner thread writes while the test thread
  // reads.
  std::mutex mu_;
  std::vector<LiveEvent> refreshed_;
  int passes_ = 0;
  std::optional<LiveRunEnd> end_;
};

TEST_F(LiveSyncTest, FirstPingPongStatusServerPingAndClose) {
  Start();
  AwaitConnected();
  // Copied because Frames() returns a snapshot that later frames do not update.
  const testing::RecordedLiveFrame first = fake_.Frames()[0];
  EXPECT_EQ(first.Opcode, kWebSocketText);
  EXPECT_TRUE(first.Masked);
  EXPECT_EQ(first.Payload, R"({"type":"ping"})");
  // Exact bytes, key order and trailing newline included; updated_at equals kStreamStart because
  // the clock has not moved.
  EXPECT_EQ(ReadHome("sync/live-status.json"),
            std::string(R"({"state":"connected","root":")") + config_.Root +
                R"(","base_url":"http://127.0.0.1:)" + std::to_string(fake_.port()) +
                R"(","key_id":"key_1","updated_at":")" + kStreamStart + "\"}\n");

  // A server ping is answered with a pong carrying its payload.
  ASSERT_TRUE(fake_.SendPing("are you there"));
  // Frame 2 must be the pong, so no ping of the run may come in between; the clock stays still
  // here.
  ASSERT_TRUE(fake_.WaitForFrames(2, kStreamWait));
  EXPECT_EQ(fake_.Frames()[1].Opcode, kWebSocketPong);
  EXPECT_EQ(fake_.Frames()[1].Payload, "are you there");

  // A close ends the run with "EOF"; none is sent back.
  ASSERT_TRUE(fake_.SendClose());
  // The run ends by itself on the server's close; Finish then only joins.
  ASSERT_TRUE(Ended());
  std::optional<LiveRunEnd> end = Finish();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Err.message(), "EOF");
  EXPECT_TRUE(fake_.WaitForClientClose(kStreamWait));
  // The client closes the TCP connection without sending a close frame back.
  for (const testing::RecordedLiveFrame& f : fake_.Frames()) EXPECT_NE(f.Opcode, kWebSocketClose);
  EXPECT_TRUE(ReadHome("sync/live-status.json").starts_with(R"({"state":"disconnected",)"));
}

TEST_F(LiveSyncTest, ABurstIsFlushedOnceTwoSecondsAfterItsLastEvent) {
  Start();
  AwaitConnected();
  // Five changes of three slugs, half a second apart. b's revision 7 stays
  // over a later revision 5 (whose cursor is then not kept); a's second
  // change, of the same revision, replaces its first.
  struct Step {
    std::string slug;
    int64_t revision;
    std::string cursor;
  };
  // Worked case: a keeps its later cursor c0004, and b keeps revision 7 with cursor c0002 because
  // revision 5 loses. The greatest cursor kept is c0004 (c0001, c0002, c0004), so c0005 is never
  // stored.
  const std::vector<Step> burst = {{"c", 2, "c0001"},
                                   {"b", 7, "c0002"},
                                   {"a", 1, "c0003"},
                                   {"a", 1, "c0004"},
                                   {"b", 5, "c0005"}};
  // Each change restarts the quiet period, so only the timer of the last change, at 2 s of elapsed
  // clock, decides when the flush happens.
  for (size_t i = 0; i < burst.size(); ++i) {
    if (i > 0) time_->Advance(500ms);
    Change(burst[i].slug, burst[i].revision, burst[i].cursor);
  }
  // One millisecond short of the quiet period after the last change: exactly one timer still waits
  // and nothing has been refreshed.
  time_->Advance(kLiveQuietPeriod - 1ms);
  EXPECT_EQ(time_->Waiting(kLiveQuietPeriod), 1u);
  EXPECT_EQ(Refreshes(), 0u);
  time_->Advance(1ms);
  ASSERT_TRUE(StreamEventually([&] { return Cursor() == "c0004\n"; })) << Cursor();
  // Refreshes come in slug order, not arrival order (c arrived first).
  EXPECT_EQ(RefreshedSlugs(), (std::vector<std::string>{"a", "b", "c"}));
  {
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_EQ(refreshed_[0].Cursor, "c0004");
    EXPECT_EQ(refreshed_[1].Revision, 7);
  }
  EXPECT_EQ(Passes(), 0);

  std::optional<LiveRunEnd> end = Finish();
  ASSERT_TRUE(end);
  // Finish cancels the run, so a clean stop reports the context's cancellation as its error.
  EXPECT_TRUE(end->Err.Is(ErrContextCanceled())) << end->Err.message();
  // All five events count even though they merged into three refreshes.
  EXPECT_EQ(end->Counts.EventsProcessed, 5);
  EXPECT_EQ(end->Counts.ProjectionRefreshes, 3);
  EXPECT_EQ(end->Counts.SnapshotRefreshes, 0);
}

TEST_F(LiveSyncTest, HeartbeatsAreWrittenAtOnceOrHeldForTheFlush) {
  Start();
  AwaitConnected();
  // With nothing pending, a heartbeat's cursor is stored immediately.
  ASSERT_TRUE(fake_.SendHeartbeat("c9"));
  ASSERT_TRUE(StreamEventually([&] { return Cursor() == "c9\n"; }));

  // With a change pending the heartbeat is held, and does not restart the
  // quiet period; the flush commits the greatest of both even though it is
  // below the current cursor as bytes ("c11" < "c9").
  Change("x", 1, "c10");
  ASSERT_TRUE(fake_.SendHeartbeat("c11"));
  // Neither the empty heartbeat nor any of the three frames after it starts a quiet period: the
  // count after y's change below is 2, one each for x and y.
  ASSERT_TRUE(fake_.SendHeartbeat(""));
  ASSERT_TRUE(fake_.SendText(R"({"type":"something_new","cursor":"zzz"})"));
  ASSERT_TRUE(fake_.SendText(R"({"type":"document_projection_changed","cursor":"zzz"})"));
  ASSERT_TRUE(fake_.SendText("not json"));
  // One second is still below the quiet period, so x stays pending and the cursor file keeps c9.
  time_->Advance(1s);
  // One more counted event proves the ones before were taken.
  Change("y", 1, "c10");
  EXPECT_EQ(time_->StartedCount(kLiveQuietPeriod), 2u);
  EXPECT_EQ(Cursor(), "c9\n");
  time_->Advance(kLiveQuietPeriod);
  ASSERT_TRUE(StreamEventually([&] { return Cursor() == "c11\n"; })) << Cursor();
  EXPECT_EQ(RefreshedSlugs(), (std::vector<std::string>{"x", "y"}));

  // The next ping carries the current cursor, which only rises.
  ASSERT_TRUE(time_->WaitForWaiting(kLivePingInterval, 1, kStreamWait));
  // Total clock advanced since the ping timer started is 1 s + quiet period + this step, which
  // makes exactly one ping interval, so the second ping fires now.
  time_->Advance(kLivePingInterval - kLiveQuietPeriod - 1s);
  ASSERT_TRUE(StreamEventually([&] { return ClientTexts().size() >= 2; }));
  // The ping carries c9 although the file now holds c11, because by bytes "c9" is the greater of
  // the two.
  EXPECT_EQ(ClientTexts()[1], R"({"type":"ping","cursor":"c9"})");

  // A change still pending when the run is cancelled is not flushed.
  Change("z", 1, "c12");
  std::optional<LiveRunEnd> end = Finish();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->Err.Is(ErrContextCanceled()));
  EXPECT_EQ(RefreshedSlugs().size(), 2u);
  EXPECT_EQ(Cursor(), "c11\n");
  // x, y and z count as processed events, even though z was never flushed.
  EXPECT_EQ(end->Counts.EventsProcessed, 3);
}

TEST_F(LiveSyncTest, LargeBatchesAndAFullWindowBecomeOneFullPass) {
  Start();
  AwaitConnected();
  // Running cursor number; it also equals the number of quiet timers started so far, since each
  // change starts one.
  int cursor = 0;
  auto batch = [&](int slugs, const std::string& prefix) {
    for (int i = 0; i < slugs; ++i) {
      char c[16];
      // Zero padding to five digits keeps byte order equal to numeric order, so the last cursor of
      // a batch is the greatest.
      std::snprintf(c, sizeof c, "c%05d", ++cursor);
      ASSERT_TRUE(fake_.SendChange(prefix + std::to_string(i), 1, c));
    }
    ASSERT_TRUE(time_->WaitForStarted(kLiveQuietPeriod, static_cast<size_t>(cursor), kStreamWait));
    time_->Advance(kLiveQuietPeriod);
  };
  struct Round {
    int slugs;
    size_t refreshesAfter;
    int passesAfter;
  };
  // 61 slugs: a pass, no refresh. Then three batches of 50 within a minute:
  // 50 refreshes, 50 more, then a pass.
  for (const Round& r : std::vector<Round>{{61, 0, 1}, {50, 50, 1}, {50, 100, 1}, {50, 100, 2}}) {
    SCOPED_TRACE(r.refreshesAfter);
    // The prefix contains the cursor count so far, which keeps slugs unique across batches.
    batch(r.slugs, "s" + std::to_string(cursor) + "-");
    char want[16];
    std::snprintf(want, sizeof want, "c%05d\n", cursor);
    ASSERT_TRUE(StreamEventually([&] { return Cursor() == want; })) << Cursor();
    EXPECT_EQ(Refreshes(), r.refreshesAfter);
    EXPECT_EQ(Passes(), r.passesAfter);
  }
  std::optional<LiveRunEnd> end = Finish();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Counts.SnapshotRefreshes, 2);
  EXPECT_EQ(end->Counts.ProjectionRefreshes, 100);
  EXPECT_EQ(end->Counts.EventsProcessed, 211);
}

TEST_F(LiveSyncTest, FullPassEventsRunAPassAtTheNextFlush) {
  Start();
  AwaitConnected();
  // A document_removed event with a lower cursor arrives after this change, so the flush must take
  // a pass and store c0002, the greater.
  Change("kept", 1, "c0002");
  const size_t quiet = time_->StartedCount(kLiveQuietPeriod);
  ASSERT_TRUE(fake_.SendText(R"({"type":"document_removed","slug":"gone","cursor":"c0001"})"));
  ASSERT_TRUE(time_->WaitForStarted(kLiveQuietPeriod, quiet + 1, kStreamWait));
  time_->Advance(kLiveQuietPeriod);
  ASSERT_TRUE(StreamEventually([&] { return Cursor() == "c0002\n"; }));
  EXPECT_EQ(Passes(), 1);
  // The pass covers the pending change too: the kept slug gets no separate refresh.
  EXPECT_EQ(Refreshes(), 0u);
  std::string log = testing::ReadFileOrEmpty(paths_.Logs + "/vantled.jsonl");
  EXPECT_NE(log.find(R"("msg":"sync.live.event_received")"), std::string::npos);
  // The received event is logged with its fields in sorted key order.
  EXPECT_NE(log.find(R"({"cursor":"c0001","slug":"gone","type":"document_removed"})"),
            std::string::npos)
      << log;
}

TEST_F(LiveSyncTest, TheStoredCursorRidesOnTheURLAndTheFirstPing) {
  struct Case {
    std::string stored;
    std::string target;
    std::string ping;
  };
  // The stored cursor is trimmed and query-escaped; one of only blanks and newlines counts as no
  // cursor in both the URL and the ping.
  for (const Case& c : std::vector<Case>{
           {"a:1/2\n", "GET /auth/library-sync/events?cursor=a%3A1%2F2&v=1 HTTP/1.1",
            R"({"type":"ping","cursor":"a:1/2"})"},
           {" \n\t\n", "GET /auth/library-sync/events?v=1 HTTP/1.1", R"({"type":"ping"})"},
       }) {
    SCOPED_TRACE(c.target);
    testing::WriteFileOrDie(home_ + "/sync/live-cursor-key_1", c.stored);
    const size_t before = fake_.Connections().size();
    Start();
    ASSERT_TRUE(fake_.WaitForConnections(before + 1, kStreamWait));
    ASSERT_TRUE(fake_.WaitForFrames(1, kStreamWait));
    EXPECT_EQ(fake_.Connections().back().Lines[0], c.target);
    EXPECT_EQ(ClientTexts()[0], c.ping);
    // Reset for the next case: Finish joins the thread, and end_ and cancel_ are cleared so the
    // next Start begins clean.
    Finish();
    end_.reset();
    cancel_ = nullptr;
  }
}

TEST_F(LiveSyncTest, ABadBaseURLFailsBeforeConnecting) {
  // The first base fails on its scheme and the second on the loopback rule; both fail before any
  // socket opens.
  for (const std::string& base :
       {std::string("ftp://127.0.0.1:") + std::to_string(fake_.port()),
        std::string("http://192.0.2.7:") + std::to_string(fake_.port())}) {
    SCOPED_TRACE(base);
    Configure(base);
    SyncOptions options;
    options.Home = home_;
    // Runs on the test thread because it returns without connecting.
    LiveRunEnd end = RunLiveSync(Context::Background(), options, Deps());
    // No events, refreshes or passes are counted when the run never connects.
    EXPECT_FALSE(end.Counts.Any());
    if (base.starts_with("ftp")) {
      EXPECT_EQ(end.Err.message(), "invalid live sync base url");
    } else {
      EXPECT_TRUE(end.Err.Is(ErrNotLoopbackHost())) << end.Err.message();
    }
  }
  EXPECT_TRUE(fake_.Connections().empty());
  EXPECT_EQ(ReadHome("sync/live-status.json"), "");
}

TEST_F(LiveSyncTest, ASilentServerEndsTheRunAtTheFourthPingTick) {
  // With pongs off, the server answers no ping, so only the client's timeout can end the run.
  fake_.SetPongs(false);
  Start();
  ASSERT_TRUE(fake_.WaitForFrames(1, kStreamWait));
  for (size_t tick = 1; tick <= 3; ++tick) {
    ASSERT_TRUE(time_->WaitForWaiting(kLivePingInterval, 1, kStreamWait));
    time_->Advance(kLivePingInterval);
    // Each of the first three ticks (30, 60, 90 s: not more than 90 s) pings.
    ASSERT_TRUE(fake_.WaitForFrames(tick + 1, kStreamWait));
  }
  // The fourth tick (120 s) is past 90 s without a pong, so the run gives up instead of pinging.
  ASSERT_TRUE(time_->WaitForWaiting(kLivePingInterval, 1, kStreamWait));
  time_->Advance(kLivePingInterval);
  ASSERT_TRUE(Ended());
  std::optional<LiveRunEnd> end = Finish();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Err.message(), "live sync websocket pong timeout");
  // The first ping plus the three tick pings; none is sent at the fourth tick.
  EXPECT_EQ(ClientTexts().size(), 4u);
  EXPECT_TRUE(fake_.WaitForClientClose(kStreamWait));
}

TEST(LiveSyncEndToEndTest, AnInvalidatedSnapshotRunsARealPassBehindTheEventsSocket) {
  testing::TempDir dir;
  testing::FakeLibrarySync api({.APIKey = kStreamKey});
  api.SetSections({{.ID = "my-files", .Label = "My Files"}});
  const std::string body = "# Plan\n\nFirst draft.\n";
  api.PutDocument(
      {.Slug = "plan", .Title = "Plan", .Markdown = body, .Revision = 3, .ETag = "\"e3\""});
  // A snapshot row in section my-files pointing at the plan document at revision 3.
  api.SetRows({testing::FakeLibrarySync::DocumentRow("vis_001", "my-files", "Plan", "plan", 3)});
  // The events socket passes every other request on to the library service.
  FakeLiveEvents live({.APIKey = kStreamKey, .ForwardPort = api.port()});

  const std::string home = dir.Join("home");
  const bus::Paths paths = *bus::ResolvePaths(home);
  Config config{.Version = 1,
                .BaseURL = live.BaseURL(),
                .Root = dir.Join("root"),
                .Scope = std::string(kLibrarySyncScope),
                .ScopeLabel = std::string(kLibrarySyncScopeLabel),
                .KeyID = "key_1",
                .ConfigGeneration = 1,
                .ConfiguredAt = *ParseRFC3339("2026-01-01T00:00:00Z"),
                .BackgroundSync = true,
                .LiveSyncEnabled = true};
  ASSERT_TRUE(writeJSON0600(configPath(paths), configJSON(config)));
  ASSERT_TRUE(writeJSON0600(
      credentialsPath(paths),
      credentialsJSON({.Version = 1, .APIKey = kStreamKey, .CreatedAt = config.ConfiguredAt})));

  auto time = std::make_shared<testing::ManualTime>(*ParseRFC3339(kStreamStart));
  LiveSyncDeps deps;
  deps.Refresh = [](const Context&, const SyncOptions&, const LiveEvent&) -> Result<RefreshResult> {
    ADD_FAILURE() << "no targeted refresh expected";
    return RefreshResult{};
  };
  // The real pass replaces the counting callback, so this event must reach the library service
  // through the events server.
  deps.FullPass = Once;
  deps.ClockSource = time;
  deps.Sleep = [time](const Context& ctx, Duration d) { return time->Sleep(ctx, d); };
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<LiveRunEnd> end;
  std::thread runner([&, ctx = ctx] {
    SyncOptions options;
    options.Home = home;
    end = RunLiveSync(ctx, options, deps);
  });

  ASSERT_TRUE(live.WaitForFrames(1, kStreamWait));
  // snapshot_invalidated asks for a full pass, which runs at the flush after the quiet period.
  ASSERT_TRUE(live.SendText(R"({"type":"snapshot_invalidated","cursor":"c0007"})"));
  ASSERT_TRUE(time->WaitForStarted(kLiveQuietPeriod, 1, kStreamWait));
  time->Advance(kLiveQuietPeriod);
  const std::string cursorFile = home + "/sync/live-cursor-key_1";
  // The cursor is written only after the pass, so seeing it means the pass has finished.
  EXPECT_TRUE(StreamEventually([&] { return testing::ReadFileOrEmpty(cursorFile) == "c0007\n"; }));
  cancel();
  runner.join();

  // The path is built from the section label and the document title.
  const std::string plan = config.Root + "/My Files/Plan.md";
  EXPECT_NE(testing::ReadFileOrEmpty(plan).find("First draft."), std::string::npos);
  struct stat st;
  ASSERT_EQ(::lstat(plan.c_str(), &st), 0);
  // Synced files are left read-only, with no setuid, setgid or sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Counts.SnapshotRefreshes, 1);
  EXPECT_EQ(end->Counts.EventsProcessed, 1);
  bool snapshotAsked = false;
  for (const std::string& line : api.RequestLines()) {
    snapshotAsked = snapshotAsked || line.starts_with("GET /auth/library-sync/snapshot");
  }
  EXPECT_TRUE(snapshotAsked);
}

}  // namespace live_sync_test
}  // namespace vantle::sync
