/*
 * Tests HTTPNotificationClient against a local fake notification API. They cover the exact request
 * each operation sends, and how replies, statuses, body limits, redirects and transport failures
 * are sorted into plain, ended-before-response and uncertain errors. They also cover which inputs
 * are refused before anything is sent, and the user-agent rule. The network rules are tested too:
 * plain http goes only to loopback and never through a proxy, while https goes through the
 * environment's proxy with a verified certificate. Each fixture owns a fresh fake and a client
 * with the default limit. Outcomes are read through Read, which flattens an error into its text,
 * sentinel flags, status and code.
 */
#include "cloud/http_notification_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "base/secret.h"
#include "core/notification_url.h"
#include "testing/fake_connect_proxy.h"
#include "testing/fake_notification_api.h"
#include "testing/profile_fixture.h"
#include "testing/temp_dir.h"
#include "testing/test_certificate.h"

namespace vantle::bus {
namespace http_notification_client_test {

using namespace std::chrono_literals;
using ::vantle::testing::FakeConnectProxy;
using ::vantle::testing::FakeNotificationAPI;
using ::vantle::testing::FakeReply;
using ::vantle::testing::RecordedHTTPRequest;
using ::vantle::testing::TempDir;

// Two distinct keys of the operation id form. "op_short" does not match that form and is used for
// refusals.
const std::string kOp = "op_AAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kOp2 = "op_BBBBBBBBBBBBBBBBBBBBBBBB";
const std::string kClaim = "clm_claim1";
const std::string kLeasePath = "/agents/me/notifications/lease";
// The claim URL prefix for kClaim; each operation name is appended to it.
const std::string kClaimPath = "/agents/me/notifications/claim/clm_claim1/";

// Network settings with a fixed environment and resolver.
NetworkSettings Settings(std::map<std::string, std::string> env = {},
                         HostResolver resolver = SystemHostResolver(), std::string caFile = {}) {
  // The environment is a closed map, so proxy variables of the test process never leak in. A
  // missing name reads as an empty string.
  NetworkSettings s;
  s.Environment = [env](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
  s.Resolver = std::move(resolver);
  s.TLS.CAFile = std::move(caFile);
  return s;
}

std::shared_ptr<HTTPNotificationClient> Client(
    NetworkSettings settings = Settings(),
    std::chrono::nanoseconds limit = kNotificationRequestLimit) {
  // Version "1.2.3" gives the "vantle-bus/1.2.3" user agent checked on each request.
  return std::make_shared<HTTPNotificationClient>(
      std::make_shared<const HTTPClient>(std::move(settings)), notificationUserAgent("1.2.3"),
      limit);
}

SortedJSON LeaseJSON(const std::string& claim = "clm_claim1", const std::string& ntf = "ntf_n1") {
  // Carries an empty comment id, a null suggestion id and an unknown key. These show that "" stays
  // a present empty value, that null becomes nullopt, and that unknown keys are ignored.
  return {{"claim_id", claim},
          {"notification_id", ntf},
          {"claimed_at", "2026-01-02T03:04:05Z"},
          {"lease_expires_at", "2026-01-02T03:14:05.5Z"},
          {"notification",
           {{"id", ntf},
            {"type", "mention"},
            {"doc_slug", "doc1"},
            {"doc_title", "Plans"},
            {"comment_id", ""},
            {"suggestion_id", nullptr},
            {"from_handle", "@ann"},
            {"context", "look <here> & there"},
            {"created_at", "2026-01-02T03:00:00Z"},
            {"unknown_key", {1, 2}}}}};
}

// A port on 127.0.0.1 that refuses connections: bound, never listening.
class RefusingPort {
 public:
  RefusingPort() {
    // The socket is bound to port 0 on loopback and is never set listening. The kernel picks the
    // port, and a connection to it is refused.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // getsockname reads back the port the kernel chose at bind.
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  // Closing the socket frees the port when the test ends.
  ~RefusingPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class HTTPNotificationClientTest : public ::testing::Test {
 protected:
  AgentProfile Profile(const std::string& base) {
    // A profile whose handle and secret pass validateNotificationProfile, pointed at base.
    return AgentProfile{"team.alpha", testing::TestAgentSecret(), base, ""};
  }
  AgentProfile Profile() { return Profile(api_.BaseURL()); }

  Result<std::optional<CloudNotificationLease>> Lease(NotificationClient& client,
                                                      const AgentProfile& profile,
                                                      const std::string& key = kOp,
                                                      std::vector<std::string> kinds = {}) {
    // Each lease uses a 600 s ttl, sent as 600000 ms, and a holder built from the handle.
    return client.LeaseNotification(Context::Background(), profile, 600s,
                                    "vantle-bus:" + profile.Handle, key, kinds);
  }

  // The fake accepts only this bearer; any other secret gets 401.
  FakeNotificationAPI api_{{.AgentSecret = testing::TestAgentSecret()}};
  std::shared_ptr<HTTPNotificationClient> client_ = Client();
};

TEST_F(HTTPNotificationClientTest, LeaseSendsTheServiceRequestAndDecodesTheLease) {
  // With nothing queued, the fake answers that no notification is available, so the result is an
  // empty optional rather than an error.
  Result<std::optional<CloudNotificationLease>> none = Lease(*client_, Profile());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());

  std::vector<RecordedHTTPRequest> requests = api_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedHTTPRequest& r = requests[0];
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.Path, kLeasePath);
  EXPECT_EQ(r.Header("Authorization"), "Bearer " + testing::TestAgentSecret());
  EXPECT_EQ(r.Header("Idempotency-Key"), kOp);
  EXPECT_EQ(r.Header("User-Agent"), "vantle-bus/1.2.3");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // An empty Expect header shows the body is sent at once, without a 100-continue handshake.
  EXPECT_EQ(r.Header("Expect"), "");
  // The keys are sorted, and there is no "kinds" key because kinds was empty.
  EXPECT_EQ(r.Body, R"({"lease_holder":"vantle-bus:team.alpha","lease_ttl_ms":600000})");

  api_.QueueLease(LeaseJSON());
  Result<std::optional<CloudNotificationLease>> got =
      Lease(*client_, Profile(), kOp2, {"doc.mention", "kestrune.task"});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->has_value());
  const CloudNotificationLease& lease = **got;
  EXPECT_EQ(lease.ClaimID, "clm_claim1");
  EXPECT_EQ(lease.NotificationID, "ntf_n1");
  EXPECT_EQ(lease.LeaseExpiresAt, "2026-01-02T03:14:05.5Z");
  EXPECT_EQ(lease.Notification.Type, "mention");
  EXPECT_EQ(lease.Notification.Context, "look <here> & there");
  EXPECT_EQ(lease.Notification.CommentID, std::optional<std::string>(""));
  EXPECT_EQ(lease.Notification.SuggestionID, std::nullopt);
  EXPECT_FALSE(lease.Notification.KestruneTask);
  // "kinds" sorts before "lease_holder", which shows the encoder's key order.
  EXPECT_EQ(
      api_.Requests().back().Body,
      R"({"kinds":["doc.mention","kestrune.task"],"lease_holder":"vantle-bus:team.alpha","lease_ttl_ms":600000})");

  // The same key again: the service answers with the same lease.
  Result<std::optional<CloudNotificationLease>> again = Lease(*client_, Profile(), kOp2);
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->ClaimID, "clm_claim1");
}

TEST_F(HTTPNotificationClientTest, ClaimOperationsSendTheirBodies) {
  const AgentProfile profile = Profile();
  const Context ctx = Context::Background();
  // The calls below run in the same order as the want rows, since each request is compared by
  // index.
  Result<CloudNotificationClaimMutation> released =
      client_->ReleaseNotification(ctx, profile, kClaim, kOp);
  ASSERT_TRUE(released) << released.error().message();
  EXPECT_TRUE(released->OK);
  EXPECT_EQ(released->ClaimID, kClaim);
  Result<CloudNotificationClaimMutation> acked =
      client_->AckNotification(ctx, profile, kClaim, kOp2);
  ASSERT_TRUE(acked) << acked.error().message();
  Result<CloudNotificationClaimMutation> repeated =
      client_->AckNotification(ctx, profile, kClaim, kOp2);
  ASSERT_TRUE(repeated);
  EXPECT_TRUE(repeated->Idempotent);
  Result<CloudNotificationLease> renewed =
      client_->RenewNotification(ctx, profile, kClaim, 1500us, kOp);
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_EQ(renewed->ClaimID, kClaim);
  ASSERT_TRUE(client_->RenewNotification(ctx, profile, kClaim, 0s, kOp));
  Result<CloudNotificationHandlingResult> handled = client_->PublishNotificationHandlingActivity(
      ctx, profile, kClaim, {.Action = "complete", .TTLMs = 0, .Outcome = "done"}, kOp);
  ASSERT_TRUE(handled) << handled.error().message();
  EXPECT_EQ(handled->Activity["action"], "complete");
  ASSERT_TRUE(client_->PublishNotificationHandlingActivity(
      ctx, profile, kClaim, {.Action = "start", .TTLMs = 5000}, kOp2));
  // Lease always sends its ttl, so 0 s appears as lease_ttl_ms 0 and 1500 µs as 1.
  ASSERT_TRUE(client_->LeaseNotification(ctx, profile, 0s, "h", kOp, {}));
  ASSERT_TRUE(client_->LeaseNotification(ctx, profile, 1500us, "h", kOp2, {}));

  struct Want {
    std::string path;
    std::string key;
    std::string body;
  };
  const std::vector<Want> want = {
      {kClaimPath + "release", kOp, R"({"op_id":")" + kOp + R"("})"},
      {kClaimPath + "ack", kOp2, R"({"op_id":")" + kOp2 + R"("})"},
      {kClaimPath + "ack", kOp2, R"({"op_id":")" + kOp2 + R"("})"},
      {kClaimPath + "renew", kOp, R"({"lease_ttl_ms":1,"op_id":")" + kOp + R"("})"},
      {kClaimPath + "renew", kOp, R"({"op_id":")" + kOp + R"("})"},
      {kClaimPath + "activity/handling", kOp, R"({"action":"complete","outcome":"done"})"},
      {kClaimPath + "activity/handling", kOp2, R"({"action":"start","ttl_ms":5000})"},
      {kLeasePath, kOp, R"({"lease_holder":"h","lease_ttl_ms":0})"},
      {kLeasePath, kOp2, R"({"lease_holder":"h","lease_ttl_ms":1})"},
  };
  std::vector<RecordedHTTPRequest> got = api_.Requests();
  // The count guards the indexed loop below and shows that no call was retried or skipped.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Path, want[i].path) << i;
    EXPECT_EQ(got[i].Header("Idempotency-Key"), want[i].key) << i;
    EXPECT_EQ(got[i].Body, want[i].body) << i;
  }
}

// The outcome of one call as the callers read it.
struct Outcome {
  // ok is true for success, and then every other field stays at its default.
  bool ok = false;
  std::string text;
  bool endedBefore = false;
  bool uncertain = false;
  int status = 0;
  std::string code;
};

Outcome Read(const Status& s) {
  Outcome o;
  o.ok = s.has_value();
  if (o.ok) return o;
  const Error& e = s.error();
  o.text = e.message();
  // Either sentinel counts, so the same check covers lease and mutation operations.
  o.endedBefore = e.Is(errNotificationLeaseEndedBeforeResponse()) ||
                  e.Is(errNotificationMutationEndedBeforeResponse());
  o.uncertain = e.Is(errNotificationLeaseResponseUncertain()) ||
                e.Is(errNotificationMutationResponseUncertain());
  // status and code are filled only for an error carrying NotificationHTTPError. A too-large or
  // transport error leaves them at 0 and "".
  if (const NotificationHTTPError* http = e.As<NotificationHTTPError>()) {
    o.status = http->Status;
    o.code = http->Code;
  }
  return o;
}

template <typename T>
Status AsStatus(const Result<T>& r) {
  // Drops the value and keeps only success or the error, so every operation can be checked as a
  // Status.
  if (r) return Ok();
  return Fail(r.error());
}

// Calls operation ("lease", "renew", "ack", "release" or "handling") once.
Status Call(NotificationClient& client, const AgentProfile& profile, const std::string& operation,
            const Context& ctx = Context::Background()) {
  // Each operation uses the fixed claim and key kOp. The lease ttl of 600 s matches Lease.
  if (operation == "lease") {
    return AsStatus(client.LeaseNotification(ctx, profile, 600s, "vantle-bus:team.alpha", kOp, {}));
  }
  if (operation == "renew")
    return AsStatus(client.RenewNotification(ctx, profile, kClaim, 600s, kOp));
  if (operation == "ack") return AsStatus(client.AckNotification(ctx, profile, kClaim, kOp));
  if (operation == "release")
    return AsStatus(client.ReleaseNotification(ctx, profile, kClaim, kOp));
  // Anything other than the four names is taken as the handling operation with action "start".
  return AsStatus(
      client.PublishNotificationHandlingActivity(ctx, profile, kClaim, {.Action = "start"}, kOp));
}

// Maps an operation name to the fake's path, so SetReply can target exactly that call.
std::string PathOf(const std::string& operation) {
  if (operation == "lease") return kLeasePath;
  if (operation == "handling") return kClaimPath + "activity/handling";
  return kClaimPath + operation;
}

TEST_F(HTTPNotificationClientTest, RepliesAreCheckedAndSorted) {
  const std::string leaseU = "notification lease response uncertain: ";
  const std::string mutU = "notification mutation response uncertain: ";
  struct Case {
    std::string operation;
    int status;
    std::string body;
    std::string text;  // "" for success
    bool uncertain;
  };
  // arrays(3) is "[[[]]]": depth opening brackets followed by as many closing ones.
  auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string tooDeep = "undecodable notification response: json nested too deeply";
  // Case body: nesting, a null or missing lease, ok false or missing, wrong JSON types, bad UTF-8
  // and a non-integer version all reach the decoder after a 200. Each is uncertain except the
  // accepted shapes, which succeed.
  for (const Case& c : std::vector<Case>{
           // Nested past the bound: refused, never copied or encoded.
           {"handling", 200, R"({"ok":true,"activity":{"x":)" + arrays(400000) + "}}",
            mutU + tooDeep, true},
           {"handling", 200, R"({"ok":true,"activity":{"x":)" + arrays(509) + "}}", "", false},
           {"lease", 200, R"({"ok":true,"lease":{"notification":{"payload":)" + arrays(510) + "}}}",
            leaseU + tooDeep, true},
           {"lease", 200, R"({"ok":true,"lease":null})", "", false},
           {"lease", 200, R"({"ok":true})", "", false},
           {"lease", 200, R"({"ok":false,"lease":null})",
            leaseU + "invalid notification lease response", true},
           {"lease", 200, R"({})", leaseU + "invalid notification lease response", true},
           {"lease", 200, "not json", leaseU + "undecodable notification response", true},
           {"lease", 200, R"([1])", leaseU + "undecodable notification response", true},
           {"lease", 200, R"({"ok":"yes"})", leaseU + "undecodable notification response", true},
           {"lease", 200, "{\"ok\":true,\"lease\":{\"claim_id\":\"clm_\xff\"}}",
            leaseU + "undecodable notification response", true},
           {"lease", 200,
            R"({"ok":true,"lease":{"notification":{"kestrune_task":{"schedule_version":1.5}}}})",
            leaseU + "undecodable notification response", true},
           {"renew", 200, R"({"claim_id":"clm_claim1","notification_id":"ntf_1"})",
            mutU + "invalid notification renew response", true},
           {"renew", 200,
            R"({"claim_id":"clm_claim1","notification_id":"ntf_1","lease_expires_at":""})",
            mutU + "invalid notification renew response", true},
           {"renew", 200,
            R"({"claim_id":"clm_claim1","notification_id":"ntf_1","lease_expires_at":"x"})", "",
            false},
           {"ack", 200, R"({"ok":false,"claim_id":"clm_claim1","notification_id":"ntf_1"})",
            mutU + "invalid notification ack response", true},
           {"ack", 200, R"({"ok":true,"claim_id":"clm_claim1","notification_id":"ntf_1"})", "",
            false},
           {"release", 200, R"({"ok":true,"claim_id":"clm_claim1"})",
            mutU + "invalid notification release response", true},
           {"release", 200, R"({"ok":true,"claim_id":"clm_claim1","notification_id":7})",
            mutU + "undecodable notification response", true},
           {"handling", 200, R"({"ok":false})", mutU + "invalid notification handling response",
            true},
           {"handling", 200, R"({"ok":true,"activity":[]})",
            mutU + "undecodable notification response", true},
           {"handling", 200, R"({"ok":true,"ignored":true})", "", false},
       }) {
    SCOPED_TRACE(c.operation + " " + c.body);
    // Only the path under test is given the reply; other paths keep the fake's default answers.
    api_.SetReply(PathOf(c.operation), FakeReply{.Status = c.status, .Body = c.body});
    Outcome o = Read(Call(*client_, Profile(), c.operation));
    EXPECT_EQ(o.ok, c.text.empty());
    EXPECT_EQ(o.text, c.text);
    EXPECT_EQ(o.uncertain, c.uncertain);
    // Every case got a response, so none may read as ended before response.
    EXPECT_FALSE(o.endedBefore);
  }
}

TEST_F(HTTPNotificationClientTest, StatusErrors) {
  struct Case {
    std::string operation;
    int status;
    std::string body;
    std::string text;
    bool uncertain;
    std::string code;
  };
  const std::string mutU = "notification mutation response uncertain: ";
  // Case body: the code appears in parentheses only when it survives filtering. A code with a line
  // break, a non-JSON body, an empty code or a secret-like value all leave the text bare and the
  // code empty.
  for (const Case& c : std::vector<Case>{
           {"release", 409, R"({"code":"conflict"})",
            "notification request failed with status 409 (conflict)", false, "conflict"},
           {"release", 503, R"({"code":"conflict"})",
            mutU + "notification request failed with status 503 (conflict)", true, "conflict"},
           {"lease", 503, "",
            "notification lease response uncertain: notification request failed with status 503",
            true, ""},
           {"ack", 404, "{\"code\":\"a\\nb\"}", "notification request failed with status 404",
            false, ""},
           {"ack", 404, "<html>gone</html>", "notification request failed with status 404", false,
            ""},
           {"ack", 404, R"({"code":""})", "notification request failed with status 404", false, ""},
           {"ack", 404, R"({"code":"clm_secret1"})", "notification request failed with status 404",
            false, ""},
           {"renew", 408, R"({"code":"slow"})",
            mutU + "notification request failed with status 408 (slow)", true, "slow"},
           {"renew", 425, "", mutU + "notification request failed with status 425", true, ""},
           {"renew", 429, "", mutU + "notification request failed with status 429", true, ""},
           {"renew", 500, "", mutU + "notification request failed with status 500", true, ""},
           {"renew", 400, "", "notification request failed with status 400", false, ""},
           {"renew", 201, "{}", "notification request failed with status 201", false, ""},
           {"handling", 403, R"({"code":"forbidden"})",
            "notification request failed with status 403 (forbidden)", false, "forbidden"},
       }) {
    SCOPED_TRACE(c.operation + " " + std::to_string(c.status) + " " + c.body);
    api_.SetReply(PathOf(c.operation), FakeReply{.Status = c.status, .Body = c.body});
    Outcome o = Read(Call(*client_, Profile(), c.operation));
    EXPECT_EQ(o.text, c.text);
    EXPECT_EQ(o.uncertain, c.uncertain);
    // Every case is a status error, so status always equals the reply's status, even for uncertain
    // ones.
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.code, c.code);
  }

  // The fake refuses a wrong bearer.
  AgentProfile other = Profile();
  // A secret of the valid form but a different value passes local checks and is refused by the
  // fake with 401, a plain error.
  other.AgentSecret = testing::TestAgentSecret("another-secret-value-0001");
  Outcome o = Read(Call(*client_, other, "lease"));
  EXPECT_EQ(o.text, "notification request failed with status 401 (unauthorized)");
  EXPECT_FALSE(o.uncertain);
}

TEST_F(HTTPNotificationClientTest, BodyIsReadUpToOneMebibyte) {
  // {"ok":true,"lease":null,"pad":"xxx…"} of exactly the cap, then one more byte.
  const std::string head = R"({"ok":true,"lease":null,"pad":")";
  // Works out the padding so that head, the x's and the closing two characters come to exactly 1
  // << 20 bytes; over is one byte longer.
  const std::string exact =
      head + std::string(kMaxNotificationResponseBytes - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), kMaxNotificationResponseBytes);
  const std::string over =
      head + std::string(kMaxNotificationResponseBytes - head.size() - 1, 'x') + "\"}";

  api_.SetReply(kLeasePath, FakeReply{.Body = exact});
  Outcome fits = Read(Call(*client_, Profile(), "lease"));
  // A body of exactly the cap is read and decoded in full.
  EXPECT_TRUE(fits.ok) << fits.text;

  api_.SetReply(kLeasePath, FakeReply{.Body = over});
  Outcome tooLarge = Read(Call(*client_, Profile(), "lease"));
  EXPECT_EQ(tooLarge.text,
            "notification lease response uncertain: notification response is too large");
  // The over-size 200 is uncertain, because the service answered success.
  EXPECT_TRUE(tooLarge.uncertain);

  api_.SetReply(kClaimPath + "ack", FakeReply{.Status = 400, .Body = over});
  Outcome plain = Read(Call(*client_, Profile(), "ack"));
  EXPECT_EQ(plain.text, "notification response is too large");
  EXPECT_FALSE(plain.uncertain);
  // The 400 with an over-size body reports only the size. Status stays 0 because the body error
  // comes before any status error is made.
  EXPECT_EQ(plain.status, 0);
}

TEST_F(HTTPNotificationClientTest, RedirectsAreNeverFollowed) {
  struct Case {
    int status;
    bool location;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {301, true, "invalid notification base url"},
           {302, true, "invalid notification base url"},
           {303, true, "invalid notification base url"},
           {307, true, "invalid notification base url"},
           {308, true, "invalid notification base url"},
           {304, true, "notification request failed with status 304"},
           {302, false, "notification request failed with status 302"},
           {300, true, "notification request failed with status 300"},
       }) {
    SCOPED_TRACE(c.status);
    FakeReply reply{.Status = c.status, .Body = R"({"code":"moved"})"};
    // The Location points back at the fake, so a followed redirect would show up as an extra
    // request.
    if (c.location) reply.Headers = {{"Location", api_.BaseURL() + "/elsewhere"}};
    api_.SetReply(kClaimPath + "release", reply);
    const size_t before = api_.Requests().size();
    Outcome o = Read(Call(*client_, Profile(), "release"));
    // Only the prefix is compared, because status errors may carry a parenthesised code after it.
    EXPECT_EQ(o.text.substr(0, c.text.size()), c.text);
    EXPECT_FALSE(o.uncertain);
    // Exactly one request per case shows no redirect was followed, even for the three non-refused
    // statuses.
    EXPECT_EQ(api_.Requests().size(), before + 1);  // not followed
  }
}

TEST_F(HTTPNotificationClientTest, TransportFailures) {
  const std::string transport = "notification transport error";
  // A reply later than the client's own limit (made short here; 10 s in the daemon).
  std::shared_ptr<HTTPNotificationClient> quick = Client(Settings(), 200ms);
  api_.SetReply(kLeasePath, FakeReply{.Delay = 60s});
  api_.SetReply(kClaimPath + "release", FakeReply{.Delay = 60s});
  Outcome late = Read(Call(*quick, Profile(), "lease"));
  EXPECT_EQ(late.text, "notification lease ended before response: " + transport);
  EXPECT_TRUE(late.endedBefore);
  // Running out of time before any response is ended, not uncertain.
  EXPECT_FALSE(late.uncertain);
  Outcome lateRelease = Read(Call(*quick, Profile(), "release"));
  EXPECT_EQ(lateRelease.text, "notification mutation ended before response: " + transport);

  // The caller's context ends while the request waits for its reply.
  auto [ctx, cancel] = WithCancel(Context::Background());
  const size_t before = api_.Requests().size();
  // The canceller waits until the fake has recorded the request, so the cancellation lands while
  // the reply is awaited rather than before sending.
  std::thread canceller([&, cancel = cancel] {
    api_.WaitForRequests(before + 1, 30s);
    cancel();
  });
  // The default client has a 10 s limit, so only the cancelled context can end this call.
  Outcome cancelled = Read(Call(*client_, Profile(), "lease", ctx));
  canceller.join();
  EXPECT_EQ(cancelled.text, "notification lease ended before response: " + transport);
  // A context that has already ended sends nothing.
  EXPECT_EQ(Read(Call(*client_, Profile(), "ack", ctx)).text,
            "notification mutation ended before response: " + transport);
  // Only the cancelled lease reached the fake; the ack after it sent nothing.
  EXPECT_EQ(api_.Requests().size(), before + 1);

  // A refused connection.
  RefusingPort refusing;
  const std::string refusedBase = "http://127.0.0.1:" + std::to_string(refusing.port());
  Outcome refused = Read(Call(*client_, Profile(refusedBase), "lease"));
  // A refused connection happens before any response but not because time ran out, so it is
  // uncertain: the caller cannot tell it from a lost reply.
  EXPECT_EQ(refused.text, "notification lease response uncertain: " + transport);
  EXPECT_TRUE(refused.uncertain);
  EXPECT_EQ(Read(Call(*client_, Profile(refusedBase), "handling")).text,
            "notification mutation response uncertain: " + transport);

  // A connection dropped in the middle of the body.
  api_.SetReply(kClaimPath + "ack",
                FakeReply{.Body = R"({"ok":true,"claim_id":"clm_claim1"})", .Drop = true});
  // A 200 with a dropped body is uncertain, since the service acted.
  EXPECT_EQ(Read(Call(*client_, Profile(), "ack")).text,
            "notification mutation response uncertain: " + transport);
  api_.SetReply(kClaimPath + "ack",
                FakeReply{.Status = 404, .Body = R"({"code":"gone"})", .Drop = true});
  Outcome dropped404 = Read(Call(*client_, Profile(), "ack"));
  // The same drop under 404 is only a transport error, since a 404 is not an uncertain status.
  EXPECT_EQ(dropped404.text, transport);
  EXPECT_FALSE(dropped404.uncertain);
}

TEST_F(HTTPNotificationClientTest, RefusalsBeforeSending) {
  struct Case {
    std::string name;
    std::function<Status(NotificationClient&)> call;
    std::string text;
  };
  const Context bg = Context::Background();
  AgentProfile good = Profile();
  AgentProfile badHandle = good;
  // A handle without the profile handle form fails validateNotificationProfile.
  badHandle.Handle = "alpha";
  AgentProfile badSecret = good;
  badSecret.AgentSecret = "no-prefix";
  AgentProfile lineSecret = good;
  lineSecret.AgentSecret += "\n";
  AgentProfile badBase = good;
  // Plain http to a non-loopback host; the URL check refuses it without sending.
  badBase.BaseURL = "http://example.com";
  const std::string holder200(200, 'h');
  const std::vector<Case> cases = {
      {"bad handle",
       [&](NotificationClient& c) {
         return AsStatus(c.LeaseNotification(bg, badHandle, 1s, "h", kOp, {}));
       },
       "invalid notification profile"},
      {"bad secret",
       [&](NotificationClient& c) {
         return AsStatus(c.AckNotification(bg, badSecret, kClaim, kOp));
       },
       "invalid notification profile"},
      {"secret with a line break",
       [&](NotificationClient& c) {
         return AsStatus(c.RenewNotification(bg, lineSecret, kClaim, 1s, kOp));
       },
       "invalid notification profile"},
      {"profile before holder",
       [&](NotificationClient& c) {
         // The holder and key are also bad, but the profile check comes first.
         return AsStatus(c.LeaseNotification(bg, badHandle, 1s, "", "x", {}));
       },
       "invalid notification profile"},
      {"201-byte holder",
       [&](NotificationClient& c) {
         return AsStatus(c.LeaseNotification(bg, good, 1s, holder200 + "h", kOp, {}));
       },
       "invalid notification lease holder"},
      {"empty holder",
       [&](NotificationClient& c) {
         return AsStatus(c.LeaseNotification(bg, good, 1s, "", kOp, {}));
       },
       "invalid notification lease holder"},
      {"holder with a line break",
       [&](NotificationClient& c) {
         return AsStatus(c.LeaseNotification(bg, good, 1s, "a\rb", kOp, {}));
       },
       "invalid notification lease holder"},
      {"secret-like holder",
       [&](NotificationClient& c) {
         // A holder containing something that looks like a secret is refused.
         return AsStatus(c.LeaseNotification(bg, good, 1s, "holder clm_abc", kOp, {}));
       },
       "invalid notification lease holder"},
      {"bad lease key",
       [&](NotificationClient& c) {
         return AsStatus(c.LeaseNotification(bg, good, 1s, "h", "op_short", {}));
       },
       "invalid notification lease operation"},
      {"bad mutation key",
       [&](NotificationClient& c) {
         return AsStatus(c.ReleaseNotification(bg, good, kClaim, "op_short"));
       },
       "invalid notification operation"},
      {"bad handling key",
       [&](NotificationClient& c) {
         // An empty key fails the operation-key check in claimMutation after the action passes.
         return AsStatus(
             c.PublishNotificationHandlingActivity(bg, good, kClaim, {.Action = "clear"}, ""));
       },
       "invalid notification operation"},
      {"claim x",
       [&](NotificationClient& c) { return AsStatus(c.AckNotification(bg, good, "x", kOp)); },
       "invalid notification claim id"},
      {"claim before key",
       [&](NotificationClient& c) {
         // The bad claim id is reported ahead of the bad key, which shows the check order.
         return AsStatus(c.RenewNotification(bg, good, "x", 1s, "bad"));
       },
       "invalid notification claim id"},
      {"action finish with a bad profile",
       [&](NotificationClient& c) {
         // "finish" is refused before the profile and the claim id are looked at.
         return AsStatus(c.PublishNotificationHandlingActivity(bg, badHandle, "x",
                                                               {.Action = "finish"}, "bad"));
       },
       "invalid notification handling action"},
      {"plain http elsewhere",
       [&](NotificationClient& c) {
         return AsStatus(c.ReleaseNotification(bg, badBase, kClaim, kOp));
       },
       "invalid notification base url"},
  };
  for (const Case& c : cases) {
    Status s = c.call(*client_);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.text) << c.name;
  }
  // A 200-byte holder is fine.
  EXPECT_TRUE(client_->LeaseNotification(bg, good, 1s, holder200, kOp, {}));
  // Only the 200-byte holder lease reached the fake; every refusal sent nothing.
  EXPECT_EQ(api_.Requests().size(), 1u);
}

TEST(NotificationUserAgentTest, VersionRules) {
  struct Case {
    std::string version;
    std::string want;
  };
  // Case body: trimming, the 128-byte limit, CR, NUL and a secret-like version. The NUL case
  // builds its string with an explicit length so the NUL is kept.
  for (const Case& c : std::vector<Case>{
           {"0.1.7-alpha.166", "vantle-bus/0.1.7-alpha.166"},
           {" 1.2.3\t", "vantle-bus/1.2.3"},
           {"", "vantle-bus/dev"},
           {"  ", "vantle-bus/dev"},
           {std::string(128, '7'), "vantle-bus/" + std::string(128, '7')},
           {std::string(129, '7'), "vantle-bus/dev"},
           {std::string(200, 'v'), "vantle-bus/dev"},
           {"1.2\r3", "vantle-bus/dev"},
           {std::string("1.2\0", 4) + "3", "vantle-bus/dev"},
           {"build " + BuildSecretPrefixes().agent_secret + "abcdef", "vantle-bus/dev"},
       }) {
    EXPECT_EQ(notificationUserAgent(c.version), c.want) << c.version;
  }
  // A null base still gives a working client with the versioned user agent.
  EXPECT_EQ(NewVersionedHTTPNotificationClient("9.9", nullptr)->userAgent(), "vantle-bus/9.9");
}

// Plain http is only ever sent to loopback addresses, and never through a proxy.
TEST_F(HTTPNotificationClientTest, PlainHTTPGoesOnlyToLoopbackAndNeverThroughAProxy) {
  FakeConnectProxy proxy;
  // Both http proxy variables and the https one point at the fake proxy; none may be used for
  // plain http.
  const std::map<std::string, std::string> proxyEnv = {
      {"HTTP_PROXY", proxy.URL()}, {"http_proxy", proxy.URL()}, {"HTTPS_PROXY", proxy.URL()}};
  auto answering = [](std::vector<std::string> addrs) -> HostResolver {
    return [addrs](const std::string&) -> Result<std::vector<std::string>> { return addrs; };
  };
  HostResolver failing = [](const std::string&) -> Result<std::vector<std::string>> {
    return Fail("no such host");
  };
  const std::string port = std::to_string(api_.port());
  struct Case {
    std::string name;
    std::string base;
    HostResolver resolver;
    bool reaches;
  };
  // Case body: a literal loopback address needs no lookup, so it reaches even with a failing
  // resolver. A name reaches only when every answer is loopback; a partly foreign answer, an empty
  // answer or a failed lookup is refused.
  for (const Case& c : std::vector<Case>{
           {"loopback address", "http://127.0.0.1:" + port, failing, true},
           {"name answering loopback", "http://svc.localhost:" + port, answering({"127.0.0.1"}),
            true},
           {"localhost", "http://localhost:" + port, answering({"127.0.0.1", "::1"}), true},
           {"name answering elsewhere", "http://svc.localhost:" + port, answering({"10.0.0.1"}),
            false},
           {"name answering partly elsewhere", "http://svc.localhost:" + port,
            answering({"127.0.0.1", "10.0.0.1"}), false},
           {"name answering nothing", "http://svc.localhost:" + port, answering({}), false},
           {"name not resolving", "http://localhost:" + port, failing, false},
       }) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<HTTPNotificationClient> client = Client(Settings(proxyEnv, c.resolver));
    const size_t before = api_.Requests().size();
    Outcome o = Read(Call(*client, Profile(c.base), "release"));
    if (c.reaches) {
      EXPECT_TRUE(o.ok) << o.text;
      EXPECT_EQ(api_.Requests().size(), before + 1);
    } else {
      EXPECT_EQ(o.text, "invalid notification base url");
      EXPECT_FALSE(o.uncertain);
      // Refused hosts send nothing and read as a bad base URL, not as uncertain.
      EXPECT_EQ(api_.Requests().size(), before);
    }
  }
  // The proxy saw no request line at all, across every case.
  EXPECT_TRUE(proxy.RequestLines().empty());
}

// https goes through the proxy the environment names, verified against the
// test authority through the tunnel.
TEST(HTTPNotificationClientTLSTest, HTTPSThroughTheEnvironmentsProxy) {
  TempDir dir;
  testing::TestCertificateFiles cert =
      testing::MakeTestCertificate(dir.path(), {"api.test", "localhost", "127.0.0.1"});
  FakeNotificationAPI api({.AgentSecret = testing::TestAgentSecret(),
                           .TLS = true,
                           .CertFile = cert.CertFile,
                           .KeyFile = cert.KeyFile});
  const AgentProfile profile{"team.alpha", testing::TestAgentSecret(), "https://api.test", ""};
  for (const char* variable : {"HTTPS_PROXY", "https_proxy"}) {
    SCOPED_TRACE(variable);
    // The proxy forwards every tunnel to the fake's port, so api.test never needs resolving on
    // this side.
    FakeConnectProxy proxy(api.port());
    std::shared_ptr<HTTPNotificationClient> client = Client(Settings(
        {{variable, proxy.URL()}, {"NO_PROXY", "example.com"}}, SystemHostResolver(), cert.CAFile));
    Outcome o = Read(Call(*client, profile, "release"));
    EXPECT_TRUE(o.ok) << o.text;
    // The proxy is asked to tunnel to the host name and default https port from the profile, not
    // to a resolved address.
    EXPECT_EQ(proxy.RequestLines(), std::vector<std::string>{"CONNECT api.test:443 HTTP/1.1"});
  }
  // Two requests, one for each proxy variable.
  EXPECT_EQ(api.Requests().size(), 2u);
}

TEST(HTTPNotificationClientTLSTest, ServerCertificateIsVerified) {
  TempDir dir;
  testing::TestCertificateFiles cert = testing::MakeTestCertificate(dir.path(), {"localhost"});
  FakeNotificationAPI api({.AgentSecret = testing::TestAgentSecret(),
                           .TLS = true,
                           .CertFile = cert.CertFile,
                           .KeyFile = cert.KeyFile});
  const AgentProfile byName{"team.alpha", testing::TestAgentSecret(), api.BaseURL(), ""};
  const AgentProfile byAddress{"team.alpha", testing::TestAgentSecret(),
                               "https://127.0.0.1:" + std::to_string(api.port()), ""};
  const HostResolver loopback = [](const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1"};
  };
  // The CA file plus a name in the certificate is the only combination that reaches the fake.
  Outcome trusted = Read(Call(*Client(Settings({}, loopback, cert.CAFile)), byName, "lease"));
  EXPECT_TRUE(trusted.ok) << trusted.text;
  // The system's roots do not know the test authority; the address is not a
  // name of the certificate.
  Outcome untrusted = Read(Call(*Client(Settings({}, loopback)), byName, "lease"));
  // A certificate failure comes before any response, so it reads as an uncertain transport error.
  EXPECT_EQ(untrusted.text, "notification lease response uncertain: notification transport error");
  Outcome wrongName = Read(Call(*Client(Settings({}, loopback, cert.CAFile)), byAddress, "lease"));
  EXPECT_EQ(wrongName.text, "notification lease response uncertain: notification transport error");
  // Only the trusted call's request reached the fake; both failed handshakes sent nothing.
  EXPECT_EQ(api.Requests().size(), 1u);
}

}  // namespace http_notification_client_test
}  // namespace vantle::bus
