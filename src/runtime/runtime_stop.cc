#include "runtime/runtime_stop.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/runtime_log.h"
#include "runtime/runtime_table.h"

namespace vantle::bus {
namespace {

// Under the runtime lock: NOT_FOUND "runtime is not active" when no runtime
// is tracked under runID (a main start still in progress has only a
// reservation); FORBIDDEN "owner profile does not match runtime profile",
// nothing changed, when ownerProfile is empty or not the runtime's profile;
// otherwise takes the runtime out of the table, and its profile's main slot
// when that holds runID, and returns it. The caller holds no lock.
std::expected<std::shared_ptr<TransientRuntime>, SocketError> removeTransientRuntimeForStop(
    RuntimePart& part, std::string_view runID, std::string_view ownerProfile) {
  MutexLock lock(part.mu());
  auto tracked = part.runtimes().find(std::string(runID));
  if (tracked == part.runtimes().end()) {
    return std::unexpected(socketError(kNotFound, "runtime is not active", false));
  }
  std::shared_ptr<TransientRuntime> runtime = tracked->second;
  const TransientRuntimeRecord& record = runtime->record;
  if (ownerProfile.empty() || ownerProfile != record.Profile) {
    return std::unexpected(
        socketError(kForbidden, "owner profile does not match runtime profile", false));
  }
  part.runtimes().erase(tracked);
  auto slot = part.mainProfiles().find(record.Profile);
  if (slot != part.mainProfiles().end() && slot->second == record.RunID) {
    part.mainProfiles().erase(slot);
  }
  return runtime;
}

}  // namespace

std::expected<OrderedJSON, SocketError> stopTransientRuntimeForRequest(
    RuntimePart& part, const Context& /*ctx*/, const SocketRequest& request,
    const RuntimeStopParams& params) {
  const std::string ownerProfile =
      request.Auth && request.Auth->Profile ? *request.Auth->Profile : std::string();
  auto removed = removeTransientRuntimeForStop(part, params.RunID, ownerProfile);
  if (!removed) return std::unexpected(std::move(removed.error()));
  const std::shared_ptr<TransientRuntime>& runtime = *removed;
  cancelTransientRuntimeAndWait(*runtime);
  if (Status deleted = deleteStoredTransientRuntime(part, runtime->record.RunID); !deleted) {
    return std::unexpected(socketError(kUpstreamError, "could not forget runtime", true));
  }
  logTransientRuntimeEvent(part.diagnostics(), "info", "runtime.stopped",
                           transientRuntimeLogData(runtime->record));
  OrderedJSON result = OrderedJSON::object();
  result["ok"] = true;
  result["run_id"] = params.RunID;
  result["state"] = "stopped";
  return result;
}

}  // namespace vantle::bus
