#include "net/http_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "testing/fake_connect_proxy.h"
#include "testing/fake_library_sync.h"
#include "testing/fake_notification_api.h"
#include "testing/loopback_listener.h"
#include "testing/stalling_http_peer.h"
#include "testing/temp_dir.h"

namespace vantle {
namespace http_client_test {

using namespace std::chrono_literals;
using ::vantle::testing::FakeNotificationAPI;
using ::vantle::testing::FakeReply;

NetworkSettings Settings(HostResolver resolver, std::string httpProxy = {}) {
  NetworkSettings s;
  s.Environment = [httpProxy](std::string_view name) {
    return name == "HTTP_PROXY" ? httpProxy : std::string();
  };
  s.Resolver = std::move(resolver);
  return s;
}

HostResolver Answering(std::vector<std::string> addrs, int* calls) {
  return [addrs, calls](const std::string&) -> Result<std::vector<std::string>> {
    ++*calls;
    return addrs;
  };
}

class HTTPClientTest : public ::testing::Test {
 protected:
  HTTPRequest Request(const std::string& host, const std::string& path) {
    HTTPRequest r;
    r.URL = "http://" + host + ":" + std::to_string(api_.port()) + path;
    r.Headers = {{"Authorization", "Bearer secret"}, {"Accept", "application/json"}};
    r.Body = "{}";
    return r;
  }
  FakeNotificationAPI api_{{.AgentSecret = "secret"}};
};

// A plain-http name is connected to the addresses the resolver gave, and only
// when all of them are loopback; no proxy is ever used for it.
TEST_F(HTTPClientTest, PlainHTTPNamesArePinnedToLoopbackAddresses) {
  testing::FakeConnectProxy proxy;
  int calls = 0;
  HTTPClient pinned(Settings(Answering({"127.0.0.1"}, &calls), proxy.URL()));
  Result<HTTPResponse> ok = pinned.Do(Context::Background(), Request("fake-api.test", "/x"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Status, 404);
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(api_.Requests().size(), 1u);
  EXPECT_EQ(api_.Requests()[0].Header("Host"), "fake-api.test:" + std::to_string(api_.port()));
  EXPECT_EQ(api_.Requests()[0].Header("Accept"), "application/json");

  HTTPClient elsewhere(Settings(Answering({"10.0.0.1"}, &calls), proxy.URL()));
  Result<HTTPResponse> refused =
      elsewhere.Do(Context::Background(), Request("fake-api.test", "/x"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrNotLoopbackHost()));
  EXPECT_EQ(api_.Requests().size(), 1u);
  EXPECT_TRUE(proxy.RequestLines().empty());
}

TEST_F(HTTPClientTest, LocationIsReportedAndBodyCapped) {
  int calls = 0;
  HTTPClient client(Settings(Answering({}, &calls)));
  api_.SetReply("/moved",
                FakeReply{.Status = 302, .Body = "0123456789", .Headers = {{"Location", "/next"}}});
  HTTPRequest request = Request("127.0.0.1", "/moved");
  request.MaxBodyBytes = 10;
  Result<HTTPResponse> moved = client.Do(Context::Background(), request);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->Status, 302);
  EXPECT_EQ(moved->Location, "/next");
  EXPECT_EQ(moved->Body, "0123456789");
  EXPECT_FALSE(moved->BodyError);
  EXPECT_EQ(api_.Requests().size(), 1u);

  request.MaxBodyBytes = 9;
  Result<HTTPResponse> capped = client.Do(Context::Background(), request);
  ASSERT_TRUE(capped);
  ASSERT_TRUE(capped->BodyError);
  EXPECT_TRUE(capped->BodyError->Is(ErrHTTPBodyTooLarge()));
  EXPECT_EQ(capped->Body.size(), 9u);

  request.Method = "GET";
  request.URL = "ftp://127.0.0.1/x";
  EXPECT_FALSE(client.Do(Context::Background(), request));
  request.URL = "not a url";
  EXPECT_FALSE(client.Do(Context::Background(), request));
  EXPECT_EQ(calls, 0);
}

// With an expected status, only the start of another status's body is read
// (and no error reported for the rest), while the expected status's body is
// read whole up to MaxBodyBytes as before.
TEST_F(HTTPClientTest, BodiesOfUnexpectedStatusesAreCutWhileRead) {
  int calls = 0;
  HTTPClient client(Settings(Answering({}, &calls)));
  const std::string large(200000, 'x');
  api_.SetReply("/large-error", FakeReply{.Status = 500, .Body = large});
  api_.SetReply("/large-ok", FakeReply{.Status = 201, .Body = large});
  struct Case {
    std::string path;
    size_t maxBody;
    size_t expectedSize;
    bool tooLarge;
  } cases[] = {
      {"/large-error", 1 << 20, 10, false},
      {"/large-error", 4, 4, false},  // the smaller cap wins
      {"/large-ok", 1 << 20, large.size(), false},
      {"/large-ok", 100, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " cap " + std::to_string(c.maxBody));
    HTTPRequest request = Request("127.0.0.1", c.path);
    request.MaxBodyBytes = c.maxBody;
    request.ExpectedStatus = 201;
    request.OtherStatusBodyBytes = 10;
    Result<HTTPResponse> response = client.Do(Context::Background(), request);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->Body, large.substr(0, c.expectedSize));
    EXPECT_EQ(response->BodyError.has_value(), c.tooLarge);
    if (c.tooLarge) {
      EXPECT_TRUE(response->BodyError->Is(ErrHTTPBodyTooLarge()));
    }
  }
}

// A transfer cut short by its context's end fails with the transport error
// that also carries the context's own error, so callers can tell a
// cancellation or a deadline from a failure of the connection.
TEST(HTTPClientContextEndTest, AnEndedContextIsCarriedByTheTransportError) {
  using testing::StallingHTTPPeer;
  HTTPClient client;
  HTTPRequest request;
  request.Method = "GET";

  // Sends request to peer and cancels its context once the peer has stalled.
  auto DoCancelledOnceStalled = [&](const StallingHTTPPeer& peer) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller([&] {
      if (peer.WaitStalled(10s)) cancel();
    });
    Result<HTTPResponse> r = client.Do(ctx, request);
    canceller.join();
    cancel();
    return r;
  };
  {
    SCOPED_TRACE("ended before the request");
    request.URL = "http://127.0.0.1:9/x";
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    Result<HTTPResponse> r = client.Do(ctx, request);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrHTTPTransport()));
    EXPECT_TRUE(r.error().Is(ErrContextCanceled())) << r.error().message();
  }
  {
    SCOPED_TRACE("cancelled while waiting for the answer");
    StallingHTTPPeer peer("");
    request.URL = peer.URL("/stall");
    Result<HTTPResponse> r = DoCancelledOnceStalled(peer);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrHTTPTransport()));
    EXPECT_TRUE(r.error().Is(ErrContextCanceled())) << r.error().message();
    EXPECT_FALSE(r.error().Is(ErrContextDeadlineExceeded()));
  }
  {
    SCOPED_TRACE("deadline while waiting for the answer");
    StallingHTTPPeer peer("");
    request.URL = peer.URL("/stall");
    auto [ctx, cancel] = WithTimeout(Context::Background(), 500ms);
    Result<HTTPResponse> r = client.Do(ctx, request);
    cancel();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrHTTPTransport()));
    EXPECT_TRUE(r.error().Is(ErrContextDeadlineExceeded())) << r.error().message();
    EXPECT_FALSE(r.error().Is(ErrContextCanceled()));
  }
  {
    SCOPED_TRACE("cancelled while reading the body");
    StallingHTTPPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    request.URL = peer.URL("/stall");
    Result<HTTPResponse> r = DoCancelledOnceStalled(peer);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, 200);
    ASSERT_TRUE(r->BodyError);
    EXPECT_TRUE(r->BodyError->Is(ErrHTTPTransport()));
    EXPECT_TRUE(r->BodyError->Is(ErrContextCanceled())) << r->BodyError->message();
  }
  {
    SCOPED_TRACE("a connection refused is no cancellation");
    int port = 0;
    int fd = testing::ListenOnLoopback("closed port", &port);
    ::close(fd);
    request.URL = "http://127.0.0.1:" + std::to_string(port) + "/x";
    auto [ctx, cancel] = WithCancel(Context::Background());
    Result<HTTPResponse> r = client.Do(ctx, request);
    cancel();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrHTTPTransport()));
    EXPECT_FALSE(r.error().Is(ErrContextCanceled()));
    EXPECT_FALSE(r.error().Is(ErrContextDeadlineExceeded()));
  }
}

// Requests given one connection cache go over one connection while the
// server keeps it, whatever their status; a request cut short (its body over
// the cap, its context cancelled) closes its connection, and the next one
// opens another. Requests without a cache each open their own.
TEST(HTTPConnectionCacheTest, RequestsOfOneCacheShareAConnectionUntilOneIsCutShort) {
  testing::FakeLibrarySync api({.APIKey = "k"});
  api.SetPublicDoc("/llms.txt", std::string(64, 'x'));
  HTTPClient client(api.ClientSettings());
  HTTPConnectionCache cache;
  auto get = [&](const Context& ctx, const std::string& path, HTTPConnectionCache* connections,
                 size_t cap = 1 << 20) {
    HTTPRequest request;
    request.Method = "GET";
    request.URL = api.BaseURL() + path;
    request.MaxBodyBytes = cap;
    return client.Do(ctx, request, connections);
  };
  auto port = [&](size_t request) { return api.Requests().at(request).RemotePort; };
  const Context bg = Context::Background();

  ASSERT_EQ(get(bg, "/llms.txt", nullptr)->Status, 200);
  ASSERT_EQ(get(bg, "/llms.txt", nullptr)->Status, 200);
  EXPECT_NE(port(0), port(1));

  ASSERT_EQ(get(bg, "/llms.txt", &cache)->Status, 200);
  ASSERT_EQ(get(bg, "/keyed", &cache)->Status, 401);  // a refusal keeps it too
  ASSERT_EQ(get(bg, "/llms.txt", &cache)->Status, 200);
  EXPECT_EQ(port(3), port(2));
  EXPECT_EQ(port(4), port(2));

  Result<HTTPResponse> capped = get(bg, "/llms.txt", &cache, 10);
  ASSERT_TRUE(capped);
  ASSERT_TRUE(capped->BodyError);
  EXPECT_TRUE(capped->BodyError->Is(ErrHTTPBodyTooLarge()));
  EXPECT_EQ(port(5), port(2));
  Result<HTTPResponse> after = get(bg, "/llms.txt", &cache);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->Body, std::string(64, 'x'));
  EXPECT_NE(port(6), port(2));

  api.QueueReplyOnce("GET", "/slow", FakeReply{.Delay = std::chrono::minutes(1)});
  auto [ctx, cancel] = WithCancel(bg);
  std::thread canceller([&] {
    if (api.WaitForRequests(8, 10s)) cancel();
  });
  Result<HTTPResponse> cut = get(ctx, "/slow", &cache);
  canceller.join();
  cancel();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(ErrContextCanceled())) << cut.error().message();
  EXPECT_EQ(port(7), port(6));
  ASSERT_EQ(get(bg, "/llms.txt", &cache)->Status, 200);
  EXPECT_NE(port(8), port(6));
}

// A kept connection carries only a request that could have made it: one to
// another name, or with another TLS setting, gets a connection of its own,
// checked as always (a client that does not trust the server's authority is
// refused although the cache holds a verified connection to that server).
TEST(HTTPConnectionCacheTest, AKeptConnectionServesOnlyTheSameNameAndTLSSetting) {
  testing::TempDir tmp;
  testing::FakeLibrarySync api({.APIKey = "k", .TLS = true, .CertDir = tmp.path()});
  api.SetPublicDoc("/llms.txt", "index");
  HTTPClient trusting(api.ClientSettings());
  NetworkSettings systemRoots = api.ClientSettings();
  systemRoots.TLS.CAFile.clear();
  HTTPClient untrusting(systemRoots);
  HTTPConnectionCache cache;
  auto get = [&](const HTTPClient& client, const std::string& host) {
    HTTPRequest request;
    request.Method = "GET";
    request.URL = api.BaseURLFor(host) + "/llms.txt";
    return client.Do(Context::Background(), request, &cache);
  };
  auto port = [&](size_t request) { return api.Requests().at(request).RemotePort; };

  ASSERT_EQ(get(trusting, "localhost")->Status, 200);
  Result<HTTPResponse> refused = get(untrusting, "localhost");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrHTTPTransport())) << refused.error().message();
  ASSERT_EQ(get(trusting, "127.0.0.1")->Status, 200);
  ASSERT_EQ(get(trusting, "localhost")->Status, 200);
  ASSERT_EQ(api.Requests().size(), 3u);  // the refused one sent nothing
  EXPECT_NE(port(1), port(0));
  EXPECT_EQ(port(2), port(0));
}

}  // namespace http_client_test
}  // namespace vantle
