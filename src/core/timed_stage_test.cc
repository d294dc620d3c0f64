/*
 * Tests of the timed stages and timed locks. The fixture gives a diagnostics part a structured
 * logger that writes into a capturing writer, under a fake clock. A message part is built on that
 * diagnostics part. Each test runs stages, lock operations or inbox lookups for owner requests,
 * then parses the captured writes to check which reports appeared. In these tests an
 * "messages.ack" or "messages.release" request produces lines and a "messages.list" request
 * produces none. The slow cases use real sleeps, and they poll for the background "waiting" line
 * with a 10 s deadline.
 */
#include "core/timed_stage.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "core/diagnostics_part.h"
#include "core/message_part.h"
#include "home/log.h"
#include "home/paths.h"
#include "store/store.h"
#include "testing/temp_dir.h"
#include "testing/capture_log_writer.h"
#include "testing/owner_request.h"
#include "testing/session_fixture.h"

namespace vantle::bus {
namespace timed_stage_test {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using ::vantle::testing::TempDir;

// The message id placed in request params. The diagnosed lines are expected to echo it as
// message_id, and the inbox test inserts a row under it.
const std::string kMessageID = "msg_AAAAAAAAAAAAAAAAAAAAAAAA";
// The recipient profile of the inserted rows. A lookup under any other profile finds no row and
// fails with errMessageNotFound.
const std::string kProfile = "alpha-one.beta-two";

using CaptureWriter = ::vantle::testing::CaptureLogWriter;

// The diagnostics and message parts on a temporary home, with captured log
// lines. The writer, the clock and the directory are declared first so that
// they outlive the parts and their timers.
class TimedStageTest : public ::testing::Test {
 protected:
  // An ASSERT here ends SetUp early, and gtest then fails the test. The logger writes to writer_,
  // stamps lines from clock_ and resolves its paths under the temporary "home".
  void SetUp() override {
    Result<Paths> paths = ResolvePaths(dir_.Join("home"));
    ASSERT_TRUE(paths) << paths.error().message();
    paths_ = *paths;
    Result<std::unique_ptr<structuredLogger>> logger =
        newStructuredLogger(&writer_, &clock_, paths_);
    ASSERT_TRUE(logger) << logger.error().message();
    diagnostics_.setLogger(std::move(*logger));
  }

  // Only InboxLookupAsStage calls this. Every other test, InboxLookupWithoutAStoreFails included,
  // runs with no store attached.
  void OpenTheStore() { testing::AttachMessageStore(messages_, paths_); }

  // Re-parses every write on each call, so indexes count from the start of the test. A test that
  // runs several cases compares against a count taken before each case.
  std::vector<SortedJSON> Lines() {
    std::vector<SortedJSON> lines;
    for (const std::string& w : writer_.writes()) lines.push_back(SortedJSON::parse(w));
    return lines;
  }
  // Polls the captured lines until one satisfies pred or 10 s have passed.
  template <typename Pred>
  bool WaitForLine(Pred pred) {
    // The waiting lines here follow real elapsed time, not clock_, so the deadline uses
    // steady_clock. Returning false after 10 s turns a missing line into a failed assertion
    // instead of a hang.
    auto deadline = steady_clock::now() + 10s;
    while (steady_clock::now() < deadline) {
      for (const SortedJSON& line : Lines()) {
        if (pred(line)) return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // Matches a line by its message and its data.phase, for example "socket.stage_slow" with
  // "waiting" or "complete".
  static bool IsPhase(const SortedJSON& line, std::string_view msg, std::string_view phase) {
    return line["msg"] == msg && line["data"]["phase"] == phase;
  }

  TempDir dir_;
  CaptureWriter writer_;
  FakeClock clock_{Time(std::chrono::sys_days{std::chrono::year{2026} / 1 / 2}) + 3h};
  Paths paths_;
  DiagnosticsPart diagnostics_;
  // Built from diagnostics_, so diagnostics_ must be declared above it, and it is then destroyed
  // before diagnostics_.
  MessagePart messages_{diagnostics_};
  Mutex sessionMu_;  // stands in for the session lock
};

// All requests share the id "req_stage-1" and owner auth, which the lines report as auth_mode
// "owner". Only op and params differ between them.
SocketRequest Request(std::string op, SortedJSON params = SortedJSON::object()) {
  return ::vantle::testing::OwnerSocketRequest("req_stage-1", std::move(op), std::move(params));
}

// A "messages.list" request writes nothing in four cases: a 300 ms stage, a failed stage, an
// explicit 5 s failed report, and a tracker ended by its destructor.
TEST_F(TimedStageTest, StagesOfUndiagnosedRequestsWriteNothing) {
  SocketRequest list = Request("messages.list");
  Status slow = runSocketStage(diagnostics_, "local.list_inbox", [] {
    std::this_thread::sleep_for(300ms);  // the work itself
    return Ok();
  }, list);
  EXPECT_TRUE(slow);
  Status failed = runSocketStage(diagnostics_, "local.list_inbox", [] { return Status(Fail("boom")); }, list);
  EXPECT_FALSE(failed);
  logSocketStage(diagnostics_, list, "local.list_inbox", 5s, false, "store_error");
  { socketStageTracker tracker = startSocketStage(diagnostics_, "local.list_inbox", list); }
  EXPECT_TRUE(Lines().empty());
}

// The threshold is inclusive: 249 ms writes nothing and 250 ms writes one warn line. error_kind is
// absent because it is empty, and message_id comes from the request params.
TEST_F(TimedStageTest, StageReportThreshold) {
  SocketRequest ack = Request("messages.ack", {{"message_id", kMessageID}});
  logSocketStage(diagnostics_, ack, "local.ack_message", 249ms, true, "");
  EXPECT_TRUE(Lines().empty());

  logSocketStage(diagnostics_, ack, "local.ack_message", 250ms, true, "");
  std::vector<SortedJSON> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "warn");
  EXPECT_EQ(lines[0]["msg"], "socket.stage_slow");
  EXPECT_EQ(lines[0]["data"], (SortedJSON{{"request_id", "req_stage-1"},
                                          {"op", "messages.ack"},
                                          {"auth_mode", "owner"},
                                          {"message_id", kMessageID},
                                          {"stage", "local.ack_message"},
                                          {"phase", "complete"},
                                          {"duration_ms", 250},
                                          {"ok", true}}));
}

// A failed stage is logged whatever its duration. The error fn returns comes back unchanged, still
// matching sentinel through Is.
TEST_F(TimedStageTest, FailedStageOfDiagnosedRequestIsAlwaysLogged) {
  // A message id holding a capability-like token never reaches the line.
  SocketRequest ack = Request("messages.ack", {{"message_id", "msg_cap_AAAAAAAAAAAAAAAAAAAAAAAA"}});
  Error sentinel("store exploded");
  Status result = runSocketStage(diagnostics_, "local.ack_message", [&] { return Status(Fail(sentinel)); }, ack);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(sentinel));

  std::vector<SortedJSON> lines = Lines();
  ASSERT_FALSE(lines.empty());
  const SortedJSON& complete = lines.back();
  EXPECT_TRUE(IsPhase(complete, "socket.stage_slow", "complete"));
  EXPECT_EQ(complete["data"]["ok"], false);
  EXPECT_EQ(complete["data"]["error_kind"], "store_error");
  EXPECT_FALSE(complete["data"].contains("message_id"));
  // A quick stage leaves no "waiting" line (only a stall past 250 ms could).
  if (complete["data"]["duration_ms"].get<long long>() < 250) {
    // This holds only for a stage under 250 ms. A machine slow enough to push even this stage past
    // 250 ms skips the check.
    EXPECT_EQ(lines.size(), 1u);
  }
  // The token must appear in no raw write, not only as the absent message_id field.
  for (const std::string& w : writer_.writes()) EXPECT_EQ(w.find("cap_"), std::string::npos);
}

// The stage function itself waits for the waiting line. That shows the line is written while the
// stage is still running, not when it ends.
TEST_F(TimedStageTest, SlowDiagnosedStageWritesWaitingThenComplete) {
  SocketRequest ack = Request("messages.ack", {{"message_id", kMessageID}});
  bool sawWaiting = false;
  Status result = runSocketStage(diagnostics_, "local.ack_message", [&] {
    monotonicTime began = steady_clock::now();
    sawWaiting = WaitForLine([](const SortedJSON& l) { return IsPhase(l, "socket.stage_slow", "waiting"); });
    // sleep_until rather than sleep_for: WaitForLine has already used at least 250 ms. The stage
    // therefore lasts about 300 ms in all, and the complete line reports at least 300.
    std::this_thread::sleep_until(began + 300ms);
    return Ok();
  }, ack);
  ASSERT_TRUE(result);
  ASSERT_TRUE(sawWaiting);

  std::vector<SortedJSON> lines = Lines();
  // The waiting line has no ok field, since the outcome is not yet known when it is written.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(IsPhase(lines[0], "socket.stage_slow", "waiting"));
  EXPECT_EQ(lines[0]["level"], "warn");
  EXPECT_EQ(lines[0]["data"]["stage"], "local.ack_message");
  EXPECT_EQ(lines[0]["data"]["message_id"], kMessageID);
  EXPECT_GE(lines[0]["data"]["duration_ms"].get<long long>(), 250);
  EXPECT_FALSE(lines[0]["data"].contains("ok"));
  EXPECT_TRUE(IsPhase(lines[1], "socket.stage_slow", "complete"));
  EXPECT_GE(lines[1]["data"]["duration_ms"].get<long long>(), 300);
  EXPECT_EQ(lines[1]["data"]["ok"], true);
  EXPECT_FALSE(lines[1]["data"].contains("error_kind"));
}

// Four stages give exactly four lines. In "socket.authorize" the first end, auth_error, wins and
// the later calls are ignored. In "local.moved" the destructor of second ends the stage. In
// "local.throws" the tracker's destructor ends the stage during unwinding.
TEST_F(TimedStageTest, EveryStartedStageEndsExactlyOnce) {
  SocketRequest ack = Request("messages.ack");
  {
    socketStageTracker tracker = startSocketStage(diagnostics_, "socket.authorize", ack);
    tracker.failed("auth_error");
    tracker.done();
    tracker.failed("store_error");
  }
  {
    // Neither done nor failed: the destructor ends it as failed, without a kind.
    socketStageTracker tracker = startSocketStage(diagnostics_, "local.early_return", ack);
  }
  {
    socketStageTracker first = startSocketStage(diagnostics_, "local.moved", ack);
    socketStageTracker second = std::move(first);
    // Calling done on the moved-from tracker adds no line, so the moved stage is reported once, by
    // second.
    first.done();  // already ended by the move: no line
  }
  {
    // An exception out of the stage function still ends the stage.
    EXPECT_THROW(runSocketStage(diagnostics_, "local.throws", []() -> Status { throw std::runtime_error("x"); }, ack),
                 std::runtime_error);
  }

  std::vector<SortedJSON> lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["data"]["stage"], "socket.authorize");
  EXPECT_EQ(lines[0]["data"]["error_kind"], "auth_error");
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(lines[i]["data"]["ok"], false);
    EXPECT_FALSE(lines[i]["data"].contains("error_kind"));
  }
  EXPECT_EQ(lines[1]["data"]["stage"], "local.early_return");
  EXPECT_EQ(lines[2]["data"]["stage"], "local.moved");
  EXPECT_EQ(lines[3]["data"]["stage"], "local.throws");
}

// For each lock the main thread holds the mutex directly, so its own acquisition writes nothing. A
// waiter thread then blocks through the timed function until the main thread lets go.
TEST_F(TimedStageTest, SlowLockWaitIsReportedWaitingThenAcquired) {
  struct Case {
    std::string lock;
    Mutex* mu;
  };
  for (const Case& c : {Case{"bus", &messages_.mu()}, Case{"session", &sessionMu_}}) {
    SCOPED_TRACE(c.lock);
    // The bus case leaves two lines behind, so the session case counts from here.
    size_t before = Lines().size();
    SocketRequest ack = Request("messages.ack", {{"message_id", kMessageID}});
    std::unique_lock<Mutex> held(*c.mu);
    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
      if (c.lock == "bus") {
        MutexLock lock = lockBusForSocketRequest(messages_, ack);
        acquired = true;
      } else {
        // The returned MutexLock is a temporary. held() is read from it, and it releases the
        // session mutex at the end of this statement.
        acquired = timedLock(diagnostics_, *c.mu, c.lock, ack).held();
      }
    });
    auto waitingLine = [&](const SortedJSON& l) {
      return IsPhase(l, "socket.lock_wait_slow", "waiting") && l["data"]["lock"] == c.lock;
    };
    bool sawWaiting = WaitForLine(waitingLine);
    // The waiter began at least 250 ms before its waiting line; hold the lock
    // 150 ms more so that the whole wait reaches 400 ms.
    if (sawWaiting) std::this_thread::sleep_for(150ms);
    held.unlock();
    waiter.join();
    ASSERT_TRUE(sawWaiting);
    EXPECT_TRUE(acquired);

    std::vector<SortedJSON> lines = Lines();
    // Exactly two lines per lock: one while waiting and one once acquired.
    ASSERT_EQ(lines.size(), before + 2);
    const SortedJSON& waiting = lines[before];
    const SortedJSON& done = lines[before + 1];
    EXPECT_TRUE(waitingLine(waiting));
    EXPECT_EQ(waiting["level"], "warn");
    EXPECT_GE(waiting["data"]["duration_ms"].get<long long>(), 250);
    EXPECT_EQ(waiting["data"]["message_id"], kMessageID);
    EXPECT_TRUE(IsPhase(done, "socket.lock_wait_slow", "acquired"));
    EXPECT_EQ(done["data"]["lock"], c.lock);
    // The waiting line came at 250 ms or later, and the lock was held 150 ms more, so the whole
    // wait is at least 400 ms.
    EXPECT_GE(done["data"]["duration_ms"].get<long long>(), 400);
  }
}

// A log writer that keeps every line but fails on the report of an acquired
// lock, as a log device that goes away at that moment would.
class FailingAcquiredReportWriter : public LogWriter {
 public:
  // Throws before storing. lines therefore keeps only reports other than the acquired one, such as
  // the waiting line.
  void Write(std::string_view bytes) override {
    if (bytes.find("\"phase\":\"acquired\"") != std::string_view::npos) {
      throw std::runtime_error("log device gone");
    }
    lines.Write(bytes);
  }
  CaptureWriter lines;
};

// The acquired report fails only after the lock has been taken, so the holder inside the lock
// function must release it during unwinding.
TEST_F(TimedStageTest, ALockWhoseWaitReportThrowsIsNotLeftHeld) {
  FailingAcquiredReportWriter writer;
  // A separate diagnostics part and message part built on the failing writer; the fixture's
  // sessionMu_ is reused for the session case.
  DiagnosticsPart diagnostics;
  Result<std::unique_ptr<structuredLogger>> logger = newStructuredLogger(&writer, &clock_, paths_);
  ASSERT_TRUE(logger) << logger.error().message();
  diagnostics.setLogger(std::move(*logger));
  MessagePart messages{diagnostics};

  struct Case {
    std::string lock;
    Mutex* mu;
  };
  for (const Case& c : {Case{"bus", &messages.mu()}, Case{"session", &sessionMu_}}) {
    SCOPED_TRACE(c.lock);
    SocketRequest ack = Request("messages.ack", {{"message_id", kMessageID}});
    std::unique_lock<Mutex> held(*c.mu);
    std::atomic<bool> threw{false};
    std::thread waiter([&] {
      try {
        MutexLock lock = c.lock == "bus" ? lockBusForSocketRequest(messages, ack)
                                         : timedLock(diagnostics, *c.mu, c.lock, ack);
      } catch (const std::runtime_error&) {
        threw = true;
      }
    });
    // Held until the wait is slow enough to be reported when it ends.
    const auto deadline = steady_clock::now() + 10s;
    // Looks for the lock name in raw text, since the only line that can reach lines for this lock
    // is its waiting line.
    auto waiting = [&] {
      for (const std::string& line : writer.lines.writes()) {
        if (line.find("\"lock\":\"" + c.lock + "\"") != std::string::npos) return true;
      }
      return false;
    };
    while (!waiting() && steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    held.unlock();
    waiter.join();
    EXPECT_TRUE(threw);
    // The report failed after the lock was taken: its holder let go of it.
    std::thread other([&] {
      // A non-blocking attempt from a fresh thread fails only if something still holds the mutex
      // after the waiter has been joined.
      std::unique_lock<Mutex> free(*c.mu, std::try_to_lock);
      EXPECT_TRUE(free.owns_lock());
    });
    other.join();
  }
}

// The "messages.list" request waits 300 ms for the bus lock and writes nothing. A Background
// context with no request writes nothing either. The same calls under a context that carries a
// "messages.release" request are timed.
TEST_F(TimedStageTest, UndiagnosedAndContextFreeLocksWriteNothing) {
  std::unique_lock<Mutex> held(messages_.mu());
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    MutexLock lock = lockBusForSocketRequest(messages_, Request("messages.list"));
    acquired = true;
  });
  std::this_thread::sleep_for(300ms);  // a wait long enough to be slow if it were diagnosed
  held.unlock();
  waiter.join();
  EXPECT_TRUE(acquired);

  Context plain = Context::Background();
  { MutexLock bus = lockBusForContext(messages_, plain); }
  EXPECT_FALSE(runSocketStageForContext(diagnostics_, plain, "local.stage", [] { return Status(Fail("x")); }));
  EXPECT_TRUE(Lines().empty());

  // The same calls with a diagnosed request in the context are timed.
  Context carried = contextWithSocketRequest(plain, Request("messages.release"));
  { MutexLock bus = lockBusForContext(messages_, carried); }
  // Exactly one line, for the failed stage. The uncontended bus lock wait is quick, so it writes
  // no lock line.
  EXPECT_FALSE(runSocketStageForContext(diagnostics_, carried, "local.stage", [] { return Status(Fail("x")); }));
  std::vector<SortedJSON> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["data"]["op"], "messages.release");
  EXPECT_EQ(lines[0]["data"]["error_kind"], "store_error");
}

TEST_F(TimedStageTest, InboxLookupAsStage) {
  ASSERT_NO_FATAL_FAILURE(OpenTheStore());
  Database& db = messages_.store()->db();
  // Rows are inserted by SQL directly. The recipient row ties the message to kProfile with the
  // delivery state "unclaimed".
  ASSERT_TRUE(db.Exec(
      "INSERT INTO messages (id, source, kind, thread_id, sender, profile, bot_name, body_format, "
      "body_content, refs_json, created_at, retention_bucket) VALUES ('" + kMessageID +
      "', 'local', 'message', NULL, '@bob', '" + kProfile +
      "', 'alpha-bot', 'markdown', 'hi', '{}', '2026-01-02T03:00:00.000000000Z', 'default')"));
  ASSERT_TRUE(db.Exec(
      "INSERT INTO message_recipients (message_id, profile, handle, delivery_state) VALUES ('" +
      kMessageID + "', '" + kProfile + "', '@" + kProfile + "', 'unclaimed')"));

  SocketRequest ack = Request("messages.ack", {{"message_id", kMessageID}});
  Result<MessageEnvelope> found =
      getInboxMessageForSocketRequest(messages_, kProfile, kMessageID, "local.get_message", ack);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->ID, kMessageID);
  EXPECT_EQ(found->Profile, kProfile);
  // A successful, quick lookup writes no line.
  EXPECT_TRUE(Lines().empty());

  // Another profile finds no row. The lookup fails with errMessageNotFound, and that failure is
  // still reported as a failed stage with "store_error".
  Result<MessageEnvelope> otherProfile =
      getInboxMessageForSocketRequest(messages_, "gamma-one.delta-two", kMessageID, "local.get_message", ack);
  ASSERT_FALSE(otherProfile);
  EXPECT_TRUE(otherProfile.error().Is(errMessageNotFound()));
  std::vector<SortedJSON> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["data"]["stage"], "local.get_message");
  EXPECT_EQ(lines[0]["data"]["ok"], false);
  EXPECT_EQ(lines[0]["data"]["error_kind"], "store_error");

  // Without a carried request the lookup runs plainly.
  Result<MessageEnvelope> plain = getInboxMessageForContext(messages_, Context::Background(), kProfile,
                                                            "msg_ZZZZZZZZZZZZZZZZZZZZZZZZ", "local.get_message");
  // A context with no request gives a plain lookup: the missing id fails without writing a line.
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().Is(errMessageNotFound()));
  Result<MessageEnvelope> carried = getInboxMessageForContext(
      messages_, contextWithSocketRequest(Context::Background(), ack), kProfile, kMessageID, "local.get_message");
  ASSERT_TRUE(carried);
  // The carried lookup succeeds quickly, so the count stays at the one earlier line.
  EXPECT_EQ(Lines().size(), 1u);
}

// The fixture never opens the store here, so the lookup fails. As a failed stage of an ack
// request, it writes one line.
TEST_F(TimedStageTest, InboxLookupWithoutAStoreFails) {
  Result<MessageEnvelope> got = getInboxMessageForSocketRequest(messages_, kProfile, kMessageID, "local.get_message",
                                                                Request("messages.ack"));
  ASSERT_FALSE(got);
  EXPECT_EQ(Lines().size(), 1u);
}

}  // namespace timed_stage_test
}  // namespace vantle::bus
