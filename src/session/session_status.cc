/*
 * Brings session records in line with tmux and the runtime before they are reported. Only alive or
 * starting records are checked. A missing tmux session or a failed runtime check marks the record
 * stale. A starting record whose runtime shows is promoted to alive and written back. Status
 * listing runs this for the caller's own record or for every selected record, under the session
 * lock held for the whole listing.
 */
#include "session/session_status.h"

#include <mutex>
#include <string>
#include <utility>

#include "session/session_claims.h"
#include "session/session_primitives.h"
#include "session/session_records.h"
#include "session/session_runtime_health.h"
#include "session/session_selector.h"

namespace vantle::bus {
namespace {

SocketError statusError(std::string_view code, std::string_view message, bool retryable) {
  return SocketError{std::string(code), std::string(message), retryable};
}

// Marks record stale for reason; the stale record, or the marking's error.
SessionLivenessResult markStaleForLiveness(SessionPart& sessions, std::string_view reason,
                                           const SessionRecord& record) {
  std::expected<std::vector<std::string>, SocketError> marked =
      markSessionStaleLocked(sessions, reason, record);
  // The stale copy is returned even when marking failed, alongside the marking's error.
  SessionRecord stale = record;
  stale.State = "stale";
  if (!marked) return {stale, marked.error()};
  return {stale, std::nullopt};
}

}  // namespace

SessionLivenessResult syncSessionLivenessLocked(SessionPart& sessions, const Context& ctx,
                                                const SessionRecord& session) {
  // Stale and other finished records are reported exactly as stored.
  if (session.State != "alive" && session.State != "starting") return {session, std::nullopt};

  TmuxLiveness live = liveTmuxSessionLocked(sessions, session);
  if (live.error) return {session, live.error};
  if (!live.live) return markStaleForLiveness(sessions, kTmuxSessionMissingReason, session);

  // Only a starting session waits for its runtime to appear; an alive one is judged on a single
  // look.
  SessionRuntimeIssue issue = sessionRuntimeIssueLocked(sessions, session.State == "starting", session);
  if (issue.error) return {session, issue.error};
  if (!issue.reason.empty()) {
    SessionLivenessResult stale = markStaleForLiveness(sessions, issue.reason, session);
    // An untrusted runtime is also answered as a retryable upstream error, even after it was
    // marked stale.
    if (!stale.error && issue.reason == kRuntimeUntrustedReason) {
      stale.error = statusError(kUpstreamError, "could not verify session runtime", true);
    }
    return stale;
  }

  if (session.State == "alive") return {session, std::nullopt};
  SessionRecord alive = session;
  alive.State = "alive";
  // The promotion to alive is written before it is reported; if the write fails, the unchanged
  // record is returned with the error.
  if (Status written = writeSessionRecordLocked(sessions, alive); !written) {
    return {session, statusError(kUpstreamError, "could not update session status", true)};
  }
  return {alive, std::nullopt};
}

std::expected<std::vector<SessionRecord>, SocketError> sessionStatus(SessionPart& sessions, const Context& ctx,
                                                                     const SocketRequest& request,
                                                                     const SessionLookupParams& params) {
  MutexLock lock(sessions.mu());
  const SessionSelectors selectors = sessionSelectors(params.Selector, params.SessionID);

  std::vector<SessionRecord> records;
  if (request.Auth && request.Auth->Mode == "session") {
    Result<SessionRecord> own = verifySessionCapabilityForStates(sessions.paths(), {"alive", "starting"},
                                                                 *request.Auth);
    if (!own) return std::unexpected(statusError(kForbidden, "invalid session capability", false));
    SessionLivenessResult synced = syncSessionLivenessLocked(sessions, ctx, *own);
    if (synced.error) return std::unexpected(*synced.error);
    // Selectors filter the synced own record rather than refusing it, so a selector naming another
    // session gives an empty list.
    records = filterSessions({synced.session}, selectors);
    return records;
  }

  Result<std::vector<SessionRecord>> all = ListSessionRecords(sessions.paths());
  if (!all) return std::unexpected(statusError(kUpstreamError, "could not read sessions", false));
  // Unlike stop or nudge, no selector is required here: empty selectors list every record.
  records = filterSessions(*all, selectors);
  for (SessionRecord& record : records) {
    SessionLivenessResult synced = syncSessionLivenessLocked(sessions, ctx, record);
    // The first record that fails to sync ends the whole listing with its error, and no partial
    // list is returned.
    if (synced.error) return std::unexpected(*synced.error);
    record = std::move(synced.session);
  }
  return records;
}

}  // namespace vantle::bus
