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
#include "base/thread_annotations.h"
#include "core/diagnostics_part.h"
#include "core/kestrune_orientation.h"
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
// Hands one cloud claim of a stale session back (the cloud work owns private
// metadata and the claim-operation journal, so the daemon supplies it): given
// the session's release request naming the message, the claim holder, the
// release reason, the pass's instant and the claimed message; true when the
// message became deliverable or final again. Called with the session lock and
// the bus lock held.
using SessionCloudClaimRelease = std::function<std::expected<bool, SocketError>(
    const SocketRequest& request, std::string_view holder, std::string_view reason, Time instant,
    const MessageEnvelope& message)>;

// What a nudge of a cloud message needs of the cloud work (private metadata,
// quarantine, the bot-task target test and the handling publish), which the
// daemon supplies. Unset, a cloud message cannot be nudged.
struct SessionNudgeCloud {
  // Reads the private metadata of messageID of profile; an error when it
  // cannot be read. Any lock may be held.
  std::function<Status(std::string_view profile, std::string_view messageID)> ReadMetadata;
  // Quarantines a message whose metadata cannot be read. The caller holds
  // the bus lock.
  std::function<Result<MessageEnvelope>(const Context& ctx, std::string_view profile,
                                        std::string_view messageID, Time now)>
      QuarantineMissingMetadata;
  // Whether a "kestrune.task" message still targets its bot. Called with the
  // bus lock held (the profile lock is taken inside).
  std::function<bool(const MessageWaitSummary& summary)> KestruneTaskMatchesCurrentTarget;
  // Releases and quarantines a task message whose target is stale. Called
  // with neither the session lock nor the bus lock held.
  std::function<Result<MessageEnvelope>(const Context& ctx, std::string_view profile,
                                        std::string_view messageID, Time now)>
      QuarantineStaleKestruneTask;
  // Starts the background publish that handling of the message has begun;
  // returns at once.
  std::function<void(std::string_view profile, std::string_view messageID)> PublishHandlingStart;
};

// The agent profile and bot a new session's startup instruction is written
// for.
struct SessionStartupTarget {
  AgentProfile Profile;
  BotRegistryEntry Bot;
};

// What managed sessions use of library sync and of the notification client,
// which live in tiers beside this one: the daemon hands them over. An unset
// check answers that it is not available in this build.
struct SessionNeighbourServices {
  BrainProjectionCheck ValidateBrainProjection;     // the full brain projection check
  BrainProjectionCheck ResolveBrainProjectionHint;  // the same, a folder not mirrored yet accepted
  // The docs root and sync root of library sync (BrainRoot unused); unset: none.
  std::function<startupInstructionPaths(const Paths&)> OrientationPaths;
  ServiceDocsLinkBuilder ServiceDocsLink;  // the service's agent instructions link
  // The loaded agent profile of handle with its bot botName (a profile-level
  // bot allowed), resolved under the profile read lock taken inside; nullopt
  // when there is none. Unset: never found.
  std::function<std::optional<SessionStartupTarget>(ProfilePart& profiles, std::string_view handle,
                                                    std::string_view botName)>
      StartupTarget;
};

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
  SessionNeighbourServices Neighbours;
};

class SessionPart {
 public:
  // The parts are borrowed and must outlive this one; timings are normalised.
  SessionPart(const Paths& paths, const Clock& clock, DiagnosticsPart& diagnostics,
              MessagePart& messages, ProfilePart& profiles, SessionPartOptions options);
  SessionPart(const SessionPart&) = delete;
  SessionPart& operator=(const SessionPart&) = delete;

  // The session lock: session records and tmux lifecycle work. Taken before
  // the bus lock.
  std::mutex& mu() RETURN_CAPABILITY(mu_) { return mu_; }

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

  // What sessions use of library sync and the notification client.
  const SessionNeighbourServices& neighbours() const { return neighbours_; }
  // Replaces them; only before the daemon serves (tests use it).
  void setNeighbourServices(SessionNeighbourServices services) {
    neighbours_ = std::move(services);
  }
  // The release of a stale session's cloud claims; unset until the daemon
  // sets it (a cloud claim then cannot be released). Set before the daemon
  // serves; read without a lock afterwards.
  const SessionCloudClaimRelease& cloudClaimRelease() const { return cloudClaimRelease_; }
  void setCloudClaimRelease(SessionCloudClaimRelease release) {
    cloudClaimRelease_ = std::move(release);
  }

  // What a nudge of a cloud message uses of the cloud work. Set before the
  // daemon serves; read without a lock afterwards.
  const SessionNudgeCloud& nudgeCloud() const { return nudgeCloud_; }
  void setNudgeCloud(SessionNudgeCloud cloud) { nudgeCloud_ = std::move(cloud); }

  // The per-session locks held while text is typed into a pane.
  SessionNudgeLocks& nudgeLocks() { return nudgeLocks_; }

  // The Vantle home, the daemon's clock and the borrowed parts.
  const Paths& paths() const { return paths_; }
  Time now() const { return clock_.Now(); }
  DiagnosticsPart& diagnostics() { return diagnostics_; }
  MessagePart& messages() { return messages_; }
  ProfilePart& profiles() { return profiles_; }

 private:
  const Paths& paths_;
  const Clock& clock_;
  DiagnosticsPart& diagnostics_;
  MessagePart& messages_;
  ProfilePart& profiles_;
  std::mutex mu_;
  std::shared_ptr<TmuxController> tmux_;
  Duration pollInterval_{0};
  Duration pollSlowInterval_{0};
  Duration submitDelay_{0};
  Duration dailyResetInterval_{0};
  Duration dailyResetDeadline_{0};
  std::function<Result<std::string>()> vantleExecutablePath_;
  SessionCapabilityVerifier verifier_;
  SessionRecordWriter writer_;
  SessionNeighbourServices neighbours_;
  SessionNudgeLocks nudgeLocks_;
  SessionCloudClaimRelease cloudClaimRelease_;
  SessionNudgeCloud nudgeCloud_;
};

// Acquires the session lock for request, waiting as long as it takes; a
// diagnosed request's wait is watched and reported under the lock name "session".
std::unique_lock<std::mutex> lockSessionForSocketRequest(SessionPart& sessions,
                                                         const SocketRequest& request);
// lockSessionForSocketRequest with the request ctx carries; a plain
// acquisition when it carries none.
std::unique_lock<std::mutex> lockSessionForContext(SessionPart& sessions, const Context& ctx);

// Waits the submit delay between typing into a pane and pressing Enter;
// returns the context's error when it ends first (none when it is still live).
Status waitForTmuxSubmitSettle(const SessionPart& sessions, const Context& ctx);

}  // namespace vantle::bus

#endif  // VANTLE_SESSION_SESSION_PART_H_
