/*
 * Tests URL parsing and dial addresses, the accept computation and Connection token matching, the
 * cancellation and deadline of an opening against a peer that never answers, and line-by-line
 * reading of a response head over a socket pair.
 */
#include "net/websocket_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "testing/stalling_http_peer.h"

namespace vantle {
namespace websocket_client_test {

TEST(WebSocketClientTest, URLsGiveTheDialAddressTargetAndHostAsWritten) {
  struct Case {
    std::string url;
    std::string hostPort;
    std::string dial;
    std::string target;
  };
  // The cases cover default ports, a query without a path, a dropped fragment, an IPv6 literal,
  // and an upper-case URL whose HostPort keeps its spelling while the dial address is lower-cased.
  for (const Case& c : std::vector<Case>{
           {"wss://api.test/agents/me/notifications/connect?client=daemon", "api.test",
            "api.test:443", "/agents/me/notifications/connect?client=daemon"},
           {"ws://127.0.0.1:8080", "127.0.0.1:8080", "127.0.0.1:8080", "/"},
           {"ws://localhost?client=daemon", "localhost", "localhost:80", "/?client=daemon"},
           {"wss://[::1]:9443/x#frag", "[::1]:9443", "[::1]:9443", "/x"},
           {"WSS://API.Test/p", "API.Test", "api.test:443", "/p"},
       }) {
    SCOPED_TRACE(c.url);
    Result<WebSocketURL> u = ParseWebSocketURL(c.url);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->HostPort, c.hostPort);
    EXPECT_EQ(WebSocketDialAddress(*u), c.dial);
    EXPECT_EQ(u->Target, c.target);
  }
  // These fail for a wrong scheme, a missing host, user information, ports 0 and 99999, and an
  // unclosed bracket.
  for (const char* bad : {"https://api.test/", "ws://", "wss://user@api.test/", "ws://host:0/",
                          "ws://host:99999/", "ws://[::1/"}) {
    EXPECT_FALSE(ParseWebSocketURL(bad)) << bad;
  }
}

TEST(WebSocketClientTest, AcceptValueAndConnectionTokens) {
  // The example key of the protocol's specification and its answer.
  EXPECT_EQ(WebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

  HTTPResponseHead head;
  // Two Connection headers: only the second holds the token, among padding and other tokens, so
  // every header and every piece must be searched.
  head.Headers = {{"connection", "keep-alive"}, {"connection", " close , Upgrade "}};
  EXPECT_TRUE(HeaderContainsToken(head, "connection", "upgrade"));
  // "upgraded" must not match as a prefix of the token.
  head.Headers = {{"connection", "upgraded, keep-alive"}};
  EXPECT_FALSE(HeaderContainsToken(head, "connection", "upgrade"));
}

// An opening cut short by its context's end fails with an error that carries
// the context's own, so callers can tell it from a failed connection.
TEST(WebSocketClientTest, AnOpeningCutShortCarriesTheContextsError) {
  using namespace std::chrono_literals;
  {
    SCOPED_TRACE("cancelled while waiting for the upgrade");
    testing::StallingHTTPPeer peer("");
    // Dropping the first four characters of the peer's http URL and prefixing "ws" gives a ws URL
    // to the same host, port and path.
    Result<WebSocketURL> url = ParseWebSocketURL("ws" + peer.URL("/events").substr(4));
    ASSERT_TRUE(url) << url.error().message();
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The cancel waits until the peer has stalled on the request, so it strikes while the opening
    // waits for the reply rather than during the connect; the 10s cap bounds the wait.
    std::thread canceller([&] {
      if (peer.WaitStalled(10s)) cancel();
    });
    Result<WebSocketStream> stream = OpenWebSocket(ctx, DefaultNetworkSettings(), *url, {});
    canceller.join();
    // Releases the context even when the canceller never cancelled.
    cancel();
    ASSERT_FALSE(stream);
    EXPECT_TRUE(stream.error().Is(ErrContextCanceled())) << stream.error().message();
  }
  {
    SCOPED_TRACE("deadline while waiting for the upgrade");
    testing::StallingHTTPPeer peer("");
    Result<WebSocketURL> url = ParseWebSocketURL("ws" + peer.URL("/events").substr(4));
    ASSERT_TRUE(url) << url.error().message();
    // The 500ms deadline expires during the stalled wait; the error must carry the deadline and
    // not a cancellation, even though cancel runs afterwards.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 500ms);
    Result<WebSocketStream> stream = OpenWebSocket(ctx, DefaultNetworkSettings(), *url, {});
    cancel();
    ASSERT_FALSE(stream);
    EXPECT_TRUE(stream.error().Is(ErrContextDeadlineExceeded())) << stream.error().message();
    EXPECT_FALSE(stream.error().Is(ErrContextCanceled()));
  }
}

TEST(WebSocketClientTest, ResponseHeadIsReadLineByLine) {
  int fds[2];
  // A socket pair lets the test write the server's bytes directly, with no HTTP server involved.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  NetConn conn;
  ASSERT_TRUE(conn.AdoptSocket(UniqueFd(fds[0])));
  UniqueFd peer(fds[1]);
  const std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nX-Empty:\r\n\r\n\x81\x01x";
  ASSERT_EQ(::send(peer.get(), reply.data(), reply.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(reply.size()));
  ConnReader reader(conn);
  Result<HTTPResponseHead> head = ReadHTTPResponseHead(reader);
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->Status, 101);
  EXPECT_EQ(head->Get("upgrade"), "WebSocket");
  EXPECT_EQ(head->Get("x-empty"), "");
  // An absent header gives nullopt, which is distinct from the empty value above.
  EXPECT_EQ(head->Get("connection"), std::nullopt);
  // The frame after the head stays in the reader.
  EXPECT_EQ(reader.TakeBuffered(), "\x81\x01x");
}

}  // namespace websocket_client_test
}  // namespace vantle
