#include "cloud/cloud_mutations.h"

#include <chrono>
#include <string>

#include "cloud/stale_kestrune_task.h"
#include "core/message_authority.h"

namespace vantle::bus {
namespace {

std::unexpected<SocketError> unavailable() {
  return std::unexpected(SocketError{std::string(kUpstreamError),
                                     std::string(kCloudNotificationOperationsUnavailable), false});
}

Time mutationNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The stale bot-task check every cloud mutation starts with: a stale task
// message is released and quarantined instead of being changed. bus is held
// on entry and on return.
std::optional<SocketError> refuseStaleTaskMutation(CloudPart& cloud,
                                                   std::unique_lock<std::mutex>& bus,
                                                   const SocketRequest& request,
                                                   const messageAuthority& authority,
                                                   const MessageEnvelope& message) {
  staleMutationCheck check = rejectStaleCloudKestruneTaskMutationWithoutHoldingLocks(
      cloud, mutationNow(), [&bus] { bus.unlock(); }, [&bus] { bus.lock(); }, request, authority,
      message);
  if (check.refused) return check.error;
  return std::nullopt;
}

}  // namespace

std::expected<MessageEnvelope, SocketError> renewCloudMessageLocked(
    CloudPart& cloud, std::unique_lock<std::mutex> bus, Duration, const SocketRequest& request,
    const messageAuthority& authority, const MessageEnvelope& message) {
  std::optional<SocketError> refused = refuseStaleTaskMutation(cloud, bus, request, authority, message);
  bus = {};  // the bus lock is never held on return
  if (refused) return std::unexpected(std::move(*refused));
  return unavailable();
}

std::expected<MessageEnvelope, SocketError> finishCloudMessageLocked(
    CloudPart& cloud, std::unique_lock<std::mutex> bus, std::string_view, const SocketRequest& request,
    const messageAuthority& authority, const MessageEnvelope& message) {
  std::optional<SocketError> refused = refuseStaleTaskMutation(cloud, bus, request, authority, message);
  bus = {};  // the bus lock is never held on return
  if (refused) return std::unexpected(std::move(*refused));
  return unavailable();
}

}  // namespace vantle::bus
