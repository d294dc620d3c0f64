#include "daemon/repair.h"

#include <mutex>

namespace vantle::bus {

OrderedJSON ToJSON(const RepairAction& action) {
  OrderedJSON out = OrderedJSON::object();
  out["action"] = action.Action;
  if (!action.MessageID.empty()) out["message_id"] = action.MessageID;
  if (!action.OpID.empty()) out["op_id"] = action.OpID;
  if (!action.FromState.empty()) out["from_state"] = action.FromState;
  if (!action.ToState.empty()) out["to_state"] = action.ToState;
  out["reason"] = action.Reason;
  return out;
}

OrderedJSON repairActionsJSON(const std::vector<RepairAction>& actions) {
  OrderedJSON out = OrderedJSON::array();
  for (const RepairAction& action : actions) out.push_back(ToJSON(action));
  return out;
}

Result<std::vector<RepairAction>> reconcileStartup(Daemon& d, const Context& ctx) {
  std::lock_guard<std::mutex> session(d.sessions.mu());
  std::lock_guard<std::mutex> bus(d.messages.mu());
  // No journaled cloud operation and no session claim can exist in this
  // build, so there is nothing to reconcile.
  return std::vector<RepairAction>{};
}

Result<std::vector<RepairAction>> repairBus(Daemon& d, const Context& ctx, bool dryRun,
                                            std::string_view messageID, std::string_view opID) {
  std::lock_guard<std::mutex> session(d.sessions.mu());
  std::lock_guard<std::mutex> bus(d.messages.mu());
  // As at start-up: nothing this build writes can need repair.
  return std::vector<RepairAction>{};
}

Result<std::vector<RepairAction>> BusRepairDryRunWithFilter(const Context& ctx, Store& store,
                                                            std::string_view messageID,
                                                            std::string_view opID,
                                                            const Paths& paths) {
  // The inspection of journaled cloud operations and claimed messages comes
  // with the cloud mutations; until then nothing this build writes can need
  // repair, so the answer is the empty list.
  return std::vector<RepairAction>{};
}

}  // namespace vantle::bus
