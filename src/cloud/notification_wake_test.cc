#include "cloud/notification_wake.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "cloud/http_notification_client.h"
#include "net/websocket_frame.h"
#include "testing/fake_connect_proxy.h"
#include "testing/fake_wake_endpoint.h"
#include "testing/profile_fixture.h"
#include "testing/temp_dir.h"
#include "testing/test_certificate.h"

namespace vantle::bus {
namespace notification_wake_test {

using namespace std::chrono_literals;
using ::vantle::testing::FakeConnectProxy;
using ::vantle::testing::FakeWakeEndpoint;
using ::vantle::testing::RecordedWakeConnection;
using ::vantle::testing::TempDir;

const std::string kWakePath = "/agents/me/notifications/connect?client=daemon";

NetworkSettings Settings(std::map<std::string, std::string> env = {}, std::string caFile = {},
                         HostResolver resolver = SystemHostResolver()) {
  NetworkSettings s;
  s.Environment = [env](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
  s.Resolver = std::move(resolver);
  s.TLS.CAFile = std::move(caFile);
  return s;
}

// Timings short enough for tests; the silence limit long unless a test
// waits for it.
NotificationWakeOptions Quick(std::chrono::nanoseconds readTimeout = 60s) {
  NotificationWakeOptions o;
  o.PingInterval = 30s;
  o.ReadTimeout = readTimeout;
  o.WriteTimeout = 5s;
  return o;
}

std::shared_ptr<HTTPNotificationClient> Client(NetworkSettings settings = Settings(),
                                               NotificationWakeOptions wake = Quick()) {
  return std::make_shared<HTTPNotificationClient>(
      std::make_shared<const HTTPClient>(std::move(settings)), notificationUserAgent("1.2.3"),
      kNotificationRequestLimit, std::move(wake));
}

AgentProfile Profile(const std::string& base) {
  return AgentProfile{"team.alpha", testing::TestAgentSecret(), base, ""};
}

std::string Text(const std::string& text) {
  return FakeWakeEndpoint::ServerFrame(kWebSocketText, text);
}
std::string Close(const std::string& payload) {
  return FakeWakeEndpoint::ServerFrame(kWebSocketClose, payload);
}
const std::string kWake =
    R"({"type":"notification_wake","wake_id":"wk_1","unread_count":2,"newest_notification_id":"ntf_9"})";

std::string Text(const Result<CloudNotificationWake>& r) {
  return r ? "wake " + std::to_string(r->UnreadCount) : r.error().message();
}

class NotificationWakeTest : public ::testing::Test {
 protected:
  Result<CloudNotificationWake> Wait(NotificationWakeOptions wake = Quick(),
                                     const Context& ctx = Context::Background()) {
    return Client(Settings(), std::move(wake))->WaitNotificationWake(ctx, Profile(api_.BaseURL()));
  }

  FakeWakeEndpoint api_{{.AgentSecret = testing::TestAgentSecret()}};
};

TEST_F(NotificationWakeTest, OpeningAndFirstFrameAsTheServiceExpects) {
  // Frames that do not count, then the wake, all in the packet of the 101 reply.
  api_.SetGreeting(Text(R"({"type":"notification_wake","unread_count":0})") +
                   Text(R"({"type":"hello","unread_count":5})") + Text("not json") +
                   Text(R"({"type":"notification_wake","unread_count":"2"})") +
                   FakeWakeEndpoint::ServerFrame(kWebSocketBinary, "bin") +
                   FakeWakeEndpoint::ServerFrame(kWebSocketPong, "") + Text(kWake));
  Result<CloudNotificationWake> wake = Wait();
  ASSERT_TRUE(wake) << wake.error().message();
  EXPECT_EQ(wake->Type, "notification_wake");
  EXPECT_EQ(wake->WakeID, "wk_1");
  EXPECT_EQ(wake->UnreadCount, 2);
  EXPECT_EQ(wake->NewestNotificationID, "ntf_9");

  ASSERT_TRUE(api_.WaitForFrames(1, 10s));
  std::vector<RecordedWakeConnection> connections = api_.Connections();
  ASSERT_EQ(connections.size(), 1u);
  const RecordedWakeConnection& c = connections[0];
  EXPECT_EQ(c.RequestLine, "GET " + kWakePath + " HTTP/1.1");
  EXPECT_EQ(c.Header("Host"), "127.0.0.1:" + std::to_string(api_.port()));
  EXPECT_EQ(c.Header("Upgrade"), "websocket");
  EXPECT_EQ(c.Header("Connection"), "Upgrade");
  EXPECT_EQ(c.Header("Sec-WebSocket-Version"), "13");
  EXPECT_EQ(c.Header("Sec-WebSocket-Key").size(), 24u);
  EXPECT_EQ(c.Header("Authorization"), "Bearer " + testing::TestAgentSecret());
  EXPECT_EQ(c.Header("User-Agent"), "vantle-bus/1.2.3");
  EXPECT_FALSE(c.HasHeader("Proxy-Authorization"));
  EXPECT_EQ(c.Headers.size(), 7u);
  ASSERT_GE(c.Frames.size(), 1u);
  EXPECT_EQ(c.Frames[0].Opcode, kWebSocketText);
  EXPECT_TRUE(c.Frames[0].Masked);
  EXPECT_EQ(c.Frames[0].Payload, R"({"type":"ping"})");
}

TEST_F(NotificationWakeTest, CloseFramesEndTheWaitWithoutAReply) {
  struct Case {
    std::string payload;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {std::string("\x11\x4F", 2), "notification wake socket closed: agent auth revoked"},
           {std::string("\x11\x4F", 2) + "revoked",
            "notification wake socket closed: agent auth revoked"},
           {std::string("\x03\xE8", 2), "notification wake response uncertain"},
           {"", "notification wake response uncertain"},
           {"\x11", "notification wake response uncertain"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.payload));
    const size_t before = api_.Connections().size();
    api_.SetGreeting(Close(c.payload));
    Result<CloudNotificationWake> r = Wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    if (c.want.ends_with("revoked")) {
      EXPECT_TRUE(r.error().Is(errNotificationWakeAuthRevoked()));
    }
    // The client hangs up without a close frame of its own.
    ASSERT_TRUE(api_.WaitForClientClose(10s));
    std::vector<RecordedWakeConnection> all = api_.Connections();
    ASSERT_EQ(all.size(), before + 1);
    for (const auto& frame : all.back().Frames) EXPECT_NE(frame.Opcode, kWebSocketClose);
  }
}

TEST_F(NotificationWakeTest, PingsAreAnsweredAndMaskedServerFramesRead) {
  std::thread service([&] {
    ASSERT_TRUE(api_.WaitForFrames(1, 10s));
    ASSERT_TRUE(api_.Send(FakeWakeEndpoint::ServerFrame(kWebSocketPing, "abc")));
    ASSERT_TRUE(api_.WaitForFrames(2, 10s));
    // A frame of 64 KiB exactly is read (and skipped), then a masked wake.
    ASSERT_TRUE(api_.Send(Text(std::string(65536, 'x')) +
                          FakeWakeEndpoint::ServerFrame(kWebSocketText, kWake, true)));
  });
  Result<CloudNotificationWake> wake = Wait();
  service.join();
  ASSERT_TRUE(wake) << wake.error().message();
  EXPECT_EQ(wake->UnreadCount, 2);
  const RecordedWakeConnection c = api_.Connections().back();
  ASSERT_GE(c.Frames.size(), 2u);
  EXPECT_EQ(c.Frames[1].Opcode, kWebSocketPong);
  EXPECT_TRUE(c.Frames[1].Masked);
  EXPECT_EQ(c.Frames[1].Payload, "abc");
}

TEST_F(NotificationWakeTest, AnOversizedFrameIsRefusedBeforeItsPayload) {
  // Only the header arrives: a client that waited for the payload would sit
  // out the whole silence limit.
  api_.SetGreeting(FakeWakeEndpoint::ServerFrameHeader(kWebSocketText, 65537));
  const auto start = std::chrono::steady_clock::now();
  Result<CloudNotificationWake> r = Wait(Quick(120s));
  EXPECT_EQ(Text(r), "notification wake response uncertain: notification transport error");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST_F(NotificationWakeTest, RefusedOpeningsAndSilenceAreUncertain) {
  for (FakeWakeEndpoint::Opening opening :
       {FakeWakeEndpoint::Opening::Unauthorized, FakeWakeEndpoint::Opening::WrongAccept}) {
    api_.SetOpening(opening);
    Result<CloudNotificationWake> r = Wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "notification wake response uncertain: notification transport error");
    EXPECT_TRUE(r.error().Is(errNotificationWakeResponseUncertain()));
    EXPECT_TRUE(r.error().Is(errNotificationTransport()));
    EXPECT_EQ(r.error().As<NotificationHTTPError>(), nullptr);
  }
  // A wrong bearer secret is refused by the service the same way.
  api_.SetOpening(FakeWakeEndpoint::Opening::Upgrade);
  AgentProfile other = Profile(api_.BaseURL());
  other.AgentSecret = testing::TestAgentSecret("AnotherSecretValue1234567");
  EXPECT_EQ(Text(Client()->WaitNotificationWake(Context::Background(), other)),
            "notification wake response uncertain: notification transport error");

  // Upgraded, then nothing at all (the client's pings go unanswered).
  NotificationWakeOptions silent = Quick(400ms);
  silent.PingInterval = 100ms;
  Result<CloudNotificationWake> r = Wait(silent);
  EXPECT_EQ(Text(r), "notification wake response uncertain: notification transport error");
  std::vector<RecordedWakeConnection> all = api_.Connections();
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(api_.WaitForClientClose(10s));
  all = api_.Connections();
  size_t pings = 0;
  for (const auto& frame : all.back().Frames) {
    if (frame.Opcode == kWebSocketPing) {
      ++pings;
      EXPECT_TRUE(frame.Masked);
      EXPECT_EQ(frame.Payload, "");
    }
  }
  EXPECT_GE(pings, 1u);
}

TEST_F(NotificationWakeTest, CancellingEndsTheWaitPromptly) {
  struct Case {
    std::string name;
    FakeWakeEndpoint::Opening opening;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           // The read cut short reads as a transport failure; a cancel seen
           // between frames as the context's own error.
           {"while waiting for frames", FakeWakeEndpoint::Opening::Upgrade,
            "notification wake ended before response: notification transport error|"
            "notification wake ended before response: context canceled"},
           {"while the opening goes unanswered", FakeWakeEndpoint::Opening::Silent,
            "notification wake ended before response: notification transport error"},
       }) {
    SCOPED_TRACE(c.name);
    api_.SetOpening(c.opening);
    const size_t before = api_.Connections().size();
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller([&, cancel] {
      // Cancel once the service has seen the opening (and, upgraded, the
      // first frame).
      ASSERT_TRUE(api_.WaitForConnections(before + 1, 10s));
      if (c.opening == FakeWakeEndpoint::Opening::Upgrade) {
        ASSERT_TRUE(api_.WaitForFrames(1, 10s));
      }
      cancel();
    });
    Result<CloudNotificationWake> r = Wait(Quick(600s), ctx);
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_NE(("|" + c.want + "|").find("|" + r.error().message() + "|"), std::string::npos)
        << r.error().message();
    EXPECT_TRUE(r.error().Is(errNotificationWakeEndedBeforeResponse()));
  }
  // A context that has already ended never connects.
  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  const size_t before = api_.Connections().size();
  EXPECT_EQ(Text(Wait(Quick(), done)),
            "notification wake ended before response: notification transport error");
  EXPECT_EQ(api_.Connections().size(), before);
}

TEST_F(NotificationWakeTest, ChecksComeBeforeAnyConnection) {
  EXPECT_EQ(buildNotificationWakeURL("https://api.test/v1/"),
            "wss://api.test/v1/agents/me/notifications/connect?client=daemon");
  EXPECT_EQ(buildNotificationWakeURL("HTTP://localhost:8080"),
            "ws://localhost:8080/agents/me/notifications/connect?client=daemon");
  EXPECT_EQ(buildNotificationWakeURL("http://api.test").error().message(),
            "invalid notification base url");

  AgentProfile badHandle = Profile(api_.BaseURL());
  badHandle.Handle = "nodot";
  EXPECT_EQ(Text(Client()->WaitNotificationWake(Context::Background(), badHandle)),
            "invalid notification profile");
  EXPECT_EQ(Text(Client()->WaitNotificationWake(Context::Background(), Profile("ftp://api.test"))),
            "invalid notification base url");
  // Plain ws goes to loopback addresses only.
  HostResolver elsewhere = [](const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"10.0.0.1"};
  };
  EXPECT_EQ(
      Text(Client(Settings({}, {}, elsewhere))
               ->WaitNotificationWake(Context::Background(), Profile("http://svc.localhost:" +
                                                                     std::to_string(api_.port())))),
      "invalid notification base url");
  EXPECT_TRUE(api_.Connections().empty());
}

// wss verifies the service's certificate and name against what the HTTP
// client's settings trust.
TEST(NotificationWakeTLSTest, ServiceCertificateAndNameAreVerified) {
  TempDir dir;
  testing::TestCertificateFiles cert = testing::MakeTestCertificate(dir.path(), {"localhost"});
  TempDir ipDir;
  testing::TestCertificateFiles withIP = testing::MakeTestCertificate(ipDir.path(), {"127.0.0.1"});
  FakeWakeEndpoint api({.AgentSecret = testing::TestAgentSecret(),
                        .TLS = true,
                        .CertFile = cert.CertFile,
                        .KeyFile = cert.KeyFile});
  api.SetGreeting(Text(kWake));
  const std::string port = std::to_string(api.port());
  struct Case {
    std::string name;
    std::string base;
    std::string caFile;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"trusted name", "https://localhost:" + port, cert.CAFile, "wake 2"},
           {"unknown authority", "https://localhost:" + port, "",
            "notification wake response uncertain: notification transport error"},
           {"address not in the certificate", "https://127.0.0.1:" + port, cert.CAFile,
            "notification wake response uncertain: notification transport error"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(Client(Settings({}, c.caFile))
                       ->WaitNotificationWake(Context::Background(), Profile(c.base))),
              c.want);
  }
  EXPECT_EQ(api.Connections().size(), 1u);

  // An address certificate is checked by address.
  FakeWakeEndpoint byIP({.AgentSecret = testing::TestAgentSecret(),
                         .TLS = true,
                         .CertFile = withIP.CertFile,
                         .KeyFile = withIP.KeyFile});
  byIP.SetGreeting(Text(kWake));
  EXPECT_EQ(
      Text(Client(Settings({}, withIP.CAFile))
               ->WaitNotificationWake(Context::Background(),
                                      Profile("https://127.0.0.1:" + std::to_string(byIP.port())))),
      "wake 2");
}

TEST(NotificationWakeProxyTest, ProxyAuthorizationGoesWhereTheSchemeWantsIt) {
  TempDir dir;
  testing::TestCertificateFiles cert =
      testing::MakeTestCertificate(dir.path(), {"api.test", "localhost"});
  const std::string basic = "Basic dXNlcjpwQHNz";  // "user:p@ss"

  // wss: a CONNECT tunnel to api.test:443 carries the proxy authorisation.
  {
    FakeWakeEndpoint api({.AgentSecret = testing::TestAgentSecret(),
                          .TLS = true,
                          .CertFile = cert.CertFile,
                          .KeyFile = cert.KeyFile});
    api.SetGreeting(Text(kWake));
    FakeConnectProxy proxy(api.port());
    NotificationWakeOptions wake = Quick();
    const std::string proxyURL = "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port());
    wake.Proxy = [proxyURL](std::string_view scheme, std::string_view host,
                            int port) -> Result<std::optional<std::string>> {
      EXPECT_EQ(scheme, "https");
      EXPECT_EQ(host, "api.test");
      EXPECT_EQ(port, 443);
      return proxyURL;
    };
    EXPECT_EQ(Text(Client(Settings({}, cert.CAFile), wake)
                       ->WaitNotificationWake(Context::Background(), Profile("https://api.test"))),
              "wake 2");
    std::vector<std::string> heads = proxy.Heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0],
              "CONNECT api.test:443 HTTP/1.1\r\nHost: api.test:443\r\n"
              "Proxy-Authorization: " +
                  basic + "\r\n\r\n");
    std::vector<RecordedWakeConnection> seen = api.Connections();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].RequestLine, "GET " + kWakePath + " HTTP/1.1");
    EXPECT_EQ(seen[0].Header("Host"), "api.test");
    EXPECT_FALSE(seen[0].HasHeader("Proxy-Authorization"));

    // The environment's proxy for https is the default; it never serves ws.
    FakeConnectProxy envProxy(api.port());
    EXPECT_EQ(Text(Client(Settings({{"HTTPS_PROXY", envProxy.URL()}}, cert.CAFile))
                       ->WaitNotificationWake(Context::Background(), Profile("https://api.test"))),
              "wake 2");
    EXPECT_EQ(envProxy.RequestLines(), std::vector<std::string>{"CONNECT api.test:443 HTTP/1.1"});

    // An https proxy: TLS to the proxy, and the service's TLS inside it.
    FakeConnectProxy inner(api.port());
    FakeWakeEndpoint tlsFront({.AgentSecret = testing::TestAgentSecret(),
                               .TLS = true,
                               .CertFile = cert.CertFile,
                               .KeyFile = cert.KeyFile,
                               .ForwardPort = inner.port()});
    const std::string httpsProxy =
        "https://user:p%40ss@localhost:" + std::to_string(tlsFront.port());
    wake.Proxy = [httpsProxy](std::string_view, std::string_view,
                              int) -> Result<std::optional<std::string>> { return httpsProxy; };
    EXPECT_EQ(Text(Client(Settings({}, cert.CAFile), wake)
                       ->WaitNotificationWake(Context::Background(), Profile("https://api.test"))),
              "wake 2");
    std::vector<RecordedWakeConnection> front = tlsFront.Connections();
    ASSERT_EQ(front.size(), 1u);
    EXPECT_EQ(front[0].RequestLine, "CONNECT api.test:443 HTTP/1.1");
    EXPECT_EQ(front[0].Header("Proxy-Authorization"), basic);
    EXPECT_EQ(api.Connections().size(), 3u);
  }

  // ws: the opening itself goes to the proxy, naming the whole URL as http.
  {
    FakeWakeEndpoint api({.AgentSecret = testing::TestAgentSecret()});
    api.SetGreeting(Text(kWake));
    FakeConnectProxy proxy(api.port(), /*forwardRequests=*/true);
    const std::string base = api.BaseURL();
    NotificationWakeOptions wake = Quick();
    const std::string proxyURL = "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port());
    wake.Proxy = [proxyURL](std::string_view, std::string_view,
                            int) -> Result<std::optional<std::string>> { return proxyURL; };
    EXPECT_EQ(
        Text(Client(Settings(), wake)->WaitNotificationWake(Context::Background(), Profile(base))),
        "wake 2");
    std::vector<std::string> lines = proxy.RequestLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "GET " + base + kWakePath + " HTTP/1.1");
    std::vector<RecordedWakeConnection> seen = api.Connections();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Header("Proxy-Authorization"), basic);
    EXPECT_EQ(seen[0].Header("Host"), "127.0.0.1:" + std::to_string(api.port()));

    // Without an injected choice, ws never goes through the environment's proxy.
    FakeConnectProxy envProxy(api.port(), true);
    EXPECT_EQ(Text(Client(Settings({{"HTTP_PROXY", envProxy.URL()},
                                    {"http_proxy", envProxy.URL()},
                                    {"HTTPS_PROXY", envProxy.URL()}}))
                       ->WaitNotificationWake(Context::Background(), Profile(base))),
              "wake 2");
    EXPECT_TRUE(envProxy.RequestLines().empty());

    // A proxy of another scheme is refused, as a transport failure.
    wake.Proxy = [](std::string_view, std::string_view, int) -> Result<std::optional<std::string>> {
      return std::string("socks5://127.0.0.1:1080");
    };
    EXPECT_EQ(
        Text(Client(Settings(), wake)->WaitNotificationWake(Context::Background(), Profile(base))),
        "notification wake response uncertain: notification transport error");
  }
}

}  // namespace notification_wake_test
}  // namespace vantle::bus
