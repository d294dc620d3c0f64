// How the daemon joins its cloud and session work: the checks of cloud
// ready-queue heads and the stale bot-task quarantine every ready-queue
// caller passes on, and the hooks the session and cloud parts reach their
// siblings through (spool files, brain projections, the release of a
// session's cloud claims, the record's keep-alive handle).
#ifndef VANTLE_DAEMON_CLOUD_WIRING_H_
#define VANTLE_DAEMON_CLOUD_WIRING_H_

#include <expected>
#include <memory>

#include "daemon/daemon.h"
#include "daemon/ready_queue.h"
#include "daemon/ready_queue_heads.h"

namespace vantle::bus {

// The cloud checks of a ready-queue head: the head's private metadata read,
// the missing-metadata quarantine (under the caller's bus lock) and the
// bot-task target test. d must outlive the value.
readyHeadCloudChecks cloudReadyHeadChecks(Daemon& d);

// The checks above and the stale bot-task quarantine (called with no lock
// held), for every ready-queue dispatch.
readyQueueDispatchCloud cloudReadyQueueDispatch(Daemon& d);

// The session rows of the cloud intake's adopt decision for message, claimed
// under a live lease by a managed session: true when that session is gone
// (no record), not alive, of another profile, bot or generation, or its tmux
// session or pane is unusable (the record then written back "stale"); false
// when it still holds the claim. The caller holds the session lock and the
// bus lock.
std::expected<bool, SocketError> claimingSessionGoneForCloudLease(Daemon& d,
                                                                  const MessageEnvelope& message);

// Sets the cloud part's hooks (spool sync, brain projection check, a
// keep-alive handle of the record, and what the notification intake and its
// pollers use: the session lock, the ready-queue head, the adopt decision's
// session check, spool writes, the lease log line and the head dispatch; and
// the claim abandonment check of the journal replay) and the session part's
// release of cloud claims and the cloud work of a nudge. Called once, before
// the daemon serves.
void wireDaemonParts(const std::shared_ptr<Daemon>& d);

}  // namespace vantle::bus

#endif  // VANTLE_DAEMON_CLOUD_WIRING_H_
