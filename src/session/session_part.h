// The daemon's session part: the session lock, the tmux controller and its
// timings, and how a session caller's capability is verified. It holds the
// other parts a managed session works with, handed over at start-up.
#ifndef VANTLE_SESSION_SESSION_PART_H_
#define VANTLE_SESSION_SESSION_PART_H_

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "cloud/cloud_part.h"
#include "cloud/cloud_sessions.h"
#include "core/diagnostics_part.h"
#include "core/message_part.h"
#include "core/profile_part.h"
#include "core/startup_prompt.h"
#include "home/paths.h"
#include "home/session_record.h"
#include "proto/protocol.h"
#include "session/tmux_controller.h"
#include "store/inbox.h"
#include "store/message.h"

namespace vantle::bus {

// Verifies a session caller's auth against its session record and capability file.
using SessionCapabilityVerifier =
    std::function<Result<SessionRecord>(const Paths&, const SocketAuth&)>;
// Writes a session record whole, replacing the previous file.
using SessionRecordWriter = std::function<Status(const Paths&, const SessionRecord&)>;
// What the session part is built from. A field left at its zero value takes
// the default named beside it.
struct SessionPartOptions {
  std::shared_ptr<TmuxController> Tmux;  // ExecTmuxController{"tmux"}
  Duration TmuxPollInterval{0};          // normalizeTmuxPollInterval
  Duration TmuxSubmitDelay{0};           // normalizeTmuxSubmitDelay
  std::function<Result<std::string>()> VantleExecutablePath;  // unset: the running program
  std::optional<Duration> DailyResetInterval;  // 60 s; 0 or less: no daily reset loop
  std::optional<Duration> DailyResetDeadline;  // 600 s: how long an agent has for its handoff
  SessionRecordWriter WriteSessionRecord;      // unset: WriteSessionRecord of session_records.h
};

class SessionPart : public CloudSessions {
 public:
  // The parts are borrowed and must outlive this one; cloud is only called
  // once the daemon serves (the record builds it right after this part).
  // Timings are normalised.
  SessionPart(const Paths& paths, const Clock& clock, DiagnosticsPart& diagnostics,
              MessagePart& messages, ProfilePart& profiles, CloudPart& cloud,
              SessionPartOptions options);
  SessionPart(const SessionPart&) = delete;
  SessionPart& operator=(const SessionPart&) = delete;

  // The session lock: session records and tmux lifecycle work. Taken before
  // the bus lock.
  Mutex& mu() RETURN_CAPABILITY(mu_) { return mu_; }

  // The tmux controller sessions are driven through.
  TmuxController& tmux() const { return *tmux_; }
  // The same controller, shared.
  const std::shared_ptr<TmuxController>& tmuxShared() const { return tmux_; }
  // The normalised pane poll interval, its slow form and the submit delay.
  Duration pollInterval() const { return pollInterval_; }
  Duration pollSlowInterval() const { return pollSlowInterval_; }
  Duration submitDelay() const { return submitDelay_; }
  // The period of the daily reset loop; 0 or less ends the loop at once.
  Duration dailyResetInterval() const { return dailyResetInterval_; }
  // How long after a daily reset request the daemon waits for the handoff.
  Duration dailyResetDeadline() const { return dailyResetDeadline_; }
  // The path of the vantle program sessions are started with (the running
  // program unless the options named another).
  const std::function<Result<std::string>()>& vantleExecutablePath() const {
    return vantleExecutablePath_;
  }

  // Verifies a session caller's auth (VerifySessionCapability unless replaced);
  // authorisation and the message authority rules both go through it.
  Result<SessionRecord> verifyCapability(const SocketAuth& auth) const {
    return verifier_(paths_, auth);
  }
  // Replaces the verifier; only before the daemon serves (tests use it).
  void setCapabilityVerifier(SessionCapabilityVerifier verifier) {
    verifier_ = std::move(verifier);
  }

  // The session-record writer (WriteSessionRecord unless replaced); the
  // daemon writes every record through writeSessionRecordLocked.
  const SessionRecordWriter& recordWriter() const { return writer_; }
  // Replaces the writer; only before the daemon serves (tests use it).
  void setSessionRecordWriter(SessionRecordWriter writer) { writer_ = std::move(writer); }

  // The per-session locks held while text is typed into a pane.
  SessionNudgeLocks& nudgeLocks() { return nudgeLocks_; }

  // What the cloud work needs of managed sessions (see cloud/cloud_sessions.h).
  Mutex& sessionMu() RETURN_CAPABILITY(mu_) override { return mu_; }
  std::expected<bool, SocketError> claimingSessionGoneLocked(const MessageEnvelope& message)
      REQUIRES(mu_) override;
  Result<ClaimAbandonment> claimAbandonmentLocked(Time now, bool report, bool recover,
                                                  const MessageEnvelope& message)
      REQUIRES(mu_) override;
  CloudHeadDispatch dispatchReadyHead(const Context& ctx, std::string_view profile,
                                      std::string_view botName) override;

  // The Vantle home, the daemon's clock and the borrowed parts.
  const Paths& paths() const { return paths_; }
  Time now() const { return clock_.Now(); }
  const Clock& clock() const { return clock_; }
  CloudPart& cloud() { return cloud_; }
  DiagnosticsPart& diagnostics() { return diagnostics_; }
  MessagePart& messages() { return messages_; }
  ProfilePart& profiles() { return profiles_; }

 private:
  const Paths& paths_;
  const Clock& clock_;
  DiagnosticsPart& diagnostics_;
  MessagePart& messages_;
  ProfilePart& profiles_;
  CloudPart& cloud_;
  Mutex mu_;
  std::shared_ptr<TmuxController> tmux_;
  Duration pollInterval_{0};
  Duration pollSlowInterval_{0};
  Duration submitDelay_{0};
  Duration dailyResetInterval_{0};
  Duration dailyResetDeadline_{0};
  std::function<Result<std::string>()> vantleExecutablePath_;
  SessionCapabilityVerifier verifier_;
  SessionRecordWriter writer_;
  SessionNudgeLocks nudgeLocks_;
};

// Acquires the session lock for request, waiting as long as it takes; a
// diagnosed request's wait is watched and reported under the lock name "session".
MutexLock lockSessionForSocketRequest(SessionPart& sessions, const SocketRequest& request)
    ACQUIRE(sessions.mu());
// lockSessionForSocketRequest with the request ctx carries; a plain
// acquisition when it carries none.
MutexLock lockSessionForContext(SessionPart& sessions, const Context& ctx) ACQUIRE(sessions.mu());
// The same for a caller that also reaches the session lock as alias (the
// cloud part's sessionMu(), base/mutex.h): the holder stands for both
// names. Aborts when alias is another lock.
MutexLock lockSessionForContext(SessionPart& sessions, Mutex& alias, const Context& ctx)
    ACQUIRE(sessions.mu(), alias);
// The same as std::unique_locks, for the session lock where this tier does
// not annotate it (the session nudge lets go of it and takes it again).
std::unique_lock<Mutex> movableSessionLockForSocketRequest(SessionPart& sessions,
                                                           const SocketRequest& request);
std::unique_lock<Mutex> movableSessionLockForContext(SessionPart& sessions, const Context& ctx);

// Waits the submit delay between typing into a pane and pressing Enter;
// returns the context's error when it ends first (none when it is still live).
Status waitForTmuxSubmitSettle(const SessionPart& sessions, const Context& ctx);

}  // namespace vantle::bus

#endif  // VANTLE_SESSION_SESSION_PART_H_
