// The ready-queue head readers: the head of a profile's (and bot's) ready
// queue for a caller waiting on it and for delivery. Both run under the bus
// lock and keep a head that can no longer be delivered from reaching their
// caller: a cloud head whose private metadata is gone is quarantined and the
// next head read, and a cloud bot-task head whose target has changed is
// reported as a staleKestruneTaskTargetError, so that the caller can release
// and quarantine it after letting go of its locks.
#ifndef VANTLE_CLOUD_READY_QUEUE_HEADS_H_
#define VANTLE_CLOUD_READY_QUEUE_HEADS_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cloud/cloud_part.h"
#include "store/inbox.h"
#include "store/message.h"

namespace vantle::bus {

// The payload of the error of a ready-queue head that is a cloud "kestrune.task"
// message whose bot target no longer matches. Callers find it with
// err.As<staleKestruneTaskTargetError>() and read the two fields.
struct staleKestruneTaskTargetError {
  std::string Profile;    // the head's recipient profile handle
  std::string MessageID;  // the head's local message id
};

// The error "stale kestrune task target" carrying the record for that head.
Error newStaleKestruneTaskTargetError(std::string_view profile, std::string_view messageID);

// The head for a waiting caller (the message wait and the cloud intake's
// ready check); the caller holds the bus lock, which is never released here.
// Reads the head at the daemon's current time in the stage "ready.wait_summary";
// a local head comes back as it is. For a cloud head the context's request (if
// any) is given the head's message_id, its metadata is read in the stage
// "ready.metadata_read", and when that fails the head is quarantined at now and
// the next head read. A cloud bot-task head whose target has changed gives a
// staleKestruneTaskTargetError. nullopt when the queue is empty.
Result<std::optional<MessageWaitSummary>> waitCurrentReadyMessageSummaryLocked(
    CloudPart& cloud, const Context& ctx, Time now, const MessageListFilter& filter)
    REQUIRES(cloud.messages().mu());

// The head for delivery (the ready-queue dispatch and the managed-session
// nudge); the caller holds the bus lock. Reads the head at the daemon's
// current time in the stage "nudge.ready_summary" and reads no metadata; a
// cloud bot-task head whose target has changed gives a
// staleKestruneTaskTargetError. nullopt when the queue is empty.
Result<std::optional<MessageWaitSummary>> waitReadyMessageSummaryForDispatchLocked(
    CloudPart& cloud, const Context& ctx, const MessageListFilter& filter)
    REQUIRES(cloud.messages().mu());

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_READY_QUEUE_HEADS_H_
