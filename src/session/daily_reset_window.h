// When a managed session's daily reset is due: the bot's time zone, the local
// date and the 02:00 boundary of that date, and the two time tests of the
// reset (created before the boundary, deadline passed). Zones are resolved
// through the time-zone database loaded once at start-up.
#ifndef VANTLE_SESSION_DAILY_RESET_WINDOW_H_
#define VANTLE_SESSION_DAILY_RESET_WINDOW_H_

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "home/registry.h"
#include "home/session_record.h"

namespace date {
class time_zone;
}  // namespace date

namespace vantle::bus {

// Loads the system time-zone database, once per process; later calls return
// the first outcome. The daemon calls it at start-up, before any zone is
// resolved. Thread-safe.
Status loadTimeZoneDatabase();

// A bot's reset time zone: the loaded zone and the name it was asked by.
struct ManagedSessionTimezone {
  const date::time_zone* Zone = nullptr;
  std::string Name;  // the configured name, trimmed, or "UTC"
};

// The bot's managed_session.timezone with surrounding white space removed,
// "UTC" when that leaves nothing, resolved in the loaded database: an error
// when the database is unavailable or does not know the name.
Result<ManagedSessionTimezone> managedSessionTimezone(const BotRegistryEntry& bot);

// The reset window of one bot at one instant.
struct DailyResetWindow {
  std::string Date;      // the local date, YYYY-MM-DD
  Time Boundary{};       // 02:00:00 of that local date (the earliest when doubled)
  std::string Timezone;  // the zone name as configured, or "UTC"
  bool Due = false;      // instant is not before Boundary
};

// The window of bot at instant; managedSessionTimezone's error when the zone
// cannot be resolved. A local 02:00 that does not exist (clocks moved
// forward) maps to the instant of the change.
Result<DailyResetWindow> managedSessionDailyResetWindow(Time instant, const BotRegistryEntry& bot);

// True when record.created_at (RFC 3339, optional fraction) is strictly
// before boundary, or does not parse.
bool sessionCreatedBefore(Time boundary, const SessionRecord& record);

// False without a daily_reset; true when its deadline_at does not parse or
// instant is not before it.
bool dailyResetDeadlineExceeded(Time instant, const SessionRecord& record);

}  // namespace vantle::bus

#endif  // VANTLE_SESSION_DAILY_RESET_WINDOW_H_
