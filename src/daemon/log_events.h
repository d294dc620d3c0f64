// The daemon's event log lines about messages, leases, sessions, nudges and
// cloud operations: three shared field sets, two classifications and one
// writer per event. Field sets leave out every value that could carry a
// credential (capabilities, claim and notification ids, claim holders,
// metadata references, bodies), so their values are written as stored.
#ifndef VANTLE_DAEMON_LOG_EVENTS_H_
#define VANTLE_DAEMON_LOG_EVENTS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "cloud/claim_operation.h"
#include "cloud/cloud_mutation_log.h"
#include "daemon/daemon.h"
#include "store/message.h"
#include "proto/protocol.h"
#include "home/session_record.h"
#include "session/session_log.h"

namespace vantle::bus {

// message_id, profile, bot_name, source, kind, delivery_state, and when set
// lease_expires_at, session_id, session_generation, session_scope_type,
// session_scope_id.
SortedJSON messageLogData(const MessageEnvelope& message);

// "session" for a "session:" holder, "owner" for an "owner:" holder, "other"
// for any other text, "" when there is no holder (unset or empty).
std::string claimHolderType(const std::optional<std::string>& claimHolder);

// The event writers. Each writes one line through d.diagnostics.logger() (none when the
// daemon has no logger); no lock is needed beyond the log's own.

// "bus.local_write" (info): one message of a local send.
void logLocalBusWrite(Daemon& d, const MessageEnvelope& message, std::string_view outboxID,
                      std::string_view fromProfile, std::string_view fromBot, bool replayed);
// "lease.acquired" (info); mode "new" or "refresh".
void logLeaseAcquired(Daemon& d, const MessageEnvelope& message, std::string_view mode);
// "lease.renewed" (info).
void logLeaseRenewed(Daemon& d, const MessageEnvelope& message);
// "message.received" (info) with claim_holder_type.
void logMessageReceived(Daemon& d, const MessageEnvelope& message);
// "message.<action>_proxied" (info); action "ack" or "release".
void logMessageProxied(Daemon& d, std::string_view action, const MessageEnvelope& message);

// The cloud-mutation writers of cloud_mutation_log.h, through the daemon's diagnostics.
// "notification.cloud_mutation.start" (info).
void logCloudMutationStart(Daemon& d, const SocketRequest& request,
                           const CloudNotificationClaimOperation& op);
// "notification.cloud_mutation.remote_end": duration_ms, ok and, on error,
// error_kind; warn when err is set or the call took 1 s or more.
void logCloudMutationRemoteEnd(Daemon& d, const SocketRequest& request,
                               const CloudNotificationClaimOperation& op, Duration duration,
                               const std::optional<Error>& err);
// "notification.cloud_mutation.local_complete" (info) with duration_ms.
void logCloudMutationLocalComplete(Daemon& d, const SocketRequest& request,
                                   const CloudNotificationClaimOperation& op, Duration duration);
// "notification.cloud_mutation.failed" (warn) with error_kind.
void logCloudMutationFailed(Daemon& d, const SocketRequest& request,
                            const CloudNotificationClaimOperation& op, const Error& err);

// "session.started" (info), then "session.restarted" with the same data when
// the session replaced an earlier one.
void logSessionStarted(Daemon& d, const SessionRecord& session, bool restarted);
// "session.stale" with reason, released_messages (the number of ids) and,
// whenever err is given, error_code (even ""); warn with err, else info.
void logSessionStale(Daemon& d, const SessionRecord& session, std::string_view reason,
                     const std::vector<std::string>& releasedMessageIDs,
                     const std::optional<SocketError>& err);
// "session.dead" (info) with previous_state, reason, released_messages and
// live_before_stop.
void logSessionDead(Daemon& d, const SessionRecord& session, std::string_view previousState,
                    std::string_view reason, std::size_t releasedMessages, bool liveBeforeStop);
// "tmux.nudge_attempted" (info) with message_id.
void logNudgeAttempted(Daemon& d, const SessionRecord& session, std::string_view messageID);
// "tmux.nudge_succeeded" (info) with message_id.
void logNudgeSucceeded(Daemon& d, const SessionRecord& session, std::string_view messageID);
// "tmux.nudge_failed" (warn) with message_id, stage and error_code when not empty.
void logNudgeFailed(Daemon& d, const SessionRecord& session, std::string_view messageID,
                    std::string_view stage, std::string_view errorCode);
// "message.store_failed" (warn): the request's log fields (op among them) and
// error, the store error's text; a text in which the secret detector finds
// something is written as kWithheldStoreErrorText instead. For the store
// failures answered as UPSTREAM_ERROR "message operation failed", whose cause
// the answer does not carry.
void logMessageStoreFailed(Daemon& d, const SocketRequest& request, const Error& err);
// The error of "message.store_failed" in place of a text that looks as if it
// carried a credential.
inline constexpr std::string_view kWithheldStoreErrorText = "store error withheld";

// "tmux.startup_instruction_failed" (warn); error_code only when err has a
// non-empty code.
void logStartupInstructionFailed(Daemon& d, const SessionRecord& session,
                                 const std::optional<SocketError>& err);

}  // namespace vantle::bus

#endif  // VANTLE_DAEMON_LOG_EVENTS_H_
