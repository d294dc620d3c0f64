// Declined and stale lease releases through a real daemon and a fake
// notification API: what each answer leaves in the claim-operation journal,
// the idempotency keys of repeated releases, and the stale release's log lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cloud/claim_operation.h"
#include "cloud/http_notification_client.h"
#include "cloud/lease_release.h"
#include "store/bus_time.h"
#include "testing/fake_notification_api.h"
#include "testing/local_bus_daemon.h"

namespace vantle::bus {
namespace lease_release_test {

using namespace std::chrono_literals;
using ::vantle::testing::FakeNotificationAPI;
using ::vantle::testing::FakeReply;
using ::vantle::testing::RecordedHTTPRequest;

// A fixed local message ID given only to declined releases; the journal keeps it for declined ones
// and a different ID for stale ones.
const std::string kKnownMessage = "msg_" + std::string(28, 'k');

class LeaseReleaseTest : public ::vantle::testing::LocalBusDaemonTest {
 protected:
  // Profiles point at the fake API, so every release request lands there and is recorded.
  std::string ProfileBaseURL() const override { return api_.BaseURL(); }
  void ConfigureDaemon(DaemonOptions& options) override {
    // A real HTTP notification client, so releases travel as HTTP requests the fake can answer,
    // drop or fail.
    options.NotificationClient = NewVersionedHTTPNotificationClient("test", nullptr);
  }

  // If the profile is missing, the expectation fails and a default profile is returned so the test
  // can keep going.
  AgentProfile Agent() {
    std::optional<AgentProfile> agent = daemon_->profiles.cloudNotificationProfile("acme.worker");
    EXPECT_TRUE(agent);
    return agent.value_or(AgentProfile{});
  }
  static CloudNotificationLease Lease(const std::string& claim, const std::string& notification) {
    CloudNotificationLease lease;
    lease.ClaimID = claim;
    lease.NotificationID = notification;
    return lease;
  }
  // The path the fake's replies are keyed by and that `Sent` filters on.
  static std::string ReleasePath(const std::string& claim) {
    return "/agents/me/notifications/claim/" + claim + "/release";
  }
  // Each case uses its own claim ID, so this count covers only that case's requests.
  std::vector<RecordedHTTPRequest> Sent(const std::string& claim) {
    std::vector<RecordedHTTPRequest> out;
    for (const RecordedHTTPRequest& r : api_.Requests()) {
      if (r.Path == ReleasePath(claim)) out.push_back(r);
    }
    return out;
  }
  // Lists journal entries still pending; on a read error it records a failure and returns an empty
  // list.
  std::vector<CloudNotificationClaimOperation> Pending() {
    Result<std::vector<CloudNotificationClaimOperation>> all =
        ListPendingCloudNotificationClaimOperations(paths_);
    EXPECT_TRUE(all) << all.error().message();
    return all.value_or(std::vector<CloudNotificationClaimOperation>{});
  }
  // The two release variants take their arguments in different orders, and only the declined one
  // carries `kKnownMessage`.
  std::optional<SocketError> Release(bool stale, const std::string& claim, const std::string& ntf) {
    if (stale) {
      return releaseStaleCloudNotificationLease(daemon_->cloud, "acme.worker", ntf, daemon_->Now(),
                                                Agent(), Lease(claim, ntf));
    }
    return releaseDeclinedCloudNotificationLease(daemon_->cloud, "acme.worker", kKnownMessage, ntf,
                                                 Agent(), Lease(claim, ntf), daemon_->Now());
  }

  FakeNotificationAPI api_{{.AgentSecret = ::vantle::testing::TestAgentSecret()}};
};

TEST_F(LeaseReleaseTest, AnswersDecideTheJournalAndTheResult) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::string declinedError;  // "" for success
    std::string staleError;
    bool pending;               // the journal entry stays pending
  };
  // Outcomes by case: success, 404 and 409 clear the journal with no error; 403 clears it but
  // returns an error; 503 and a dropped reply stay pending with no error; a mismatched claim ID
  // stays pending and returns an error.
  const std::vector<Case> cases = {
      {"released", FakeReply{}, "", "", false},
      {"404", FakeReply{.Status = 404, .Body = R"({"code":"not_found"})"}, "", "", false},
      {"409", FakeReply{.Status = 409, .Body = R"({"code":"conflict"})"}, "", "", false},
      {"403", FakeReply{.Status = 403, .Body = R"({"code":"forbidden"})"},
       "could not release duplicate notification lease", "could not release stale notification lease",
       false},
      {"503", FakeReply{.Status = 503, .Body = R"({"code":"unavailable"})"}, "", "", true},
      {"dropped", FakeReply{.Body = R"({"ok":true,"claim_id":"clm_x","notification_id":"ntf_x"})", .Drop = true},
       "", "", true},
      {"another claim", FakeReply{.Body = R"({"ok":true,"claim_id":"clm_zz","notification_id":"ntf_x"})"},
       "notification duplicate release response mismatch", "notification stale release response mismatch",
       true},
  };
  // `n` makes IDs unique per case and variant: the 404 declined run uses clm_x2 and ntf_x2.
  int n = 0;
  for (const Case& c : cases) {
    for (bool stale : {false, true}) {
      SCOPED_TRACE(c.name + (stale ? " (stale)" : " (declined)"));
      const std::string suffix = std::to_string(n++);
      const std::string claim = "clm_x" + suffix;
      const std::string ntf = "ntf_x" + suffix;
      FakeReply reply = c.reply;
      // Success bodies must echo this run's own IDs, or they would count as the "another claim"
      // mismatch.
      if (c.name == "released" || c.name == "dropped") {
        reply.Body = nlohmann::json{{"ok", true}, {"claim_id", claim}, {"notification_id", ntf}}.dump();
      }
      api_.SetReply(ReleasePath(claim), reply);
      std::optional<SocketError> err = Release(stale, claim, ntf);
      const std::string& want = stale ? c.staleError : c.declinedError;
      if (want.empty()) {
        EXPECT_FALSE(err) << err->Message;
      } else {
        ASSERT_TRUE(err);
        EXPECT_EQ(err->Code, "UPSTREAM_ERROR");
        EXPECT_EQ(err->Message, want);
        EXPECT_TRUE(err->Retryable);
      }
      std::vector<RecordedHTTPRequest> sent = Sent(claim);
      // Exactly one request per call, so a failing answer is not retried within the call.
      ASSERT_EQ(sent.size(), 1u);
      std::vector<CloudNotificationClaimOperation> pending = Pending();
      ASSERT_EQ(pending.size(), c.pending ? 1u : 0u);
      nlohmann::json body = nlohmann::json::parse(sent[0].Body, nullptr, false);
      // Both variants journal the release under the same reason, and the `op_id` in the body
      // doubles as the Idempotency-Key header.
      if (c.pending) {
        const CloudNotificationClaimOperation& op = pending[0];
        EXPECT_EQ(op.Operation, "release");
        EXPECT_EQ(op.ReleaseReason, "duplicate_notification_declined");
        EXPECT_EQ(op.ClaimID, claim);
        EXPECT_FALSE(op.LastError.empty());
        EXPECT_EQ(sent[0].Header("Idempotency-Key"), op.OpID);
        EXPECT_EQ(body.value("op_id", ""), op.OpID);
        if (stale) {
          EXPECT_NE(op.LocalMessageID, kKnownMessage);
        } else {
          EXPECT_EQ(op.LocalMessageID, kKnownMessage);
        }
        // Abandoning the entry resets the pending count before the next run.
        ASSERT_TRUE(AbandonCloudNotificationClaimOperation(paths_, op));
      } else {
        // Even with nothing journalled, the body's `op_id` still equals the header key.
        EXPECT_EQ(body.value("op_id", ""), sent[0].Header("Idempotency-Key"));
      }
    }
  }
  // Only the stale "released" run logs a completion, since 404 and 409 end before it.
  std::vector<nlohmann::json> released = LogEvents("notification.stale_target_released");
  ASSERT_EQ(released.size(), 1u);  // a 404 or 409 ends before the local completion
  EXPECT_EQ(released[0]["data"]["profile"], "acme.worker");
  EXPECT_TRUE(released[0]["data"].contains("released_at"));
  std::vector<nlohmann::json> failed = LogEvents("notification.stale_target_release_failed");
  // The two failure lines come in case order: the 403 run (`release_failed`) then the mismatched
  // claim (`response_mismatch`).
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["data"]["reason"], "release_failed");
  EXPECT_EQ(failed[1]["data"]["reason"], "response_mismatch");
}

TEST_F(LeaseReleaseTest, RepeatedDeclineResendsItsKeyAndStaleMakesANewOne) {
  for (bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "stale" : "declined");
    const std::string claim = stale ? "clm_s" : "clm_d";
    const std::string ntf = stale ? "ntf_s" : "ntf_d";
    // A 502 leaves the release pending without returning an error, so the second call below is
    // what completes it.
    api_.SetReply(ReleasePath(claim), FakeReply{.Status = 502, .Body = "{}"});
    EXPECT_FALSE(Release(stale, claim, ntf));
    api_.SetReply(ReleasePath(claim),
                  FakeReply{.Body = nlohmann::json{{"ok", true}, {"claim_id", claim}, {"notification_id", ntf}}
                                        .dump()});
    EXPECT_FALSE(Release(stale, claim, ntf));
    std::vector<RecordedHTTPRequest> sent = Sent(claim);
    ASSERT_EQ(sent.size(), 2u);
    if (stale) {
      // A stale retry builds a fresh operation, so the first one is still in the journal under its
      // own key.
      EXPECT_NE(sent[0].Header("Idempotency-Key"), sent[1].Header("Idempotency-Key"));
      ASSERT_EQ(Pending().size(), 1u) << "the first stale release stays pending under its own id";
      ASSERT_TRUE(AbandonCloudNotificationClaimOperation(paths_, Pending()[0]));
    } else {
      EXPECT_EQ(sent[0].Header("Idempotency-Key"), sent[1].Header("Idempotency-Key"));
      EXPECT_TRUE(Pending().empty());
    }
  }
}

// A malformed claim ID is rejected before any journal entry is written or any request is sent.
TEST_F(LeaseReleaseTest, StaleReleaseChecksTheClaimIDBeforeJournalling) {
  std::optional<SocketError> err = releaseStaleCloudNotificationLease(
      daemon_->cloud, "acme.worker", "ntf_a", daemon_->Now(), Agent(), Lease("not-a-claim", "ntf_a"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message, "invalid notification lease");
  EXPECT_TRUE(Pending().empty());
  EXPECT_TRUE(api_.Requests().empty());
}

}  // namespace lease_release_test
}  // namespace vantle::bus
