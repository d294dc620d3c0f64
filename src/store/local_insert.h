// The local insert of the message store: one local send stored in one
// transaction (a message row, an unclaimed recipient row and a "message.sent"
// event per recipient), and the outbox row that lets a repeated send with the
// same idempotency key return the first send's messages instead of storing
// them again.
#ifndef VANTLE_STORE_LOCAL_INSERT_H_
#define VANTLE_STORE_LOCAL_INSERT_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "store/message.h"
#include "store/store.h"

namespace vantle::bus {

// The state of every outbox row: written once, never changed.
inline constexpr std::string_view kOutboxStateDone = "done";

// One resolved recipient of a local send. Encoded (in the fingerprint) under
// the keys "Profile" and "BotName".
struct LocalMessageRecipient {
  std::string Profile;  // the recipient's profile handle
  std::string BotName;  // the recipient's bot name
};

// One local send, its sender and recipients already resolved.
struct LocalMessageSendRequest {
  std::string SenderProfile;  // stored as the sender "@" + handle
  std::string SenderBot;      // neither stored nor part of the fingerprint
  std::vector<LocalMessageRecipient> Recipients;  // request order, 1 to 50
  std::string BodyFormat;                         // empty means "markdown"
  std::string BodyContent;                        // the Markdown body
  SortedJSON Refs;                      // a JSON object; null means no refs ({})
  std::optional<std::string> ThreadID;  // absent means no thread
  std::string IdempotencyKey;           // empty: no replay check and no outbox row
  Time CreatedAt{};                     // Time{} means now
};

// What a local send stored, or replayed.
struct LocalMessageSendResult {
  std::string OutboxID;                   // the idempotency key (empty when none)
  std::vector<MessageEnvelope> Messages;  // one per recipient, request order, sender view
  std::vector<MessageDispatchError> DispatchErrors;  // left empty by the store
  bool Replayed = false;  // true when the messages come from an earlier send
};

// Stores one local send in one transaction: per recipient, in request order, a
// "local" message with a new "msg" id, an unclaimed recipient row and a
// "message.sent" event, all with one created_at; then, when the request has an
// idempotency key, its outbox row. A key already stored with the same sender
// and fingerprint replays that send (same ids, nothing stored, Replayed true);
// with another sender or fingerprint it fails with errMessageConflict(). No
// recipients: errMessageNotFound(). On any error nothing of the send is
// stored. The caller holds the bus lock.
Result<LocalMessageSendResult> InsertLocalMessages(Store& store, const LocalMessageSendRequest& req);

// The earlier send stored under idempotencyKey, looked up inside the caller's
// open transaction on db: its envelopes in sender view and stored order, or
// nullopt when the key is unknown. errMessageConflict() when the key belongs to
// another sender profile or its stored fingerprint differs from fingerprint.
Result<std::optional<std::vector<MessageEnvelope>>> replayOutbox(Database& db,
                                                                 std::string_view idempotencyKey,
                                                                 std::string_view senderProfile,
                                                                 std::string_view fingerprint);

// The content fingerprint of a send: SHA-256, as 64 lower-case hex digits, of
// the compact JSON of its sender, recipients sorted by profile, body (format
// defaulted to "markdown"), refs (defaulted to {}) and thread id (null when
// absent). Recipient order does not change it. Fails when Refs is neither null
// nor an object, or the digest cannot be computed.
Result<std::string> localSendFingerprint(const LocalMessageSendRequest& req);

// The recipients' profile handles in request order, repeats kept.
std::vector<std::string> recipientProfiles(const std::vector<LocalMessageRecipient>& recipients);
// The envelopes' ids in order.
std::vector<std::string> messageIDs(const std::vector<MessageEnvelope>& envelopes);

}  // namespace vantle::bus

#endif  // VANTLE_STORE_LOCAL_INSERT_H_
