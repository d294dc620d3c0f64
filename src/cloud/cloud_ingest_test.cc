// The intake's pure decisions (release, adopt without sessions, the kinds
// filter, a missing session record) and the per-profile cloud-wait token.
#include "cloud/cloud_ingest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <filesystem>
#include <thread>
#include <vector>

#include "home/paths.h"
#include "store/bus_time.h"
#include "testing/temp_dir.h"
#include "testing/forwarding_cloud_sessions.h"

namespace vantle::bus {
namespace cloud_ingest_test {

using namespace std::chrono_literals;

const Time kDecisionNow = Time{} + std::chrono::hours(24 * 365 * 56);

MessageEnvelope DecisionEnvelope(const std::string& state, std::optional<std::string> lease,
                                 std::optional<std::string> session = std::nullopt) {
  MessageEnvelope m;
  m.ID = "msg_" + std::string(28, 'm');
  m.Source = "vantle";
  m.Profile = "acme.worker";
  m.BotName = "worker";
  m.Delivery.State = state;
  m.Delivery.LeaseExpiresAt = std::move(lease);
  m.Delivery.SessionID = std::move(session);
  return m;
}

class CloudIngestDecisionTest : public ::testing::Test {
 protected:
  CloudIngestDecisionTest()
      : paths_(*ResolvePaths(tmp_.Join("h"))),
        profiles_("", ""),
        cloud_(paths_, clock_, diagnostics_, messages_, profiles_, sessions_, nullptr, false) {}

  ::vantle::testing::TempDir tmp_;
  Paths paths_;
  DiagnosticsPart diagnostics_;
  MessagePart messages_{diagnostics_};
  ProfilePart profiles_;
  SystemClock clock_;
  ::vantle::testing::ForwardingCloudSessions sessions_;
  CloudPart cloud_;
};

TEST_F(CloudIngestDecisionTest, TheReleaseDecisionKeepsOnlyTheClaimTheMessageHolds) {
  const std::string live = busTime(kDecisionNow + 1min);
  const std::string past = busTime(kDecisionNow - 1min);
  PrivateCloudMessageMetadata metadata;
  metadata.ClaimID = "clm_same";
  CloudNotificationLease lease;
  lease.ClaimID = "clm_same";
  struct Case {
    std::string name;
    MessageEnvelope message;
    bool readable;
    std::string leaseClaim;
    bool release;
  };
  MessageEnvelope local = DecisionEnvelope("claimed", live);
  local.Source = "local";
  const std::vector<Case> cases = {
      {"the same claim, live", DecisionEnvelope("claimed", live), true, "clm_same", false},
      {"another claim", DecisionEnvelope("claimed", live), true, "clm_other", true},
      {"metadata unreadable", DecisionEnvelope("claimed", live), false, "clm_same", true},
      {"lease expired", DecisionEnvelope("claimed", past), true, "clm_same", true},
      {"unclaimed", DecisionEnvelope("unclaimed", live), true, "clm_same", true},
      {"acked", DecisionEnvelope("acked", live), true, "clm_same", true},
      {"local source", local, true, "clm_same", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lease.ClaimID = c.leaseClaim;
    EXPECT_EQ(shouldReleaseDeclinedCloudNotificationLease(c.readable, kDecisionNow, c.message,
                                                          metadata, lease),
              c.release);
  }
}

TEST_F(CloudIngestDecisionTest, TheAdoptDecisionWithoutASessionToAsk) {
  const std::string live = busTime(kDecisionNow + 1min);
  MessageEnvelope local = DecisionEnvelope("claimed", live);
  local.Source = "local";
  struct Case {
    std::string name;
    MessageEnvelope message;
    bool requeue;
    bool adopt;
  };
  const std::vector<Case> cases = {
      {"another source", local, false, true},
      {"unclaimed", DecisionEnvelope("unclaimed", live), false, true},
      {"released", DecisionEnvelope("released", std::nullopt), false, true},
      {"claimed, lease expired", DecisionEnvelope("claimed", busTime(kDecisionNow - 1s)), true,
       true},
      {"claimed, lease unreadable", DecisionEnvelope("claimed", "soon"), true, true},
      {"claimed by the owner", DecisionEnvelope("claimed", live), false, false},
      {"acked", DecisionEnvelope("acked", live), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<CloudLeaseAdoption, SocketError> got =
        shouldAdoptCloudNotificationLease(cloud_, kDecisionNow, c.message);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->requeue, c.requeue);
    EXPECT_EQ(got->adopt, c.adopt);
  }

  // A session's claim goes to the sessions' check, whose answer decides.
  sessions_.Gone = [](const MessageEnvelope&) -> std::expected<bool, SocketError> {
    return std::unexpected(SocketError{"UPSTREAM_ERROR", "could not read session", true});
  };
  std::expected<CloudLeaseAdoption, SocketError> failed = shouldAdoptCloudNotificationLease(
      cloud_, kDecisionNow, DecisionEnvelope("claimed", live, "sess_x"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message, "could not read session");
}

TEST_F(CloudIngestDecisionTest, SessionRecordMissingOnlyForAWellFormedAbsentRecord) {
  const std::string present = "sess_" + std::string(24, 'p');
  const std::string absent = "sess_" + std::string(24, 'a');
  ASSERT_EQ(::mkdir(paths_.Home.c_str(), 0700), 0);
  ASSERT_TRUE(std::filesystem::create_directories(paths_.Sessions));
  int fd = ::open((paths_.Sessions + "/" + present + ".json").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_FALSE(sessionRecordMissing(present, paths_));
  EXPECT_TRUE(sessionRecordMissing(absent, paths_));
  EXPECT_FALSE(sessionRecordMissing("sess_short", paths_));
  EXPECT_FALSE(sessionRecordMissing("../" + absent, paths_));
}

TEST_F(CloudIngestDecisionTest, KindsFilter) {
  EXPECT_TRUE(cloudMessageKindAllowedByFilter("doc.mention", {}));
  EXPECT_TRUE(cloudMessageKindAllowedByFilter("doc.mention", {"kestrune.task", "doc.mention"}));
  EXPECT_FALSE(cloudMessageKindAllowedByFilter("doc.mention", {"kestrune.task"}));
  EXPECT_FALSE(cloudMessageKindAllowedByFilter("doc", {"doc.mention"}));
}

TEST_F(CloudIngestDecisionTest, OneTokenPerProfile) {
  bool heldByAnother = true;
  auto [release, taken] =
      lockCloudNotificationWait(cloud_, Context::Background(), "acme.worker", &heldByAnother);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(heldByAnother);

  // Another profile has its own token.
  auto [otherRelease, otherTaken] =
      lockCloudNotificationWait(cloud_, Context::Background(), "acme.other");
  EXPECT_TRUE(otherTaken);
  otherRelease();

  // A second taker of the same profile waits; its context ending gives up.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto [noop, second] = lockCloudNotificationWait(cloud_, ctx, "acme.worker", &heldByAnother);
  cancel();
  EXPECT_FALSE(second);
  EXPECT_TRUE(heldByAnother);
  noop();  // does nothing: the token is still held

  // A waiter gets the token once it is put back.
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto [put, ok] = lockCloudNotificationWait(cloud_, Context::Background(), "acme.worker");
    got = ok;
    put();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got);
  release();
  waiter.join();
  EXPECT_TRUE(got);
  auto [again, retaken] = lockCloudNotificationWait(cloud_, Context::Background(), "acme.worker");
  EXPECT_TRUE(retaken);
  again();
}

// Waiters whose contexts end at the very moment the token comes back all
// finish: each round a holder puts the token back while every waiter's
// context is cancelled. A hang cannot be joined, so it ends the test binary;
// a hang is a round that makes no progress for a minute, however slowly a
// loaded machine runs the rounds before it.
TEST_F(CloudIngestDecisionTest, WaitersEndingAsTheTokenReturnsNeverHang) {
  constexpr int kRounds = 300;
  constexpr int kWaiters = 4;
  std::atomic<bool> done{false};
  std::atomic<int> roundsDone{0};
  std::thread rounds([&] {
    for (int round = 0; round < kRounds; ++round, ++roundsDone) {
      auto [put, held] = lockCloudNotificationWait(cloud_, Context::Background(), "acme.worker");
      if (!held) {
        ADD_FAILURE() << "the token was not free at round " << round;
        break;
      }
      // The waiters block (not spin) until all are made, so that a loaded
      // machine runs this thread rather than their busy loops.
      std::latch go(1);
      std::vector<CancelFunc> cancels;
      std::vector<std::thread> waiters;
      for (int i = 0; i < kWaiters; ++i) {
        auto [ctx, cancel] = WithCancel(Context::Background());
        cancels.push_back(cancel);
        waiters.emplace_back([&, ctx] {
          go.wait();
          // Taken or not, the first value is what the waiter calls.
          lockCloudNotificationWait(cloud_, ctx, "acme.worker").first();
        });
      }
      go.count_down();
      // Let the waiters reach their wait on some rounds and not on others.
      for (int spin = 0; spin < (round % 8) * 50; ++spin) std::this_thread::yield();
      for (const CancelFunc& cancel : cancels) cancel();
      put();
      for (std::thread& t : waiters) t.join();
    }
    done = true;
  });
  int seenRounds = 0;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done.load()) {
    if (const int now = roundsDone.load(); now != seenRounds) {
      seenRounds = now;
      deadline = std::chrono::steady_clock::now() + 60s;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "cloud-wait token: round %d still blocked after 60 s\n", seenRounds);
      std::abort();
    }
    std::this_thread::sleep_for(10ms);
  }
  rounds.join();

  // The token is free afterwards.
  auto [again, retaken] = lockCloudNotificationWait(cloud_, Context::Background(), "acme.worker");
  EXPECT_TRUE(retaken);
  again();
}

}  // namespace cloud_ingest_test
}  // namespace vantle::bus
