/*
 * Tests the field builders directly, and tests each event writer through a daemon record whose
 * structured logger writes into an in-memory capturing writer. The fixture keeps a count of lines
 * already seen, so each check reads exactly the one line the last call wrote. Tests that write
 * more than one line per call must move that count forward themselves. A separate test builds a
 * daemon with no logger, to show that writers then do nothing.
 */
#include "daemon/log_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/notification_client.h"
#include "testing/temp_dir.h"
#include "testing/capture_log_writer.h"

namespace vantle::bus {
namespace log_events_test {

using CaptureWriter = ::vantle::testing::CaptureLogWriter;

// A daemon record whose log goes to a capturing writer.
class LogEventsTest : public ::testing::Test {
 protected:
  // The logger is attached after the daemon record exists because it needs the record's resolved
  // paths. Until setLogger runs, every writer would drop its line.
  void SetUp() override {
    DaemonOptions options;
    options.Paths = *ResolvePaths(tmp_.Join("vantle"));
    daemon_ = newDaemonRecord(std::move(options));
    auto logger = newStructuredLogger(&writer_, nullptr, daemon_->paths);
    ASSERT_TRUE(logger);
    daemon_->diagnostics.setLogger(std::move(*logger));
  }

  // The only line written since the last call.
  SortedJSON OnlyLine() {
    std::vector<SortedJSON> lines = writer_.Lines();
    // Expects exactly one new line since the last read, then syncs seen_ to the real count so one
    // miscount does not make every later check fail.
    EXPECT_EQ(lines.size(), seen_ + 1);
    seen_ = lines.size();
    // An empty writer returns a null JSON value, so the caller's field checks fail instead of
    // indexing past the end.
    return lines.empty() ? SortedJSON() : lines.back();
  }

  // A TTL of 0 leaves lease_ttl_ms out of the operation fields, and 30000 puts it in; the tests
  // use both values.
  static CloudNotificationClaimOperation Op(long long ttl) {
    CloudNotificationClaimOperation op;
    op.OpID = "op_1";
    op.Operation = "release";
    op.Profile = "acme.reviewer";
    op.LocalMessageID = "msg_1";
    op.Attempts = 2;
    op.LeaseTTLMs = ttl;
    return op;
  }

  static SocketRequest Request() {
    SocketRequest request;
    request.ID = "req_1";
    request.Op = "messages.release";
    // The capability is a marker searched for in the encoded output. The auth profile differs from
    // the operation's profile so tests can tell which one a field came from.
    request.Auth = SocketAuth{.Mode = "owner", .Capability = "secret-capability", .Profile = "acme.other"};
    return request;
  }

  testing::TempDir tmp_;
  CaptureWriter writer_;
  std::shared_ptr<Daemon> daemon_;
  size_t seen_ = 0;
};

// Sets every field, including sender, recipients, thread, body, claim holder and read time, so the
// field-set test can show those are left out.
MessageEnvelope FullMessage() {
  MessageEnvelope m;
  m.ID = "msg_1";
  m.Kind = "message";
  m.Source = "local";
  m.Profile = "acme.reviewer";
  m.BotName = "reviewer";
  m.From = "@acme.sender";
  m.To = {"@acme.reviewer"};
  m.ThreadID = "thr_1";
  m.Body = {"markdown", "private body"};
  m.Delivery.State = "claimed";
  m.Delivery.ClaimHolder = "session:sess_1:gen_1";
  m.Delivery.SessionID = "sess_1";
  m.Delivery.SessionGeneration = "gen_1";
  m.Delivery.SessionScope = {"profile", "acme.reviewer"};
  m.Delivery.LeaseExpiresAt = "2024-01-01T00:00:00.000000000Z";
  m.Delivery.ReadAt = "2024-01-01T00:00:00.000000000Z";
  return m;
}

TEST(LogDataTest, MessageFieldsLeaveOutSenderBodyAndHolder) {
  SortedJSON full = messageLogData(FullMessage());
  EXPECT_EQ(full, SortedJSON::parse(R"({"message_id":"msg_1","profile":"acme.reviewer","bot_name":"reviewer",
      "source":"local","kind":"message","delivery_state":"claimed",
      "lease_expires_at":"2024-01-01T00:00:00.000000000Z","session_id":"sess_1","session_generation":"gen_1",
      "session_scope_type":"profile","session_scope_id":"acme.reviewer"})"));

  MessageEnvelope bare = FullMessage();
  // Replacing the whole delivery clears every optional key, and only delivery_state remains beside
  // the five routing fields.
  bare.Delivery = MessageDelivery{.State = "unclaimed"};
  EXPECT_EQ(messageLogData(bare), SortedJSON::parse(R"({"message_id":"msg_1","profile":"acme.reviewer",
      "bot_name":"reviewer","source":"local","kind":"message","delivery_state":"unclaimed"})"));
}

TEST(LogDataTest, SessionFieldsAreAlwaysPresent) {
  // Unset record fields still appear as empty strings; the session field set never drops a key.
  SessionRecord s{.SessionID = "sess_1", .Profile = "acme.reviewer", .Generation = "gen_1", .State = "alive"};
  EXPECT_EQ(sessionLogData(s), SortedJSON::parse(R"({"profile":"acme.reviewer","bot_name":"","session_id":"sess_1",
      "session_generation":"gen_1","scope_type":"","scope_id":"","state":"alive","session_name":"",
      "pane_target":""})"));
}

TEST(LogDataTest, ClaimHolderType) {
  EXPECT_EQ(claimHolderType(std::nullopt), "");
  EXPECT_EQ(claimHolderType(""), "");
  EXPECT_EQ(claimHolderType("session:sess_1:gen_1"), "session");
  EXPECT_EQ(claimHolderType("owner:acme.reviewer"), "owner");
  // Matching is case-sensitive, so a capitalised prefix counts as "other".
  EXPECT_EQ(claimHolderType("Owner:acme.reviewer"), "other");
  // Without the colon, "sessions" is not a session holder.
  EXPECT_EQ(claimHolderType("sessions"), "other");
}

// The kinds checked here: a wrapped ended-before-response error gives "deadline"; an uncertain
// response, with detail or paired with a retryable HTTP status, gives "ambiguous"; a bare or
// wrapped HTTP error gives "http_<status>"; anything else gives "error".
TEST(LogDataTest, CloudMutationErrorKind) {
  const Error uncertain = errNotificationMutationResponseUncertain();
  const Error ended = errNotificationMutationEndedBeforeResponse();
  EXPECT_EQ(cloudMutationErrorKind(std::optional<Error>()), "");
  EXPECT_EQ(cloudMutationErrorKind(Error::Wrap("release", ended)), "deadline");
  EXPECT_EQ(cloudMutationErrorKind(Error::WithDetail(uncertain, "connection reset")), "ambiguous");
  for (int status : {408, 425, 429, 500, 503}) {
    EXPECT_EQ(cloudMutationErrorKind(Error::Pair(uncertain, notificationHTTPError(status))), "ambiguous");
  }
  EXPECT_EQ(cloudMutationErrorKind(notificationHTTPError(409)), "http_409");
  EXPECT_EQ(cloudMutationErrorKind(Error::Wrap("release notification", notificationHTTPError(404))), "http_404");
  EXPECT_EQ(cloudMutationErrorKind(Error("disk full")), "error");
}

TEST_F(LogEventsTest, OperationFieldsReplaceRequestFields) {
  // Operation fields win over request fields: profile, message_id and attempt come from the
  // operation, while request_id and op stay the request's.
  SortedJSON data = cloudClaimOperationLogData(Request(), Op(0));
  EXPECT_EQ(data["request_id"], "req_1");
  EXPECT_EQ(data["op"], "messages.release");
  EXPECT_EQ(data["profile"], "acme.reviewer");  // the operation's, not the auth's
  EXPECT_EQ(data["operation"], "release");
  EXPECT_EQ(data["op_id"], "op_1");
  EXPECT_EQ(data["message_id"], "msg_1");
  EXPECT_EQ(data["attempt"], 2);
  EXPECT_FALSE(data.contains("lease_ttl_ms"));
  EXPECT_EQ(EncodeJSON(data).find("secret-capability"), std::string::npos);
  EXPECT_EQ(cloudClaimOperationLogData(Request(), Op(30000))["lease_ttl_ms"], 30000);
}

TEST_F(LogEventsTest, RemoteEndLevelFollowsErrorAndDuration) {
  struct Case {
    Duration duration;
    std::optional<Error> err;
    std::string level;
  };
  // Boundary cases: 999 ms without error stays info, exactly 1 s turns warn, and any error turns
  // warn even at 12 ms.
  const Case cases[] = {
      {std::chrono::milliseconds(999), std::nullopt, "info"},
      {std::chrono::seconds(1), std::nullopt, "warn"},
      {std::chrono::milliseconds(12), notificationHTTPError(409), "warn"},
  };
  for (const Case& c : cases) {
    logCloudMutationRemoteEnd(*daemon_, Request(), Op(0), c.duration, c.err);
    SortedJSON line = OnlyLine();
    EXPECT_EQ(line["msg"], "notification.cloud_mutation.remote_end");
    EXPECT_EQ(line["level"], c.level);
    const SortedJSON& data = line["data"];
    EXPECT_EQ(data["duration_ms"], std::chrono::duration_cast<std::chrono::milliseconds>(c.duration).count());
    EXPECT_EQ(data["ok"], !c.err);
    if (c.err) {
      EXPECT_EQ(data["error_kind"], "http_409");
    } else {
      EXPECT_FALSE(data.contains("error_kind"));
    }
  }
  // Durations are truncated to whole milliseconds, not rounded: 1999 µs is logged as 1.
  logCloudMutationRemoteEnd(*daemon_, Request(), Op(0), std::chrono::microseconds(1999), std::nullopt);
  EXPECT_EQ(OnlyLine()["data"]["duration_ms"], 1);  // truncated
}

TEST_F(LogEventsTest, CloudMutationEvents) {
  logCloudMutationStart(*daemon_, Request(), Op(5));
  SortedJSON start = OnlyLine();
  EXPECT_EQ(start["msg"], "notification.cloud_mutation.start");
  EXPECT_EQ(start["level"], "info");
  // The start line's data is exactly the operation field set, with nothing added.
  EXPECT_EQ(start["data"], cloudClaimOperationLogData(Request(), Op(5)));

  logCloudMutationLocalComplete(*daemon_, Request(), Op(0), std::chrono::milliseconds(7));
  SortedJSON complete = OnlyLine();
  EXPECT_EQ(complete["msg"], "notification.cloud_mutation.local_complete");
  EXPECT_EQ(complete["level"], "info");
  EXPECT_EQ(complete["data"]["duration_ms"], 7);

  logCloudMutationFailed(*daemon_, Request(), Op(0),
                         Error::Pair(errNotificationMutationResponseUncertain(), notificationHTTPError(503)));
  SortedJSON failed = OnlyLine();
  EXPECT_EQ(failed["msg"], "notification.cloud_mutation.failed");
  EXPECT_EQ(failed["level"], "warn");
  EXPECT_EQ(failed["data"]["error_kind"], "ambiguous");
}

TEST_F(LogEventsTest, MessageEvents) {
  MessageEnvelope m = FullMessage();
  logLocalBusWrite(*daemon_, m, "out_1", "acme.sender", "sender", true);
  SortedJSON write = OnlyLine();
  EXPECT_EQ(write["msg"], "bus.local_write");
  EXPECT_EQ(write["level"], "info");
  SortedJSON expected = messageLogData(m);
  expected["outbox_id"] = "out_1";
  expected["from_profile"] = "acme.sender";
  expected["from_bot"] = "sender";
  expected["replayed"] = true;
  EXPECT_EQ(write["data"], expected);

  logLeaseAcquired(*daemon_, m, "refresh");
  EXPECT_EQ(OnlyLine()["data"]["mode"], "refresh");
  logLeaseRenewed(*daemon_, m);
  EXPECT_EQ(OnlyLine()["msg"], "lease.renewed");

  // Each holder is logged through the same message; the raw holder text must not show up anywhere
  // in the encoded line.
  for (const auto& [holder, type] : {std::pair<std::optional<std::string>, std::string>{std::nullopt, ""},
                                     {"owner:acme.reviewer", "owner"}, {"robot:x", "other"}}) {
    m.Delivery.ClaimHolder = holder;
    logMessageReceived(*daemon_, m);
    SortedJSON line = OnlyLine();
    EXPECT_EQ(line["msg"], "message.received");
    EXPECT_EQ(line["data"]["claim_holder_type"], type);
    EXPECT_EQ(EncodeJSON(line).find("robot:x"), std::string::npos);
  }

  logMessageProxied(*daemon_, "ack", m);
  EXPECT_EQ(OnlyLine()["msg"], "message.ack_proxied");
  logMessageProxied(*daemon_, "release", m);
  EXPECT_EQ(OnlyLine()["msg"], "message.release_proxied");
}

TEST_F(LogEventsTest, SessionEvents) {
  SessionRecord s{.SessionID = "sess_1", .Profile = "acme.reviewer", .BotName = "reviewer", .State = "stale"};
  const SortedJSON fields = sessionLogData(s);

  // With restarted=true one call writes two lines, so OnlyLine cannot be used; seen_ is moved by
  // hand to keep later reads lined up.
  logSessionStarted(*daemon_, s, true);
  std::vector<SortedJSON> lines = writer_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  seen_ = 2;
  EXPECT_EQ(lines[0]["msg"], "session.started");
  EXPECT_EQ(lines[1]["msg"], "session.restarted");
  EXPECT_EQ(lines[0]["data"], fields);
  EXPECT_EQ(lines[1]["data"], fields);
  logSessionStarted(*daemon_, s, false);
  EXPECT_EQ(OnlyLine()["msg"], "session.started");

  // An error whose code is empty still makes the stale line a warning and still writes error_code
  // as "".
  const SocketError emptyCode{"", "", false};
  logSessionStale(*daemon_, s, "duplicate_live_session_fenced", {"msg_1", "msg_2"}, emptyCode);
  SortedJSON stale = OnlyLine();
  EXPECT_EQ(stale["level"], "warn");
  EXPECT_EQ(stale["data"]["error_code"], "");
  EXPECT_EQ(stale["data"]["released_messages"], 2);
  EXPECT_EQ(stale["data"]["reason"], "duplicate_live_session_fenced");
  // Without an error the stale line drops to info and has no error_code key.
  logSessionStale(*daemon_, s, "tmux_session_missing", {}, std::nullopt);
  SortedJSON quiet = OnlyLine();
  EXPECT_EQ(quiet["level"], "info");
  EXPECT_FALSE(quiet["data"].contains("error_code"));

  // Unlike the stale event, the startup-instruction event leaves error_code out for an empty code,
  // so its data equals the bare session fields.
  logStartupInstructionFailed(*daemon_, s, emptyCode);
  SortedJSON startup = OnlyLine();
  EXPECT_EQ(startup["msg"], "tmux.startup_instruction_failed");
  EXPECT_EQ(startup["level"], "warn");
  EXPECT_EQ(startup["data"], fields);
  logStartupInstructionFailed(*daemon_, s, SocketError{"PANE_BUSY", "busy", true});
  EXPECT_EQ(OnlyLine()["data"]["error_code"], "PANE_BUSY");

  // previous_state, reason, released_messages and live_before_stop are added on top of the session
  // fields, which stay unchanged.
  logSessionDead(*daemon_, s, "alive", "session_stopped", 3, true);
  SortedJSON dead = OnlyLine();
  EXPECT_EQ(dead["level"], "info");
  SortedJSON expected = fields;
  expected["previous_state"] = "alive";
  expected["reason"] = "session_stopped";
  expected["released_messages"] = 3;
  expected["live_before_stop"] = true;
  EXPECT_EQ(dead["data"], expected);
}

TEST_F(LogEventsTest, NudgeEvents) {
  SessionRecord s{.SessionID = "sess_1", .Profile = "acme.reviewer"};
  logNudgeAttempted(*daemon_, s, "msg_1");
  SortedJSON attempted = OnlyLine();
  EXPECT_EQ(attempted["msg"], "tmux.nudge_attempted");
  EXPECT_EQ(attempted["data"]["message_id"], "msg_1");
  logNudgeSucceeded(*daemon_, s, "msg_1");
  EXPECT_EQ(OnlyLine()["msg"], "tmux.nudge_succeeded");

  // An empty error code is left out rather than written as "".
  logNudgeFailed(*daemon_, s, "msg_1", "paste", "");
  SortedJSON failed = OnlyLine();
  EXPECT_EQ(failed["level"], "warn");
  EXPECT_EQ(failed["data"]["stage"], "paste");
  EXPECT_FALSE(failed["data"].contains("error_code"));
  logNudgeFailed(*daemon_, s, "msg_1", "enter", "PANE_BUSY");
  EXPECT_EQ(OnlyLine()["data"]["error_code"], "PANE_BUSY");
}

TEST_F(LogEventsTest, StoreFailureCarriesRequestFieldsAndErrorText) {
  SocketRequest request = Request();
  // The message_id from the request params is carried into the store-failure line through the
  // request's log fields.
  request.Params = SortedJSON{{"message_id", "msg_" + std::string(20, 'm')}};
  logMessageStoreFailed(*daemon_, request,
                        Error::Wrap("ack message", Error("database or disk is full")));
  SortedJSON line = OnlyLine();
  EXPECT_EQ(line["msg"], "message.store_failed");
  EXPECT_EQ(line["level"], "warn");
  EXPECT_EQ(line["data"]["op"], "messages.release");
  EXPECT_EQ(line["data"]["request_id"], "req_1");
  EXPECT_EQ(line["data"]["profile"], "acme.other");
  EXPECT_EQ(line["data"]["message_id"], "msg_" + std::string(20, 'm'));
  // The wrapped error keeps its full chained text, prefix included.
  EXPECT_EQ(line["data"]["error"], "ack message: database or disk is full");

  // A text with a credential-like value in it is not written.
  logMessageStoreFailed(*daemon_, request, Error("no row for cap_" + std::string(20, 'c')));
  EXPECT_EQ(OnlyLine()["data"]["error"], kWithheldStoreErrorText);
  // Searches everything this fixture has written so far, not just the last line, so an earlier
  // line leaking either value would also fail.
  EXPECT_EQ(writer_.Text().find("cap_"), std::string::npos);
  EXPECT_EQ(writer_.Text().find("secret-capability"), std::string::npos);
}

TEST(LogEventsNoLoggerTest, WritesNothingWithoutALogger) {
  testing::TempDir tmp;
  Result<Paths> paths = ResolvePaths(tmp.Join("home"));
  ASSERT_TRUE(paths) << paths.error().message();
  ASSERT_TRUE(EnsureBaseDirs(*paths));
  DaemonOptions options;
  options.Paths = *paths;
  // Built directly rather than through newDaemonRecord, and no logger is ever set, so logger() is
  // null.
  Daemon d(std::move(options));
  ASSERT_EQ(d.diagnostics.logger(), nullptr);
  logLeaseRenewed(d, FullMessage());  // must not crash
  // Nothing reached the home's log directory either.
  std::error_code ec;
  // A log directory that is missing or empty both count as nothing written; ec is checked
  // afterwards so a filesystem error cannot pass as an empty directory.
  EXPECT_TRUE(!std::filesystem::exists(paths->Logs, ec) || std::filesystem::is_empty(paths->Logs, ec))
      << paths->Logs;
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace log_events_test
}  // namespace vantle::bus
