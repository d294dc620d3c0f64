#include "session/session_stale.h"

#include <string>

namespace vantle::bus {

std::optional<SocketError> markSessionStaleLocked(SessionPart& sessions, const Context& ctx,
                                                  const SessionRecord& record,
                                                  std::string_view reason) {
  // A stale session must give up its claims in the same step; until the
  // claim release exists nothing is marked.
  return SocketError{std::string(kUpstreamError),
                     "session claim release is not available in this build", false};
}

}  // namespace vantle::bus
