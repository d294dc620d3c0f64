/*
 * Tests how request fields and parameters are screened, how a context carries a request, which
 * levels and fields the end, write and lock-wait lines get, and whether watchdogs fire. The
 * fixture installs a logger that writes into a capture writer, so each test reads back what was
 * logged, parsed as JSON. Plain TEST cases call only functions that need no diagnostics part.
 * Watchdog tests arm real timers on the part's timer thread and poll the captured lines with
 * WaitForLine, because those lines are written from that other thread.
 */
#include "core/diagnostics.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "core/diagnostics_part.h"
#include "home/log.h"
#include "testing/capture_log_writer.h"
#include "testing/socket_operations.h"

namespace vantle::bus {
namespace diagnostics_test {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// kOwnerCap rides in every owner request's auth, and the tests search the raw log for it to prove
// no line ever carries it. The ids and the two-label profile have the forms that
// safeSocketStringParam accepts, as the table of cases below shows.
const std::string kOwnerCap = "cap_OwnerCapabilityValue0123456789";
const std::string kMessageID = "msg_AAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kOpID = "op_BBBBBBBBBBBBBBBBBBBBBBBB";
const std::string kProfile = "alpha-one.beta-two";

using CaptureWriter = ::vantle::testing::CaptureLogWriter;

// A diagnostics part whose log lines are captured; the writer and the clock
// are declared first so that they outlive the part and its timers.
class DiagnosticsTest : public ::testing::Test {
 protected:
  // The logger is installed before any watchdog is armed, which keeps the part's rule that it is
  // set before another thread uses it. ASSERT_TRUE in SetUp ends the test if the logger cannot be
  // made.
  void SetUp() override {
    Result<std::unique_ptr<structuredLogger>> logger =
        newStructuredLogger(&writer_, &clock_, Paths{});
    ASSERT_TRUE(logger) << logger.error().message();
    diagnostics_.setLogger(std::move(*logger));
  }

  // Each captured write is parsed as one JSON line, so the index of a line follows the order of
  // the log calls.
  std::vector<SortedJSON> Lines() {
    std::vector<SortedJSON> lines;
    for (const std::string& w : writer_.writes()) lines.push_back(SortedJSON::parse(w));
    return lines;
  }
  // Unparsed text is searched for secrets, so a capability is caught wherever it sits in a line,
  // not only in the fields a test inspects.
  std::string RawLog() {
    std::string all;
    for (const std::string& w : writer_.writes()) all += w;
    return all;
  }
  // Polls the captured lines until one satisfies pred or 10 s have passed.
  template <typename Pred>
  std::optional<SortedJSON> WaitForLine(Pred pred) {
    // The watchdog's line is written on the timer thread at some later moment, so the captured
    // writes are re-read on every pass. The 10 s bound only limits a failing test, which then gets
    // nullopt and fails its ASSERT_TRUE.
    auto deadline = steady_clock::now() + 10s;
    while (steady_clock::now() < deadline) {
      for (const SortedJSON& line : Lines()) {
        if (pred(line)) return line;
      }
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }

  // Members are destroyed in reverse order, so the writer and the clock outlive part_ and any
  // timer callback that is still writing. part_ is a unique_ptr so that a test can destroy the
  // part early; after part_.reset() the diagnostics_ reference dangles and must not be used.
  CaptureWriter writer_;
  FakeClock clock_{Time(std::chrono::sys_days{std::chrono::year{2026} / 1 / 2}) + 3h};
  std::unique_ptr<DiagnosticsPart> part_ = std::make_unique<DiagnosticsPart>();
  DiagnosticsPart& diagnostics_ = *part_;
};

// profilePresent follows whether a profile was given, so OwnerAuth() has none and
// OwnerAuth(kProfile) has one. The capability is always set, so every owner request holds a secret
// that must be screened out.
SocketAuth OwnerAuth(std::optional<std::string> profile = std::nullopt) {
  SocketAuth auth;
  auth.Mode = "owner";
  auth.Capability = kOwnerCap;
  auth.Profile = std::move(profile);
  auth.profilePresent = auth.Profile.has_value();
  return auth;
}

// Operation is looked up in the test operation table for the same Op, which decides whether a
// request is diagnosed. Passing std::nullopt as auth gives a request with no auth and authPresent
// false.
SocketRequest Request(std::string op, SortedJSON params = SortedJSON::object(),
                      std::optional<SocketAuth> auth = OwnerAuth()) {
  SocketRequest request;
  request.ID = "req_test-1";
  request.Op = std::move(op);
  request.Auth = std::move(auth);
  request.authPresent = request.Auth.has_value();
  request.Params = std::move(params);
  request.Operation = ::vantle::testing::TestSocketOperation(request.Op);
  return request;
}

// A request line as the server decodes and checks it.
CheckedSocketRequest Checked(std::string_view line) {
  // The same operation table as Request, so a line and a built request agree on which operations
  // are diagnosed.
  return checkSocketRequestLine(line, ::vantle::testing::TestSocketOperation);
}

// Only values of the exact form for their key come back; a capability-like token inside a value, a
// newline, a capital letter or a number is refused. Keys outside the four known ones are always
// refused.
TEST(SafeSocketStringParamTest, KeepsOnlyStringsOfTheKeysForm) {
  SortedJSON params = {
      {"message_id", kMessageID},
      {"op_id", kOpID},
      {"bot", "alpha-bot"},
      {"profile", kProfile},
  };
  struct Case {
    std::string name;
    std::string key;
    SortedJSON value;
    bool safe;
  };
  const std::vector<Case> cases = {
      {"message id", "message_id", kMessageID, true},
      {"message id number", "message_id", 42, false},
      {"message id empty", "message_id", "", false},
      {"message id too short", "message_id", "msg_short", false},
      {"message id with capability token", "message_id", "msg_cap_AAAAAAAAAAAAAAAAAAAAAAAA", false},
      {"message id with newline", "message_id", kMessageID + "\n", false},
      {"op id", "op_id", kOpID, true},
      {"op id in message form", "op_id", kMessageID, false},
      {"bot", "bot", "alpha-bot", true},
      {"bot too short", "bot", "ab", false},
      {"bot capital", "bot", "Alpha-bot", false},
      {"bot holding a claim id", "bot", "clm_x", false},
      {"profile", "profile", kProfile, true},
      {"profile capital", "profile", "Alpha-one.beta-two", false},
      {"profile one label", "profile", "alpha-one", false},
      {"other key", "reason", "a plain reason", false},
      {"capability key", "capability", kOwnerCap, false},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh object holding only its key, so no other parameter can affect the
    // result.
    SortedJSON p = {{c.key, c.value}};
    std::optional<std::string> got = safeSocketStringParam(p, c.key);
    EXPECT_EQ(got.has_value(), c.safe) << c.name;
    if (c.safe && got) {
      EXPECT_EQ(*got, c.value.get<std::string>()) << c.name;
    }
  }
  // A missing key gives nullopt, and so does params that is an array rather than an object.
  EXPECT_FALSE(safeSocketStringParam(params, "missing"));
  EXPECT_FALSE(safeSocketStringParam(SortedJSON::array({1}), "message_id"));
}

// The expected object holds the safe parameters but not body or the capability. The safe profile
// parameter replaces the session's own profile.
TEST(SocketRequestLogDataTest, ScreenedFieldsAndProfileReplacement) {
  SocketAuth session;
  session.Mode = "session";
  session.Capability = "cap_SessionCapabilityValue0123456";
  session.Profile = kProfile;
  session.SessionID = "sess_CCCCCCCCCCCCCCCCCCCCCCCC";
  session.SessionGeneration = "gen_DDDDDDDDDDDDDDDDDDDD";
  SocketRequest request = Request("messages.ack",
                                  {{"message_id", kMessageID},
                                   {"op_id", kOpID},
                                   {"bot", "alpha-bot"},
                                   {"body", "secret body"},
                                   {"profile", "gamma-one.delta-two"}},
                                  session);
  SortedJSON data = socketRequestLogData(request);
  EXPECT_EQ(data, (SortedJSON{{"request_id", "req_test-1"},
                              {"op", "messages.ack"},
                              {"auth_mode", "session"},
                              {"profile", "gamma-one.delta-two"},
                              {"session_id", "sess_CCCCCCCCCCCCCCCCCCCCCCCC"},
                              {"session_generation", "gen_DDDDDDDDDDDDDDDDDDDD"},
                              {"message_id", kMessageID},
                              {"op_id", kOpID},
                              {"bot", "alpha-bot"}}));

  // A profile parameter of the wrong form leaves the auth's profile in place;
  // a message id holding a capability-like token is left out.
  SocketRequest owner = Request("messages.renew",
                                {{"profile", "Gamma-one.delta-two"},
                                 {"message_id", "msg_cap_AAAAAAAAAAAAAAAAAAAAAAAA"}},
                                OwnerAuth(kProfile));
  // The profile "Gamma-one.delta-two" is refused for its capital letter, so the auth's kProfile
  // stays. The message id holding a cap_ token is dropped, and with it the whole message_id field.
  EXPECT_EQ(socketRequestLogData(owner), (SortedJSON{{"request_id", "req_test-1"},
                                                     {"op", "messages.renew"},
                                                     {"auth_mode", "owner"},
                                                     {"profile", kProfile}}));

  // No auth and undecoded params: only the id and the operation.
  SocketRequest bare = Request("messages.send", SortedJSON::object(), std::nullopt);
  // With Params cleared, the message_id in rawParams is not read, and no auth means no auth_mode
  // or profile, so only request_id and op remain.
  bare.Params.reset();
  bare.rawParams = SortedJSON{{"message_id", kMessageID}};
  EXPECT_EQ(socketRequestLogData(bare),
            (SortedJSON{{"request_id", "req_test-1"}, {"op", "messages.send"}}));
}

TEST(SocketRequestContextTest, CarriesOneRequestByValue) {
  Context background = Context::Background();
  EXPECT_EQ(socketRequestFromContext(background), nullptr);

  SocketRequest ack = Request("messages.ack", {{"message_id", kMessageID}});
  Context withAck = contextWithSocketRequest(background, ack);
  // Changing the caller's request after the call does not change what the context reports, so the
  // context holds its own copy.
  ack.Op = "changed";  // the context holds its own copy
  ASSERT_NE(socketRequestFromContext(withAck), nullptr);
  EXPECT_EQ(socketRequestFromContext(withAck)->Op, "messages.ack");
  EXPECT_EQ(socketRequestFromContext(background), nullptr);

  // Inside a diagnosed request, daemon work keeps logging under it.
  SocketRequest internal = Request("session.release_claims");
  internal.ID = "req_internal";
  // messages.ack is a diagnosed operation, so the outer request stays and the internal one is not
  // installed.
  Context kept = contextWithDiagnosticSocketRequest(withAck, internal);
  EXPECT_EQ(socketRequestFromContext(kept)->Op, "messages.ack");

  // Inside a request that is not diagnosed, or none, its own request is used.
  Context withList = contextWithSocketRequest(background, Request("messages.list"));
  // messages.list is not diagnosed, so the internal request replaces it in a child context while
  // withList itself still reports messages.list.
  Context replaced = contextWithDiagnosticSocketRequest(withList, internal);
  EXPECT_EQ(socketRequestFromContext(replaced)->Op, "session.release_claims");
  EXPECT_EQ(socketRequestFromContext(withList)->Op, "messages.list");
  Context fresh = contextWithDiagnosticSocketRequest(background, internal);
  EXPECT_EQ(socketRequestFromContext(fresh)->ID, "req_internal");

  // Cancellation still flows through a context that carries a request.
  auto [parent, cancel] = WithCancel(background);
  Context child = contextWithSocketRequest(parent, internal);
  cancel();
  EXPECT_TRUE(child.Done());
}

TEST_F(DiagnosticsTest, RequestEndLevelsAndErrorFields) {
  SocketRequest request = Request("messages.ack", {{"message_id", kMessageID}});
  SocketResponse ok{"req_test-1", true, OrderedJSON::object(), std::nullopt};
  SocketResponse refused{"req_test-1", false, std::nullopt,
                         SocketError{std::string(kForbidden), "not allowed", false}};

  // 999 ms stays info and 1000 ms turns to warn, so the slow threshold includes 1 s itself. The
  // refused response is warn at only 3 ms because it is an error.
  logSocketRequestEndAfter(diagnostics_, request, 999ms, ok);
  logSocketRequestEndAfter(diagnostics_, request, 1000ms, ok);
  logSocketRequestEndAfter(diagnostics_, request, 3ms, refused);
  // Measured from now, the duration is near zero, so an ok response through the timing overload is
  // logged at info.
  logSocketRequestEnd(diagnostics_, request, steady_clock::now(), ok);

  std::vector<SortedJSON> lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  for (const SortedJSON& line : lines) {
    EXPECT_EQ(line["msg"], "socket.request.end");
    EXPECT_EQ(line["data"]["request_id"], "req_test-1");
    EXPECT_EQ(line["data"]["message_id"], kMessageID);
  }
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_EQ(lines[0]["data"]["duration_ms"], 999);
  EXPECT_EQ(lines[0]["data"]["ok"], true);
  EXPECT_EQ(lines[1]["level"], "warn");
  EXPECT_EQ(lines[1]["data"]["duration_ms"], 1000);
  // A slow but successful response gets no error fields; only an error response adds error_code
  // and retryable.
  EXPECT_FALSE(lines[1]["data"].contains("error_code"));
  EXPECT_EQ(lines[2]["level"], "warn");
  EXPECT_EQ(lines[2]["data"]["ok"], false);
  EXPECT_EQ(lines[2]["data"]["error_code"], "FORBIDDEN");
  EXPECT_EQ(lines[2]["data"]["retryable"], false);
  EXPECT_EQ(lines[3]["level"], "info");
  EXPECT_EQ(RawLog().find(kOwnerCap), std::string::npos);
}

// Builds a raw line for a diagnosed ack that carries an owner capability; the id can be changed
// for each case.
std::string AckLine(const std::string& id = "req_ack-1") {
  return R"({"id":")" + id + R"(","op":"messages.ack","auth":{"mode":"owner","capability":")" +
         kOwnerCap + R"("},"params":{"message_id":")" + kMessageID + R"("}})";
}

TEST(SocketResponseWriteLogDataTest, DiagnosedAndReducedFields) {
  SocketResponse withID{"req_resp", true, std::nullopt, std::nullopt};
  SocketResponse noID{"", false, std::nullopt, std::nullopt};

  // noID has an empty id, so request_id comes from the line, and the checked ack line gives the
  // full screened fields.
  socketResponseWriteFields ack = socketResponseWriteLogData(Checked(AckLine()), noID);
  EXPECT_TRUE(ack.diagnosed);
  EXPECT_EQ(ack.data, (SortedJSON{{"request_id", "req_ack-1"},
                                  {"op", "messages.ack"},
                                  {"auth_mode", "owner"},
                                  {"message_id", kMessageID}}));

  struct Case {
    std::string name;
    std::string line;
    const SocketResponse* response;
    SortedJSON want;
  };
  // None of these lines is diagnosed. "not json" has no id, so request_id is absent; an unknown
  // operation becomes "invalid"; an id holding a cap_ token is left out. An ack line without
  // message_id fails checking and gets the reduced fields, but its operation is still known and
  // named.
  const std::vector<Case> cases = {
      {"health", R"({"id":"req_h","op":"health","params":{}})", &noID,
       {{"request_id", "req_h"}, {"op", "health"}}},
      {"response id first", R"({"id":"req_h","op":"health","params":{}})", &withID,
       {{"request_id", "req_resp"}, {"op", "health"}}},
      {"not a JSON object", "not json", &noID, {{"op", "unknown"}}},
      {"empty op", R"({"id":"req_e"})", &noID, {{"request_id", "req_e"}, {"op", "unknown"}}},
      {"unknown op", R"({"id":"req_u","op":"messages.explode"})", &noID,
       {{"request_id", "req_u"}, {"op", "invalid"}}},
      {"unsafe id", R"({"id":"req_x cap_AAAAAAAAAAAAAAAAAAAAAAAA","op":"health"})", &noID,
       {{"op", "health"}}},
      // A diagnosed operation whose line no longer validates gets the reduced fields.
      {"invalid diagnosed line", R"({"id":"req_v","op":"messages.ack","params":{}})", &noID,
       {{"request_id", "req_v"}, {"op", "messages.ack"}}},
  };
  for (const Case& c : cases) {
    socketResponseWriteFields got = socketResponseWriteLogData(Checked(c.line), *c.response);
    EXPECT_FALSE(got.diagnosed) << c.name;
    EXPECT_EQ(got.data, c.want) << c.name;
  }
}

TEST_F(DiagnosticsTest, ResponseWriteReportsDiagnosedWritesAndSlowOrFailedOthers) {
  SocketResponse ok{"", true, std::nullopt, std::nullopt};
  const std::string health = R"({"id":"req_h","op":"health","params":{}})";
  Error broken("write unix daemon.sock: broken pipe");

  // Of the five writes, the quick successful health write below 1 s is the only one that logs
  // nothing, so four lines are expected.
  logSocketResponseWrite(diagnostics_, socketResponseWriteLogData(Checked(health), ok), 999ms,
                         Ok());   // quick: nothing
  logSocketResponseWrite(diagnostics_, socketResponseWriteLogData(Checked(health), ok), 1200ms,
                         Ok());  // slow
  logSocketResponseWrite(diagnostics_, socketResponseWriteLogData(Checked(health), ok), 1ms,
                         Fail(broken));
  // An undecodable line that fails to write still gets a line with op "unknown" and no request_id.
  // The error message, which holds a path, appears in none of the expected fields, only
  // error_kind.
  logSocketResponseWrite(diagnostics_, socketResponseWriteLogData(Checked("not json"), ok), 1ms,
                         Fail(broken));
  // Diagnosed writes are logged even when quick and successful, at info, and carry the message id.
  logSocketResponseWrite(diagnostics_, socketResponseWriteLogData(Checked(AckLine()), ok), 5ms,
                         Ok());  // diagnosed: always

  std::vector<SortedJSON> lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  for (const SortedJSON& line : lines) EXPECT_EQ(line["msg"], "socket.response.write");
  EXPECT_EQ(lines[0]["level"], "warn");
  EXPECT_EQ(lines[0]["data"], (SortedJSON{{"request_id", "req_h"},
                                          {"op", "health"},
                                          {"phase", "complete"},
                                          {"duration_ms", 1200},
                                          {"ok", true}}));
  EXPECT_EQ(lines[1]["level"], "warn");
  EXPECT_EQ(lines[1]["data"], (SortedJSON{{"request_id", "req_h"},
                                          {"op", "health"},
                                          {"phase", "complete"},
                                          {"duration_ms", 1},
                                          {"ok", false},
                                          {"error_kind", "write_failed"}}));
  EXPECT_EQ(lines[2]["data"], (SortedJSON{{"op", "unknown"},
                                          {"phase", "complete"},
                                          {"duration_ms", 1},
                                          {"ok", false},
                                          {"error_kind", "write_failed"}}));
  EXPECT_EQ(lines[3]["level"], "info");
  EXPECT_EQ(lines[3]["data"]["op"], "messages.ack");
  EXPECT_EQ(lines[3]["data"]["message_id"], kMessageID);
  EXPECT_EQ(lines[3]["data"]["ok"], true);
  EXPECT_EQ(RawLog().find(kOwnerCap), std::string::npos);
}

TEST_F(DiagnosticsTest, ResponseWriteWatchdogFiresOnlyForDiagnosedRequests) {
  SocketResponse ok{"", true, std::nullopt, std::nullopt};
  // Not diagnosed: nothing is armed.
  socketWatchdogStop none = startSocketResponseWriteWatchdog(
      diagnostics_,
      socketResponseWriteLogData(Checked(R"({"id":"req_h","op":"health","params":{}})"), ok),
      steady_clock::now() - 5s);
  EXPECT_FALSE(none.armed());

  // A write that began 990 ms ago is reported as still waiting once 1 s has passed.
  socketWatchdogStop stop =
      startSocketResponseWriteWatchdog(
      diagnostics_, socketResponseWriteLogData(Checked(AckLine()), ok), steady_clock::now() - 990ms);
  EXPECT_TRUE(stop.armed());
  std::optional<SortedJSON> line = WaitForLine([](const SortedJSON& l) {
    return l["msg"] == "socket.response.write" && l["data"]["phase"] == "waiting";
  });
  ASSERT_TRUE(line);
  EXPECT_EQ(line->at("level"), "warn");
  EXPECT_GE(line->at("data")["duration_ms"].get<long long>(), 1000);
  EXPECT_EQ(line->at("data")["request_id"], "req_ack-1");
  // Stopping after the timer has fired only clears armed.
  stop();  // after firing: harmless
  EXPECT_FALSE(stop.armed());
}

TEST_F(DiagnosticsTest, LockWaitReportThreshold) {
  SocketRequest ack = Request("messages.ack", {{"message_id", kMessageID}});
  // The two calls show each condition alone: 249 ms is below the threshold, and messages.list is
  // not diagnosed even at 400 ms.
  logSocketLockWait(diagnostics_, "bus", 249ms, ack);
  logSocketLockWait(diagnostics_, "session", 400ms, Request("messages.list"));
  EXPECT_TRUE(Lines().empty());

  // Exactly 250 ms is reported, and duration_ms 250 comes from truncating to whole milliseconds.
  logSocketLockWait(diagnostics_, "bus", 250ms, ack);
  std::vector<SortedJSON> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "warn");
  EXPECT_EQ(lines[0]["msg"], "socket.lock_wait_slow");
  EXPECT_EQ(lines[0]["data"], (SortedJSON{{"request_id", "req_test-1"},
                                          {"op", "messages.ack"},
                                          {"auth_mode", "owner"},
                                          {"message_id", kMessageID},
                                          {"lock", "bus"},
                                          {"phase", "acquired"},
                                          {"duration_ms", 250}}));
}

TEST_F(DiagnosticsTest, StoppedLockWaitWatchdogNeverFires) {
  EXPECT_FALSE(startSocketLockWaitWatchdog(diagnostics_, "bus", steady_clock::now(), Request("messages.list"))
                   .armed());

  SocketRequest stopped = Request("messages.ack");
  stopped.ID = "req_stopped";
  SocketRequest sentinel = Request("messages.ack");
  sentinel.ID = "req_sentinel";
  monotonicTime start = steady_clock::now();
  // The stopped timer's deadline is start + 250 ms.
  socketWatchdogStop stop = startSocketLockWaitWatchdog(diagnostics_, "session", start, stopped);
  ASSERT_TRUE(stop.armed());
  stop();
  // The sentinel's deadline comes later; once it has fired, the stopped timer
  // would have fired before it.
  socketWatchdogStop later = startSocketLockWaitWatchdog(diagnostics_, "session", start + 50ms, sentinel);
  ASSERT_TRUE(WaitForLine([](const SortedJSON& l) { return l["data"]["request_id"] == "req_sentinel"; }));
  std::vector<SortedJSON> lines = Lines();
  // One line, the sentinel's, shows the stopped timer never fired.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["data"]["lock"], "session");
  EXPECT_EQ(lines[0]["data"]["phase"], "waiting");
  EXPECT_GE(lines[0]["data"]["duration_ms"].get<long long>(), 250);
}

TEST_F(DiagnosticsTest, TimersOutstandingWhenTheDaemonGoesAwayNeverFire) {
  // An armed watchdog and its stop outlive the diagnostics part: the timers
  // die with the part, before its logger, and stopping afterwards is harmless.
  socketWatchdogStop stop =
      startSocketLockWaitWatchdog(diagnostics_, "bus", steady_clock::now(), Request("messages.ack"));
  ASSERT_TRUE(stop.armed());
  // Destroying the part destroys timers_ before logger_, so the pending timer is dropped and never
  // writes. The handle in stop outlives the queue, and calling it afterwards must do nothing.
  part_.reset();
  stop();
  EXPECT_TRUE(Lines().empty());
}

}  // namespace diagnostics_test
}  // namespace vantle::bus
