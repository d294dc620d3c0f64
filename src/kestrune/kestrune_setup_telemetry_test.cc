/*
 * Tests the telemetry body and sender against a fake service. The body test checks key order,
 * dropped empty entries and the rounding of the time to whole UTC seconds. The fixture tests send
 * through a real HTTP client at the fake and inspect the requests it recorded. The cases cover an
 * event sent despite an error status, each path that sends nothing, and a service that never
 * answers.
 */
#include "kestrune/kestrune_setup_telemetry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/build_settings.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "testing/fake_library_sync.h"
#include "testing/scoped_env.h"

namespace vantle::bus {
namespace kestrune_setup_telemetry_test {

using namespace std::chrono_literals;
using ::vantle::testing::FakeGate;
using ::vantle::testing::FakeLibrarySync;
using ::vantle::testing::FakeReply;
using ::vantle::testing::RecordedSyncRequest;
using ::vantle::testing::ScopedNoProxyEnv;

// Each test gets its own fake service and an environment without proxy settings, held as members
// so they last for the whole test.
class KestruneSetupTelemetryTest : public ::testing::Test {
 protected:
  // Wraps an HTTPClient built from the fake's settings in a KestruneHTTPClient with the given
  // limit. The shared_ptr keeps it alive while its raw pointer is handed to the sender.
  std::shared_ptr<const KestruneHTTPClient> Client(Duration limit) const {
    return std::make_shared<const KestruneHTTPClient>(
        std::make_shared<const HTTPClient>(api_.ClientSettings()), limit);
  }

  // Declared before api_, so it is built before the fake and destroyed after it.
  ScopedNoProxyEnv noProxy_;
  FakeLibrarySync api_{{}};
};

TEST(KestruneTelemetryBodyTest, OneSortedRecordWithoutEmptyEntries) {
  // The +02:00 offset moves the clock two hours back to UTC, and the .999 fraction is dropped
  // rather than rounded, which gives 05:08:09Z in the expected bodies.
  const Time at = *ParseRFC3339("2026-05-06T07:08:09.999+02:00");
  // Six entries go in. setup_attempt_id is empty and left out, and the other five come out in key
  // order, not in the order written here.
  EXPECT_EQ(kestruneTelemetryBody(kKestruneCLIPrereqChecked,
                                  {{"setup_attempt_id", ""},
                                   {"bot_slug", "reviewer"},
                                   {"prereq", "library_sync"},
                                   {"outcome", "failed"},
                                   {"failure_code", "not_configured"},
                                   {"cli_version", "1.2.3"}},
                                  at),
            R"([{"component":"page","data":{"bot_slug":"reviewer","cli_version":"1.2.3",)"
            R"("failure_code":"not_configured","outcome":"failed","prereq":"library_sync"},)"
            R"("level":"info","msg":"kestrune_cli_prereq_checked","side":"client",)"
            R"("ts":"2026-05-06T05:08:09Z","v":1}])");
  // When every entry is empty, data is still present as an empty object.
  EXPECT_EQ(kestruneTelemetryBody("e", {{"failure_code", ""}}, at),
            R"([{"component":"page","data":{},"level":"info","msg":"e","side":"client",)"
            R"("ts":"2026-05-06T05:08:09Z","v":1}])");
}

TEST_F(KestruneSetupTelemetryTest, SendsOneEventToApiLogs) {
  // The status is not looked at.
  api_.SetReply("POST", "/api/logs", FakeReply{.Status = 500, .Body = "broken"});
  const auto client = Client(kKestruneTelemetryClientLimit);
  const Time before = SystemClock().Now();
  // Called through the default sender's function value, so this also checks what it wraps. The two
  // trailing slashes on the base URL must still give the request line POST /api/logs.
  defaultKestruneSetupTelemetrySender()(Context::Background(), client.get(), api_.BaseURL() + "//",
                                        kKestruneLocalRuntimeStarted,
                                        {{"setup_attempt_id", ""},
                                         {"bot_slug", "reviewer"},
                                         {"runtime", "claude"},
                                         {"cli_version", std::string(kProgramVersion)}});
  const Time after = SystemClock().Now();
  ASSERT_EQ(api_.Requests().size(), 1u);
  const RecordedSyncRequest request = api_.Requests()[0];
  EXPECT_EQ(request.Line(), "POST /api/logs");
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  EXPECT_EQ(request.Header("X-Vantle-CLI-Version"), std::string(kProgramVersion));
  // An empty value here means no Authorization header was sent.
  EXPECT_EQ(request.Header("Authorization"), "");

  // The sending time in whole seconds, between the moments around the call.
  SortedJSON sent = ParseJSON(request.Body);
  ASSERT_TRUE(sent.is_array() && sent.size() == 1u) << request.Body;
  const std::string ts = sent[0].value("ts", "");
  Result<Time> at = ParseRFC3339(ts);
  ASSERT_TRUE(at) << ts;
  EXPECT_EQ(ts, FormatRFC3339Seconds(*at));
  EXPECT_TRUE(ts.ends_with("Z"));
  // before is floored to whole seconds because ts has none. A call made at 10.7 s gives a ts of 10
  // s, which is below before but not below its floor.
  EXPECT_GE(*at, std::chrono::floor<std::chrono::seconds>(before));
  EXPECT_LE(*at, after);
  // The whole body is rebuilt around the received ts, so every other field of the record is
  // checked exactly.
  EXPECT_EQ(request.Body,
            R"([{"component":"page","data":{"bot_slug":"reviewer","cli_version":")" +
                std::string(kProgramVersion) +
                R"(","runtime":"claude"},"level":"info","msg":"kestrune_local_runtime_started",)"
                R"("side":"client","ts":")" +
                ts + R"(","v":1}])");
}

// None of the five calls below may reach the fake: an empty base URL, one of only slashes, a null
// client, an already cancelled context, and a destination the client refuses.
TEST_F(KestruneSetupTelemetryTest, NothingIsSentWithoutBaseURLClientOrTime) {
  const auto client = Client(kKestruneTelemetryClientLimit);
  const KestruneTelemetryData data{{"bot_slug", "reviewer"}};
  emitKestruneSetupTelemetry(Context::Background(), client.get(), "", "e", data);
  emitKestruneSetupTelemetry(Context::Background(), client.get(), "///", "e", data);
  emitKestruneSetupTelemetry(Context::Background(), nullptr, api_.BaseURL(), "e", data);
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  emitKestruneSetupTelemetry(ended, client.get(), api_.BaseURL(), "e", data);
  // A refused destination (plain http off loopback) is swallowed too.
  emitKestruneSetupTelemetry(Context::Background(), client.get(), "http://192.0.2.1:9", "e", data);
  EXPECT_TRUE(api_.Requests().empty());
}

// A service that never answers holds the caller about 3 s: the sender's own
// limit, not the client's 30 s, ends the request.
TEST_F(KestruneSetupTelemetryTest, AServiceThatNeverAnswersIsLeftAfterThreeSeconds) {
  auto gate = std::make_shared<FakeGate>();  // never opened
  api_.SetReply("POST", "/api/logs", FakeReply{.Status = 200, .Gate = gate});
  const auto client = Client(kKestruneSetupRequestLimit);
  const auto began = std::chrono::steady_clock::now();
  emitKestruneSetupTelemetry(Context::Background(), client.get(), api_.BaseURL(),
                             kKestruneCLISetupStarted, {{"bot_slug", "reviewer"}});
  const auto took = std::chrono::steady_clock::now() - began;
  // With no wait allowed, this confirms a request had already got as far as the never-opened gate,
  // so the time was spent waiting for an answer.
  EXPECT_TRUE(gate->WaitHeld(1, 0ms));
  // 2.5 s leaves a margin under the 3 s limit, and 15 s is far below the client's own limit, so a
  // pass shows that the sender's limit ended the wait.
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 15s);
}

}  // namespace kestrune_setup_telemetry_test
}  // namespace vantle::bus
