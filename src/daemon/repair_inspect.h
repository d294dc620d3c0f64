// The pieces the bus repair's real run and its two dry runs share: the
// filter, the blocked messages, the reasons for which a cloud claim is only
// requeued locally, and the read-only inspection of the journal's pending
// operations and of the claimed messages. Nothing here writes: no journal
// record, message, private metadata or session record changes, and the
// service is never called.
#ifndef VANTLE_DAEMON_REPAIR_INSPECT_H_
#define VANTLE_DAEMON_REPAIR_INSPECT_H_

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cloud/claim_operation.h"
#include "cloud/cloud_part.h"
#include "cloud/repair_action.h"
#include "home/paths.h"
#include "store/message.h"
#include "store/store.h"

namespace vantle::bus {

// What a repair is narrowed to; an empty id narrows nothing.
struct RepairFilter {
  std::string MessageID;
  std::string OpID;

  // op's local message id and op id match the non-empty ids.
  bool matchesOperation(const CloudNotificationClaimOperation& op) const;
  // Only without an op id: the message's id matches a non-empty message id.
  bool matchesMessage(const MessageEnvelope& message) const;
};

// The abandonment reasons for which a cloud claim is made unclaimed locally
// and keeps its cloud claim: tmux_session_missing, runtime_untrusted and
// session_bot_mismatch.
bool cloudClaimCanRequeueLocally(std::string_view reason);

// The messages a dry run's claimed-message pass leaves alone: the message id
// of every "replay_op" action that has one, unless its reason is "declined
// duplicate notification lease requires release".
std::set<std::string> blockedRepairMessages(const std::vector<RepairAction>& actions);

// One action per pending operation that filter matches, in list order, as
// the real run would decide it before calling the service (no client or
// profile check). Errors: the listing, a done record's read, and a local
// message's read other than "not found".
Result<std::vector<RepairAction>> inspectPendingCloudClaimOperations(const Context& ctx,
                                                                     Store& store,
                                                                     const RepairFilter& filter,
                                                                     const Paths& paths);

// The abandonment check a dry run asks for one claimed message.
using repairClaimReasonFunc = std::function<ClaimAbandonment(const MessageEnvelope& message)>;

// One action per abandoned claim among the claimed messages that filter
// matches and blocked does not hold: "requeue_message" to "unclaimed" for a
// local message or a cloud claim with a local-requeue reason;
// "release_message" to "released", "private_metadata_unavailable" for any
// other cloud claim whose metadata cannot be read; otherwise "replay_op",
// "cloud claim needs release during startup reconciliation". None with an
// op id in filter. Error: the listing.
Result<std::vector<RepairAction>> inspectClaimedMessages(const Context& ctx, Store& store,
                                                         const std::set<std::string>& blocked,
                                                         const repairClaimReasonFunc& reason,
                                                         const Paths& paths,
                                                         const RepairFilter& filter);

// A whole dry run: the schema version is read (its value unused), the pending
// operations inspected, the blocked set built from them, and the claimed
// messages inspected with reason; the pending actions come first. The caller
// takes any lock the dry run must hold.
Result<std::vector<RepairAction>> repairDryRun(const Context& ctx, Store& store,
                                               const RepairFilter& filter, const Paths& paths,
                                               const repairClaimReasonFunc& reason);

}  // namespace vantle::bus

#endif  // VANTLE_DAEMON_REPAIR_INSPECT_H_
