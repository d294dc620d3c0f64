// A daemon whose notification client speaks HTTP to a fake notification API,
// with the ids, paths and journal readers the cloud message tests share.
#ifndef VANTLE_TESTING_CLOUD_DAEMON_TEST_H_
#define VANTLE_TESTING_CLOUD_DAEMON_TEST_H_

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "cloud/cloud_metadata.h"
#include "cloud/http_notification_client.h"
#include "store/bus_time.h"
#include "store/inbox.h"
#include "testing/fake_notification_api.h"
#include "testing/local_bus_daemon.h"

namespace vantle::testing {

// The ids and claim path of the test's cloud message c.
inline std::string Msg(char c) { return "msg_" + std::string(28, c); }
inline std::string Op(char c) { return "op_" + std::string(28, c); }
inline std::string Claim(char c) { return std::string("clm_") + c; }
inline std::string Ntf(char c) { return std::string("ntf_") + c; }
inline std::string ClaimPath(const std::string& claim, const std::string& action) {
  return "/agents/me/notifications/claim/" + claim + "/" + action;
}
// The service's answer to a successful ack or release of claim.
inline std::string MutationReply(const std::string& claim, const std::string& notification) {
  return nlohmann::json{{"ok", true}, {"claim_id", claim}, {"notification_id", notification}}.dump();
}

// The names of the op_*.json files directly in the journal folder dir, sorted.
inline std::vector<std::string> JournalOpFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.starts_with("op_") && name.ends_with(".json")) {
      out.push_back(name);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The daemon of LocalBusDaemonTest with an HTTP notification client aimed at
// api_ and a clock that moves only when a test moves it.
class CloudDaemonTest : public LocalBusDaemonTest {
 protected:
  std::string ProfileBaseURL() const override { return api_.BaseURL(); }
  void ConfigureDaemon(DaemonOptions& options) override {
    options.NotificationClient = bus::NewVersionedHTTPNotificationClient("test", nullptr);
    options.Now = clock_;
  }

  // Writes the private metadata of acme.worker's message id: claim and
  // notification, claimed at claimedAt (the daemon's now when empty), the
  // lease ending `lease` after the daemon's now.
  void WriteMetadata(const std::string& id, const std::string& claim, const std::string& notification,
                     Duration lease = std::chrono::minutes(10), const std::string& claimedAt = "") {
    bus::PrivateCloudMessageMetadata metadata;
    metadata.LocalMessageID = id;
    metadata.Source = "vantle";
    metadata.Profile = "acme.worker";
    metadata.BaseURL = api_.BaseURL();
    metadata.NotificationID = notification;
    metadata.ClaimID = claim;
    metadata.ClaimedAt = claimedAt.empty() ? bus::busTime(daemon_->Now()) : claimedAt;
    metadata.LeaseExpiresAt = bus::busTime(daemon_->Now() + lease);
    ASSERT_TRUE(bus::WritePrivateCloudMessageMetadata(paths_, metadata));
  }

  // acme.worker's message id as its inbox shows it.
  bus::MessageEnvelope Message(const std::string& id) {
    MutexLock bus(daemon_->messages.mu());
    Result<bus::MessageEnvelope> m = bus::GetInboxMessage(*daemon_->messages.store(), "acme.worker", id);
    EXPECT_TRUE(m) << m.error().message();
    return m.value_or(bus::MessageEnvelope{});
  }

  // The requests the fake API got for path, in order.
  std::vector<RecordedHTTPRequest> RequestsTo(const std::string& path) {
    std::vector<RecordedHTTPRequest> out;
    for (const RecordedHTTPRequest& r : api_.Requests()) {
      if (r.Path == path) out.push_back(r);
    }
    return out;
  }

  static std::vector<std::string> OpFiles(const std::string& dir) { return JournalOpFiles(dir); }
  std::vector<std::string> PendingFiles() { return OpFiles(paths_.OpsPending); }
  std::vector<std::string> DoneFiles() { return OpFiles(paths_.OpsDone); }

  // The journal record opID in dir, decoded (discarded when unreadable).
  nlohmann::json ReadOp(const std::string& dir, const std::string& opID) {
    return nlohmann::json::parse(ReadFileOrEmpty(dir + "/" + opID + ".json"), nullptr, false);
  }

  // The msg of every log line, in order.
  std::vector<std::string> LogMessages() {
    std::vector<std::string> out;
    std::istringstream lines(ReadFileOrEmpty(paths_.Logs + "/vantled.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.is_object()) out.push_back(entry.value("msg", ""));
    }
    return out;
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(SystemClock().Now());
  FakeNotificationAPI api_{{.AgentSecret = TestAgentSecret()}};
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_CLOUD_DAEMON_TEST_H_
