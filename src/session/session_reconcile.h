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
// only fencing kills a tmux session; no record is ever deleted.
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

// The reason words of this file.
inline constexpr std::string_view kStaleSessionReconciliationReason = "stale_session_reconciliation";
inline constexpr std::string_view kDuplicateLiveSessionFencedReason = "duplicate_live_session_fenced";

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

// The outcome of fencing several live records of one scope.
struct DuplicateFencing {
  std::vector<std::string> released;  // message ids released by the fenced records
  SessionRecord kept;                 // the preferred record (not rewritten)
  std::optional<SocketError> error;   // the first fencing error
};

// Keeps the preferred of records (two or more) and fences every other, in
// order of preference; the first error ends the fencing. Logs the warning
// "session.duplicates_fenced" when all were fenced. The caller holds the
// session lock.
DuplicateFencing fenceDuplicateLiveSessionsLocked(SessionPart& sessions,
                                                  const std::vector<SessionRecord>& records);

// The claims a fenced record released, or the error that stopped it.
struct SessionFence {
  std::vector<std::string> released;
  std::optional<SocketError> error;
};

// Fences one duplicate: marks it stale, kills its tmux session (asked on
// background contexts; a session already gone counts as stopped), releases
// its claims and logs "session.stale". A failed kill writes the previous
// state back, warns "session.duplicate_kill_failed" and answers
// UPSTREAM_ERROR "could not stop duplicate tmux session". The caller holds
// the session lock.
SessionFence fenceDuplicateLiveSessionLocked(SessionPart& sessions, const SessionRecord& record);

// True when a is preferred to b: the later created_at (RFC 3339), one that
// parses over one that does not, then the greater session id, then the
// greater generation (byte order).
bool sessionRecordPreferredOver(const SessionRecord& a, const SessionRecord& b);

}  // namespace vantle::bus

#endif  // VANTLE_SESSION_SESSION_RECONCILE_H_
