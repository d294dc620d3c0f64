/*
 * Tests the live-stream connection helpers against FakeLiveEvents: exact events URLs from base
 * URLs and cursors, header token matching, the request lines of the opening, the error text for
 * each kind of refused reply, the loopback-only rule for plain ws, TLS name checks, cancellation
 * and the client's limit, and server frames of each length form. WsClient builds the client for
 * each dial, with an environment that reads as empty and an optional CA file for the TLS server.
 */
#include "sync/live_websocket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "net/loopback_resolve.h"
#include "net/websocket_frame.h"
#include "testing/fake_live_events.h"
#include "testing/temp_dir.h"
#include "testing/test_certificate.h"

namespace vantle::sync {
namespace live_websocket_test {

using testing::FakeLiveEvents;

constexpr char kWsKey[] = "vsk.live-key";
constexpr auto kWsWait = std::chrono::seconds(10);

// A client that sees no proxy variable, resolves with the system, and trusts
// caFile when one is given.
SyncHTTPClient WsClient(const std::string& caFile = "",
                        std::chrono::nanoseconds limit = std::chrono::seconds(60)) {
  NetworkSettings settings;
  // Every environment variable reads as empty, so a proxy set on the test machine cannot change
  // where dials go.
  settings.Environment = [](std::string_view) { return std::string(); };
  settings.Resolver = SystemHostResolver();
  settings.TLS.CAFile = caFile;
  // A 60 s default limit; the timeout test passes 200 ms to show the limit alone ends a stalled
  // handshake.
  return SyncHTTPClient(std::make_shared<const HTTPClient>(settings), limit);
}

// Folds success and failure into one string so each case compares against a single expected text.
std::string WsOutcome(const Result<WebSocketStream>& r) { return r ? "ok" : r.error().message(); }

TEST(LiveWebSocketTest, EventsURLFromTheBaseURLAndCursor) {
  struct Case {
    std::string base;
    std::string cursor;
    std::string want;
  };
  // Cases: trailing slashes trimmed, an upper-case scheme accepted, a base path kept; the cursor's
  // space becomes '+', reserved characters are percent-encoded, and ~_.- stay as they are.
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:8080", "", "ws://127.0.0.1:8080/auth/library-sync/events?v=1"},
           {"https://api.vantle.test/", "", "wss://api.vantle.test/auth/library-sync/events?v=1"},
           {"HTTPS://api.vantle.test//", "c1",
            "wss://api.vantle.test/auth/library-sync/events?cursor=c1&v=1"},
           {"http://127.0.0.1:9", "a:1/2",
            "ws://127.0.0.1:9/auth/library-sync/events?cursor=a%3A1%2F2&v=1"},
           {"https://h.test/base", "a b&c=d~_.-",
            "wss://h.test/base/auth/library-sync/events?cursor=a+b%26c%3Dd~_.-&v=1"},
       }) {
    SCOPED_TRACE(c.base + " " + c.cursor);
    Result<std::string> url = buildLiveEventsURL(c.base, c.cursor);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(*url, c.want);
  }
  for (const char* bad : {"ftp://files.test", "ws://127.0.0.1:1", "127.0.0.1:8080", ""}) {
    Result<std::string> url = buildLiveEventsURL(bad, "");
    ASSERT_FALSE(url) << bad;
    EXPECT_TRUE(url.error().Is(errInvalidLiveSyncBaseURL())) << bad;
    EXPECT_EQ(url.error().message(), "invalid live sync base url");
  }
}

TEST(LiveWebSocketTest, HeaderTokensAreCommaSeparatedAndCaseBlind) {
  struct Case {
    std::vector<std::string> values;
    bool want;
  };
  // A token must equal a whole comma-separated element: "upgraded" does not match, and an empty
  // list never does.
  for (const Case& c : std::vector<Case>{
           {{"Upgrade"}, true},
           {{"keep-alive, UPGRADE"}, true},
           {{"keep-alive", " upgrade "}, true},
           {{"keep-alive"}, false},
           {{"upgraded"}, false},
           {{}, false},
       }) {
    EXPECT_EQ(headerHasToken(c.values, "upgrade"), c.want) << ::testing::PrintToString(c.values);
  }
}

TEST(LiveWebSocketTest, TheOpeningSendsTheEightLinesInOrder) {
  FakeLiveEvents fake({.APIKey = kWsKey});
  const std::string url =
      *buildLiveEventsURL("http://127.0.0.1:" + std::to_string(fake.port()), "a:1/2");
  Result<WebSocketStream> stream =
      dialLiveWebSocket(Context::Background(), WsClient(), url, kWsKey);
  ASSERT_TRUE(stream) << stream.error().message();
  ASSERT_TRUE(fake.WaitForConnections(1, kWsWait));
  const testing::RecordedLiveConnection seen = fake.Connections()[0];
  // Exactly eight lines: no extra header may appear in the opening.
  ASSERT_EQ(seen.Lines.size(), 8u) << seen.Head;
  EXPECT_EQ(seen.Lines[0], "GET /auth/library-sync/events?cursor=a%3A1%2F2&v=1 HTTP/1.1");
  EXPECT_EQ(seen.Lines[1], "Host: 127.0.0.1:" + std::to_string(fake.port()));
  EXPECT_EQ(seen.Lines[2], "Upgrade: websocket");
  EXPECT_EQ(seen.Lines[3], "Connection: Upgrade");
  EXPECT_EQ(seen.Lines[4], "Sec-WebSocket-Version: 13");
  EXPECT_TRUE(seen.Lines[5].starts_with("Sec-WebSocket-Key: "));
  // The key is base64 of a 16-byte nonce, which is always 24 characters.
  EXPECT_EQ(seen.Lines[5].size(), std::string("Sec-WebSocket-Key: ").size() + 24);
  EXPECT_EQ(seen.Lines[6], std::string("Authorization: Bearer ") + kWsKey);
  EXPECT_EQ(seen.Lines[7], "User-Agent: vantle-sync/live");

  // The stream carries frames both ways through the reader of the handshake.
  ASSERT_TRUE(WriteWebSocketClientFrame(*stream->Conn, kWebSocketText, R"({"type":"ping"})"));
  ASSERT_TRUE(fake.WaitForFrames(1, kWsWait));
  const testing::RecordedLiveFrame first = fake.Frames()[0];
  EXPECT_EQ(first.Opcode, kWebSocketText);
  // Client frames must be masked, as the WebSocket protocol requires.
  EXPECT_TRUE(first.Masked);
  EXPECT_EQ(first.Payload, R"({"type":"ping"})");
  Result<WebSocketFrame> pong = ReadWebSocketServerFrame(*stream->Reader);
  ASSERT_TRUE(pong) << pong.error().message();
  EXPECT_EQ(pong->Payload, R"({"type":"pong"})");
}

TEST(LiveWebSocketTest, RepliesToTheOpeningAreCheckedWithTheirTexts) {
  struct Case {
    FakeLiveEvents::Opening opening;
    std::string key;
    std::string want;
  };
  // Status refusals keep their number (401 for a wrong key, 200 for a plain HTTP reply), while bad
  // Upgrade or Accept headers map to the module's fixed texts.
  for (const Case& c : std::vector<Case>{
           {FakeLiveEvents::Opening::Upgrade, kWsKey, "ok"},
           {FakeLiveEvents::Opening::UpgradeMixedCase, kWsKey, "ok"},
           {FakeLiveEvents::Opening::NoUpgradeToken, kWsKey,
            "invalid live sync websocket upgrade response"},
           {FakeLiveEvents::Opening::WrongAccept, kWsKey,
            "invalid live sync websocket accept response"},
           {FakeLiveEvents::Opening::Unauthorized, kWsKey, "live sync websocket failed: HTTP 401"},
           {FakeLiveEvents::Opening::Upgrade, "vsk.revoked",
            "live sync websocket failed: HTTP 401"},
           {FakeLiveEvents::Opening::PlainOK, kWsKey, "live sync websocket failed: HTTP 200"},
       }) {
    SCOPED_TRACE(c.want + " " + c.key);
    FakeLiveEvents fake({.APIKey = kWsKey});
    fake.SetOpening(c.opening);
    const std::string url = *buildLiveEventsURL(fake.BaseURL(), "");
    Result<WebSocketStream> stream =
        dialLiveWebSocket(Context::Background(), WsClient(), url, c.key);
    EXPECT_EQ(WsOutcome(stream), c.want);
    // The close is checked only for replies that arrived as 101 but failed a header check.
    if (c.want != "ok" && c.opening != FakeLiveEvents::Opening::Unauthorized &&
        c.opening != FakeLiveEvents::Opening::PlainOK && c.key == kWsKey) {
      // A refused upgrade closes the connection.
      EXPECT_TRUE(fake.WaitForClientClose(kWsWait));
    }
  }
}

TEST(LiveWebSocketTest, PlainWebSocketOnlyToLoopback) {
  FakeLiveEvents fake({.APIKey = kWsKey});
  // Another host over plain http fails before any connection is tried.
  Result<std::string> elsewhere =
      buildLiveEventsURL("http://192.0.2.7:" + std::to_string(fake.port()), "");
  // URL building does not apply the loopback rule; only the dial refuses the address.
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(*elsewhere,
            "ws://192.0.2.7:" + std::to_string(fake.port()) + "/auth/library-sync/events?v=1");
  Result<WebSocketStream> refused =
      dialLiveWebSocket(Context::Background(), WsClient(), *elsewhere, kWsKey);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrNotLoopbackHost())) << refused.error().message();
  // The loopback address itself becomes ws and connects.
  Result<std::string> local =
      buildLiveEventsURL("http://127.0.0.1:" + std::to_string(fake.port()), "");
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->starts_with("ws://127.0.0.1:"));
  EXPECT_EQ(WsOutcome(dialLiveWebSocket(Context::Background(), WsClient(), *local, kWsKey)), "ok");
  // Only the loopback dial reached the server; the refused one left no connection.
  EXPECT_EQ(fake.Connections().size(), 1u);
}

TEST(LiveWebSocketTest, TLSChecksThePeerAndItsName) {
  testing::TempDir dir;
  for (const bool rightName : {true, false}) {
    SCOPED_TRACE(rightName ? "localhost" : "other name");
    const std::string certDir = dir.Join(rightName ? "right" : "wrong");
    ASSERT_EQ(::mkdir(certDir.c_str(), 0700), 0);
    testing::TestCertificateFiles cert =
        testing::MakeTestCertificate(certDir, {rightName ? "localhost" : "elsewhere.vantle.test"});
    FakeLiveEvents fake(
        {.APIKey = kWsKey, .TLS = true, .CertFile = cert.CertFile, .KeyFile = cert.KeyFile});
    const std::string url = *buildLiveEventsURL(fake.BaseURL(), "");
    // The server's base URL names localhost, so the certificate's name decides whether
    // verification passes.
    EXPECT_TRUE(url.starts_with("wss://localhost:")) << url;
    Result<WebSocketStream> stream =
        dialLiveWebSocket(Context::Background(), WsClient(cert.CAFile), url, kWsKey);
    if (rightName) {
      EXPECT_EQ(WsOutcome(stream), "ok");
      ASSERT_TRUE(fake.WaitForConnections(1, kWsWait));
      EXPECT_EQ(fake.Connections()[0].Header("Authorization"), std::string("Bearer ") + kWsKey);
    } else {
      EXPECT_FALSE(stream);
      // The key never left: the fake saw no opening at all.
      EXPECT_TRUE(fake.Connections().empty());
    }
  }
}

TEST(LiveWebSocketTest, AnEndedContextOrTheClientLimitEndsTheHandshake) {
  FakeLiveEvents fake({.APIKey = kWsKey});
  // The server accepts the connection but never replies, so only cancellation or the limit can end
  // the dial.
  fake.SetOpening(FakeLiveEvents::Opening::Silent);
  const std::string url = *buildLiveEventsURL(fake.BaseURL(), "");
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller([&, cancel = cancel] {
      // Cancels only after the server has seen the connection, so the cancellation lands
      // mid-handshake.
      if (fake.WaitForConnections(1, kWsWait)) cancel();
    });
    Result<WebSocketStream> stream = dialLiveWebSocket(ctx, WsClient(), url, kWsKey);
    canceller.join();
    EXPECT_FALSE(stream);
    EXPECT_TRUE(fake.WaitForClientClose(kWsWait));
  }
  // The client's limit bounds the handshake when the caller's context does not.
  Result<WebSocketStream> limited = dialLiveWebSocket(
      Context::Background(), WsClient("", std::chrono::milliseconds(200)), url, kWsKey);
  EXPECT_FALSE(limited);
  // A second connection shows the limited dial did connect before its 200 ms ran out.
  EXPECT_TRUE(fake.WaitForConnections(2, kWsWait));
}

TEST(LiveWebSocketTest, ServerFramesInEveryLengthFormAndMasked) {
  FakeLiveEvents fake({.APIKey = kWsKey});
  const std::string url = *buildLiveEventsURL(fake.BaseURL(), "");
  Result<WebSocketStream> stream =
      dialLiveWebSocket(Context::Background(), WsClient(), url, kWsKey);
  ASSERT_TRUE(stream) << stream.error().message();
  ASSERT_TRUE(fake.WaitForConnections(1, kWsWait));
  struct Case {
    std::string bytes;
    std::string payload;
  };
  // 300 bytes need the 16-bit length form and 65,536 bytes the 64-bit form; the masked case shows
  // server frames with a mask are still read.
  const std::string mid(300, 'm');
  const std::string full(65536, 'f');
  for (const Case& c : std::vector<Case>{
           {FakeLiveEvents::Frame(1, "short"), "short"},
           {FakeLiveEvents::Frame(1, mid), mid},
           {FakeLiveEvents::Frame(1, "masked text", true), "masked text"},
           {FakeLiveEvents::Frame(1, full, false, true), full},
       }) {
    ASSERT_TRUE(fake.Send(c.bytes));
    Result<WebSocketFrame> frame = ReadWebSocketServerFrame(*stream->Reader);
    ASSERT_TRUE(frame) << frame.error().message();
    EXPECT_EQ(frame->Opcode, kWebSocketText);
    EXPECT_EQ(frame->Payload.size(), c.payload.size());
    EXPECT_EQ(frame->Payload, c.payload);
  }
  // 65,537 bytes are refused from the header alone.
  ASSERT_TRUE(fake.Send(FakeLiveEvents::FrameHeader64(1, 65537)));
  Result<WebSocketFrame> tooLarge = ReadWebSocketServerFrame(*stream->Reader);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().message(), "websocket frame is too large");
}

}  // namespace live_websocket_test
}  // namespace vantle::sync
