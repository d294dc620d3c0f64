// Claim transitions of the message store: receive (claim), renew, ack and
// release of a message by a claim holder, the requeue of an abandoned local
// claim, the release of every local claim of one holder, and the checks
// whether a holder already holds an active claim.
//
// Each changing operation is one transaction that reads the message, checks
// the transition, writes the recipient row and appends one audit event; the
// message it returns is the one read with the columns the transition set, so
// it is never read back. A refused change answers errMessageConflict() and
// changes nothing, an unknown message id and profile errMessageNotFound(). The
// daemon's callers hold the bus lock around every call. A zero `now` (Time{})
// stands for the current time.
//
// The forms that take `current` (the message as the caller read it) skip the
// read: the caller read current under the bus lock and still holds it, so the
// row is as read. The update still requires the row to show current's state,
// holder and lease, and answers errMessageConflict() when it does not.
#ifndef VANTLE_STORE_CLAIMS_H_
#define VANTLE_STORE_CLAIMS_H_

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "store/message.h"
#include "home/session_record.h"
#include "store/store.h"

namespace vantle::bus {

// The lease given when a claim or renewal asks for zero or a negative duration.
inline constexpr Duration kDefaultClaimLease = std::chrono::seconds(600);

// The reason a requeue records when it is given none.
inline constexpr std::string_view kDefaultRequeueReason = "startup_reconciliation";

// Claims (receives) the message for holder with a lease of `lease` from now
// (kDefaultClaimLease when not positive); a cloud message keeps its cloud
// lease's expiry instead. session is the claiming managed session (null for
// the owner): a session may not claim a message of a bot for which its holder
// already holds another unexpired claim. scopeType, scopeID and generation are
// stored as given (NULL when absent or empty). Refused: an acked message, a
// cloud message that is not unclaimed under an unexpired cloud lease, and
// another holder's unexpired claim. Writes "message.received".
Result<MessageEnvelope> ClaimMessage(Store& store, std::string_view profile,
                                     std::string_view messageID, std::string_view holder,
                                     const SessionRecord* session,
                                     const std::optional<std::string>& scopeType,
                                     const std::optional<std::string>& scopeID,
                                     const std::optional<std::string>& generation, Duration lease,
                                     Time now);

// ClaimMessage of current, read by the caller under the bus lock it still
// holds.
Result<MessageEnvelope> ClaimMessage(Store& store, const MessageEnvelope& current,
                                     std::string_view holder, const SessionRecord* session,
                                     const std::optional<std::string>& scopeType,
                                     const std::optional<std::string>& scopeID,
                                     const std::optional<std::string>& generation, Duration lease,
                                     Time now);

// Moves the lease of holder's own unexpired claim to now + lease
// (kDefaultClaimLease when not positive). Writes "message.renewed".
Result<MessageEnvelope> RenewMessage(Store& store, std::string_view profile,
                                     std::string_view messageID, std::string_view holder,
                                     Duration lease, Time now);
// RenewMessage of current, read by the caller under the bus lock it still
// holds.
Result<MessageEnvelope> RenewMessage(Store& store, const MessageEnvelope& current,
                                     std::string_view holder, Duration lease, Time now);

// Ends holder's own unexpired claim with targetState "acked" (claim columns
// kept) or "unclaimed" (every claim column cleared). A repeated ack by the
// same holder, and a release of an unclaimed message by an owner holder,
// succeed without change or event. Writes "message.acked" or
// "message.released" (with reason when not empty).
Result<MessageEnvelope> finishClaimedMessage(Store& store, std::string_view profile,
                                             std::string_view messageID, std::string_view holder,
                                             std::string_view targetState, std::string_view reason,
                                             Time now);
// finishClaimedMessage of current, read by the caller under the bus lock it
// still holds.
Result<MessageEnvelope> finishClaimedMessage(Store& store, const MessageEnvelope& current,
                                             std::string_view holder,
                                             std::string_view targetState, std::string_view reason,
                                             Time now);

// finishClaimedMessage to "acked" with no reason: the ack of a local message
// and the local completion of an activity.
Result<MessageEnvelope> AckMessage(Store& store, std::string_view profile,
                                   std::string_view messageID, std::string_view holder, Time now);
// AckMessage of current, read by the caller under the bus lock it still holds.
Result<MessageEnvelope> AckMessage(Store& store, const MessageEnvelope& current,
                                   std::string_view holder, Time now);

// finishClaimedMessage to "unclaimed": the release of a local message.
Result<MessageEnvelope> ReleaseMessage(Store& store, std::string_view profile,
                                       std::string_view messageID, std::string_view holder,
                                       std::string_view reason, Time now);
// ReleaseMessage of current, read by the caller under the bus lock it still
// holds.
Result<MessageEnvelope> ReleaseMessage(Store& store, const MessageEnvelope& current,
                                       std::string_view holder, std::string_view reason, Time now);

// Returns a claimed local message to "unclaimed" whoever holds it and however
// its lease stands (the start-up reconciliation). reason defaults to
// kDefaultRequeueReason. Writes "message.requeued".
Result<MessageEnvelope> RequeueClaimedMessage(Store& store, std::string_view profile,
                                              std::string_view messageID, std::string_view reason,
                                              Time now);

// Releases every claimed local message of holder, expired leases included, in
// one transaction; cloud claims are left alone. Writes one "message.released"
// per message (reason always recorded) and returns their ids in id order (an
// empty list when the holder held nothing).
Result<std::vector<std::string>> ReleaseClaimsForHolder(Store& store, std::string_view holder,
                                                        std::string_view reason, Time now);

// The frame shared by every claim transition, local or cloud.

// now, or the current time when now is Time{}.
Time claimTransitionNow(Time now);

// Runs fn(db) on the store's connection inside one transaction and commits
// when it succeeds; any error (fn's or the commit's) leaves the transaction
// rolled back. fn returns Result<T>.
template <typename T, typename F>
Result<T> inClaimTransaction(Store& store, F&& fn) {
  Database& db = store.db();
  Result<Transaction> tx = Transaction::Begin(db);
  if (!tx) return Fail(tx.error());
  Result<T> out = std::forward<F>(fn)(db);
  if (!out) return out;
  if (Status s = tx->Commit(); !s) return Fail(s.error());
  return out;
}

// Runs one statement with its positional text arguments; an unset one binds
// NULL.
Status execClaimSQL(Database& db, std::string_view sql,
                    std::initializer_list<std::optional<std::string>> args);

// The SET list that clears every claim column but lease_expires_at; callers
// put the state and the lease before it and their WHERE clause after it.
inline constexpr std::string_view kClearClaimantColumnsSQL =
    "claim_holder = NULL, session_id = NULL, session_scope_type = NULL, "
    "session_scope_id = NULL, session_generation = NULL, read_at = NULL ";

// True when the stored holder is exactly holder (an unset one never is).
bool claimHeldBy(const MessageEnvelope& env, std::string_view holder);

// The event data every transition starts from: message_id and profile.
SortedJSON claimEventData(const MessageEnvelope& env);

// Runs "UPDATE message_recipients SET " + setSQL on env's recipient row, with
// setArgs bound to setSQL's "?" in order, only while the row still shows env's
// state, holder and lease; errMessageConflict() when it no longer does (no row
// changed). Inside the caller's transaction.
Status updateRecipientAsRead(Database& db, const MessageEnvelope& env, std::string_view setSQL,
                             std::initializer_list<std::optional<std::string>> setArgs);

// Sets only lease_expires_at (a bus time) of env's recipient row. Inside the
// caller's transaction.
Status setRecipientLease(Database& db, const MessageEnvelope& env, std::string_view lease);
// Sets only the state of env's recipient row to "acked"; the claim columns
// stay. Inside the caller's transaction.
Status setRecipientAcked(Database& db, const MessageEnvelope& env);
// env with every claim column, the lease included, unset and the state set to
// state: what a row reads after a release clears it.
MessageEnvelope withClaimCleared(MessageEnvelope env, std::string_view state);
// The end of every transition: appends event with data at now for the message
// and returns after, the message as the transition left it. Inside the
// caller's transaction.
Result<MessageEnvelope> recordTransition(Database& db, MessageEnvelope after,
                                         std::string_view event, const SortedJSON& data, Time now);

// Whether holder holds a claimed message with a lease after now, of botName
// when it is not empty. Reads outside any transaction.
Result<bool> HasActiveSessionClaim(Store& store, std::string_view holder, std::string_view botName,
                                   Time now);

// HasActiveSessionClaim leaving out the message excludedMessageID.
Result<bool> HasActiveSessionClaimExcluding(Store& store, std::string_view holder,
                                            std::string_view botName,
                                            std::string_view excludedMessageID, Time now);

}  // namespace vantle::bus

#endif  // VANTLE_STORE_CLAIMS_H_
