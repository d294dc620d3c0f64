#include "runtime/runtime_status.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "runtime/runtime_inspect.h"
#include "runtime/runtime_table.h"
#include "runtime/transient_runtime_start.h"

namespace vantle::bus {
namespace {

// A snapshot, taken under the runtime lock, of every tracked runtime of
// profile, main and task: main runtimes first, then by started_at (text
// order, which is time order for bus time), then by run id. The caller holds
// no lock.
std::vector<std::shared_ptr<TransientRuntime>> trackedTransientRuntimesOf(
    RuntimePart& part, std::string_view profile) {
  std::vector<std::shared_ptr<TransientRuntime>> out;
  {
    MutexLock lock(part.mu());
    for (const auto& [runID, runtime] : part.runtimes()) {
      if (runtime->record.Profile == profile) out.push_back(runtime);
    }
  }
  // record never changes once tracked: sorted without the lock.
  std::ranges::sort(out, {}, [](const std::shared_ptr<TransientRuntime>& runtime) {
    const TransientRuntimeRecord& r = runtime->record;
    return std::tuple(r.Role != kTransientRuntimeRoleMain, std::string_view(r.StartedAt),
                      std::string_view(r.RunID));
  });
  return out;
}

}  // namespace

std::expected<OrderedJSON, SocketError> transientRuntimeStatusForRequest(
    RuntimePart& part, const Context& /*ctx*/, const SocketRequest& request,
    const RuntimeLookupParams& params) {
  if (std::optional<SocketError> refused = requireProfileScopedOwnerAuth(request, params.Profile)) {
    return std::unexpected(std::move(*refused));
  }
  OrderedJSON result = OrderedJSON::object();
  std::optional<TransientRuntimeStatus> status;
  if (std::shared_ptr<TransientRuntime> active = activeMainTransientRuntime(part, params.Profile)) {
    status = inspectTrackedTransientRuntime(part, active);
  }
  if (!status) {
    result["runtime"] = nullptr;
    return result;
  }
  result["health"] = status->Health;
  result["runtime"] = transientRuntimeRecordJSON(status->Runtime);
  return result;
}

std::expected<OrderedJSON, SocketError> listTransientRuntimesForRequest(
    RuntimePart& part, const Context& /*ctx*/, const SocketRequest& request,
    const RuntimeLookupParams& params) {
  if (std::optional<SocketError> refused = requireProfileScopedOwnerAuth(request, params.Profile)) {
    return std::unexpected(std::move(*refused));
  }
  OrderedJSON list = OrderedJSON::array();
  for (const std::shared_ptr<TransientRuntime>& runtime :
       trackedTransientRuntimesOf(part, params.Profile)) {
    if (std::optional<TransientRuntimeStatus> status =
            inspectTrackedTransientRuntime(part, runtime)) {
      list.push_back(transientRuntimeStatusJSON(*status));
    }
  }
  OrderedJSON result = OrderedJSON::object();
  result["runtimes"] = std::move(list);
  return result;
}

}  // namespace vantle::bus
