// A stand-in for what the cloud work needs of managed sessions. Each call goes
// to the function the test set, else to the implementation it forwards to
// (the daemon's session part, say), else answers as if no managed session
// were involved: a lock of its own, no claiming session gone, no claim
// abandoned, nothing dispatched.
#ifndef VANTLE_TESTING_FORWARDING_CLOUD_SESSIONS_H_
#define VANTLE_TESTING_FORWARDING_CLOUD_SESSIONS_H_

#include <expected>
#include <functional>
#include <string_view>

#include "base/mutex.h"
#include "cloud/cloud_sessions.h"

namespace vantle::testing {

class ForwardingCloudSessions : public bus::CloudSessions {
 public:
  // forward may be null; it must outlive this object.
  explicit ForwardingCloudSessions(bus::CloudSessions* forward = nullptr) : forward_(forward) {}

  std::function<std::expected<bool, bus::SocketError>(const bus::MessageEnvelope&)> Gone;
  std::function<Result<bus::ClaimAbandonment>(Time, bool, bool, const bus::MessageEnvelope&)>
      Abandonment;
  std::function<bus::CloudHeadDispatch(const Context&, std::string_view, std::string_view)>
      Dispatch;

  Mutex& sessionMu() override {
    if (forward_ != nullptr) return forward_->sessionMu();
    return mu_;
  }
  std::expected<bool, bus::SocketError> claimingSessionGoneLocked(
      const bus::MessageEnvelope& message) override {
    if (Gone) return Gone(message);
    if (forward_ != nullptr) return forward_->claimingSessionGoneLocked(message);
    return false;
  }
  Result<bus::ClaimAbandonment> claimAbandonmentLocked(Time now, bool report, bool recover,
                                                       const bus::MessageEnvelope& message) override {
    if (Abandonment) return Abandonment(now, report, recover, message);
    if (forward_ != nullptr) return forward_->claimAbandonmentLocked(now, report, recover, message);
    return bus::ClaimAbandonment{};
  }
  bus::CloudHeadDispatch dispatchReadyHead(const Context& ctx, std::string_view profile,
                                           std::string_view botName) override {
    if (Dispatch) return Dispatch(ctx, profile, botName);
    if (forward_ != nullptr) return forward_->dispatchReadyHead(ctx, profile, botName);
    return {};
  }

 private:
  bus::CloudSessions* forward_;
  Mutex mu_;
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_FORWARDING_CLOUD_SESSIONS_H_
