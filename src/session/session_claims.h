// The release of a session's claims and the marking of a session as stale.
// When the daemon decides that a session is stale or dead (reconciliation,
// fencing, stop, daily reset), nothing will act on its claims any more, so
// they are handed back in one pass under the bus lock: local claims become
// unclaimed; cloud claims are requeued locally under their cloud lease,
// released at the service when that lease has expired, or quarantined when
// their private metadata cannot be read; a cloud claim with a pending ack or
// release is left to that operation.
#ifndef VANTLE_SESSION_SESSION_CLAIMS_H_
#define VANTLE_SESSION_SESSION_CLAIMS_H_

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "home/session_record.h"
#include "proto/protocol.h"
#include "session/session_part.h"

namespace vantle::bus {

// Releases every claim of record's claim holder ("session:<id>:<generation>")
// at one instant of the system clock: the local claims first (reason written
// into their events), then each cloud claim in creation order through the
// session part's cloud claim release. Returns the ids that became deliverable
// or final again, local ones in id order, then cloud ones; the local ones and
// each cloud one requeued locally raise the ready-queue signals of the
// record's profile and bot. The first failure
// ends the pass with its error and no list; work done before it stays. Takes
// the bus lock (as the request "session.release_claims" of the record's
// profile) for the whole pass. The caller holds the session lock.
std::expected<std::vector<std::string>, SocketError> releaseSessionClaimsLocked(
    SessionPart& sessions, std::string_view reason, const SessionRecord& record);

// The one way a session is declared stale: record is written with state
// "stale" (UPSTREAM_ERROR "could not mark session stale", retryable, and
// nothing released when that fails), its claims are released and
// "session.stale" is logged. The release's ids and error are returned; the
// record stays stale either way and its tmux session is never touched. The
// caller holds the session lock.
std::expected<std::vector<std::string>, SocketError> markSessionStaleLocked(
    SessionPart& sessions, std::string_view reason, const SessionRecord& record);

}  // namespace vantle::bus

#endif  // VANTLE_SESSION_SESSION_CLAIMS_H_
