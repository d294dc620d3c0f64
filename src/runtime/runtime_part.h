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

// One running transient runtime (defined with the runtimes).
struct TransientRuntime;

class RuntimePart {
 public:
  RuntimePart() = default;
  RuntimePart(const RuntimePart&) = delete;
  RuntimePart& operator=(const RuntimePart&) = delete;

  // The runtime lock: guards both tables; never held across tmux calls.
  std::mutex& mu() RETURN_CAPABILITY(mu_) { return mu_; }
  // Running runtimes by runtime id. The caller holds mu().
  std::map<std::string, std::shared_ptr<TransientRuntime>>& runtimes() REQUIRES(mu_) {
    return runtimes_;
  }
  // The main profile of each running runtime, by runtime id. The caller holds mu().
  std::map<std::string, std::string>& mainProfiles() REQUIRES(mu_) { return mainProfiles_; }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<TransientRuntime>> runtimes_ GUARDED_BY(mu_);
  std::map<std::string, std::string> mainProfiles_ GUARDED_BY(mu_);
};

}  // namespace vantle::bus

#endif  // VANTLE_RUNTIME_RUNTIME_PART_H_
