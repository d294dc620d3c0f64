// The daemon's runtime part: the tables of running transient runtimes and
// their lock, the starts in progress that the shutdown waits for, the pauses
// of runtime work, and the parts runtimes work with, handed over when the
// daemon record is built.
#ifndef VANTLE_RUNTIME_RUNTIME_PART_H_
#define VANTLE_RUNTIME_RUNTIME_PART_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "cloud/cloud_part.h"
#include "core/diagnostics_part.h"
#include "core/message_part.h"
#include "core/profile_part.h"
#include "home/paths.h"
#include "runtime/runtime_waits.h"
#include "session/session_part.h"
#include "session/tmux_controller.h"

namespace vantle::bus {

// One tracked transient runtime (runtime/transient_runtime.h).
struct TransientRuntime;

// The waits and pauses of runtime starts and background tasks (tests shorten
// them). The submit delay is the session part's.
struct TransientRuntimeTimings {
  Duration startWait = kTransientRuntimeStartWait;      // until the runtime shows in its pane
  StartupSettleTimings settle;                          // until its screen has settled
  Duration errorPause = std::chrono::seconds(5);        // after a failed nudge or cloud pass
  Duration idlePause = std::chrono::milliseconds(250);  // after a cloud pass that found nothing
  Duration pollInterval{0};      // between checks and nudges; 0: the session part's
  Duration pollSlowInterval{0};  // between checks of an unhealthy runtime; 0: the session part's
};

class RuntimePart {
 public:
  // The parts are borrowed and must outlive this one.
  RuntimePart(const Paths& paths, const Clock& clock, DiagnosticsPart& diagnostics,
              MessagePart& messages, ProfilePart& profiles, SessionPart& sessions, CloudPart& cloud)
      : paths_(paths),
        clock_(clock),
        diagnostics_(diagnostics),
        messages_(messages),
        profiles_(profiles),
        sessions_(sessions),
        cloud_(cloud) {}
  RuntimePart(const RuntimePart&) = delete;
  RuntimePart& operator=(const RuntimePart&) = delete;

  // The runtime lock: guards both tables, the stopped flag and the count of
  // starts in progress, and is held only while they are read or written; a
  // leaf, never held across tmux calls, checks, store calls, log writes or
  // the wait for a task's end.
  Mutex& mu() RETURN_CAPABILITY(mu_) { return mu_; }
  // Tracked runtimes by run id: a runtime is tracked exactly while it has an
  // entry here. The caller holds mu().
  std::map<std::string, std::shared_ptr<TransientRuntime>>& runtimes() REQUIRES(mu_) {
    return runtimes_;
  }
  // Each profile's main slot: the run id of its main runtime, by profile
  // handle. A slot whose run id has no entry in runtimes() is a reservation
  // (a main runtime being started). The caller holds mu().
  std::map<std::string, std::string>& mainProfiles() REQUIRES(mu_) { return mainProfiles_; }
  // Set once by the daemon's shutdown, never cleared: from then on nothing
  // enters the tables and no background task starts. The caller holds mu().
  bool& stopped() REQUIRES(mu_) { return stopped_; }

  // Counts a runtime start that is about to create its tmux session; false,
  // and nothing counted, once the shutdown has stopped the table. Every true
  // answer is matched by one endStart().
  bool beginStart() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (stopped_) return false;
    ++startsInProgress_;
    return true;
  }
  // Ends a start counted by beginStart and wakes the shutdown's wait.
  void endStart() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (--startsInProgress_ == 0) startsEnded_.SignalAll();
  }
  // Whether the shutdown has stopped the table: a start still in progress
  // then ends the session it created.
  bool stopping() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return stopped_;
  }
  // A context that the shutdown ends: the waits of a start in progress end
  // with it. Never ended otherwise.
  const Context& startContext() const { return starts_.first; }
  // The shutdown's part for starts, called once stopped() is set: ends
  // startContext() and waits until no start is counted any more. Each start
  // ends within its tmux calls' limits once it sees the shutdown.
  void endStartsAndWait() EXCLUDES(mu_) {
    starts_.second();
    MutexLock lock(mu_);
    while (startsInProgress_ != 0) startsEnded_.Wait(mu_);
  }

  // A handle that keeps the daemon record alive while a background task of
  // this part runs; null when none was set. Set once, by the record's
  // builder, before the daemon serves; read without a lock afterwards.
  std::shared_ptr<const void> keepAlive() const { return keepAlive_ ? keepAlive_() : nullptr; }
  void setKeepAlive(std::function<std::shared_ptr<const void>()> keepAlive) {
    keepAlive_ = std::move(keepAlive);
  }

  // The waits and pauses. Set before any runtime starts (tests); read
  // without a lock afterwards.
  const TransientRuntimeTimings& timings() const { return timings_; }
  void setTimings(TransientRuntimeTimings timings) { timings_ = timings; }
  // The poll interval (1 s by default, 250 ms to 60 s) and the slow one (5 s
  // to 60 s) of the daemon's start, unless the timings replace them.
  Duration pollInterval() const {
    return timings_.pollInterval > Duration::zero() ? timings_.pollInterval
                                                    : sessions_.pollInterval();
  }
  Duration pollSlowInterval() const {
    return timings_.pollSlowInterval > Duration::zero() ? timings_.pollSlowInterval
                                                        : sessions_.pollSlowInterval();
  }

  // The Vantle home, the daemon's clock and the borrowed parts.
  const Paths& paths() const { return paths_; }
  Time now() const { return clock_.Now(); }
  const Clock& clock() const { return clock_; }
  DiagnosticsPart& diagnostics() { return diagnostics_; }
  MessagePart& messages() { return messages_; }
  ProfilePart& profiles() { return profiles_; }
  SessionPart& sessions() { return sessions_; }
  CloudPart& cloud() { return cloud_; }
  // The tmux controller runtimes are driven through (the session part's).
  TmuxController& tmux() { return sessions_.tmux(); }

 private:
  const Paths& paths_;
  const Clock& clock_;
  DiagnosticsPart& diagnostics_;
  MessagePart& messages_;
  ProfilePart& profiles_;
  SessionPart& sessions_;
  CloudPart& cloud_;
  std::function<std::shared_ptr<const void>()> keepAlive_;
  TransientRuntimeTimings timings_;
  Mutex mu_;
  std::map<std::string, std::shared_ptr<TransientRuntime>> runtimes_ GUARDED_BY(mu_);
  std::map<std::string, std::string> mainProfiles_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  int startsInProgress_ GUARDED_BY(mu_) = 0;
  CondVar startsEnded_;  // signalled when startsInProgress_ drops to 0
  const std::pair<Context, CancelFunc> starts_ = WithCancel(Context::Background());
};

}  // namespace vantle::bus

#endif  // VANTLE_RUNTIME_RUNTIME_PART_H_
