/*
 * Works out when a bot's managed session is due for its daily reset. It resolves the bot's zone
 * name in the time-zone database, which is loaded once per process and shared by every later call.
 * From an instant it derives the local date and the first instant of 02:00 on that date. It also
 * provides the two record tests used alongside it: created before the boundary, and deadline
 * passed.
 */
#include "session/daily_reset_window.h"

#include <date/tz.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>

#include "base/timefmt.h"
#include "base/unicode_space.h"

namespace vantle::bus {
namespace {

// The outcome of the one load of the database.
struct zoneDatabaseLoad {
  // Shared by every caller: the flag makes sure the load runs once, and err keeps its failure for
  // all later calls.
  std::once_flag once;
  std::optional<Error> err;
};

zoneDatabaseLoad& zoneDatabase() {
  // A function-local static is initialised once and in a thread-safe way on first use.
  static zoneDatabaseLoad load;
  return load;
}

std::string formatResetDate(const date::year_month_day& ymd) {
  // Big enough for any four-digit year plus month and day.
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

}  // namespace

Status loadTimeZoneDatabase() {
  zoneDatabaseLoad& load = zoneDatabase();
  // Only the first caller runs the load. Later calls see the stored err and never retry a failed
  // load.
  std::call_once(load.once, [&load] {
    try {
      (void)date::get_tzdb();
    } catch (const std::exception& e) {
      // get_tzdb reports a missing or unreadable database by throwing; the message is kept in the
      // stored error.
      load.err = Error(std::string("could not load time zone database: ") + e.what());
    }
  });
  if (load.err) return Fail(*load.err);
  return Ok();
}

Result<ManagedSessionTimezone> managedSessionTimezone(const BotRegistryEntry& bot) {
  ManagedSessionTimezone out;
  // The name is kept as configured, minus white space; it is not replaced by the database's
  // canonical name.
  out.Name = std::string(TrimUnicodeSpace(bot.ManagedSession.Timezone));
  if (out.Name.empty()) out.Name = "UTC";
  if (Status loaded = loadTimeZoneDatabase(); !loaded) return Fail(loaded.error());
  try {
    // locate_zone throws for a name the database lacks.
    out.Zone = date::locate_zone(out.Name);  // the database loaded above
  } catch (const std::exception&) {
    return Fail("unknown time zone");
  }
  return out;
}

namespace {

// managedSessionDailyResetWindow for a resolved zone. Pure.
DailyResetWindow dailyResetWindowInZone(Time instant, const ManagedSessionTimezone& zone) {
  using namespace std::chrono;
  // Example: in a UTC+1 zone, 23:30 UTC is 00:30 local on the next day. That sets Date to the next
  // day and Boundary to 01:00 UTC of that day, so Due is false until then.
  const date::local_time<nanoseconds> local = zone.Zone->to_local(instant);
  const date::local_days day = date::floor<date::days>(local);
  DailyResetWindow out;
  out.Date = formatResetDate(date::year_month_day{day});
  // A 02:00 that occurs twice takes its first instant; one that does not
  // occur gives the instant the clocks moved forward.
  const date::local_time<nanoseconds> boundary = day + hours(2);
  out.Boundary = zone.Zone->to_sys(boundary, date::choose::earliest);
  out.Timezone = zone.Name;
  // Between local midnight and 02:00 the date has already changed but the reset is not yet due.
  out.Due = instant >= out.Boundary;
  return out;
}

}  // namespace

Result<DailyResetWindow> managedSessionDailyResetWindow(Time instant, const BotRegistryEntry& bot) {
  Result<ManagedSessionTimezone> zone = managedSessionTimezone(bot);
  if (!zone) return Fail(zone.error());
  return dailyResetWindowInZone(instant, *zone);
}

bool sessionCreatedBefore(Time boundary, const SessionRecord& record) {
  Result<Time> created = ParseRFC3339(record.CreatedAt);
  // A created_at that cannot be read counts as old, so such a session is still reset.
  if (!created) return true;
  return *created < boundary;
}

bool dailyResetDeadlineExceeded(Time instant, const SessionRecord& record) {
  if (!record.DailyReset) return false;
  Result<Time> deadline = ParseRFC3339(record.DailyReset->DeadlineAt);
  if (!deadline) return true;
  // Written as "not before" so that reaching the deadline exactly already counts as exceeded.
  return !(instant < *deadline);
}

}  // namespace vantle::bus
