// The daemon's handler of activity.complete: the end of a session's work on
// a message. A local message is acknowledged as by messages.ack; a cloud
// message is acknowledged at the service through the claim-operation journal
// and its handling publication ("complete", outcome "no_response") follows
// under the same operation id.
#ifndef VANTLE_DAEMON_ACTIVITY_HANDLERS_H_
#define VANTLE_DAEMON_ACTIVITY_HANDLERS_H_

#include <expected>

#include "daemon/daemon.h"
#include "proto/params.h"
#include "proto/protocol.h"
#include "store/message.h"

namespace vantle::bus {

// activity.complete (session or owner callers only): for a local message an
// ack like messages.ack (stage "local.activity_ack_message", op_id refused);
// for a cloud message the journaled ack and the handling publication under
// one operation id (op_id, or a new one put into the request). Takes the
// decoded, authorised request and its typed parameters; the caller holds no
// lock.
std::expected<MessageEnvelope, SocketError> completeActivity(Daemon& d,
                                                             const SocketRequest& request,
                                                             const MessageMutationParams& params);

}  // namespace vantle::bus

#endif  // VANTLE_DAEMON_ACTIVITY_HANDLERS_H_
