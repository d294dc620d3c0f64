// One step of the bus repair, as the repair reports it and as the journal
// replay and the release of an abandoned claim describe what they did.
#ifndef VANTLE_CLOUD_REPAIR_ACTION_H_
#define VANTLE_CLOUD_REPAIR_ACTION_H_

#include <string>

namespace vantle::bus {

// One repair step; its JSON form (keys in field order) is the repair's.
struct RepairAction {
  std::string Action;     // "action"
  std::string MessageID;  // "message_id", left out when empty
  std::string OpID;       // "op_id", left out when empty
  std::string FromState;  // "from_state", left out when empty
  std::string ToState;    // "to_state", left out when empty
  std::string Reason;     // "reason"
};

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_REPAIR_ACTION_H_
