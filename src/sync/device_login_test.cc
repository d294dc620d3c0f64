/*
 * Tests device login: the device id and label helpers, the start request StartDeviceLogin sends
 * and how it adjusts the service's answer, and how PollDeviceLoginWith reacts to each kind of poll
 * reply and to the end of its context. RecordingSleeper stands in for real waiting, so each pause
 * is recorded and checked against the expected durations without the test sleeping. DeviceClient
 * points a SyncHTTPClient at the fake service, and each poll case starts from a new fake with its
 * replies queued in order.
 */
#include "sync/device_login.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "testing/fake_library_sync.h"
#include "testing/temp_dir.h"

namespace vantle::sync {
namespace device_login_test {

using std::chrono::seconds;

// Records every pause and returns at once (false when the context ended).
class RecordingSleeper final : public DevicePollSleeper {
 public:
  // Records the pause under the mutex and returns at once; returning !ctx.Done() lets the poll
  // notice a context that has ended, just as a real pause would.
  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) const override {
    std::lock_guard<std::mutex> lock(mu_);
    pauses_.push_back(d);
    return !ctx.Done();
  }
  // Returns a copy taken under the lock, so the caller can compare it after the poll without
  // holding the mutex.
  std::vector<std::chrono::nanoseconds> pauses() const {
    std::lock_guard<std::mutex> lock(mu_);
    return pauses_;
  }

 private:
  // Both members are mutable so the const Sleep override can record pauses.
  mutable std::mutex mu_;
  mutable std::vector<std::chrono::nanoseconds> pauses_;
};

// Builds an HTTPClient from the fake's client settings and wraps it with kSyncLoginRequestLimit as
// the second argument, the same client for every test here.
std::shared_ptr<const SyncHTTPClient> DeviceClient(const testing::FakeLibrarySync& api) {
  return std::make_shared<const SyncHTTPClient>(
      std::make_shared<const HTTPClient>(api.ClientSettings()), kSyncLoginRequestLimit);
}

TEST(DeviceLoginTest, IdAndLabel) {
  // The expected id is "dev:" plus the SHA-256 hex of a fixed first line, the host trimmed and
  // lowercased, and the root, joined by newlines, so " Box.Local\n" hashes as "box.local".
  EXPECT_EQ(librarySyncDeviceID(" Box.Local\n", "/r"),
            "dev:" + Sha256Hex("library-sync-device-v1\nbox.local\n/r"));
  EXPECT_EQ(librarySyncDeviceID("box.local", "/r"), librarySyncDeviceID("BOX.local", "/r"));
  EXPECT_NE(librarySyncDeviceID("box", "/r"), librarySyncDeviceID("box", "/r2"));
  // The label uses the trimmed host; a host made only of whitespace falls back to the generic
  // label.
  EXPECT_EQ(defaultDeviceLabel(" box "), "Local sync on box");
  EXPECT_EQ(defaultDeviceLabel(" \t"), "Local sync device");
}

TEST(DeviceLoginTest, StartSendsTheFixedBodyAndMendsTheAnswer) {
  testing::TempDir tmp;
  testing::FakeLibrarySync api({.APIKey = "unused"});
  const std::string root = tmp.Join("Vantle \"Docs\"");
  SyncOptions options{.Root = root, .BaseURL = api.BaseURL() + "//"};
  options.HTTPClient = DeviceClient(api);
  Result<DeviceLoginSession> session = StartDeviceLogin(Context::Background(), options);
  ASSERT_TRUE(session) << session.error().message();
  // The fake's default answer is expected to come back with its verification address joined onto
  // the base URL and an interval of 3.
  EXPECT_EQ(session->VerificationURI, api.BaseURL() + "/settings/library-sync/devices");
  EXPECT_EQ(session->Interval, 3);
  EXPECT_EQ(session->BaseURL, api.BaseURL());
  EXPECT_EQ(session->UserCode, "ABCD-EFGH");
  ASSERT_EQ(api.Requests().size(), 1u);
  const testing::RecordedSyncRequest request = api.Requests()[0];
  EXPECT_EQ(request.Line(), "POST /auth/library-sync/device-codes");
  // The start request carries no key at all.
  EXPECT_EQ(request.Header("Authorization"), "");
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  const std::string host = deviceHostName();
  // The body fields are in a fixed order; the root label is the full root path with its quotes
  // JSON-escaped, followed by sync version 2 and a one-item capability list.
  EXPECT_EQ(request.Body, "{\"device_id\":\"" + librarySyncDeviceID(host, root) +
                              "\",\"device_label\":\"" + defaultDeviceLabel(host) +
                              "\",\"root_label\":\"" + tmp.path() +
                              "/Vantle \\\"Docs\\\"\",\"sync_version\":2,"
                              "\"client_capabilities\":[\"kestrune-brains\"]}");

  // An absolute address and an interval above 0 stay as they are.
  api.SetDeviceCode({.VerificationURI = "https://approve.test/x", .Interval = 7});
  session = StartDeviceLogin(Context::Background(), options);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->VerificationURI, "https://approve.test/x");
  EXPECT_EQ(session->Interval, 7);

  // On a 503 answer, the error names the status and the body trimmed of whitespace (" busy \n"
  // becomes "busy").
  api.SetDeviceCode({.Status = 503, .Body = " busy \n"});
  session = StartDeviceLogin(Context::Background(), options);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), "device login start failed: HTTP 503 busy");
}

TEST(DeviceLoginTest, PollAnswers) {
  using Reply = testing::FakeReply;
  // One table row: the interval the session starts with, the replies queued at the fake, the
  // expected key or error text, and the pauses expected between requests.
  struct Case {
    std::string name;
    std::int64_t interval;  // the session's
    std::vector<Reply> replies;
    std::string result;  // the key, or "error: " and the text
    std::vector<std::chrono::nanoseconds> pauses;
  };
  const Reply approved = testing::FakeLibrarySync::PollApproved("the-key");
  // Traces: a slow-down to 10 s replaces the interval for every later pause, even after a pending
  // reply; an interval of 0 pauses 3 s; an approval with an empty key, or a 200 answer that is not
  // JSON, is treated like pending; expired and other statuses end the poll without a pause.
  const std::vector<Case> cases = {
      {"approved at once", 3, {approved}, "the-key", {}},
      {"pending then approved", 3, {testing::FakeLibrarySync::PollPending(), approved},
       "the-key", {seconds(3)}},
      {"slow down is kept",
       3,
       {testing::FakeLibrarySync::PollSlowDown(10), testing::FakeLibrarySync::PollPending(),
        approved},
       "the-key",
       {seconds(10), seconds(10)}},
      {"approved without a key keeps polling",
       5,
       {testing::FakeLibrarySync::PollApproved(""), approved},
       "the-key",
       {seconds(5)}},
      {"undecodable 200 keeps polling", 0, {{.Status = 200, .Body = "not json"}, approved},
       "the-key", {seconds(3)}},
      {"expired", 3, {testing::FakeLibrarySync::PollExpired()}, "error: device login code expired",
       {}},
      {"other status", 3, {{.Status = 500, .Body = "{}"}},
       "error: device login poll failed: HTTP 500", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeLibrarySync api({.APIKey = "unused"});
    for (const Reply& reply : c.replies) api.QueuePollReply(reply);
    SyncOptions options;
    options.HTTPClient = DeviceClient(api);
    DeviceLoginSession session{.UserCode = "ABCD-EFGH",
                               .DeviceCode = "dc_fake_device_code",
                               .Interval = c.interval,
                               .BaseURL = api.BaseURL()};
    RecordingSleeper sleeper;
    Result<std::string> key =
        PollDeviceLoginWith(Context::Background(), options, session, sleeper);
    EXPECT_EQ(key ? *key : "error: " + key.error().message(), c.result);
    EXPECT_EQ(sleeper.pauses(), c.pauses);
    // Every poll goes to the user code's path and sends only the device code.
    for (const testing::RecordedSyncRequest& request : api.Requests()) {
      EXPECT_EQ(request.Line(), "POST /auth/library-sync/device-codes/ABCD-EFGH/poll");
      EXPECT_EQ(request.Body, "{\"deviceCode\":\"dc_fake_device_code\"}");
    }
    // Each pause is followed by exactly one more request, so the request count is always the pause
    // count plus one.
    EXPECT_EQ(api.Requests().size(), c.pauses.size() + 1);
  }
}

TEST(DeviceLoginTest, PollEndsWithItsContext) {
  testing::FakeLibrarySync api({.APIKey = "unused"});
  SyncOptions options;
  options.HTTPClient = DeviceClient(api);
  DeviceLoginSession session{.UserCode = "ABCD-EFGH", .DeviceCode = "dc_fake_device_code",
                             .BaseURL = api.BaseURL()};
  // Ended before the first request: nothing is sent.
  auto [done, cancel] = WithCancel(Context::Background());
  // Cancelled before the poll starts, so the first request should never be sent.
  cancel();
  RecordingSleeper sleeper;
  Result<std::string> key = PollDeviceLoginWith(done, options, session, sleeper);
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().Is(ErrContextCanceled()));
  EXPECT_TRUE(api.Requests().empty());

  // A window that ends during a pause ends the poll with the deadline.
  auto [window, release] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  // With no replies queued, the fake keeps answering pending, so the real sleeper waits the
  // default interval and the 200 ms deadline expires during that pause.
  Result<std::string> late =
      PollDeviceLoginWith(window, options, session, defaultDevicePollSleeper());
  // Releases the timeout context only after the poll has returned.
  release();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrContextDeadlineExceeded())) << late.error().message();
}

}  // namespace device_login_test
}  // namespace vantle::sync
