#include "runtime/transient_runtimes.h"

#include <mutex>

namespace vantle::bus {

namespace {

SocketError runtimesUnavailable() {
  return SocketError{std::string(kUpstreamError), std::string(kTransientRuntimesUnavailable), false};
}

}  // namespace

Status reconcileTransientRuntimes(RuntimePart& runtimes, const Context& ctx) { return Ok(); }

void stopAllTransientRuntimes(RuntimePart& runtimes) {
  std::lock_guard<std::mutex> lock(runtimes.mu());
  runtimes.runtimes().clear();
  runtimes.mainProfiles().clear();
}

std::expected<TransientRuntimeStart, SocketError> startTransientRuntime(RuntimePart& runtimes, const Context& ctx,
                                                                        const SocketRequest& request,
    const RuntimeStartParams& params) {
  return std::unexpected(runtimesUnavailable());
}

std::expected<OrderedJSON, SocketError> stopTransientRuntimeForRequest(RuntimePart& runtimes, const Context& ctx,
                                                                       const SocketRequest& request,
    const RuntimeStopParams& params) {
  return std::unexpected(runtimesUnavailable());
}

std::expected<OrderedJSON, SocketError> transientRuntimeStatusForRequest(
    RuntimePart& runtimes, const Context& ctx, const SocketRequest& request,
    const RuntimeLookupParams& params) {
  return std::unexpected(runtimesUnavailable());
}

std::expected<OrderedJSON, SocketError> listTransientRuntimesForRequest(RuntimePart& runtimes, const Context& ctx,
                                                                        const SocketRequest& request,
    const RuntimeLookupParams& params) {
  return std::unexpected(runtimesUnavailable());
}

}  // namespace vantle::bus
