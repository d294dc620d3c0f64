/*
 * Writes audit rows to the events table: newMessageEvent checks the data and builds a row with a
 * fresh id, compact sorted JSON and a bus-time stamp. insertMessageEvent binds the six columns to
 * a cached INSERT, and appendMessageEvent runs the two in order, so nothing is written when
 * building fails.
 */
#include "store/audit_event.h"

#include "base/json.h"
#include "store/bus_time.h"
#include "store/ids.h"

namespace vantle::bus {

Result<MessageEvent> newMessageEvent(std::string_view messageID, std::string_view profile,
                                     std::string_view eventType, const SortedJSON& data,
                                     Time now) {
  // A null data value is accepted and stored as "{}"; arrays, strings and numbers are refused
  // before an id is generated.
  if (!data.is_null() && !data.is_object()) return Fail("message event data is not an object");
  // A new id on every call, so appending the same change twice gives two rows, while inserting one
  // built event twice collides on the primary key.
  Result<std::string> id = GenerateLocalID("evt", 0);
  if (!id) return Fail(id.error());
  MessageEvent event;
  event.ID = std::move(*id);
  event.MessageID = std::string(messageID);
  event.Profile = std::string(profile);
  event.EventType = std::string(eventType);
  event.RedactedJSON = data.is_null() ? "{}" : EncodeJSON(data);
  // Bus time, so that created_at sorts by text in the same order as by time.
  event.CreatedAt = busTime(now);
  return event;
}

Status insertMessageEvent(Database& db, const MessageEvent& event) {
  Result<CachedStatement> stmt = db.PrepareCached(
      "INSERT INTO events (id, message_id, profile, event_type, redacted_json, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?)");
  if (!stmt) return Fail(stmt.error());
  // This order must match the INSERT column list; bind positions are 1-based, hence i + 1.
  const std::string* values[] = {&event.ID,        &event.MessageID,    &event.Profile,
                                 &event.EventType, &event.RedactedJSON, &event.CreatedAt};
  for (int i = 0; i < 6; ++i) {
    if (Status s = stmt->BindText(i + 1, *values[i]); !s) return s;
  }
  // Constraint failures come back as the error, for example SQLITE_CONSTRAINT for a repeated id,
  // and the row is not written.
  return stmt->StepAll();
}

Status appendMessageEvent(Database& db, std::string_view messageID, std::string_view profile,
                          std::string_view eventType, const SortedJSON& data, Time now) {
  Result<MessageEvent> event = newMessageEvent(messageID, profile, eventType, data, now);
  if (!event) return Fail(event.error());
  return insertMessageEvent(db, *event);
}

}  // namespace vantle::bus
