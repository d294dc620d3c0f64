// Marking a managed session stale: the one way a session becomes "stale".
#ifndef VANTLE_SESSION_SESSION_STALE_H_
#define VANTLE_SESSION_SESSION_STALE_H_

#include <optional>
#include <string_view>

#include "base/context.h"
#include "home/session_record.h"
#include "proto/protocol.h"
#include "session/session_part.h"

namespace vantle::bus {

// Marks record stale for reason: state "stale", the record written, the
// session's claims released with the reason, "session.stale" logged. The
// caller holds the session lock. Releasing a session's claims is not part of
// this build, so this answers UPSTREAM_ERROR "session claim release is not
// available in this build" and changes nothing.
std::optional<SocketError> markSessionStaleLocked(SessionPart& sessions, const Context& ctx,
                                                  const SessionRecord& record,
                                                  std::string_view reason);

}  // namespace vantle::bus

#endif  // VANTLE_SESSION_SESSION_STALE_H_
