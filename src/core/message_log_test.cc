/*
 * Tests the message event log. messageLogData must keep only routing and delivery fields and omit
 * unset optional ones, and claimHolderType must classify holders by exact prefix. Each writer must
 * emit one line with its event name, level and fields. Store errors that look as if they carry a
 * credential must be withheld, and nothing may be written when there is no logger. The fixture
 * captures lines, which each check reads back with OnlyLine.
 */
#include "core/message_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/captured_diagnostics.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace message_log_test {

// A diagnostics part whose log goes to a capturing writer.
class MessageLogTest : public ::testing::Test {
 protected:
  static SocketRequest Request() { return testing::LoggedOwnerRequest(); }

  testing::TempDir tmp_;
  // Declared after tmp_, so the temporary directory exists before the captured diagnostics is
  // built from paths under it.
  testing::CapturedDiagnostics log_{*ResolvePaths(tmp_.Join("vantle"))};
};

// Sets every envelope and delivery field, including sender, recipients, thread, body, claim holder
// and read time, so the tests can show which of them messageLogData leaves out.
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

TEST(MessageLogDataTest, MessageFieldsLeaveOutSenderBodyAndHolder) {
  SortedJSON full = messageLogData(FullMessage());
  EXPECT_EQ(full, SortedJSON::parse(R"({"message_id":"msg_1","profile":"acme.reviewer","bot_name":"reviewer",
      "source":"local","kind":"message","delivery_state":"claimed",
      "lease_expires_at":"2024-01-01T00:00:00.000000000Z","session_id":"sess_1","session_generation":"gen_1",
      "session_scope_type":"profile","session_scope_id":"acme.reviewer"})"));

  // Replacing Delivery with only a State drops all five optional delivery keys.
  MessageEnvelope bare = FullMessage();
  bare.Delivery = MessageDelivery{.State = "unclaimed"};
  EXPECT_EQ(messageLogData(bare), SortedJSON::parse(R"({"message_id":"msg_1","profile":"acme.reviewer",
      "bot_name":"reviewer","source":"local","kind":"message","delivery_state":"unclaimed"})"));
}

TEST(MessageLogDataTest, ClaimHolderType) {
  EXPECT_EQ(claimHolderType(std::nullopt), "");
  EXPECT_EQ(claimHolderType(""), "");
  EXPECT_EQ(claimHolderType("session:sess_1:gen_1"), "session");
  EXPECT_EQ(claimHolderType("owner:acme.reviewer"), "owner");
  // These fall through to "other" because the match is case-sensitive and needs the full
  // "session:" or "owner:" prefix.
  EXPECT_EQ(claimHolderType("Owner:acme.reviewer"), "other");
  EXPECT_EQ(claimHolderType("sessions"), "other");
}

TEST_F(MessageLogTest, MessageEvents) {
  MessageEnvelope m = FullMessage();
  logLocalBusWrite(log_.diagnostics, m, "out_1", "acme.sender", "sender", true);
  SortedJSON write = log_.OnlyLine();
  EXPECT_EQ(write["msg"], "bus.local_write");
  EXPECT_EQ(write["level"], "info");
  SortedJSON expected = messageLogData(m);
  expected["outbox_id"] = "out_1";
  expected["from_profile"] = "acme.sender";
  expected["from_bot"] = "sender";
  expected["replayed"] = true;
  EXPECT_EQ(write["data"], expected);

  logLeaseAcquired(log_.diagnostics, m, "refresh");
  EXPECT_EQ(log_.OnlyLine()["data"]["mode"], "refresh");
  logLeaseRenewed(log_.diagnostics, m);
  EXPECT_EQ(log_.OnlyLine()["msg"], "lease.renewed");
  logLeaseReplayIgnored(log_.diagnostics, m);
  SortedJSON ignored = log_.OnlyLine();
  EXPECT_EQ(ignored["msg"], "lease.replay_ignored");
  EXPECT_EQ(ignored["level"], "info");
  EXPECT_EQ(ignored["data"], messageLogData(m));

  // Each holder is tried in turn on the same message. Every line is also checked so that an
  // unrecognised holder's text appears nowhere in the encoded line, not just outside
  // claim_holder_type.
  for (const auto& [holder, type] : {std::pair<std::optional<std::string>, std::string>{std::nullopt, ""},
                                     {"owner:acme.reviewer", "owner"}, {"robot:x", "other"}}) {
    m.Delivery.ClaimHolder = holder;
    logMessageReceived(log_.diagnostics, m);
    SortedJSON line = log_.OnlyLine();
    EXPECT_EQ(line["msg"], "message.received");
    EXPECT_EQ(line["data"]["claim_holder_type"], type);
    EXPECT_EQ(EncodeJSON(line).find("robot:x"), std::string::npos);
  }

  logMessageProxied(log_.diagnostics, "ack", m);
  EXPECT_EQ(log_.OnlyLine()["msg"], "message.ack_proxied");
  logMessageProxied(log_.diagnostics, "release", m);
  EXPECT_EQ(log_.OnlyLine()["msg"], "message.release_proxied");
}

TEST_F(MessageLogTest, StoreFailureCarriesRequestFieldsAndErrorText) {
  SocketRequest request = Request();
  // The message_id param is expected back in the line's data, through the request's log fields
  // rather than the envelope.
  request.Params = SortedJSON{{"message_id", "msg_" + std::string(20, 'm')}};
  logMessageStoreFailed(log_.diagnostics, request,
                        Error::Wrap("ack message", Error("database or disk is full")));
  SortedJSON line = log_.OnlyLine();
  EXPECT_EQ(line["msg"], "message.store_failed");
  EXPECT_EQ(line["level"], "warn");
  // op, request_id and profile come from the logged owner request, not from the error.
  EXPECT_EQ(line["data"]["op"], "messages.release");
  EXPECT_EQ(line["data"]["request_id"], "req_1");
  EXPECT_EQ(line["data"]["profile"], "acme.other");
  EXPECT_EQ(line["data"]["message_id"], "msg_" + std::string(20, 'm'));
  // The wrapped error is written whole, with the outer context first and ": " before the inner
  // text.
  EXPECT_EQ(line["data"]["error"], "ack message: database or disk is full");

  // A text with a credential-like value in it is not written.
  logMessageStoreFailed(log_.diagnostics, request, Error("no row for cap_" + std::string(20, 'c')));
  EXPECT_EQ(log_.OnlyLine()["data"]["error"], kWithheldStoreErrorText);
  // The writer's full text is searched, not just the parsed line, so no copy of the withheld value
  // may appear anywhere in the output.
  EXPECT_EQ(log_.writer.Text().find("cap_"), std::string::npos);
  EXPECT_EQ(log_.writer.Text().find("secret-capability"), std::string::npos);
}

TEST(MessageLogNoLoggerTest, WritesNothingWithoutALogger) {
  testing::TempDir tmp;
  Result<Paths> paths = ResolvePaths(tmp.Join("home"));
  ASSERT_TRUE(paths) << paths.error().message();
  ASSERT_TRUE(EnsureBaseDirs(*paths));
  DiagnosticsPart diagnostics;
  ASSERT_EQ(diagnostics.logger(), nullptr);
  logLeaseRenewed(diagnostics, FullMessage());  // must not crash
  // Nothing reached the home's log directory either.
  std::error_code ec;
  // Logs may be absent or exist empty; either shows that nothing was written.
  EXPECT_TRUE(!std::filesystem::exists(paths->Logs, ec) || std::filesystem::is_empty(paths->Logs, ec))
      << paths->Logs;
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace message_log_test
}  // namespace vantle::bus
