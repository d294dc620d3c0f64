// A scripted notification client for tests of the notification intake and
// its pollers: leases and wake waits answer through replaceable functions,
// releases succeed (naming the notification leased with the claim) and are recorded, and every call is counted.
#ifndef VANTLE_TESTING_STUB_NOTIFICATION_CLIENT_H_
#define VANTLE_TESTING_STUB_NOTIFICATION_CLIENT_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cloud/notification_client.h"
#include "cloud/notification_wake.h"

namespace vantle::testing {

// Implements both client interfaces on one object, so lease polling and wake waiting can share one
// stub. All recorded state is guarded by mu_, and each recording call notifies cv_ so that
// WaitUntil rechecks promptly.
class StubNotificationClient : public ::vantle::bus::NotificationClient,
                               public ::vantle::bus::NotificationWakeClient {
 public:
  using Lease = ::vantle::bus::CloudNotificationLease;
  using Wake = ::vantle::bus::CloudNotificationWake;
  using AgentProfile = ::vantle::bus::AgentProfile;

  // One lease call as the stub saw it.
  struct LeaseCall {
    std::string key;
    AgentProfile profile;
  };
  // One release call.
  struct ReleaseCall {
    std::string claimID;
    std::string opID;
    AgentProfile profile;
  };

  // Answers a lease call; unset: nothing to lease.
  void SetLease(std::function<Result<std::optional<Lease>>(const Context&, const AgentProfile&)> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    lease_ = std::move(fn);
  }
  // Answers a wake wait; unset: waits until ctx ends ("ended before response").
  void SetWake(std::function<Result<Wake>(const Context&)> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    wake_ = std::move(fn);
  }

  std::vector<LeaseCall> Leases() const {
    std::lock_guard<std::mutex> lock(mu_);
    return leases_;
  }
  std::vector<ReleaseCall> Releases() const {
    std::lock_guard<std::mutex> lock(mu_);
    return releases_;
  }
  int Wakes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return wakes_;
  }
  // Waits until pred holds (checked after every call) or timeout passes.
  bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // pred runs without mu_ held, so it may call Leases() or Wakes(). The 20 ms wait bounds how
    // long a missed notification can delay the next check.
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    // One last check after the deadline catches a call that landed at the very end of the timeout.
    return pred();
  }

  Result<std::optional<Lease>> LeaseNotification(const Context& ctx, const AgentProfile& profile,
                                                 std::chrono::nanoseconds, const std::string&,
                                                 const std::string& key,
                                                 const std::vector<std::string>&) override {
    // The script is copied under the lock and called outside it. A script that blocks, or calls
    // back into the stub, therefore cannot deadlock, and SetLease may replace the script
    // meanwhile.
    std::function<Result<std::optional<Lease>>(const Context&, const AgentProfile&)> fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      leases_.push_back({key, profile});
      fn = lease_;
    }
    cv_.notify_all();
    // With no script, leasing finds nothing: an empty optional, not an error.
    if (!fn) return std::optional<Lease>{};
    Result<std::optional<Lease>> out = fn(ctx, profile);
    // Only a successful lease that returned a value records its claim. That record lets a later
    // ReleaseNotification report which notification it released.
    if (out && *out) {
      std::lock_guard<std::mutex> lock(mu_);
      notifications_[(*out)->ClaimID] = (*out)->NotificationID;
    }
    return out;
  }

  Result<Wake> WaitNotificationWake(const Context& ctx, const AgentProfile&) override {
    std::function<Result<Wake>(const Context&)> fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The wake is counted before the script runs, so Wakes() includes waits that are still
      // blocked.
      ++wakes_;
      fn = wake_;
    }
    cv_.notify_all();
    if (fn) return fn(ctx);
    // Without a script, the wait blocks until ctx ends, like a server that never answers, and then
    // reports the ended-before-response error.
    ctx.Wait();
    return Fail(::vantle::bus::errNotificationWakeEndedBeforeResponse());
  }

  Result<::vantle::bus::CloudNotificationClaimMutation> ReleaseNotification(
      const Context&, const AgentProfile& profile, const std::string& claimID,
      const std::string& opID) override {
    ::vantle::bus::CloudNotificationClaimMutation out;
    {
      std::lock_guard<std::mutex> lock(mu_);
      releases_.push_back({claimID, opID, profile});
      // An unknown claim adds an empty entry to the map and reports an empty notification id; the
      // release still succeeds.
      out.NotificationID = notifications_[claimID];
    }
    cv_.notify_all();
    out.OK = true;
    out.ClaimID = claimID;
    return out;
  }

  // Ack, publish and renew always fail, so a test that reaches one of them sees a named error
  // instead of an invented answer.
  Result<::vantle::bus::CloudNotificationClaimMutation> AckNotification(
      const Context&, const AgentProfile&, const std::string&, const std::string&) override {
    return Fail("ack is not scripted");
  }
  Result<::vantle::bus::CloudNotificationHandlingResult> PublishNotificationHandlingActivity(
      const Context&, const AgentProfile&, const std::string&,
      const ::vantle::bus::CloudNotificationHandlingRequest&, const std::string&) override {
    return Fail("handling activity is not scripted");
  }
  Result<Lease> RenewNotification(const Context&, const AgentProfile&, const std::string&,
                                  std::chrono::nanoseconds, const std::string&) override {
    return Fail("renew is not scripted");
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::function<Result<std::optional<Lease>>(const Context&, const AgentProfile&)> lease_;
  std::function<Result<Wake>(const Context&)> wake_;
  std::vector<LeaseCall> leases_;
  std::vector<ReleaseCall> releases_;
  std::map<std::string, std::string> notifications_;  // claim id -> notification id leased
  int wakes_ = 0;
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_STUB_NOTIFICATION_CLIENT_H_
