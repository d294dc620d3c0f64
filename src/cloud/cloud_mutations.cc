#include "cloud/cloud_mutations.h"

#include <string>

namespace vantle::bus {
namespace {

std::unexpected<SocketError> unavailable() {
  return std::unexpected(SocketError{std::string(kUpstreamError),
                                     std::string(kCloudNotificationOperationsUnavailable), false});
}

}  // namespace

std::expected<MessageEnvelope, SocketError> renewCloudMessageLocked(
    CloudPart&, std::unique_lock<std::mutex> bus, Duration, const SocketRequest&,
    const messageAuthority&, const MessageEnvelope&) {
  bus = {};  // the bus lock is never held on return
  return unavailable();
}

std::expected<MessageEnvelope, SocketError> finishCloudMessageLocked(
    CloudPart&, std::unique_lock<std::mutex> bus, std::string_view, const SocketRequest&,
    const messageAuthority&, const MessageEnvelope&) {
  bus = {};  // the bus lock is never held on return
  return unavailable();
}

}  // namespace vantle::bus
