// Reconciliation of a scope's session records with tmux, and the fencing of
// duplicate live sessions. Records outlive the tmux servers and runtimes they
// describe, so before a session is reused, launched or replaced the records of
// its scope (profile, bot, scope type and id) are brought back in line: stale
// sessions have their claims released again, starting and alive ones are
// checked against tmux and their pane's runtime (failures marked stale, a
// verified starting one promoted to alive), and when more than one live
// record remains the preferred one is kept and the others are fenced: their
// tmux sessions killed, their records stale, their claims released.
//
// Session states and their transitions:
//   (none) -> starting: registration (launch)
//   starting -> alive: the runtime is seen in the pane (launch, reconciliation)
//   starting -> dead: the launch failed or was cut short (launch)
//   starting, alive -> stale: "tmux_session_missing", "runtime_untrusted",
//     "runtime_not_running" (starting only), "duplicate_live_session_fenced"
//   stale -> stale: "stale_session_reconciliation" (claims released again,
//     the record not rewritten)
//   any -> dead: stopped, or replaced by the daily reset
// Every move to stale releases the session's claims with the reason word;
// only fencing kills a tmux session; reconciliation deletes no record (only a
// failed launch removes the records of the failed launches before it).
#ifndef VANTLE_SESSION_SESSION_RECONCILE_H_
#define VANTLE_SESSION_SESSION_RECONCILE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "home/session_record.h"
#include "proto/protocol.h"
#include "session/session_part.h"

namespace vantle::bus {

// The outcome of reconcileLiveSessionForScopeLocked. On an error only error
// is meaningful; what was written and released before it stays.
struct ScopeReconciliation {
  SessionRecord live;                     // the live record when found
  bool found = false;                     // a live record remains
  bool restarted = false;                 // a record was found stale, marked stale or fenced
  std::vector<std::string> released;      // message ids released, in visiting order
  std::optional<SocketError> error;       // unset on success
};

// Reconciles the records of one scope, visited in session id order (every
// record file is listed and checked; a failure is UPSTREAM_ERROR "could not
// read sessions"). A starting record's pane is watched for up to 2 s. The
// caller holds the session lock; the bus lock is taken inside each claim
// release.
ScopeReconciliation reconcileLiveSessionForScopeLocked(SessionPart& sessions,
                                                       std::string_view profile,
                                                       std::string_view botName,
                                                       std::string_view scopeType,
                                                       std::string_view scopeID);

// True when a is preferred to b: the later created_at (RFC 3339), one that
// parses over one that does not, then the greater session id, then the
// greater generation (byte order).
bool sessionRecordPreferredOver(const SessionRecord& a, const SessionRecord& b);

}  // namespace vantle::bus

#endif  // VANTLE_SESSION_SESSION_RECONCILE_H_
