/*
 * Tests the setup protocol against a fake HTTP service that records each request it receives. Each
 * test sets replies for a method and path on the fake, calls the protocol through a
 * KestruneHTTPClient built from the fake's client settings, and then checks the result together
 * with the recorded targets, bodies and headers. Poll tests pass a RecordingSleep, so waits are
 * recorded instead of slept, along with how many polls came before each wait. Table-driven cases
 * run in one loop each, with SCOPED_TRACE naming the failing case.
 */
#include "kestrune/kestrune_setup_protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/build_settings.h"
#include "base/timefmt.h"
#include "testing/fake_library_sync.h"
#include "testing/scoped_env.h"

namespace vantle::bus {
namespace kestrune_setup_protocol_test {

using namespace std::chrono_literals;
using ::vantle::testing::FakeGate;
using ::vantle::testing::FakeLibrarySync;
using ::vantle::testing::FakeReply;
using ::vantle::testing::RecordedSyncRequest;
using ::vantle::testing::ScopedNoProxyEnv;

constexpr char kDeviceCodes[] = "/auth/kestrune/local-setup/device-codes";
// The user code here matches the "ABCD-1234" of the start answers passed to the poll tests.
constexpr char kPoll[] = "/auth/kestrune/local-setup/device-codes/ABCD-1234/poll";
constexpr char kComplete[] = "/auth/kestrune/local-setup/complete";

// An approved poll answer with every field.
constexpr char kApprovedBody[] =
    R"({"status":"approved","user_code":"ABCD-1234","agent_secret":"vas_secret",)"
    R"("completion_token":"ct_1","completion_token_expires_at":"2030-01-01T00:00:00Z",)"
    R"("owner_agent_id":"agt_owner","bot_agent_id":"agt_bot","bot_slug":"reviewer",)"
    R"("bot_handle":"yourhandle.reviewer","bot_name":"Reviewer","setup_generation":4,)"
    R"("setup_attempt_id":"kta_fromservice1","schedule_timezone":"Europe/Berlin",)"
    R"("brain":{"workspaceId":"ws_1","containerId":"ctr_1","rootFolderId":"fld_1"},)"
    R"("extra":{"ignored":true}})";

// Only status and body are set, so the fake's own defaults apply to everything else.
FakeReply JSONReply(int status, std::string body) {
  return FakeReply{.Status = status, .Body = std::move(body)};
}

// Every request goes out as a JSON POST with the version header and never
// with an authorisation header.
void ExpectKestruneHeaders(const RecordedSyncRequest& request) {
  EXPECT_EQ(request.Method, "POST");
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  EXPECT_EQ(request.Header("X-Vantle-CLI-Version"), std::string(kProgramVersion));
  // An empty value is how these tests check that the header was not sent.
  EXPECT_EQ(request.Header("Authorization"), "");
}

// noProxy_ is declared before api_, so it is constructed first and destroyed last.
class KestruneSetupProtocolTest : public ::testing::Test {
 protected:
  // Each call builds a new client over the fake's settings, letting one test use different time
  // limits.
  KestruneHTTPClient Client(Duration limit = kKestruneSetupRequestLimit) const {
    return KestruneHTTPClient(std::make_shared<const HTTPClient>(api_.ClientSettings()), limit);
  }

  ScopedNoProxyEnv noProxy_;
  FakeLibrarySync api_{{}};
};

// The unknown "more" key is ignored, and interval 0 becomes 3.
TEST_F(KestruneSetupProtocolTest, StartSendsSortedBodyAndReadsTheCamelCaseAnswer) {
  api_.SetReply("POST", kDeviceCodes,
                JSONReply(201, R"({"userCode":"ABCD-1234","deviceCode":"dc_1",)"
                               R"("verificationUri":"https://approve.test/x",)"
                               R"("expiresAt":"2030-01-01T00:00:00Z","interval":0,)"
                               R"("botSlug":"reviewer","ownerHandle":"yourhandle","more":1})"));
  const KestruneHTTPClient client = Client();
  Result<kestruneSetupStartResponse> start =
      startKestruneSetup(Context::Background(), client, api_.BaseURL(), "", "reviewer", "", "");
  ASSERT_TRUE(start) << start.error().message();
  EXPECT_EQ(start->UserCode, "ABCD-1234");
  EXPECT_EQ(start->DeviceCode, "dc_1");
  EXPECT_EQ(start->VerificationURI, "https://approve.test/x");
  EXPECT_EQ(start->ExpiresAt, "2030-01-01T00:00:00Z");
  EXPECT_EQ(start->Interval, 3);
  EXPECT_EQ(start->BotSlug, "reviewer");
  EXPECT_EQ(start->OwnerHandle, "yourhandle");

  // The sync root is sent even when empty; owner and attempt only when set.
  ASSERT_EQ(api_.Requests().size(), 1u);
  RecordedSyncRequest request = api_.Requests()[0];
  EXPECT_EQ(request.Target, kDeviceCodes);
  ExpectKestruneHeaders(request);
  // Keys come out sorted, and sync_root is present though empty.
  EXPECT_EQ(request.Body, R"({"bot_slug":"reviewer","device_label":")" +
                              defaultKestruneDeviceLabel() + R"(","sync_root":""})");

  start = startKestruneSetup(Context::Background(), client, api_.BaseURL(), "yourhandle",
                             "reviewer", "/home/u/Vantle <docs>", "kta_abcdefghijkl");
  ASSERT_TRUE(start) << start.error().message();
  request = api_.Requests()[1];
  EXPECT_EQ(request.Body, R"({"bot_slug":"reviewer","device_label":")" +
                              defaultKestruneDeviceLabel() +
                              R"(","owner_handle":"yourhandle",)"
                              R"("setup_attempt_id":"kta_abcdefghijkl",)"
                              R"("sync_root":"/home/u/Vantle \u003cdocs\u003e"})");
}

// The null case shows that a null interval decodes like an absent one, leaving 0, which then
// becomes 3.
TEST_F(KestruneSetupProtocolTest, StartIntervalBelowOneBecomesThree) {
  const KestruneHTTPClient client = Client();
  struct Case {
    std::string interval;  // the "interval" member as served; "" leaves it out
    std::int64_t want;
  } cases[] = {{"", 3},
               {R"(,"interval":null)", 3},
               {R"(,"interval":0)", 3},
               {R"(,"interval":-5)", 3},
               {R"(,"interval":1)", 1},
               {R"(,"interval":12)", 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    api_.QueueReplyOnce("POST", kDeviceCodes,
                        JSONReply(201, R"({"userCode":"U","deviceCode":"D")" + c.interval + "}"));
    Result<kestruneSetupStartResponse> start =
        startKestruneSetup(Context::Background(), client, api_.BaseURL(), "", "b", "", "");
    ASSERT_TRUE(start) << start.error().message();
    EXPECT_EQ(start->Interval, c.want);
  }
}

TEST_F(KestruneSetupProtocolTest, StartFailuresNameTheStatusAndTheTrimmedBody) {
  // A body whose first 4096 bytes end in white space: cut first, then
  // trimmed, nothing of the rest is shown.
  const std::string many = std::string(4000, 'a');
  // The first 4096 bytes are 2 spaces, the 4000 letters and 94 spaces; trimming leaves only the
  // letters, and "tail" lies past the cut.
  const std::string padded = "  " + many + std::string(200, ' ') + "tail";
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {"success status other than 201", 200, " \n{\"userCode\":\"U\"}\t\n",
       "Kestrune setup request failed: HTTP 200 {\"userCode\":\"U\"}"},
      {"long body cut before trimming", 500, padded,
       "Kestrune setup request failed: HTTP 500 " + many},
      {"no body", 502, "", "Kestrune setup request failed: HTTP 502 "},
      {"redirect not followed", 302, "moved", "Kestrune setup request failed: HTTP 302 moved"},
      {"no JSON", 201, "<html>", "decode Kestrune setup response: invalid JSON"},
      {"empty body", 201, "", "decode Kestrune setup response: not a JSON object"},
      {"no object", 201, "[1]", "decode Kestrune setup response: not a JSON object"},
      {"interval with fraction", 201, R"({"interval":2.5})",
       "decode Kestrune setup response: invalid \"interval\""},
      {"code of another type", 201, R"({"userCode":7})",
       "decode Kestrune setup response: invalid \"userCode\""},
  };
  const KestruneHTTPClient client = Client();
  // Through these cases, a 200 when 201 was expected reports the trimmed body, and an empty 201
  // body decodes to null and so fails as "not a JSON object", not as invalid JSON.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReply reply = JSONReply(c.status, c.body);
    // The Location points at the same fake service, so a followed redirect would show up as a
    // request to /elsewhere.
    if (c.status == 302) reply.Headers = {{"Location", api_.BaseURL() + "/elsewhere"}};
    api_.QueueReplyOnce("POST", kDeviceCodes, reply);
    Result<kestruneSetupStartResponse> start =
        startKestruneSetup(Context::Background(), client, api_.BaseURL(), "", "b", "", "");
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().message(), c.want);
  }
  for (const RecordedSyncRequest& request : api_.Requests()) {
    EXPECT_EQ(request.Target, kDeviceCodes);  // the redirect was not followed
  }
}

// The first call accepts an empty 204 without reading the body; the second fails on its status
// alone, even though its body is not JSON.
TEST_F(KestruneSetupProtocolTest, PostWithoutTargetChecksOnlyTheStatus) {
  const KestruneHTTPClient client = Client();
  api_.QueueReplyOnce("POST", "/x", JSONReply(204, ""));
  api_.QueueReplyOnce("POST", "/x", JSONReply(200, "not json"));
  SortedJSON body = {{"b", 2}, {"a", "1"}};
  EXPECT_TRUE(
      postKestruneJSON(Context::Background(), client, api_.BaseURL() + "/x", body, 204, nullptr));
  Status wrong =
      postKestruneJSON(Context::Background(), client, api_.BaseURL() + "/x", body, 204, nullptr);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "Kestrune setup request failed: HTTP 200 not json");
  ASSERT_EQ(api_.Requests().size(), 2u);
  // The body was built as {"b":2,"a":"1"} and goes out with its keys sorted.
  EXPECT_EQ(api_.Requests()[0].Body, R"({"a":"1","b":2})");
  ExpectKestruneHeaders(api_.Requests()[0]);

  // Plain http off loopback is refused before anything is sent.
  Status refused =
      postKestruneJSON(Context::Background(), client, "http://192.0.2.1:9/x", body, 200, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrNotLoopbackHost()));
}

// Each request ends at the earlier of the client's limit and the caller's
// deadline, with the deadline error carried by the transport error.
TEST_F(KestruneSetupProtocolTest, EachRequestEndsAtTheClientLimitOrTheCallersDeadline) {
  auto gate = std::make_shared<FakeGate>();  // never opened: the service never answers
  // The reply waits on a gate that nothing opens, so only a time limit can end the request.
  api_.SetReply("POST", "/slow", FakeReply{.Status = 200, .Body = "{}", .Gate = gate});
  struct Case {
    std::string name;
    Duration clientLimit;
    Duration callerLimit;
  } cases[] = {{"client limit", 300ms, 60s}, {"caller deadline", 30s, 300ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithTimeout(Context::Background(), c.callerLimit);
    const auto began = std::chrono::steady_clock::now();
    SortedJSON reply;
    Status posted = postKestruneJSON(ctx, Client(c.clientLimit), api_.BaseURL() + "/slow",
                                     SortedJSON::object(), 200, &reply);
    const auto took = std::chrono::steady_clock::now() - began;
    cancel();
    ASSERT_FALSE(posted);
    EXPECT_TRUE(posted.error().Is(ErrHTTPTransport()));
    EXPECT_TRUE(posted.error().Is(ErrContextDeadlineExceeded())) << posted.error().message();
    // The lower bound leaves some slack below 300 ms; the upper bound of 20 s shows that the long
    // limit (30 s or 60 s) was never reached.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 20s);
  }
}

// Records each wait and returns at once, with the number of polls sent
// before it; false once the context has ended.
class RecordingSleep {
 public:
  explicit RecordingSleep(const FakeLibrarySync& api) : api_(api) {}
  KestruneSetupSleep Func() {
    // The function captures this, so the RecordingSleep must outlive every poll that uses it.
    return [this](const Context& ctx, Duration d) {
      std::lock_guard<std::mutex> lock(mu_);
      // Cast to whole seconds, which all waits in these tests are.
      waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      pollsBefore_.push_back(api_.Requests().size());
      // Returns at once without waiting; false only once the context has ended, as the real sleep
      // would report.
      return !ctx.Done();
    };
  }
  std::vector<std::int64_t> waits() const {
    std::lock_guard<std::mutex> lock(mu_);
    return waits_;
  }
  std::vector<size_t> pollsBefore() const {
    std::lock_guard<std::mutex> lock(mu_);
    return pollsBefore_;
  }

 private:
  const FakeLibrarySync& api_;
  mutable std::mutex mu_;
  std::vector<std::int64_t> waits_;
  std::vector<size_t> pollsBefore_;
};

// In the "unreadable answers" case, the string interval "9" makes that decode fail, so the answer
// neither approves nor changes the wait, and 5 stays.
TEST_F(KestruneSetupProtocolTest, PollWaitsAndOutcomes) {
  const std::string approved = kApprovedBody;
  const std::string pending = R"({"status":"pending"})";
  struct Case {
    std::string name;
    std::int64_t startInterval;
    std::vector<FakeReply> replies;
    std::vector<std::int64_t> waits;  // in seconds, in order
    std::string error;                // "" for approval
  } cases[] = {
      {"interval 10 sticks, a later answer without one keeps it, 429 without body too",
       0,
       {JSONReply(200, pending), JSONReply(200, R"({"status":"pending","interval":10})"),
        JSONReply(200, pending), JSONReply(429, ""), JSONReply(200, approved)},
       {3, 10, 10, 10},
       ""},
      {"start interval is the first wait",
       7,
       {JSONReply(200, pending), JSONReply(200, approved)},
       {7},
       ""},
      {"approved without completion token keeps polling",
       0,
       {JSONReply(200, R"({"status":"approved","user_code":"U","agent_secret":"s"})"),
        JSONReply(200, approved)},
       {3},
       ""},
      {"approved without secret or user code keeps polling",
       0,
       {JSONReply(200, R"({"status":"approved","user_code":"U","completion_token":"c"})"),
        JSONReply(200, R"({"status":"approved","agent_secret":"s","completion_token":"c"})"),
        JSONReply(200, approved)},
       {3, 3},
       ""},
      {"unreadable answers and a denial keep polling; 429 sets the interval",
       0,
       {JSONReply(200, "not json"), JSONReply(200, R"({"status":"denied"})"),
        JSONReply(429, R"({"interval":5})"),
        JSONReply(200, R"({"status":"approved","interval":"9"})"), JSONReply(200, approved)},
       {3, 3, 5, 5},
       ""},
      {"approved with another success status fails",
       0,
       {JSONReply(201, approved)},
       {},
       "Kestrune setup poll failed: HTTP 201"},
      {"expired",
       0,
       {JSONReply(200, pending), JSONReply(410, "gone")},
       {3},
       "Kestrune setup code expired"},
      {"server error",
       0,
       {JSONReply(500, R"({"interval":2})")},
       {},
       "Kestrune setup poll failed: HTTP 500"},
      {"not found",
       0,
       {JSONReply(429, ""), JSONReply(404, "")},
       {3},
       "Kestrune setup poll failed: HTTP 404"},
  };
  const kestruneSetupStartResponse base{.UserCode = "ABCD-1234", .DeviceCode = "dc_1"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake per case keeps each case's requests and queued replies apart.
    FakeLibrarySync api({});
    for (const FakeReply& reply : c.replies) api.QueueReplyOnce("POST", kPoll, reply);
    RecordingSleep sleep(api);
    kestruneSetupStartResponse start = base;
    start.Interval = c.startInterval;
    Result<kestruneSetupPollResponse> polled = pollKestruneSetupWith(
        Context::Background(),
        KestruneHTTPClient(std::make_shared<const HTTPClient>(api.ClientSettings()), 30s),
        api.BaseURL(), start, sleep.Func());
    if (c.error.empty()) {
      ASSERT_TRUE(polled) << polled.error().message();
      EXPECT_EQ(polled->CompletionToken, "ct_1");
    } else {
      ASSERT_FALSE(polled);
      EXPECT_EQ(polled.error().message(), c.error);
    }
    EXPECT_EQ(sleep.waits(), c.waits);
    // The first poll goes out at once, and one poll between two waits.
    std::vector<size_t> want;
    // Wait i comes after i + 1 polls: the first poll goes out before any wait.
    for (size_t i = 0; i < c.waits.size(); ++i) want.push_back(i + 1);
    EXPECT_EQ(sleep.pollsBefore(), want);
    const std::vector<RecordedSyncRequest> requests = api.Requests();
    // Every reply served is consumed, with no poll after the final outcome.
    ASSERT_EQ(requests.size(), c.replies.size());
    for (const RecordedSyncRequest& request : requests) {
      EXPECT_EQ(request.Target, kPoll);
      EXPECT_EQ(request.Body, R"({"device_code":"dc_1"})");
      ExpectKestruneHeaders(request);
    }
  }
}

TEST_F(KestruneSetupProtocolTest, PollReturnsTheSnakeCaseApprovedAnswer) {
  api_.QueueReplyOnce("POST", kPoll, JSONReply(200, kApprovedBody));
  RecordingSleep sleep(api_);
  // The approved answer comes on the first poll, so no wait is recorded, and its "extra" key is
  // ignored.
  Result<kestruneSetupPollResponse> polled = pollKestruneSetupWith(
      Context::Background(), Client(), api_.BaseURL(),
      {.UserCode = "ABCD-1234", .DeviceCode = "dc_1", .Interval = 3}, sleep.Func());
  ASSERT_TRUE(polled) << polled.error().message();
  EXPECT_EQ(polled->Status, "approved");
  EXPECT_EQ(polled->UserCode, "ABCD-1234");
  EXPECT_EQ(polled->AgentSecret, "vas_secret");
  EXPECT_EQ(polled->CompletionToken, "ct_1");
  EXPECT_EQ(polled->CompletionTokenExpiresAt, "2030-01-01T00:00:00Z");
  EXPECT_EQ(polled->OwnerAgentID, "agt_owner");
  EXPECT_EQ(polled->BotAgentID, "agt_bot");
  EXPECT_EQ(polled->BotSlug, "reviewer");
  EXPECT_EQ(polled->BotHandle, "yourhandle.reviewer");
  EXPECT_EQ(polled->BotName, "Reviewer");
  EXPECT_EQ(polled->SetupGeneration, 4);
  EXPECT_EQ(polled->SetupAttemptID, "kta_fromservice1");
  EXPECT_EQ(polled->ScheduleTimezone, "Europe/Berlin");
  EXPECT_EQ(polled->Brain.WorkspaceID, "ws_1");
  EXPECT_EQ(polled->Brain.ContainerID, "ctr_1");
  EXPECT_EQ(polled->Brain.RootFolderID, "fld_1");
  EXPECT_TRUE(sleep.waits().empty());
}

TEST_F(KestruneSetupProtocolTest, PollEscapesTheUserCodeAsOnePathSegment) {
  // The reply is set on the unescaped path; the target check below shows the request went to the
  // escaped one.
  api_.SetReply("POST", "/auth/kestrune/local-setup/device-codes/../x y/poll", JSONReply(410, ""));
  RecordingSleep sleep(api_);
  Result<kestruneSetupPollResponse> polled =
      pollKestruneSetupWith(Context::Background(), Client(), api_.BaseURL(),
                            {.UserCode = "../x y", .DeviceCode = "d"}, sleep.Func());
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().message(), "Kestrune setup code expired");
  ASSERT_EQ(api_.Requests().size(), 1u);
  // The "/" becomes %2F and the space %20, so the code stays one path segment.
  EXPECT_EQ(api_.Requests()[0].Target, "/auth/kestrune/local-setup/device-codes/..%2Fx%20y/poll");
}

TEST_F(KestruneSetupProtocolTest, PollStopsWithTheContextsError) {
  const kestruneSetupStartResponse start{.UserCode = "ABCD-1234", .DeviceCode = "dc_1"};
  // Ended before the first poll: nothing is sent.
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    RecordingSleep sleep(api_);
    Result<kestruneSetupPollResponse> polled =
        pollKestruneSetupWith(ctx, Client(), api_.BaseURL(), start, sleep.Func());
    ASSERT_FALSE(polled);
    EXPECT_TRUE(polled.error().Is(ErrContextCanceled()));
    EXPECT_TRUE(api_.Requests().empty());
  }
  // Ended during a wait: the wait ends and no further poll goes out.
  {
    api_.SetReply("POST", kPoll, JSONReply(200, R"({"status":"pending"})"));
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancels the context and then reports it ended, as a real wait would do when the context ends
    // during the wait.
    KestruneSetupSleep endDuringWait = [&cancel](const Context& waiting, Duration) {
      cancel();
      return !waiting.Done();
    };
    Result<kestruneSetupPollResponse> polled =
        pollKestruneSetupWith(ctx, Client(), api_.BaseURL(), start, endDuringWait);
    ASSERT_FALSE(polled);
    EXPECT_TRUE(polled.error().Is(ErrContextCanceled()));
    // Only the poll before the wait went out.
    EXPECT_EQ(api_.Requests().size(), 1u);
  }
}

TEST_F(KestruneSetupProtocolTest, CompleteSendsTheSortedRecordAndReturnsTheAnswer) {
  kestruneSetupPollResponse approved{.UserCode = "ABCD-1234",
                                     .CompletionToken = "ct_1",
                                     .OwnerAgentID = "agt_owner",
                                     .BotAgentID = "agt_bot",
                                     .BotSlug = "reviewer",
                                     .SetupGeneration = 4};
  // The secret is set on the approved answer so the check below can show the completion never
  // sends it.
  approved.AgentSecret = "vas_secret";
  sync::KestruneBrainProjection projection;
  projection.RootFingerprint = "sha256:abc";
  const std::string completedAt = "2026-03-04T05:06:07Z";
  // This prefix holds the keys that sort before completion_token; brain_projection_verified_at's
  // value follows each case's expected text.
  const std::string common = R"("bot_agent_id":"agt_bot","bot_slug":"reviewer",)"
                             R"("brain_projection_verified_at":")";
  struct Case {
    std::string name;
    Time updatedAt;
    std::string attempt;
    std::string runtime;
    std::string body;
  } cases[] = {
      {"zero update time, no attempt, runtime not exactly claude", Time{}, "", "Claude",
       "{" + common + completedAt +
           R"(","completion_token":"ct_1","owner_agent_id":"agt_owner",)"
           R"("ready_for_runs_at":")" +
           completedAt + R"(","registry_synced_at":")" + completedAt +
           R"(","setup_generation":4,"sync_root_fingerprint":"sha256:abc","user_code":"ABCD-1234"})"},
      {"update time in whole seconds, attempt and runtime",
       *ParseRFC3339("2026-01-02T04:04:05.987654321+01:00"), "kta_abcdefghijkl", "codex",
       "{" + common +
           R"(2026-01-02T03:04:05Z","completion_token":"ct_1","local_setup_runtime":"codex",)"
           R"("owner_agent_id":"agt_owner","ready_for_runs_at":")" +
           completedAt + R"(","registry_synced_at":")" + completedAt +
           R"(","setup_attempt_id":"kta_abcdefghijkl","setup_generation":4,)"
           R"("sync_root_fingerprint":"sha256:abc","user_code":"ABCD-1234"})"},
  };
  const KestruneHTTPClient client = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.QueueReplyOnce("POST", kComplete, JSONReply(200, R"({"ok":true,"run":{"n":1}})"));
    projection.UpdatedAt = c.updatedAt;
    Result<SortedJSON> reply =
        completeKestruneSetup(Context::Background(), client, api_.BaseURL() + "//", completedAt,
                              c.attempt, approved, projection, c.runtime);
    ASSERT_TRUE(reply) << reply.error().message();
    // The answer's keys and nested object come back unchanged.
    EXPECT_EQ(EncodeJSON(*reply), R"({"ok":true,"run":{"n":1}})");
    const RecordedSyncRequest request = api_.Requests().back();
    EXPECT_EQ(request.Target, kComplete);
    ExpectKestruneHeaders(request);
    EXPECT_EQ(request.Body, c.body);
    EXPECT_EQ(request.Body.find("vas_secret"), std::string::npos);
  }
}

// The approved answer and projection are empty here; these cases test only how the reply is read.
TEST_F(KestruneSetupProtocolTest, CompleteAnswers) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;   // the answer encoded, for a success
    std::string error;  // else the error
  } cases[] = {
      {"empty body", 200, "", "{}", ""},
      {"null", 200, "null", "{}", ""},
      {"empty object", 200, " {} ", "{}", ""},
      {"array", 200, "[]", "", "decode Kestrune setup response: not a JSON object"},
      {"no JSON", 200, "ok", "", "decode Kestrune setup response: invalid JSON"},
      {"created instead of ok", 201, "{}\n", "", "Kestrune setup request failed: HTTP 201 {}"},
      {"conflict", 409, R"({"error":"token used"})", "",
       R"(Kestrune setup request failed: HTTP 409 {"error":"token used"})"},
  };
  const KestruneHTTPClient client = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.QueueReplyOnce("POST", kComplete, JSONReply(c.status, c.body));
    Result<SortedJSON> reply = completeKestruneSetup(Context::Background(), client, api_.BaseURL(),
                                                     "2026-03-04T05:06:07Z", "", {}, {}, "claude");
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(EncodeJSON(*reply), c.want);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().message(), c.error);
    }
  }
}

// Both blank and empty host names drop the " on " part.
TEST(KestruneDeviceLabelTest, HostNameTrimmedOrLeftOut) {
  EXPECT_EQ(kestruneDeviceLabel(" box.local\n"), "Kestrune local runtime on box.local");
  EXPECT_EQ(kestruneDeviceLabel(" \t"), "Kestrune local runtime");
  EXPECT_EQ(kestruneDeviceLabel(""), "Kestrune local runtime");
}

}  // namespace kestrune_setup_protocol_test
}  // namespace vantle::bus
