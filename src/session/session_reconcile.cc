/*
 * Brings one scope's session records back in line with tmux under the session lock. Every record
 * of the scope is visited: stale ones have their claims released again, and starting or alive ones
 * are probed for tmux and runtime health. Failures are marked stale, verified starting records are
 * promoted to alive, and the rest are collected as live. Two or more live records are sorted by
 * sessionRecordPreferredOver; the first is kept and each other one is fenced. Released message ids
 * accumulate across all steps, and the first error returns at once.
 */
#include "session/session_reconcile.h"

#include <algorithm>
#include <utility>

#include "base/context.h"
#include "base/timefmt.h"
#include "session/session_claims.h"
#include "session/session_log.h"
#include "session/session_primitives.h"
#include "session/session_records.h"
#include "session/session_runtime_health.h"
#include "session/tmux_controller.h"

namespace vantle::bus {
namespace {

// The reason words of this file.
constexpr std::string_view kStaleSessionReconciliationReason = "stale_session_reconciliation";
constexpr std::string_view kDuplicateLiveSessionFencedReason = "duplicate_live_session_fenced";

// The outcome of fencing several live records of one scope.
struct DuplicateFencing {
  std::vector<std::string> released;  // message ids released by the fenced records
  SessionRecord kept;                 // the preferred record (not rewritten)
  std::optional<SocketError> error;   // the first fencing error
};

// The claims a fenced record released, or the error that stopped it.
struct SessionFence {
  std::vector<std::string> released;
  std::optional<SocketError> error;
};

// Every error built here is UPSTREAM_ERROR; only the message and the retryable flag vary.
SocketError reconcileUpstream(std::string message, bool retryable) {
  return SocketError{std::string(kUpstreamError), std::move(message), retryable};
}

void appendReleased(std::vector<std::string>& into, const std::vector<std::string>& ids) {
  into.insert(into.end(), ids.begin(), ids.end());
}

}  // namespace

// This is the ordering handed to stable_sort, so the most preferred record sorts first. For
// example, with equal parseable created_at values the session id decides, so sess_b beats sess_a.
// A record whose created_at does not parse loses to one that does, whatever its id.
bool sessionRecordPreferredOver(const SessionRecord& a, const SessionRecord& b) {
  Result<Time> at = ParseRFC3339(a.CreatedAt);
  Result<Time> bt = ParseRFC3339(b.CreatedAt);
  if (at && bt && *at != *bt) return *at > *bt;
  if (at.has_value() != bt.has_value()) return at.has_value();
  if (a.SessionID != b.SessionID) return a.SessionID > b.SessionID;
  return a.Generation > b.Generation;
}

namespace {

// Fences one duplicate: marks it stale, kills its tmux session (asked on
// background contexts; a session already gone counts as stopped), releases
// its claims and logs "session.stale". A failed kill writes the previous
// state back, warns "session.duplicate_kill_failed" and answers
// UPSTREAM_ERROR "could not stop duplicate tmux session". The caller holds
// the session lock.
SessionFence fenceDuplicateLiveSessionLocked(SessionPart& sessions, const SessionRecord& record) {
  // Kept so that a failed kill can write the record back as it was.
  const std::string previousState = record.State;
  const Context background = Context::Background();

  bool existed = false;
  if (!record.SessionName.empty()) {
    Result<bool> has = sessions.tmux().HasSession(background, record.SessionName);
    // Probed before anything is written, so a tmux failure here leaves the record untouched.
    if (!has) return {{}, reconcileUpstream("could not inspect duplicate tmux session", true)};
    existed = *has;
  }

  SessionRecord stale = record;
  stale.State = "stale";
  // The stale state is written before the kill; reconciliation never collects stale records as
  // live.
  if (Status written = writeSessionRecordLocked(sessions, stale); !written) {
    return {{}, reconcileUpstream("could not fence duplicate session", true)};
  }

  if (existed) {
    Status killed = sessions.tmux().KillSession(background, record.SessionName);
    // A session that vanished between the probe and the kill counts as stopped, and the fence goes
    // on to release its claims.
    if (!killed && !killed.error().Is(errTmuxSessionNotRunning())) {
      if (structuredLogger* log = sessions.diagnostics().logger()) {
        SortedJSON data = sessionLogData(stale);
        data["previous_state"] = previousState;
        data["error"] = killed.error().message();
        log->write("warn", "session.duplicate_kill_failed", data);
      }
      SessionRecord restored = stale;
      restored.State = previousState;
      (void)writeSessionRecordLocked(sessions, restored);
      return {{}, reconcileUpstream("could not stop duplicate tmux session", true)};
    }
  }

  std::expected<std::vector<std::string>, SocketError> released =
      releaseSessionClaimsLocked(sessions, kDuplicateLiveSessionFencedReason, stale);
  // An empty static list, so the log call has a reference to take when the release failed.
  static const std::vector<std::string> kNone;
  logSessionStale(sessions.diagnostics(), stale, kDuplicateLiveSessionFencedReason,
                  released ? *released : kNone,
                  released ? std::nullopt : std::optional<SocketError>(released.error()));
  if (!released) return {{}, released.error()};
  return {std::move(*released), std::nullopt};
}

// Keeps the preferred of records (two or more) and fences every other, in
// order of preference; the first error ends the fencing. Logs the warning
// "session.duplicates_fenced" when all were fenced. The caller holds the
// session lock.
DuplicateFencing fenceDuplicateLiveSessionsLocked(SessionPart& sessions,
                                                  const std::vector<SessionRecord>& records) {
  std::vector<SessionRecord> ordered = records;
  std::stable_sort(ordered.begin(), ordered.end(), sessionRecordPreferredOver);

  DuplicateFencing out;
  if (ordered.empty()) return out;
  out.kept = ordered.front();
  // Index 0 is the kept record. An error returns at once, after the earlier fences have already
  // killed sessions and released claims.
  for (size_t i = 1; i < ordered.size(); ++i) {
    SessionFence fenced = fenceDuplicateLiveSessionLocked(sessions, ordered[i]);
    if (fenced.error) {
      out.error = std::move(fenced.error);
      return out;
    }
    appendReleased(out.released, fenced.released);
  }
  if (structuredLogger* log = sessions.diagnostics().logger()) {
    SortedJSON data = sessionLogData(out.kept);
    // For example, three live records give duplicates_fenced 2.
    data["duplicates_fenced"] = ordered.size() - 1;
    data["released_messages"] = out.released.size();
    log->write("warn", "session.duplicates_fenced", data);
  }
  return out;
}

}  // namespace

ScopeReconciliation reconcileLiveSessionForScopeLocked(SessionPart& sessions,
                                                       std::string_view profile,
                                                       std::string_view botName,
                                                       std::string_view scopeType,
                                                       std::string_view scopeID) {
  ScopeReconciliation out;
  // An error result is built fresh, so ids released before the failure do not appear in it.
  auto failed = [](SocketError err) {
    ScopeReconciliation e;
    e.error = std::move(err);
    return e;
  };

  Result<std::vector<SessionRecord>> records = ListSessionRecords(sessions.paths());
  if (!records) return failed(reconcileUpstream("could not read sessions", false));

  std::vector<SessionRecord> live;
  for (SessionRecord& record : *records) {
    // Records of other scopes are skipped; all four fields must match exactly.
    if (record.Profile != profile || record.BotName != botName || record.ScopeType != scopeType ||
        record.ScopeID != scopeID) {
      continue;
    }
    // A stale record's claims are released again on every reconciliation, the record is not
    // rewritten, and the visit counts as a restart.
    if (record.State == "stale") {
      std::expected<std::vector<std::string>, SocketError> released =
          releaseSessionClaimsLocked(sessions, kStaleSessionReconciliationReason, record);
      if (!released) return failed(std::move(released.error()));
      appendReleased(out.released, *released);
      out.restarted = true;
      continue;
    }
    if (record.State != "starting" && record.State != "alive") continue;

    TmuxLiveness liveness = liveTmuxSessionLocked(sessions, record);
    if (liveness.error) return failed(std::move(*liveness.error));
    std::string reason;
    // A missing tmux session is reason enough. The runtime is inspected only when tmux has the
    // session, and the check is told whether the record is still starting.
    if (!liveness.live) {
      reason = std::string(kTmuxSessionMissingReason);
    } else {
      SessionRuntimeIssue issue =
          sessionRuntimeIssueLocked(sessions, record.State == "starting", record);
      if (issue.error) return failed(std::move(*issue.error));
      reason = std::move(issue.reason);
    }
    // An empty reason means the record passed both checks.
    if (!reason.empty()) {
      std::expected<std::vector<std::string>, SocketError> released =
          markSessionStaleLocked(sessions, reason, record);
      if (!released) return failed(std::move(released.error()));
      appendReleased(out.released, *released);
      out.restarted = true;
      continue;
    }
    // The promotion is written to disk before the record is collected, so a verified starting
    // record is returned as alive.
    if (record.State == "starting") {
      record.State = "alive";
      if (Status written = writeSessionRecordLocked(sessions, record); !written) {
        return failed(reconcileUpstream("could not update session status", true));
      }
    }
    live.push_back(std::move(record));
  }

  // With duplicates, the kept record is the preferred one, not necessarily the first visited, and
  // restarted is set even when every record was healthy.
  if (live.size() >= 2) {
    DuplicateFencing fenced = fenceDuplicateLiveSessionsLocked(sessions, live);
    if (fenced.error) return failed(std::move(*fenced.error));
    appendReleased(out.released, fenced.released);
    out.live = std::move(fenced.kept);
    out.found = true;
    out.restarted = true;
    return out;
  }
  if (live.size() == 1) {
    out.live = std::move(live.front());
    out.found = true;
  }
  return out;
}

}  // namespace vantle::bus
