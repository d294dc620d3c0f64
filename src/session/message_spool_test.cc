/*
 * Tests the two parts of the spool module: the visibility rule that shouldWriteMessageSpool
 * applies by source, delivery state and lease, and the id checks that WriteMessageSpool and
 * RemoveMessageSpool make before any disk access. The first test runs a table of cases against one
 * fixed instant. The second shows valid ids succeeding, broken or empty ones failing with
 * errMessageConflict, and the spool folder never being created.
 */
#include "session/message_spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>

#include "store/bus_time.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace {

using namespace std::chrono_literals;

TEST(MessageSpoolTest, SpoolVisibilityFollowsSourceStateAndLease) {
  // One fixed instant keeps the lease strings the same on every run; live, expired and exactlyNow
  // sit one second after it, one second before it and exactly at it.
  const Time now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 9h;
  const std::optional<std::string> live = busTime(now + 1s);
  const std::optional<std::string> expired = busTime(now - 1s);
  const std::optional<std::string> exactlyNow = busTime(now);
  struct Case {
    const char* name;
    std::string_view source;
    std::string_view state;
    std::optional<std::string> lease;
    bool visible;
  };
  // A cloud message is visible only while unclaimed under a lease that ends strictly after now, so
  // a lease ending exactly at now counts as run out. A local message is visible when unclaimed, or
  // when claimed with a lease that is run out, absent or unreadable ("soon"). Acked and released
  // messages never are.
  const Case cases[] = {
      {"cloud unclaimed under a live lease", kSourceVantle, kDeliveryUnclaimed, live, true},
      {"cloud unclaimed, lease run out", kSourceVantle, kDeliveryUnclaimed, expired, false},
      {"cloud unclaimed, lease ends now", kSourceVantle, kDeliveryUnclaimed, exactlyNow, false},
      {"cloud unclaimed without lease", kSourceVantle, kDeliveryUnclaimed, std::nullopt, false},
      {"cloud claimed", kSourceVantle, kDeliveryClaimed, live, false},
      {"cloud claimed, lease run out", kSourceVantle, kDeliveryClaimed, expired, false},
      {"local unclaimed", kSourceLocal, kDeliveryUnclaimed, std::nullopt, true},
      {"local claimed under a live lease", kSourceLocal, kDeliveryClaimed, live, false},
      {"local claimed, lease run out", kSourceLocal, kDeliveryClaimed, expired, true},
      {"local claimed without lease", kSourceLocal, kDeliveryClaimed, std::nullopt, true},
      {"local claimed, unreadable lease", kSourceLocal, kDeliveryClaimed, "soon", true},
      {"local acked", kSourceLocal, kDeliveryAcked, expired, false},
      {"local released", kSourceLocal, kDeliveryReleased, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageEnvelope message;
    message.Source = std::string(c.source);
    message.Delivery.State = std::string(c.state);
    message.Delivery.LeaseExpiresAt = c.lease;
    EXPECT_EQ(shouldWriteMessageSpool(message, now), c.visible);
  }
}

TEST(MessageSpoolTest, WriteAndRemoveRefuseIdsThatNameNoSpoolFile) {
  vantle::testing::TempDir tmp;
  Result<Paths> paths = ResolvePaths(tmp.Join("h"));
  ASSERT_TRUE(paths);
  // An id of "msg_" followed by 28 letters, which the test expects the message id pattern to
  // accept.
  const std::string id = "msg_" + std::string(28, 'a');

  MessageEnvelope message;
  message.ID = id;
  message.Profile = "acme.worker";
  message.Source = std::string(kSourceLocal);
  message.Delivery.State = std::string(kDeliveryUnclaimed);
  EXPECT_TRUE(WriteMessageSpool(*paths, message));
  EXPECT_TRUE(RemoveMessageSpool("acme.worker", id, *paths));

  // Each pair breaks one part of the selector: a profile that climbs out with "..", an id holding
  // a path separator, and empty values. Both functions must refuse every pair.
  for (const auto& [profile, messageID] : {std::pair<std::string, std::string>{"../acme", id},
                                           {"acme.worker", "msg_../../x"},
                                           {"", id},
                                           {"acme.worker", ""}}) {
    SCOPED_TRACE(profile + " " + messageID);
    Status removed = RemoveMessageSpool(profile, messageID, *paths);
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().Is(errMessageConflict()));
    message.Profile = profile;
    message.ID = messageID;
    Status written = WriteMessageSpool(*paths, message);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().Is(errMessageConflict()));
  }
  // Nothing reached the disk.
  struct stat st;
  // stat on the spool folder is expected to fail because no call in this test created it, not even
  // the ones that succeeded.
  EXPECT_NE(::stat(paths->Spool.c_str(), &st), 0);
}

}  // namespace
}  // namespace vantle::bus
