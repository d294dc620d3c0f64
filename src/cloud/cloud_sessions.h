// What the cloud work needs of managed sessions, which sit in the tier above
// it: the session lock, the session check of a lease adoption, the
// abandonment check of a claim and the hand-over of a bot's ready-queue head
// to its session. The session part implements it; tests may forward it.
#ifndef VANTLE_CLOUD_CLOUD_SESSIONS_H_
#define VANTLE_CLOUD_CLOUD_SESSIONS_H_

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "proto/protocol.h"
#include "store/message.h"

namespace vantle::bus {

// Whether a claim counts as abandoned, and why: reason is one of the fixed
// abandonment texts, "" when not abandoned.
struct ClaimAbandonment {
  std::string reason;
  bool abandoned = false;
};

// The outcome of handing a bot's ready-queue head to its managed session.
struct CloudHeadDispatch {
  std::string messageID;             // the head found; "" when none
  std::optional<SocketError> error;  // unset on success
};

class CloudSessions {
 public:
  virtual ~CloudSessions() = default;

  // The session lock (taken before the bus lock). The two checks below
  // expect it held.
  virtual Mutex& sessionMu() = 0;

  // The session rows of the adopt decision, for message claimed under a live
  // lease by a managed session: true (requeue and adopt) when that session is
  // gone, not alive, of another generation, or its pane is unusable (its
  // record then written back "stale"); false when it still holds the claim.
  // Errors: "could not read session", "could not inspect tmux session",
  // "could not mark session stale" (UPSTREAM_ERROR, retryable) or the runtime
  // check's own. The caller holds the session lock and the bus lock.
  virtual std::expected<bool, SocketError> claimingSessionGoneLocked(
      const MessageEnvelope& message) REQUIRES(sessionMu()) = 0;

  // The abandonment check of message's claim at now (the session record, its
  // tmux session and its runtime): report makes a failed tmux or runtime
  // check an error instead of "not abandoned", recover chooses the
  // recovering tmux check over the read-only one. The caller holds the
  // session lock and the bus lock.
  virtual Result<ClaimAbandonment> claimAbandonmentLocked(Time now, bool report, bool recover,
                                                          const MessageEnvelope& message)
      REQUIRES(sessionMu()) = 0;

  // Hands the head of profile's and botName's ready queue to the bot's
  // managed session. The caller holds no lock.
  virtual CloudHeadDispatch dispatchReadyHead(const Context& ctx, std::string_view profile,
                                              std::string_view botName) = 0;
};

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_CLOUD_SESSIONS_H_
