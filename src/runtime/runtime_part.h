// The daemon's runtime part: the tables of running transient runtimes and
// their lock, and the parts runtimes work with, handed over when the daemon
// record is built.
#ifndef VANTLE_RUNTIME_RUNTIME_PART_H_
#define VANTLE_RUNTIME_RUNTIME_PART_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/thread_annotations.h"
#include "cloud/cloud_part.h"
#include "core/diagnostics_part.h"
#include "core/message_part.h"
#include "home/paths.h"
#include "session/session_part.h"

namespace vantle::bus {

// One tracked transient runtime (runtime/transient_runtime.h).
struct TransientRuntime;

class RuntimePart {
 public:
  // The parts are borrowed and must outlive this one.
  RuntimePart(const Paths& paths, const Clock& clock, DiagnosticsPart& diagnostics,
              MessagePart& messages, SessionPart& sessions, CloudPart& cloud)
      : paths_(paths),
        clock_(clock),
        diagnostics_(diagnostics),
        messages_(messages),
        sessions_(sessions),
        cloud_(cloud) {}
  RuntimePart(const RuntimePart&) = delete;
  RuntimePart& operator=(const RuntimePart&) = delete;

  // The runtime lock: guards both tables; never held across tmux calls.
  std::mutex& mu() RETURN_CAPABILITY(mu_) { return mu_; }
  // Tracked runtimes by run id: a runtime is tracked exactly while it has an
  // entry here. The caller holds mu().
  std::map<std::string, std::shared_ptr<TransientRuntime>>& runtimes() REQUIRES(mu_) {
    return runtimes_;
  }
  // Each profile's main slot: the run id of its main runtime, by profile
  // handle. A slot whose run id has no entry in runtimes() is a reservation
  // (a main runtime being started). The caller holds mu().
  std::map<std::string, std::string>& mainProfiles() REQUIRES(mu_) { return mainProfiles_; }

  // The Vantle home, the daemon's clock and the borrowed parts.
  const Paths& paths() const { return paths_; }
  Time now() const { return clock_.Now(); }
  DiagnosticsPart& diagnostics() { return diagnostics_; }
  MessagePart& messages() { return messages_; }
  SessionPart& sessions() { return sessions_; }
  CloudPart& cloud() { return cloud_; }

 private:
  const Paths& paths_;
  const Clock& clock_;
  DiagnosticsPart& diagnostics_;
  MessagePart& messages_;
  SessionPart& sessions_;
  CloudPart& cloud_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<TransientRuntime>> runtimes_ GUARDED_BY(mu_);
  std::map<std::string, std::string> mainProfiles_ GUARDED_BY(mu_);
};

}  // namespace vantle::bus

#endif  // VANTLE_RUNTIME_RUNTIME_PART_H_
