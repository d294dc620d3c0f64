#include "runtime/transient_runtimes.h"

#include <mutex>

namespace vantle::bus {

namespace {

SocketError runtimesUnavailable() {
  return SocketError{std::string(kUpstreamError), std::string(kTransientRuntimesUnavailable), false};
}

}  // namespace

Status reconcileTransientRuntimes(Daemon& d, const Context& ctx) { return Ok(); }

void stopAllTransientRuntimes(Daemon& d) {
  std::lock_guard<std::mutex> lock(d.transientRuntimeMu);
  d.transientRuntimes.clear();
  d.transientRuntimeMainProfiles.clear();
}

std::expected<TransientRuntimeStart, SocketError> startTransientRuntime(Daemon& d, const Context& ctx,
                                                                        const SocketRequest& request) {
  return std::unexpected(runtimesUnavailable());
}

std::expected<OrderedJSON, SocketError> stopTransientRuntimeForRequest(Daemon& d, const Context& ctx,
                                                                       const SocketRequest& request) {
  return std::unexpected(runtimesUnavailable());
}

std::expected<OrderedJSON, SocketError> transientRuntimeStatusForRequest(
    Daemon& d, const Context& ctx, const SocketRequest& request) {
  return std::unexpected(runtimesUnavailable());
}

std::expected<OrderedJSON, SocketError> listTransientRuntimesForRequest(Daemon& d, const Context& ctx,
                                                                        const SocketRequest& request) {
  return std::unexpected(runtimesUnavailable());
}

}  // namespace vantle::bus
