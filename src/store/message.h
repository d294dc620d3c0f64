// Stored messages as their readers see them: the envelope and its delivery,
// the sender's view, the envelope select over messages and message_recipients,
// claim holders, the store's two errors and the dispatch error record.
#ifndef VANTLE_STORE_MESSAGE_H_
#define VANTLE_STORE_MESSAGE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite.h"

namespace vantle::bus {

// Values of message_recipients.delivery_state; "sent" is never stored and only
// stands in the sender's view.
inline constexpr std::string_view kDeliveryUnclaimed = "unclaimed";
inline constexpr std::string_view kDeliveryClaimed = "claimed";
inline constexpr std::string_view kDeliveryAcked = "acked";
inline constexpr std::string_view kDeliveryReleased = "released";
inline constexpr std::string_view kDeliverySent = "sent";

// Values of messages.source.
inline constexpr std::string_view kSourceLocal = "local";
inline constexpr std::string_view kSourceVantle = "vantle";

// The code of a MessageDispatchError for a failed spool step.
inline constexpr std::string_view kSpoolErrorCode = "SPOOL_ERROR";

// "message not found": no row for the message id (and profile), or a local
// insert without recipients. Test for it by identity with Is.
const Error& errMessageNotFound();
// "message conflict": a refused state transition, an idempotency key reused
// with other content, or an invalid cloud record. Test for it by identity.
const Error& errMessageConflict();

// The body of a message.
struct MessageBody {
  std::string Format;   // "format": always "markdown"
  std::string Content;  // "content": the Markdown text
};

// The claiming session's scope; each part unset for SQL NULL.
struct MessageSessionScope {
  std::optional<std::string> Type;  // "type"
  std::optional<std::string> ID;    // "id"
};

// The delivery state of a message for its recipient, copied from its
// message_recipients row: unset for SQL NULL, an empty text stays empty.
struct MessageDelivery {
  std::string State;                               // "state"
  std::optional<std::string> ClaimHolder;          // "claim_holder"
  std::optional<std::string> SessionID;            // "session_id"
  MessageSessionScope SessionScope;                // "session_scope"
  std::optional<std::string> SessionGeneration;    // "session_generation"
  std::optional<std::string> ReadAt;               // "read_at"
  std::optional<std::string> LeaseExpiresAt;       // "lease_expires_at"
};

// One stored message with its recipient row, as every reader sees it.
struct MessageEnvelope {
  std::string ID;                       // "id"
  int Version = 1;                      // "version": always 1
  std::string Kind;                     // "kind"
  std::string Source;                   // "source": "local" or "vantle"
  std::string Profile;                  // "profile": the recipient
  std::string BotName;                  // "bot_name"
  std::string From;                     // "from": column sender
  std::vector<std::string> To;          // "to": exactly ["@" + Profile]
  std::optional<std::string> ThreadID;  // "thread_id"
  std::string CreatedAt;                // "created_at": bus time
  MessageBody Body;                     // "body"
  SortedJSON Refs = SortedJSON::object();  // "refs": always an object
  MessageDelivery Delivery;             // "delivery"
};

// The records in their JSON form: keys in declared order, unset fields written
// as null and never left out.
OrderedJSON messageBodyJSON(const MessageBody& body);
OrderedJSON messageSessionScopeJSON(const MessageSessionScope& scope);
OrderedJSON messageDeliveryJSON(const MessageDelivery& delivery);
OrderedJSON messageEnvelopeJSON(const MessageEnvelope& envelope);
// A JSON array of envelopes; an empty list gives [] (never null).
OrderedJSON messageEnvelopesJSON(const std::vector<MessageEnvelope>& envelopes);

// The envelope as its sender may see it: the delivery replaced by state "sent"
// with every other delivery field unset.
MessageEnvelope senderVisibleEnvelope(const MessageEnvelope& envelope);

// Claim holders: opaque texts compared byte for byte.
// "session:" + session id + ":" + generation, for a managed session's claim.
std::string sessionClaimHolder(std::string_view sessionID, std::string_view generation);
// "owner:" + profile, for a claim the owner makes on behalf of that profile.
std::string ownerClaimHolder(std::string_view profile);
// True when holder has the owner form (prefix "owner:").
bool isOwnerClaimHolder(std::string_view holder);

// The 19 columns of an envelope read, from messages m joined with
// message_recipients r on id and profile; readers append their own WHERE.
inline constexpr std::string_view messageEnvelopeSelectSQL =
    "SELECT m.id, m.source, m.kind, m.thread_id, m.sender, m.profile, m.bot_name, "
    "m.body_format, m.body_content, m.refs_json, m.created_at, r.delivery_state, "
    "r.claim_holder, r.lease_expires_at, r.session_id, r.session_scope_type, "
    "r.session_scope_id, r.session_generation, r.read_at "
    "FROM messages m JOIN message_recipients r ON r.message_id = m.id AND r.profile = m.profile ";

// Decodes a stored refs_json as an envelope read does: an object, with null
// read as {}; anything else, or nesting deeper than 1,000 levels, fails.
Result<SortedJSON> decodeMessageRefs(const std::string& refsJSON);

// Steps stmt (a prepared, bound envelope select) once and reads the row.
// errMessageNotFound when there is no row; a step error unchanged; a refs_json
// that is not a JSON object (null reads as {}) fails with a decoding error.
Result<MessageEnvelope> scanMessageEnvelope(Statement& stmt);
// Reads every row of stmt in order; an empty list when there are none. Stops
// at, and returns, the first error.
Result<std::vector<MessageEnvelope>> scanMessageEnvelopes(Statement& stmt);

// Reads the message with that id for that recipient profile. db is the store's
// connection, inside the caller's transaction when it has one.
Result<MessageEnvelope> queryMessageEnvelope(Database& db, std::string_view messageID,
                                             std::string_view profile);
// Reads the message with that id, whatever its profile.
Result<MessageEnvelope> queryMessageEnvelopeAnyProfile(Database& db, std::string_view messageID);

// Whether holder holds a claimed message with a lease after now, other than
// excludedMessageID (empty excludes nothing) and, when botName is not empty,
// addressed to that bot. An expired claim never counts.
Result<bool> hasActiveSessionClaim(Database& db, std::string_view holder,
                                   std::string_view excludedMessageID, std::string_view botName,
                                   Time now);

// The SQL argument for an optional text: unset when absent or empty.
std::optional<std::string> nullableString(const std::optional<std::string>& value);
// Binds nullableString(value) at index: NULL when absent or empty.
Status bindNullableString(Statement& stmt, int index, const std::optional<std::string>& value);
// The text, or empty when absent.
std::string stringValue(const std::optional<std::string>& value);
// Column index of stmt's current row: unset for NULL.
std::optional<std::string> stringPtrFromNull(const Statement& stmt, int index);

// An object whose keys match refKeyPattern but not secretRefKeyPattern and whose
// values are null, booleans, numbers or strings of at most 1,024 bytes without
// NUL or credential-like values.
bool isSafeRefs(const SortedJSON& value);
// One of "system", "message", "doc.mention", "kestrune.task", "doc.review_requested".
bool isMessageKind(std::string_view kind);
// One of "acked", "claimed", "released", "unclaimed".
bool isDeliveryState(std::string_view state);

// One failed spool step or delivery, reported beside a successful result.
struct MessageDispatchError {
  std::string MessageID;   // "message_id": empty when no queue head was found
  std::string Profile;     // "profile": the recipient whose queue was dispatched
  std::string Code;        // "code": the SocketError code, or "SPOOL_ERROR"
  std::string Message;     // "message"
  bool Retryable = false;  // "retryable"
};

// The dispatch error for a failed spool step: "SPOOL_ERROR", retryable.
MessageDispatchError messageSpoolDispatchError(std::string_view messageID, std::string_view profile,
                                               std::string_view text);
// Every field under its key, in declared order.
OrderedJSON messageDispatchErrorJSON(const MessageDispatchError& err);
// A JSON array of dispatch errors; [] when empty.
OrderedJSON messageDispatchErrorsJSON(const std::vector<MessageDispatchError>& errs);

}  // namespace vantle::bus

#endif  // VANTLE_STORE_MESSAGE_H_
