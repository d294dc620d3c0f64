// The owner's message wait against the notification wake socket, through a
// real daemon whose notification client talks to the fake wake endpoint.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>

#include "cloud/http_notification_client.h"
#include "daemon/daemon_start.h"
#include "net/websocket_frame.h"
#include "proto/socket_client.h"
#include "testing/fake_wake_endpoint.h"
#include "testing/profile_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace message_wake_test {

using namespace std::chrono_literals;
using ::vantle::testing::FakeWakeEndpoint;

// The HTTP client for its wake socket, with a service that never has a
// notification to lease: the fake endpoint speaks only the wake socket, and
// these tests are about the wait between intake passes.
class NothingToLeaseClient : public NotificationClient, public NotificationWakeClient {
 public:
  // Shares the HTTP client. Every call except leasing goes to it, so the wake socket and claim
  // mutations run against the fake endpoint.
  explicit NothingToLeaseClient(std::shared_ptr<HTTPNotificationClient> http)
      : http_(std::move(http)) {}
  // Ignores all of its arguments and answers an empty optional. Every intake pass therefore finds
  // nothing and makes no lease request, which keeps the wait between passes the only thing under
  // test.
  Result<std::optional<CloudNotificationLease>> LeaseNotification(
      const Context&, const AgentProfile&, std::chrono::nanoseconds, const std::string&,
      const std::string&, const std::vector<std::string>&) override {
    return std::optional<CloudNotificationLease>{};
  }
  // The path these tests drive: the real HTTP wake wait, connecting to the fake wake endpoint with
  // the profile's credentials.
  Result<CloudNotificationWake> WaitNotificationWake(const Context& ctx,
                                                     const AgentProfile& profile) override {
    return http_->WaitNotificationWake(ctx, profile);
  }
  // Ack, publish, release and renew pass their arguments through unchanged.
  Result<CloudNotificationClaimMutation> AckNotification(const Context& ctx, const AgentProfile& p,
                                                         const std::string& claim,
                                                         const std::string& op) override {
    return http_->AckNotification(ctx, p, claim, op);
  }
  Result<CloudNotificationHandlingResult> PublishNotificationHandlingActivity(
      const Context& ctx, const AgentProfile& p, const std::string& claim,
      const CloudNotificationHandlingRequest& request, const std::string& key) override {
    return http_->PublishNotificationHandlingActivity(ctx, p, claim, request, key);
  }
  Result<CloudNotificationClaimMutation> ReleaseNotification(const Context& ctx,
                                                             const AgentProfile& p,
                                                             const std::string& claim,
                                                             const std::string& op) override {
    return http_->ReleaseNotification(ctx, p, claim, op);
  }
  Result<CloudNotificationLease> RenewNotification(const Context& ctx, const AgentProfile& p,
                                                   const std::string& claim,
                                                   std::chrono::nanoseconds ttl,
                                                   const std::string& op) override {
    return http_->RenewNotification(ctx, p, claim, ttl, op);
  }

 private:
  std::shared_ptr<HTTPNotificationClient> http_;
};

class MessageWakeTest : public ::testing::Test {
 protected:
  // Writes the acme.worker profile, pointed at the fake endpoint's base URL, before the daemon
  // starts. The daemon is then given this wrapper as its notification client.
  void SetUp() override {
    Result<Paths> p = ResolvePaths(tmp_.Join("h"));
    ASSERT_TRUE(p) << p.error().message();
    paths_ = *p;
    // mkdir fails if the directory already exists, so each test needs a fresh temp dir.
    ASSERT_EQ(::mkdir(paths_.Home.c_str(), 0700), 0);
    testing::WriteAgentProfile(paths_.Home, {.handle = "acme.worker", .baseURL = api_.BaseURL()});
    DaemonOptions options;
    options.Paths = paths_;
    options.KestruneHome = tmp_.Join("kestrune");
    NetworkSettings network;
    // Every environment lookup answers empty, so the HTTP client's settings do not depend on the
    // test process's own environment variables.
    network.Environment = [](std::string_view) { return std::string(); };
    network.Resolver = SystemHostResolver();
    options.NotificationClient =
        std::make_shared<NothingToLeaseClient>(std::make_shared<HTTPNotificationClient>(
            std::make_shared<const HTTPClient>(std::move(network)),
            notificationUserAgent("1.2.3")));
    Result<std::shared_ptr<Daemon>> d = StartDaemon(Context::Background(), options);
    ASSERT_TRUE(d) << d.error().message();
    daemon_ = *d;
    // The owner capability file is read after start-up. Trailing CR/LF is stripped so the
    // capability is sent without a line ending, and an empty file fails the setup.
    owner_ = testing::ReadFileOrEmpty(paths_.OwnerCapability);
    while (!owner_.empty() && (owner_.back() == '\n' || owner_.back() == '\r')) owner_.pop_back();
    ASSERT_FALSE(owner_.empty());
  }

  // daemon_ stays null when SetUp stopped at an assertion, so there is nothing to close.
  void TearDown() override {
    if (daemon_) {
      EXPECT_TRUE(Close(*daemon_));
    }
  }

  // messages.wait as the owner confined to acme.worker.
  SocketResponse Wait(const nlohmann::json& params) {
    SocketRequest request;
    // Every request uses the same fixed ID of "req_" followed by 28 characters.
    request.ID = "req_" + std::string(28, 'a');
    request.Op = "messages.wait";
    SocketAuth auth;
    auth.Mode = "owner";
    auth.Capability = owner_;
    auth.Profile = "acme.worker";
    request.Auth = auth;
    request.authPresent = true;
    // The params are round-tripped through text, which turns nlohmann::json into the SortedJSON
    // the request holds.
    request.Params = SortedJSON::parse(params.dump());
    Result<SocketResponse> response = CallSocket(Context::Background(), paths_, request, 60s);
    // A transport failure is recorded as a test failure and answered with a default response, so
    // callers still get a value to inspect.
    if (!response) {
      ADD_FAILURE() << response.error().message();
      return SocketResponse{};
    }
    return *response;
  }

  testing::TempDir tmp_;
  // The endpoint is given the agent secret. The first test checks that the daemon presents the
  // same secret as a bearer token.
  FakeWakeEndpoint api_{{.AgentSecret = testing::TestAgentSecret()}};
  Paths paths_;
  // Declared after api_, so it is destroyed first and the fake endpoint outlives the daemon.
  std::shared_ptr<Daemon> daemon_;
  std::string owner_;
};

TEST_F(MessageWakeTest, RevokedCredentialsEndTheOwnersWait) {
  // The endpoint greets every connection with a close frame carrying this two-byte payload. The
  // assertions below show the daemon reports it as revoked credentials.
  api_.SetGreeting(FakeWakeEndpoint::ServerFrame(kWebSocketClose, std::string("\x11\x4F", 2)));
  // The 30 s timeout is far longer than the exchange, so an answer here comes from the wake
  // failure and not from the timeout.
  SocketResponse response = Wait({{"timeout_ms", 30000}});
  ASSERT_FALSE(response.OK);
  ASSERT_TRUE(response.Error);
  EXPECT_EQ(response.Error->Code, "AGENT_AUTH_REVOKED");
  EXPECT_EQ(response.Error->Message,
            "agent credentials were revoked; re-issue credentials to resume");
  // Revoked credentials are not retryable: the wait fails for good rather than being left to
  // retry.
  EXPECT_FALSE(response.Error->Retryable);
  std::vector<testing::RecordedWakeConnection> seen = api_.Connections();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer " + testing::TestAgentSecret());
}

TEST_F(MessageWakeTest, OtherWakeFailuresLeaveTheWaitToItsTimeout) {
  // A close frame with a different payload is not treated as revocation. The wait runs to its 1.5
  // s timeout and answers OK with a timeout result.
  api_.SetGreeting(FakeWakeEndpoint::ServerFrame(kWebSocketClose, std::string("\x03\xE8", 2)));
  SocketResponse closed = Wait({{"timeout_ms", 1500}});
  ASSERT_TRUE(closed.OK);
  ASSERT_TRUE(closed.Result);
  EXPECT_EQ(closed.Result->dump(), R"({"timeout":true})");
  EXPECT_FALSE(api_.Connections().empty());

  // A wait for local messages only never opens the socket.
  const size_t before = api_.Connections().size();
  // Limiting kinds to local messages must leave the connection count unchanged.
  SocketResponse local = Wait({{"timeout_ms", 500}, {"kinds", {"message"}}});
  ASSERT_TRUE(local.OK);
  EXPECT_EQ(api_.Connections().size(), before);
}

}  // namespace message_wake_test
}  // namespace vantle::bus
