// The audit trail of the message store: one events row for every change of a
// message's delivery state, written inside the change's own transaction.
#ifndef VANTLE_STORE_AUDIT_EVENT_H_
#define VANTLE_STORE_AUDIT_EVENT_H_

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/sqlite.h"

namespace vantle::bus {

// The event types of the events table.
inline constexpr std::string_view kEventMessageSent = "message.sent";
inline constexpr std::string_view kEventMessageIngested = "message.ingested";
inline constexpr std::string_view kEventMessageReceived = "message.received";
inline constexpr std::string_view kEventMessageRenewed = "message.renewed";
inline constexpr std::string_view kEventMessageAcked = "message.acked";
inline constexpr std::string_view kEventMessageReleased = "message.released";
inline constexpr std::string_view kEventMessageRequeued = "message.requeued";

// One events row, ready to insert.
struct MessageEvent {
  std::string ID;            // "evt_" and 28 characters
  std::string MessageID;     // the message concerned
  std::string Profile;       // the recipient profile concerned
  std::string EventType;     // one of kEventMessage*
  std::string RedactedJSON;  // the data as a compact JSON object, keys sorted
  std::string CreatedAt;     // bus time of the change
};

// Builds the row for an event at now: a new "evt" id and data encoded
// compactly with sorted keys. data is an object (null encodes as {}) holding
// only identifiers, the source, the kind, the state and a reason; never a body,
// refs, sender, thread, claim holder, session or lease. Fails when the id
// cannot be made or data is not an object.
Result<MessageEvent> newMessageEvent(std::string_view messageID, std::string_view profile,
                                     std::string_view eventType, const SortedJSON& data, Time now);

// Inserts event into db's events table. Call it inside the transaction of the
// change it records: an error here makes that transaction roll back.
Status insertMessageEvent(Database& db, const MessageEvent& event);

// newMessageEvent then insertMessageEvent; the first error is returned.
Status appendMessageEvent(Database& db, std::string_view messageID, std::string_view profile,
                          std::string_view eventType, const SortedJSON& data, Time now);

}  // namespace vantle::bus

#endif  // VANTLE_STORE_AUDIT_EVENT_H_
