/*
 * Picks the one session record a stop or nudge request means, and filters records by the optional
 * bot, profile and session_id selectors. Callers authenticated as a session are confined to their
 * own verified record. Owners must give at least one selector. Their matches are narrowed by an
 * auth profile when there is one, then to alive records when no session_id is given, and must
 * leave exactly one record. All selector errors are built as non-retryable.
 */
#include "session/session_selector.h"

#include <utility>

#include "session/session_records.h"

namespace vantle::bus {
namespace {

SocketError selectorError(std::string_view code, std::string_view message) {
  return SocketError{std::string(code), std::string(message), false};
}

bool selectorMatches(const std::optional<std::string>& selector, const std::string& value) {
  // An absent selector matches any value; a present one must equal the value exactly.
  return !selector || *selector == value;
}

}  // namespace

SessionSelectors sessionSelectors(const BotProfileSelector& selector,
                                  const std::optional<std::string>& sessionID) {
  return SessionSelectors{selector.Bot, selector.Profile, sessionID};
}

namespace {

// True when at least one selector is given.
bool hasSessionSelector(const SessionSelectors& selectors) {
  // Each selector counts as given once set, even when it holds an empty string.
  return selectors.Bot || selectors.Profile || selectors.SessionID;
}

// True when every given selector matches record (a session caller's selectors
// against its own record; also the test of filterSessions).
bool paramsMatchSession(const SessionSelectors& selectors, const SessionRecord& record) {
  return selectorMatches(selectors.Bot, record.BotName) &&
         selectorMatches(selectors.Profile, record.Profile) &&
         selectorMatches(selectors.SessionID, record.SessionID);
}

}  // namespace

std::vector<SessionRecord> filterSessions(const std::vector<SessionRecord>& records,
                                          const SessionSelectors& selectors) {
  std::vector<SessionRecord> out;
  for (const SessionRecord& record : records) {
    if (paramsMatchSession(selectors, record)) out.push_back(record);
  }
  return out;
}

namespace {

// The records of profile, in their order.
std::vector<SessionRecord> filterSessionsByProfile(const std::vector<SessionRecord>& records,
                                                   std::string_view profile) {
  std::vector<SessionRecord> out;
  for (const SessionRecord& record : records) {
    if (record.Profile == profile) out.push_back(record);
  }
  return out;
}

// The "alive" records, in their order.
std::vector<SessionRecord> filterAliveSessions(const std::vector<SessionRecord>& records) {
  std::vector<SessionRecord> out;
  for (const SessionRecord& record : records) {
    if (record.State == "alive") out.push_back(record);
  }
  return out;
}

}  // namespace

std::expected<SessionRecord, SocketError> selectSessionForMutation(SessionPart& sessions,
                                                                   const SocketRequest& request,
                                                                   const SessionSelectors& selectors) {
  // A session caller never searches: its capability names its one record, which must be alive or
  // starting.
  if (request.Auth && request.Auth->Mode == "session") {
    Result<SessionRecord> own = verifySessionCapabilityForStates(sessions.paths(), {"alive", "starting"},
                                                                 *request.Auth);
    if (!own) return std::unexpected(selectorError(kForbidden, "invalid session capability"));
    // Selectors are still honoured; one that names another bot, profile or session is refused
    // rather than ignored.
    if (!paramsMatchSession(selectors, *own)) {
      return std::unexpected(selectorError(kForbidden, "session profile mismatch"));
    }
    return std::move(*own);
  }

  // Without any selector, an owner's request would match every record.
  if (!hasSessionSelector(selectors)) {
    return std::unexpected(
        selectorError(kValidationError, "session operation requires a session selector"));
  }
  Result<std::vector<SessionRecord>> all = ListSessionRecords(sessions.paths());
  if (!all) return std::unexpected(selectorError(kUpstreamError, "could not read sessions"));
  std::vector<SessionRecord> matches = filterSessions(*all, selectors);
  if (matches.empty()) return std::unexpected(selectorError(kNotFound, "session not found"));
  // An owner auth confined to a profile sees only that profile's sessions; an empty profile counts
  // as no confinement.
  if (request.Auth && request.Auth->Profile && !request.Auth->Profile->empty()) {
    matches = filterSessionsByProfile(matches, *request.Auth->Profile);
    if (matches.empty()) {
      return std::unexpected(selectorError(kForbidden, "owner profile does not match session"));
    }
  }
  // Example: bot "alpha" matches one stale and one alive record, so the alive one is chosen. With
  // no alive match the stale records stay, and two of those are ambiguous.
  if (!selectors.SessionID) {
    std::vector<SessionRecord> alive = filterAliveSessions(matches);
    if (!alive.empty()) matches = std::move(alive);
  }
  if (matches.size() > 1) {
    return std::unexpected(selectorError(kConflict, "session selector is ambiguous"));
  }
  // matches is known to be non-empty here, since each narrowing step above either keeps a
  // non-empty list or returns early.
  return std::move(matches.front());
}

}  // namespace vantle::bus
