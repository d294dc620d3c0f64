// The daemon's event log lines about messages and leases: one shared field
// set, one classification and one writer per event. The field set leaves out
// every value that could carry a credential (capabilities, claim and
// notification ids, claim holders, metadata references, bodies), so its
// values are written as stored.
#ifndef VANTLE_CORE_MESSAGE_LOG_H_
#define VANTLE_CORE_MESSAGE_LOG_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/diagnostics_part.h"
#include "proto/protocol.h"
#include "store/message.h"

namespace vantle::bus {

// message_id, profile, bot_name, source, kind, delivery_state, and when set
// lease_expires_at, session_id, session_generation, session_scope_type,
// session_scope_id.
SortedJSON messageLogData(const MessageEnvelope& message);

// "session" for a "session:" holder, "owner" for an "owner:" holder, "other"
// for any other text, "" when there is no holder (unset or empty).
std::string claimHolderType(const std::optional<std::string>& claimHolder);

// The event writers. Each writes one line through diagnostics.logger() (none
// when the daemon has no logger); no lock is needed beyond the log's own.

// "bus.local_write" (info): one message of a local send.
void logLocalBusWrite(DiagnosticsPart& diagnostics, const MessageEnvelope& message,
                      std::string_view outboxID, std::string_view fromProfile,
                      std::string_view fromBot, bool replayed);
// "lease.acquired" (info); mode "new" or "refresh".
void logLeaseAcquired(DiagnosticsPart& diagnostics, const MessageEnvelope& message,
                      std::string_view mode);
// "lease.replay_ignored" (info): a lease for the claim the message already
// holds, answered again after a local receive, release or ack moved it on.
void logLeaseReplayIgnored(DiagnosticsPart& diagnostics, const MessageEnvelope& message);
// "lease.renewed" (info).
void logLeaseRenewed(DiagnosticsPart& diagnostics, const MessageEnvelope& message);
// "message.received" (info) with claim_holder_type.
void logMessageReceived(DiagnosticsPart& diagnostics, const MessageEnvelope& message);
// "message.<action>_proxied" (info); action "ack" or "release".
void logMessageProxied(DiagnosticsPart& diagnostics, std::string_view action,
                       const MessageEnvelope& message);
// "message.store_failed" (warn): the request's log fields (op among them) and
// error, the store error's text; a text in which the secret detector finds
// something is written as kWithheldStoreErrorText instead. For the store
// failures answered as UPSTREAM_ERROR "message operation failed", whose cause
// the answer does not carry.
void logMessageStoreFailed(DiagnosticsPart& diagnostics, const SocketRequest& request,
                           const Error& err);
// The error of "message.store_failed" in place of a text that looks as if it
// carried a credential.
inline constexpr std::string_view kWithheldStoreErrorText = "store error withheld";

}  // namespace vantle::bus

#endif  // VANTLE_CORE_MESSAGE_LOG_H_
