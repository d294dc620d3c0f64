// Cloud message rows of the message store: the mirror of a notification the
// daemon leased from the service (source "vantle"), its lease refresh and
// quarantine, the local requeue of a session's cloud claims, and the local side
// of a cloud renew, ack and release once the service has accepted it.
//
// A cloud message's lease_expires_at is the expiry of the cloud lease the
// daemon holds at the service: it is set while the message is unclaimed, it
// survives a local requeue, and it decides whether the message is ready.
//
// Each changing operation is one transaction that reads the message, checks the
// transition, writes the recipient row and appends one audit event; the
// message it returns is the one read with the columns the transition set; a refused change (a message of another source among them)
// answers errMessageConflict() and changes nothing, an unknown message id and
// profile errMessageNotFound(). The daemon's callers hold the bus lock around
// every call. A zero `now` (Time{}) stands for the current time.
#ifndef VANTLE_STORE_CLOUD_MESSAGES_H_
#define VANTLE_STORE_CLOUD_MESSAGES_H_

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

// The largest cloud message body stored, in bytes.
inline constexpr size_t kMaxCloudBodyBytes = 1'000'000;
// The largest cloud sender and thread id, in bytes.
inline constexpr size_t kMaxCloudLineBytes = 256;

// The reason a lease refresh records when it takes a message back.
inline constexpr std::string_view kCloudLeaseRefreshedReason = "cloud_lease_refreshed";

// One leased notification to be mirrored as a local message.
struct CloudMessageRecord {
  std::string ID;                       // the local "msg_" id
  std::string Profile;                  // the recipient profile handle
  std::string BotName;                  // the recipient bot
  std::string Kind;                     // a message kind (isMessageKind)
  std::string Sender;                   // 1 to 256 bytes of one line, no secret
  std::string BodyFormat;               // empty means "markdown"; nothing else
  std::string BodyContent;              // at most 1,000,000 bytes, no NUL, no secret
  SortedJSON Refs;                      // null means {}; must pass isSafeRefs
  std::optional<std::string> ThreadID;  // absent or empty: no thread
  std::string NotificationID;           // empty or an "ntf_" id; checked, not stored
  std::string CreatedAt;                // RFC 3339; empty means Now
  std::string LeaseExpiresAt;           // RFC 3339 expiry of the cloud lease; required
  Time Now{};                           // Time{} means now
};

// Stores record as an unclaimed cloud message under its cloud lease (both
// times rewritten as bus time) and writes "message.ingested". Any field that
// breaks its rule answers errMessageConflict() and stores nothing; an id that
// is already stored fails with the database's constraint error.
Result<MessageEnvelope> InsertCloudNotificationMessage(Store& store,
                                                       const CloudMessageRecord& record);

// Whether a local receive, release or ack (or a quarantine) has moved the
// cloud message on since it last took a claim: any state but "unclaimed". A
// cloud message takes a claim only while unclaimed, so a lease that answers
// the very claim it already holds (a lease request replayed after the message
// was taken in) is older than such a change and must leave the message alone.
bool cloudMessageMovedOnFromItsClaim(const MessageEnvelope& message);

// Applies a new cloud lease (RFC 3339 text) to the message: an unclaimed one,
// and a claim whose lease has not passed (without force), only get the new
// expiry; a released one, or a claim that has expired or that force takes
// back, becomes unclaimed under the new lease ("message.requeued", reason
// kCloudLeaseRefreshedReason); an acked one is left alone. With sameClaim (the
// lease is the claim the message already holds), a message that
// cloudMessageMovedOnFromItsClaim is left as it is, with no event. A lease
// that does not parse is errMessageConflict() before anything is read.
Status RefreshCloudNotificationLease(Store& store, std::string_view profile,
                                     std::string_view messageID, std::string_view leaseText,
                                     Time now, bool force, bool sameClaim);

// Ends an unclaimed or claimed cloud message "released" with every claim
// column, the lease included, cleared ("message.released" with reason). A
// message already released is returned unchanged; an acked one is refused.
Result<MessageEnvelope> QuarantineCloudMessage(Store& store, std::string_view profile,
                                               std::string_view messageID, std::string_view reason,
                                               Time now);

// Every claimed cloud message of holder, whatever its lease, in creation order
// (created_at, then id). Reads outside any transaction.
Result<std::vector<MessageEnvelope>> ListCloudClaimsForHolder(Store& store,
                                                              std::string_view holder);

// Gives holder's claim on the cloud message back to the local queue: unclaimed,
// holder, session and read time cleared, the cloud lease kept. Writes
// "message.released" (state "unclaimed", reason).
Result<MessageEnvelope> RequeueCloudMessageLocally(Store& store, std::string_view profile,
                                                   std::string_view messageID,
                                                   std::string_view holder, std::string_view reason,
                                                   Time now);

// RequeueCloudMessageLocally inside the caller's open transaction on db, up to
// and including the event; the caller reads back and commits.
Status requeueCloudMessageLocallyTx(Database& db, std::string_view profile,
                                    std::string_view messageID, std::string_view holder,
                                    std::string_view reason, Time now);

// Moves the expiry of holder's cloud claim to the lease the service granted
// (RFC 3339 text), whether or not the local lease has passed. Writes
// "message.renewed". A lease that does not parse is errMessageConflict()
// before anything is read.
Result<MessageEnvelope> RenewCloudMessage(Store& store, std::string_view profile,
                                          std::string_view messageID, std::string_view holder,
                                          std::string_view leaseText, Time now);

// Ends holder's cloud claim with targetState "acked" (claim columns kept) or
// "released" (every claim column, the lease included, cleared), whatever the
// lease. A message already in targetState is returned unchanged whoever asks.
// Writes "message.acked" or "message.released" (with reason when not empty).
Result<MessageEnvelope> finishCloudClaimedMessage(Store& store, std::string_view profile,
                                                  std::string_view messageID,
                                                  std::string_view holder,
                                                  std::string_view targetState,
                                                  std::string_view reason, Time now);

// finishCloudClaimedMessage to "acked" with no reason.
Result<MessageEnvelope> AckCloudMessage(Store& store, std::string_view profile,
                                        std::string_view messageID, std::string_view holder,
                                        Time now);

// finishCloudClaimedMessage to "released".
Result<MessageEnvelope> ReleaseCloudMessage(Store& store, std::string_view profile,
                                            std::string_view messageID, std::string_view holder,
                                            std::string_view reason, Time now);

}  // namespace vantle::bus

#endif  // VANTLE_STORE_CLOUD_MESSAGES_H_
