// The notification pollers on the parts of a real daemon with a scripted
// notification client (leases and wake waits) and shortened pauses: the table
// following the wanted set, and each cycle outcome as the status and the log
// show it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cloud/cloud_part.h"
#include "cloud/notification_pollers.h"
#include "cloud/notification_wake.h"
#include "testing/forwarding_cloud_sessions.h"
#include "testing/local_bus_daemon.h"
#include "testing/stub_notification_client.h"

namespace vantle::bus {
namespace notification_pollers_test {

using namespace std::chrono_literals;
using ::vantle::testing::StubNotificationClient;

// The pollers run on a cloud part of the test's own, built on the daemon's
// parts with the scripted client; it reaches the daemon's sessions through a
// forwarding stand-in whose head dispatch answers as the test says.
class NotificationPollersTest : public ::vantle::testing::LocalBusDaemonTest {
 protected:
  // Applied to the daemon options before the daemon starts. The daemon shares the scripted client
  // with the test's own cloud part.
  void ConfigureDaemon(DaemonOptions& options) override {
    options.NotificationClient = stub_;
    options.NotificationPollersEnabled = true;
  }
  void SetUp() override {
    LocalBusDaemonTest::SetUp();
    // The base SetUp may have failed and left no daemon; there are no parts to build on.
    if (!daemon_) return;
    sessions_ = std::make_unique<::vantle::testing::ForwardingCloudSessions>(&daemon_->sessions);
    // Answers a dispatch with no error by default. While dispatchFails_ is set, it answers a fixed
    // message ID and a non-retryable CONFLICT, which the last test looks for in the status and the
    // log.
    sessions_->Dispatch = [this](const Context&, std::string_view, std::string_view) {
      CloudHeadDispatch out;
      if (dispatchFails_) {
        out.messageID = "msg_" + std::string(28, 'd');
        out.error = SocketError{"CONFLICT", "session pane is busy", false};
      }
      return out;
    };
    cloud_ = std::make_unique<CloudPart>(daemon_->paths, *daemon_->now, daemon_->diagnostics,
                                         daemon_->messages, daemon_->profiles, *sessions_, stub_,
                                         true);
    // Idle and error pauses are cut to milliseconds so cycles repeat quickly. revokedPause and
    // wakeLimit are longer than any wait in these tests.
    cloud_->setPollerTimings({.idlePause = 20ms,
                              .errorPause = 50ms,
                              .revokedPause = 60s,
                              .wakeLimit = 30s});
    // As start-up does for the daemon's own part: no registry bot, no poller yet.
    activateNotificationPollers(*cloud_);
  }
  void TearDown() override {
    // The pollers stop before the daemon's parts they use close.
    cloud_.reset();
    LocalBusDaemonTest::TearDown();
  }

  CloudPart& cloud() { return *cloud_; }

  // By default, maps profile acme.worker to bot worker. A sync starts, replaces or stops pollers
  // until the table matches the given set.
  void Start(const std::map<std::string, std::string>& wanted = {{"acme.worker", "worker"}}) {
    syncNotificationPollers(cloud(), wanted);
  }
  void StopAll() { syncNotificationPollers(cloud(), {}); }

  // Each call takes a fresh health snapshot and searches it by profile, answering nullopt when
  // that profile has no poller.
  std::optional<NotificationPollerStatus> Status(const std::string& profile = "acme.worker") {
    for (const NotificationPollerStatus& s : notificationPollerHealth(cloud()).Pollers) {
      if (s.Profile == profile) return s;
    }
    return std::nullopt;
  }
  // Polls until pred holds for the poller's status (true) or 10 s pass.
  bool WaitForStatus(const std::function<bool(const NotificationPollerStatus&)>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<NotificationPollerStatus> s = Status();
      if (s && pred(*s)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Waits until at least n events with this name are logged. The log builds up over the whole
  // test, so n counts earlier cycles too.
  bool WaitForLog(const std::string& event, size_t n = 1) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (LogEvents(event).size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static StubNotificationClient::Lease Lease(const std::string& claim, const std::string& ntf) {
    StubNotificationClient::Lease lease;
    lease.ClaimID = claim;
    lease.NotificationID = ntf;
    lease.ClaimedAt = "2026-01-02T03:04:05Z";
    // Far in the future, so the lease's expiry is never reached while a test runs.
    lease.LeaseExpiresAt = "2200-01-01T00:00:00Z";
    lease.Notification.ID = ntf;
    lease.Notification.Type = "mention";
    lease.Notification.DocSlug = "plans";
    lease.Notification.DocTitle = "Plans";
    lease.Notification.FromHandle = "ops.writer";
    lease.Notification.Context = "please look";
    lease.Notification.CreatedAt = "2026-01-02T03:00:00Z";
    return lease;
  }

  std::shared_ptr<StubNotificationClient> stub_ = std::make_shared<StubNotificationClient>();
  // Atomic because the test sets it while the dispatch callback may read it on a poller's thread.
  std::atomic<bool> dispatchFails_{false};
  std::unique_ptr<::vantle::testing::ForwardingCloudSessions> sessions_;
  std::unique_ptr<CloudPart> cloud_;
};

TEST_F(NotificationPollersTest, TheTableFollowsTheWantedSet) {
  NotificationPollerHealth health = notificationPollerHealth(cloud());
  EXPECT_TRUE(health.Enabled);
  // Activation alone starts nothing: with no registry bot, the table stays empty until a sync
  // names a profile.
  EXPECT_TRUE(health.Pollers.empty()) << "no registry bot, no poller";

  Start();
  ASSERT_TRUE(WaitForStatus([](const NotificationPollerStatus& s) { return s.State == "waiting_wake"; }));
  const std::string started = Status()->StartedAt;
  EXPECT_EQ(Status()->BotName, "worker");
  EXPECT_TRUE(Status()->LastPollAt);

  // A sync with the same profile and bot keeps the running poller, so StartedAt does not change.
  Start();  // the same bot: untouched
  EXPECT_EQ(Status()->StartedAt, started);

  // Changing acme.worker's bot replaces its poller, giving a new StartedAt, and adds acme.other.
  // The health list comes back ordered by profile, with acme.other first.
  Start({{"acme.worker", "helper"}, {"acme.other", "other"}});  // another bot: a new poller
  health = notificationPollerHealth(cloud());
  ASSERT_EQ(health.Pollers.size(), 2u);
  EXPECT_EQ(health.Pollers[0].Profile, "acme.other");
  EXPECT_EQ(health.Pollers[1].Profile, "acme.worker");
  EXPECT_EQ(health.Pollers[1].BotName, "helper");
  EXPECT_NE(health.Pollers[1].StartedAt, started);

  StopAll();  // a failed reload's empty set
  health = notificationPollerHealth(cloud());
  EXPECT_TRUE(health.Enabled);
  EXPECT_TRUE(health.Pollers.empty());
  // An empty poller list encodes as an empty JSON array.
  EXPECT_EQ(EncodeJSON(notificationPollerStatusesJSON(health.Pollers)), "[]");

  Start();
  ASSERT_TRUE(Status());
  // Once all pollers are stopped, neither a later wanted-set sync nor a sync from profile state
  // puts a poller back in the table.
  stopAllNotificationPollers(cloud());  // as Close does
  Start();
  syncNotificationPollersFromProfileState(cloud());
  EXPECT_TRUE(notificationPollerHealth(cloud()).Pollers.empty());
}

// Each case scripts the wake wait, starts a poller, and waits for the expected status and log
// event. It also checks that the cycle leased at least once before waiting on the wake, then stops
// the poller.
TEST_F(NotificationPollersTest, WakeOutcomes) {
  struct Case {
    std::string name;
    std::function<Result<StubNotificationClient::Wake>(const Context&)> wake;
    std::function<bool(const NotificationPollerStatus&)> status;
    std::string event;
  };
  std::atomic<int> wakeCalls{0};
  const std::vector<Case> cases = {
      {"revoked",
       [](const Context&) -> Result<StubNotificationClient::Wake> {
         // The revoked error arrives wrapped in another error, and it is still recognised as
         // revocation.
         return Fail(Error::Wrap("notification wake failed", errNotificationWakeAuthRevoked()));
       },
       [](const NotificationPollerStatus& s) {
         return s.State == "auth_revoked" && s.LastErrorCode == "AGENT_AUTH_REVOKED" &&
                s.LastErrorMessage == "agent credentials were revoked; re-issue credentials to resume";
       },
       "notification.poller_auth_revoked"},
      {"another wake error",
       [](const Context&) -> Result<StubNotificationClient::Wake> {
         return Fail(errNotificationWakeResponseUncertain());
       },
       [](const NotificationPollerStatus& s) {
         return s.State == "wake_error" && s.LastErrorCode == "UPSTREAM_ERROR" &&
                s.LastErrorMessage == "notification wake failed";
       },
       "notification.poller_error"},
      {"a wake",
       [&wakeCalls](const Context& ctx) -> Result<StubNotificationClient::Wake> {
         // Only the first call wakes, with unread count 2. Later calls hold in ctx.Wait() and then
         // fail, so exactly one poller_wake event is logged, as checked below.
         if (wakeCalls++ == 0) {
           return StubNotificationClient::Wake{"notification_wake", "wk_1", 2, "ntf_newest"};
         }
         ctx.Wait();
         return Fail(errNotificationWakeEndedBeforeResponse());
       },
       [](const NotificationPollerStatus& s) { return s.State == "waiting_wake"; },
       "notification.poller_wake"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub_->SetWake(c.wake);
    const size_t leasesBefore = stub_->Leases().size();
    Start();
    EXPECT_TRUE(WaitForStatus(c.status));
    ASSERT_TRUE(WaitForLog(c.event));
    EXPECT_GE(stub_->Leases().size(), leasesBefore + 1);
    StopAll();
  }
  // Checked after the loop, because log events from every case build up in one log.
  std::vector<nlohmann::json> revoked = LogEvents("notification.poller_auth_revoked");
  ASSERT_FALSE(revoked.empty());
  EXPECT_EQ(revoked[0]["level"], "warn");
  EXPECT_EQ(revoked[0]["data"]["profile"], "acme.worker");
  EXPECT_EQ(revoked[0]["data"]["remediation"],
            "re-issue agent credentials (e.g. `vantle register` or rotate the agent secret)");
  std::vector<nlohmann::json> woke = LogEvents("notification.poller_wake");
  ASSERT_EQ(woke.size(), 1u);
  EXPECT_EQ(woke[0]["data"]["unread_count"], 2);
}

// With the wake limit at 100 ms and the idle pause at 30 s, three reconcile events within the 10 s
// wait are only possible if each limit-reached wake starts the next cycle without pausing. Three
// cycles take about 300 ms, while a single pause would take 30 s.
TEST_F(NotificationPollersTest, AWaitReachingItsLimitStartsTheNextCycleAtOnce) {
  NotificationPollerTimings timings = cloud().pollerTimings();
  timings.wakeLimit = 100ms;
  timings.idlePause = 30s;  // no cycle may wait out a pause
  cloud().setPollerTimings(timings);
  Start();
  ASSERT_TRUE(WaitForLog("notification.poller_wake_reconcile", 3));
  EXPECT_GE(stub_->Leases().size(), 3u);
  EXPECT_EQ(LogEvents("notification.poller_wake_reconcile")[0]["data"]["profile"], "acme.worker");
}

TEST_F(NotificationPollersTest, IngestAndDispatchErrorsAreRecordedAndALeaseClearsThem) {
  std::atomic<int> calls{0};
  // The scripted lease fails on the first call and returns one lease on the second. Every later
  // call answers empty.
  stub_->SetLease([&calls](const Context&, const AgentProfile&)
                      -> Result<std::optional<StubNotificationClient::Lease>> {
    const int n = calls++;
    // A plain failure from the lease call is recorded as a retryable UPSTREAM_ERROR.
    if (n == 0) return Fail("lease refused");
    if (n == 1) return Lease("clm_p1", "ntf_p1");
    return std::optional<StubNotificationClient::Lease>{};
  });
  Start();
  ASSERT_TRUE(WaitForLog("notification.poller_error"));
  std::vector<nlohmann::json> errors = LogEvents("notification.poller_error");
  EXPECT_EQ(errors[0]["level"], "warn");
  EXPECT_EQ(errors[0]["data"]["code"], "UPSTREAM_ERROR");
  EXPECT_EQ(errors[0]["data"]["retryable"], true);
  ASSERT_TRUE(WaitForStatus([](const NotificationPollerStatus& s) {
    return s.State == "waiting_wake" && s.LastLeaseAt.has_value();
  }));
  std::optional<NotificationPollerStatus> s = Status();
  // The successful lease on the next cycle clears all three error fields left by the refused one.
  EXPECT_FALSE(s->LastErrorAt);
  EXPECT_FALSE(s->LastErrorCode);
  EXPECT_FALSE(s->LastErrorMessage);
  // The single leased notification becomes exactly one stored message.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages"), 1);
  StopAll();

  // The lease script only answers empty from here on. The failing dispatch still shows in the
  // status as dispatch_error, with the callback's CONFLICT code.
  dispatchFails_ = true;
  Start();
  ASSERT_TRUE(WaitForStatus([](const NotificationPollerStatus& s) {
    return s.State == "dispatch_error" && s.LastErrorCode == "CONFLICT";
  }));
  ASSERT_TRUE(WaitForLog("notification.poller_dispatch_failed"));
  nlohmann::json failed = LogEvents("notification.poller_dispatch_failed")[0];
  EXPECT_EQ(failed["data"]["bot"], "worker");
  EXPECT_EQ(failed["data"]["message_id"], "msg_" + std::string(28, 'd'));
  EXPECT_EQ(failed["data"]["retryable"], false);
}

}  // namespace notification_pollers_test
}  // namespace vantle::bus
