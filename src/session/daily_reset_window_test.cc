#include "session/daily_reset_window.h"

#include <gtest/gtest.h>

#include <string>

#include "base/timefmt.h"

namespace vantle::bus {
namespace daily_reset_window_test {

Time At(const std::string& text) {
  Result<Time> t = ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : Time{};
}

BotRegistryEntry BotInZone(const std::string& zone) {
  BotRegistryEntry bot;
  bot.Name = "scout";
  bot.Handle = "team.alpha";
  bot.ManagedSession.Enabled = true;
  bot.ManagedSession.Timezone = zone;
  return bot;
}

TEST(DailyResetWindowTest, DueFromTwoLocalForSessionsCreatedBefore) {
  const struct {
    std::string zone, instant, createdAt;
    std::string date, boundary, name;
    bool due;  // the window is due and the session was created before its boundary
  } cases[] = {
      // No zone: 02:00 UTC.
      {"", "2026-01-05T02:00:00Z", "2026-01-05T01:59:00Z", "2026-01-05", "2026-01-05T02:00:00Z", "UTC", true},
      {"  ", "2026-01-05T01:59:59.999Z", "2026-01-04T10:00:00Z", "2026-01-05", "2026-01-05T02:00:00Z", "UTC",
       false},
      // Berlin in winter is UTC+1; the name is reported as configured, trimmed.
      {" Europe/Berlin\t", "2026-01-05T01:00:00Z", "2026-01-04T10:00:00Z", "2026-01-05",
       "2026-01-05T01:00:00Z", "Europe/Berlin", true},
      // 00:00-02:00 local: the date has changed, nothing is due yet.
      {"Europe/Berlin", "2026-01-04T23:30:00Z", "2026-01-04T10:00:00Z", "2026-01-05", "2026-01-05T01:00:00Z",
       "Europe/Berlin", false},
      // Created 02:30 local waits a day; 01:59 local is reset at the first pass after 02:00.
      {"Europe/Berlin", "2026-01-05T10:00:00Z", "2026-01-05T01:30:00Z", "2026-01-05", "2026-01-05T01:00:00Z",
       "Europe/Berlin", false},
      {"Europe/Berlin", "2026-01-06T01:00:00Z", "2026-01-05T01:30:00Z", "2026-01-06", "2026-01-06T01:00:00Z",
       "Europe/Berlin", true},
      {"Europe/Berlin", "2026-01-05T01:00:01Z", "2026-01-05T00:59:00Z", "2026-01-05", "2026-01-05T01:00:00Z",
       "Europe/Berlin", true},
      // A created_at that does not parse counts as created before.
      {"Europe/Berlin", "2026-01-05T01:00:01Z", "yesterday", "2026-01-05", "2026-01-05T01:00:00Z",
       "Europe/Berlin", true},
      // Clocks forward: 02:00 does not exist, the boundary is the change at 01:00Z.
      {"Europe/Berlin", "2026-03-29T00:59:59Z", "2026-03-28T10:00:00Z", "2026-03-29", "2026-03-29T01:00:00Z",
       "Europe/Berlin", false},
      {"Europe/Berlin", "2026-03-29T01:00:00Z", "2026-03-28T10:00:00Z", "2026-03-29", "2026-03-29T01:00:00Z",
       "Europe/Berlin", true},
      // Clocks back: 02:00 occurs twice, the earlier one (00:00Z) is the boundary.
      {"Europe/Berlin", "2026-10-24T23:59:59Z", "2026-10-24T10:00:00Z", "2026-10-25", "2026-10-25T00:00:00Z",
       "Europe/Berlin", false},
      {"Europe/Berlin", "2026-10-25T00:00:00Z", "2026-10-24T10:00:00Z", "2026-10-25", "2026-10-25T00:00:00Z",
       "Europe/Berlin", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone + " " + c.instant + " created " + c.createdAt);
    Result<DailyResetWindow> window = managedSessionDailyResetWindow(At(c.instant), BotInZone(c.zone));
    ASSERT_TRUE(window) << window.error().message();
    EXPECT_EQ(window->Date, c.date);
    EXPECT_EQ(FormatRFC3339Seconds(window->Boundary), c.boundary);
    EXPECT_EQ(window->Timezone, c.name);
    SessionRecord record;
    record.CreatedAt = c.createdAt;
    EXPECT_EQ(window->Due && sessionCreatedBefore(window->Boundary, record), c.due);
  }
}

TEST(DailyResetWindowTest, UnknownZoneFails) {
  EXPECT_FALSE(managedSessionDailyResetWindow(At("2026-01-05T03:00:00Z"), BotInZone("Mars/Base")));
  EXPECT_FALSE(managedSessionTimezone(BotInZone("europe/nowhere")));
  Result<ManagedSessionTimezone> utc = managedSessionTimezone(BotInZone(""));
  ASSERT_TRUE(utc);
  EXPECT_EQ(utc->Name, "UTC");
}

TEST(DailyResetWindowTest, DeadlineExceeded) {
  const Time instant = At("2026-01-05T02:10:00Z");
  const struct {
    bool hasReset;
    std::string deadline;
    bool exceeded;
  } cases[] = {
      {false, "", false},
      {true, "2026-01-05T02:10:00.000000001Z", false},
      {true, "2026-01-05T02:10:00Z", true},
      {true, "2026-01-05T02:09:59Z", true},
      {true, "soon", true},
      {true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deadline);
    SessionRecord record;
    if (c.hasReset) record.DailyReset = DailyResetRecord{.DeadlineAt = c.deadline};
    EXPECT_EQ(dailyResetDeadlineExceeded(instant, record), c.exceeded);
  }
}

}  // namespace daily_reset_window_test
}  // namespace vantle::bus
