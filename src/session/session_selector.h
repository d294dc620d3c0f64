// Which session record a stop or nudge request means. A session caller always
// means its own session; the owner names sessions with the selectors bot,
// profile and session_id and must end up with exactly one record. The small
// rules are functions of their own so that status listing shares them.
#ifndef VANTLE_SESSION_SESSION_SELECTOR_H_
#define VANTLE_SESSION_SESSION_SELECTOR_H_

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "home/session_record.h"
#include "proto/params.h"
#include "proto/protocol.h"
#include "session/session_part.h"

namespace vantle::bus {

// The selectors of a session request; each counts only when given, and then
// must match byte for byte.
struct SessionSelectors {
  std::optional<std::string> Bot;        // compared with bot_name
  std::optional<std::string> Profile;    // compared with profile
  std::optional<std::string> SessionID;  // compared with session_id
};

// The selectors of a request's decoded parameters.
SessionSelectors sessionSelectors(const BotProfileSelector& selector,
                                  const std::optional<std::string>& sessionID);

// The records that match every given selector, in their order.
std::vector<SessionRecord> filterSessions(const std::vector<SessionRecord>& records,
                                          const SessionSelectors& selectors);

// The one record a stop or nudge means. A session caller: its own record,
// verified for "alive" or "starting" (FORBIDDEN "invalid session capability"),
// every given selector naming it (FORBIDDEN "session profile mismatch").
// The owner: VALIDATION_ERROR "session operation requires a session
// selector", UPSTREAM_ERROR "could not read sessions", NOT_FOUND "session not
// found", FORBIDDEN "owner profile does not match session" (an auth confined
// to a profile), alive records preferred without a session_id selector,
// CONFLICT "session selector is ambiguous". The caller holds the session lock.
std::expected<SessionRecord, SocketError> selectSessionForMutation(SessionPart& sessions,
                                                                   const SocketRequest& request,
                                                                   const SessionSelectors& selectors);

}  // namespace vantle::bus

#endif  // VANTLE_SESSION_SESSION_SELECTOR_H_
