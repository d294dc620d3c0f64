// The daemon's runtime part: the tables of running transient runtimes and
// their lock.
#ifndef VANTLE_RUNTIME_RUNTIME_PART_H_
#define VANTLE_RUNTIME_RUNTIME_PART_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/thread_annotations.h"

namespace vantle::bus {

// One tracked transient runtime (runtime/transient_runtime.h).
struct TransientRuntime;

class RuntimePart {
 public:
  RuntimePart() = default;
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

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<TransientRuntime>> runtimes_ GUARDED_BY(mu_);
  std::map<std::string, std::string> mainProfiles_ GUARDED_BY(mu_);
};

}  // namespace vantle::bus

#endif  // VANTLE_RUNTIME_RUNTIME_PART_H_
