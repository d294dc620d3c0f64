// The daemon's library sync worker end to end: the built executable logs in
// and flips the switches, `vantle bus run` runs as a process, and the fake
// library service with its events WebSocket in front answers both.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/build_settings.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/sha256.h"
#include "home/paths.h"
#include "sync/local_sync_env.h"
#include "sync/sync_state.h"
#include "testing/cli_process.h"
#include "testing/fake_library_sync.h"
#include "testing/fake_live_events.h"
#include "testing/temp_dir.h"

namespace vantle::cmd {
namespace sync_worker_e2e_test {

using namespace std::chrono_literals;
using testing::CLIResult;
using testing::FakeLibrarySync;
using testing::FakeLiveEvents;
using testing::RunningDaemon;

constexpr char kWorkerFirstBody[] = "# Plan\n\nFirst draft.\n";
constexpr char kWorkerSecondBody[] = "# Plan\n\nSecond draft.\n";
const std::string kEventsTarget = "/auth/library-sync/events";

// The scoped key both fakes accept; its key id is key_1.
std::string WorkerKey() { return std::string(kLibrarySyncKeyTag) + ".agent_1.key_1.s3cret"; }

// One state home and sync root under a test folder, HOME beside them; the
// library service holds "plan" at revision 3 (ETag "e3") in My Files, and the
// events socket stands in front of it, passing every other request on, so
// the configured base URL serves both.
class SyncWorkerEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.Join("home");
    root_ = tmp_.Join("Vantle Docs");
    user_ = tmp_.Join("user");
    ASSERT_EQ(::mkdir(user_.c_str(), 0700), 0);
    paths_ = *bus::ResolvePaths(home_);
    api_.SetSections({{.ID = "my-files", .Label = "My Files"}});
    api_.PutDocument({.Slug = "plan", .Title = "Plan", .Markdown = kWorkerFirstBody,
                      .Revision = 3, .ETag = "\"e3\""});
    api_.SetRows({FakeLibrarySync::DocumentRow("vis_001", "my-files", "Plan", "plan", 3,
                                               Sha256Hex(kWorkerFirstBody))});
  }

  // `vantle ARGS --home HOME` (the option after the command words) to completion.
  CLIResult Vantle(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.push_back("--home");
    args.push_back(home_);
    env["HOME"] = user_;
    return testing::RunVantle(args, env);
  }
  // Logs in with the key from the environment against the events socket's URL.
  void Login() {
    CLIResult login = Vantle({"sync", "login", "--root", root_, "--base-url", live_.BaseURL(),
                              "--api-key-env"},
                             {{"VANTLE_LIBRARY_SYNC_KEY", WorkerKey()}});
    ASSERT_EQ(login.exitCode, 0) << login.err;
  }
  void Switch(const std::vector<std::string>& args) {
    CLIResult r = Vantle(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  std::unique_ptr<RunningDaemon> StartDaemon() {
    auto daemon = std::make_unique<RunningDaemon>(home_, tmp_.path(),
                                                  std::map<std::string, std::string>{{"HOME", user_}});
    EXPECT_TRUE(daemon->WaitReady()) << daemon->Stderr();
    return daemon;
  }

  // Every line of the daemon's log whose msg starts with "sync.", in order.
  std::vector<SortedJSON> SyncLines() const {
    std::vector<SortedJSON> out;
    const std::string text = testing::ReadFileOrEmpty(paths_.Logs + "/vantled.jsonl");
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) break;  // a line still being written
      SortedJSON line = ParseJSON(std::string_view(text).substr(start, end - start));
      start = end + 1;
      if (line.is_object() && line.contains("msg") && line["msg"].is_string() &&
          line["msg"].get<std::string>().starts_with("sync.")) {
        out.push_back(std::move(line));
      }
    }
    return out;
  }
  // The lines named msg.
  std::vector<SortedJSON> LinesNamed(const std::string& msg) const {
    std::vector<SortedJSON> out;
    for (SortedJSON& line : SyncLines()) {
      if (line["msg"] == msg) out.push_back(std::move(line));
    }
    return out;
  }
  // Waits for the first line named msg; nothing when none came in time.
  std::optional<SortedJSON> WaitForLine(const std::string& msg,
                                        std::chrono::milliseconds deadline = 20s) const {
    std::optional<SortedJSON> found;
    testing::WaitUntil(
        [&] {
          std::vector<SortedJSON> lines = LinesNamed(msg);
          if (!lines.empty()) found = lines.front();
          return found.has_value();
        },
        deadline);
    return found;
  }

  // The openings of the events path the socket saw, in order; the requests
  // it passed on to the library service are left out.
  std::vector<testing::RecordedLiveConnection> EventsConnections() const {
    std::vector<testing::RecordedLiveConnection> out;
    for (testing::RecordedLiveConnection& c : live_.Connections()) {
      if (!c.Lines.empty() && c.Lines[0].find(" " + kEventsTarget + "?") != std::string::npos) {
        out.push_back(std::move(c));
      }
    }
    return out;
  }
  size_t EventsOpenings() const { return EventsConnections().size(); }

  std::string Plan() const { return root_ + "/My Files/Plan.md"; }

  // Every later snapshot request is answered 503: a periodic pass fails
  // before it fetches any projection.
  void RefuseLaterPasses() {
    api_.SetReply("GET", "/auth/library-sync/snapshot",
                  {.Status = 503, .Body = R"({"error":"unavailable"})"});
  }

  // The first fetch of plan's projection among the requests from index from.
  std::optional<testing::RecordedSyncRequest> FirstPlanFetchFrom(size_t from) const {
    std::vector<testing::RecordedSyncRequest> requests = api_.Requests();
    for (size_t i = from; i < requests.size(); ++i) {
      if (requests[i].Line() == "GET /docs/plan?projection=library-sync") return requests[i];
    }
    return std::nullopt;
  }
  std::string LiveStatusFile() const { return home_ + "/sync/live-status.json"; }

  testing::TempDir tmp_;
  FakeLibrarySync api_{{.APIKey = WorkerKey()}};
  FakeLiveEvents live_{{.APIKey = WorkerKey(), .ForwardPort = api_.port()}};
  std::string home_;
  std::string root_;
  std::string user_;
  bus::Paths paths_;
};

mode_t WorkerModeOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Background and live sync on: a pass at once, a refused stream that backs
// off 2 s, then a connected stream whose change event refreshes Plan.md with
// a conditional request; `vantle sync live disable` ends the stream without
// a disconnect line, and SIGTERM ends the daemon.
TEST_F(SyncWorkerEndToEndTest, APassThenALiveChangeReachesTheRoot) {
  VANTLE_REQUIRE_BINARY();
  Login();
  Switch({"sync", "enable", "--live"});
  live_.SetOpening(FakeLiveEvents::Opening::Unauthorized);
  std::unique_ptr<RunningDaemon> daemon = StartDaemon();

  std::optional<SortedJSON> pass = WaitForLine("sync.once_complete");
  ASSERT_TRUE(pass) << daemon->Stderr();
  EXPECT_EQ((*pass)["level"], "info");
  EXPECT_EQ((*pass)["component"], "sync.library");
  EXPECT_EQ((*pass)["data"],
            SortedJSON({{"documents_removed", 0},
                        {"documents_written", 1},
                        {"recoveries_preserved", 0},
                        {"snapshot_id", "snap_1"}}));
  EXPECT_NE(testing::ReadFileOrEmpty(Plan()).find("revision: 3\n"), std::string::npos);
  // Later periodic passes fail at their snapshot, before any projection, so
  // only the live stream can bring the next revision, however slow the run.
  RefuseLaterPasses();

  // The refused opening: logged with the first reconnect delay.
  std::optional<SortedJSON> refused = WaitForLine("sync.live.disconnected");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["level"], "warn");
  EXPECT_EQ((*refused)["data"],
            SortedJSON({{"error", "live sync websocket failed: HTTP 401"},
                        {"events_processed", 0},
                        {"not_modified", 0},
                        {"projection_refreshes", 0},
                        {"reconnect_after_ms", 2000},
                        {"snapshot_refreshes", 0}}));

  // Accepted from now on: the next attempt connects and its first pong marks
  // the stream connected, which runtimes are told as "live" freshness.
  live_.SetOpening(FakeLiveEvents::Opening::Upgrade);
  ASSERT_TRUE(testing::WaitUntil([&] {
    return testing::ReadFileOrEmpty(LiveStatusFile()).starts_with(R"({"state":"connected",)");
  }));
  ASSERT_TRUE(live_.WaitForPongsSent(1, 5s));
  SortedJSON status = ParseJSON(testing::ReadFileOrEmpty(LiveStatusFile()));
  EXPECT_EQ(status["root"], root_);
  EXPECT_EQ(status["base_url"], live_.BaseURL());
  EXPECT_EQ(status["key_id"], "key_1");
  const SystemClock clock;
  EXPECT_EQ(bus::localSyncRuntimeEnv(paths_, clock),
            (std::vector<std::string>{"VANTLE_LOCAL_SYNC=1", "VANTLE_LOCAL_SYNC_ROOT=" + root_,
                                      "VANTLE_LOCAL_SYNC_MODE=read-only-projection",
                                      "VANTLE_LOCAL_SYNC_FRESHNESS=live"}));

  // The service moves plan to revision 4 and announces it.
  const size_t before = api_.Requests().size();
  api_.PutDocument({.Slug = "plan", .Title = "Plan", .Markdown = kWorkerSecondBody,
                    .Revision = 4, .ETag = "\"e4\""});
  api_.SetRows({FakeLibrarySync::DocumentRow("vis_001", "my-files", "Plan", "plan", 4,
                                             Sha256Hex(kWorkerSecondBody))});
  ASSERT_TRUE(live_.SendText(R"({"type":"document_projection_changed","slug":"plan",)"
                             R"("revision":4,"content_hash":")" +
                             Sha256Hex(kWorkerSecondBody) + R"(","cursor":"c0005"})"));
  const std::string cursorFile = home_ + "/sync/live-cursor-key_1";
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return testing::ReadFileOrEmpty(cursorFile) == "c0005\n"; }, 10s))
      << testing::ReadFileOrEmpty(cursorFile);
  std::optional<testing::RecordedSyncRequest> fetched = FirstPlanFetchFrom(before);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->Header("If-None-Match"), "\"e3\"");
  EXPECT_EQ(fetched->Header("Authorization"), "Bearer " + WorkerKey());
  const std::string plan = testing::ReadFileOrEmpty(Plan());
  EXPECT_NE(plan.find("revision: 4\n"), std::string::npos) << plan;
  EXPECT_NE(plan.find("Second draft."), std::string::npos) << plan;
  EXPECT_EQ(WorkerModeOf(Plan()), 0444u);
  std::optional<SortedJSON> event = WaitForLine("sync.live.event_received", 1s);
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["data"], SortedJSON({{"cursor", "c0005"},
                                          {"slug", "plan"},
                                          {"type", "document_projection_changed"}}));
  {
    Result<sync::syncState> state = sync::openSyncState(paths_);
    ASSERT_TRUE(state) << state.error().message();
    Result<std::optional<sync::placementMeta>> row = state->getPlacement("vis_001");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->LastSeenSnapshot, "live:c0005");
    EXPECT_EQ((*row)->Revision, 4);
    EXPECT_EQ((*row)->ETag, "\"e4\"");
  }

  // Live sync off: the configuration check ends the stream within its 5 s
  // interval; a cancelled run is not a disconnect.
  const size_t openings = EventsOpenings();
  const size_t disconnects = LinesNamed("sync.live.disconnected").size();
  Switch({"sync", "live", "disable"});
  EXPECT_TRUE(testing::WaitUntil([&] {
    std::vector<testing::RecordedLiveConnection> streams = EventsConnections();
    return !streams.empty() && streams.back().ClientClosed;
  }, 15s));
  EXPECT_TRUE(testing::WaitUntil([&] {
    return testing::ReadFileOrEmpty(LiveStatusFile()).starts_with(R"({"state":"disconnected",)");
  }, 5s));
  EXPECT_EQ(LinesNamed("sync.live.disconnected").size(), disconnects);
  EXPECT_EQ(EventsOpenings(), openings);

  ASSERT_EQ(::kill(daemon->pid(), SIGTERM), 0);
  const int exit = daemon->WaitExit();
  ASSERT_NE(exit, -1) << "daemon did not stop";
  ASSERT_TRUE(WIFEXITED(exit)) << exit;
  EXPECT_EQ(WEXITSTATUS(exit), 0) << daemon->Stderr();
}

// An unconfigured home, then one logged in with background sync off: the
// worker reads the switches and does nothing, not a request nor a line,
// while its pass (due at once) and its dirty scan (every 2 s) come round;
// switched on, the next scan puts a made-writable projection back.
TEST_F(SyncWorkerEndToEndTest, NothingRunsUntilBackgroundSyncIsOn) {
  VANTLE_REQUIRE_BINARY();
  std::unique_ptr<RunningDaemon> daemon = StartDaemon();
  // Longer than the scan interval, so that both the pass and a scan had
  // their turn; a worker that ignored the switches would show it here.
  constexpr auto kObservation = 3s;
  EXPECT_FALSE(testing::WaitUntil(
      [&] { return !SyncLines().empty() || !api_.Requests().empty() || EventsOpenings() > 0; },
      kObservation));

  // Logged in (background off by default) and mirrored once by hand.
  Login();
  CLIResult once = Vantle({"sync", "once"});
  ASSERT_EQ(once.exitCode, 0) << once.err;
  ASSERT_EQ(::chmod(Plan().c_str(), 0644), 0);
  const size_t requests = api_.Requests().size();
  const size_t lines = SyncLines().size();
  EXPECT_FALSE(testing::WaitUntil(
      [&] {
        return SyncLines().size() != lines || api_.Requests().size() != requests ||
               EventsOpenings() > 0;
      },
      kObservation));
  EXPECT_EQ(WorkerModeOf(Plan()), 0644u);

  // Background on (live stays off): the scan repairs the projection. A
  // periodic pass coming round first fails at its snapshot and touches nothing.
  RefuseLaterPasses();
  Switch({"sync", "enable"});
  std::optional<SortedJSON> repaired = WaitForLine("sync.watch.recovery_complete", 10s);
  ASSERT_TRUE(repaired) << daemon->Stderr();
  EXPECT_EQ((*repaired)["data"], SortedJSON({{"checked", 1},
                                             {"not_modified", 0},
                                             {"projection_refreshes", 1},
                                             {"recoveries_preserved", 0},
                                             {"scan_interval_millisecs", 2000},
                                             {"snapshot_refreshes", 0}}));
  EXPECT_EQ(WorkerModeOf(Plan()), 0444u);
  EXPECT_TRUE(FirstPlanFetchFrom(requests));
  EXPECT_EQ(EventsOpenings(), 0u);
}

// SIGTERM while the first pass waits on the service: the daemon exits at
// once with status 0, without waiting for the pass.
TEST_F(SyncWorkerEndToEndTest, SIGTERMStopsTheDaemonMidPass) {
  VANTLE_REQUIRE_BINARY();
  Login();
  Switch({"sync", "enable"});
  auto gate = std::make_shared<testing::FakeGate>();
  api_.SetReply("GET", "/auth/library-sync/snapshot", {.Gate = gate});
  std::unique_ptr<RunningDaemon> daemon = StartDaemon();
  ASSERT_TRUE(gate->WaitHeld(1, 20s)) << daemon->Stderr();

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(daemon->pid(), SIGTERM), 0);
  const int exit = daemon->WaitExit();
  ASSERT_NE(exit, -1) << "daemon did not stop";
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s);
  ASSERT_TRUE(WIFEXITED(exit)) << exit;
  EXPECT_EQ(WEXITSTATUS(exit), 0) << daemon->Stderr();
  EXPECT_TRUE(LinesNamed("sync.once_complete").empty());
  // The pass gets the cancelled context; its failure line is written only
  // when it comes before the process ends, which nothing waits for.
  for (const SortedJSON& line : LinesNamed("sync.once_failed")) {
    EXPECT_NE(line["data"]["error"].get<std::string>().find("context canceled"),
              std::string::npos)
        << line.dump();
  }
  gate->Open();
}

}  // namespace sync_worker_e2e_test
}  // namespace vantle::cmd
