// The daemon's profile part: the loaded agent profiles and bot registry, the
// errors of the last load and the configured Kestrune home, under one
// reader-writer lock. Reload writes them; every request reads them.
#ifndef VANTLE_CORE_PROFILE_PART_H_
#define VANTLE_CORE_PROFILE_PART_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "home/profile_state.h"
#include "home/profiles.h"

namespace vantle::bus {

class ProfilePart {
 public:
  // An empty part; kestruneHome is the configured home ("" for the default)
  // and defaultBaseURL the profile loader's default endpoint ("" for its own).
  ProfilePart(std::string kestruneHome, std::string defaultBaseURL)
      : kestruneHome_(std::move(kestruneHome)), defaultBaseURL_(std::move(defaultBaseURL)) {}
  ProfilePart(const ProfilePart&) = delete;
  ProfilePart& operator=(const ProfilePart&) = delete;

  // The profile lock: the innermost of the daemon's locks but the store's own.
  SharedMutex& mu() RETURN_CAPABILITY(mu_) { return mu_; }

  // The loaded profiles and registry. The caller holds mu(), shared to read
  // and exclusively to change them.
  const ProfileState& state() const REQUIRES_SHARED(mu_) { return state_; }
  ProfileState& mutableState() REQUIRES(mu_) { return state_; }
  // The errors of the last load, in order. The caller holds mu(), shared to
  // read and exclusively to change them.
  const std::vector<ProfileReloadError>& errors() const REQUIRES_SHARED(mu_) { return errors_; }
  std::vector<ProfileReloadError>& mutableErrors() REQUIRES(mu_) { return errors_; }
  // The configured Kestrune home, rewritten by a reload that changes it. The
  // caller holds mu(), shared to read and exclusively to change it.
  const std::string& kestruneHome() const REQUIRES_SHARED(mu_) { return kestruneHome_; }
  std::string& mutableKestruneHome() REQUIRES(mu_) { return kestruneHome_; }

  // The loader's default service endpoint; fixed for the part's life.
  const std::string& defaultBaseURL() const { return defaultBaseURL_; }

  // A copy of the loaded agent profile of handle, taken under the profile
  // read lock; nullopt when no profile with that handle is loaded. Takes mu().
  std::optional<AgentProfile> cloudNotificationProfile(std::string_view handle) EXCLUDES(mu_) {
    ReaderMutexLock lock(mu_);
    auto it = state_.AgentProfiles.find(std::string(handle));
    if (it == state_.AgentProfiles.end()) return std::nullopt;
    return it->second;
  }

 private:
  SharedMutex mu_;
  ProfileState state_ GUARDED_BY(mu_);
  std::vector<ProfileReloadError> errors_ GUARDED_BY(mu_);
  std::string kestruneHome_ GUARDED_BY(mu_);
  const std::string defaultBaseURL_;
};

}  // namespace vantle::bus

#endif  // VANTLE_CORE_PROFILE_PART_H_
