// The nudge of a main transient runtime: the one line typed into its pane
// for the head of its profile's ready queue, telling the runtime how to
// receive the message with the command shim.
#ifndef VANTLE_RUNTIME_RUNTIME_NUDGE_H_
#define VANTLE_RUNTIME_RUNTIME_NUDGE_H_

#include <expected>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "proto/protocol.h"
#include "runtime/runtime_part.h"
#include "runtime/transient_runtime.h"

namespace vantle::bus {

// "# vantle message for <profile>: run C messages receive --profile
// <profile> <id> then ack or release. If no visible reply is needed run C
// activity complete <id>", C being the cleaned shim path in single quotes, or
// the word vantle without one. "invalid nudge input" for a profile or message
// id not of its form, "invalid vantle command path" for a shim path that is
// not a safe absolute path, "unsafe nudge text" when the line holds a
// backquote, double quote, $, ;, &, |, <, >, CR, LF or NUL. Pure.
Result<std::string> formatProfileTmuxNudge(std::string_view profile, std::string_view messageID,
                                           std::string_view vantleCommandPath);

// Nudges the head of the ready queue of runtime's profile and bot into its
// pane: true when the head is nudged now or was already (the last submitted
// nudge), false when there is nothing to nudge or ctx ended (never an error
// then). Reads the head, its envelope and a cloud message's private metadata
// under the bus lock (as stages of the "runtime.transient_nudge" request);
// a cloud message whose metadata cannot be read is quarantined (the
// quarantine's classified error, else UPSTREAM_ERROR "could not read
// notification metadata"); store errors are classified. Then, with no lock,
// the runtime is verified; VALIDATION_ERROR "invalid nudge text" when the
// line cannot be built; under the tmux session's nudge lock the line is
// typed (CONFLICT "runtime session is not running", UPSTREAM_ERROR "could
// not nudge tmux runtime"), the submit delay waited (ctx ending: false, the
// line left without Enter) and Enter pressed (CONFLICT as before,
// UPSTREAM_ERROR "could not submit tmux nudge"). On success the head is
// remembered, "runtime.nudge_succeeded" written and, for a cloud message,
// the handling start published in the background. The remembered head is
// "nudged earlier" (true, nothing typed) until it is received: after a
// receive (noteTransientRuntimeMessageReceived) it is typed once more when
// it is the head again. tmux is asked with ctx. The caller holds no lock.
std::expected<bool, SocketError> nudgeTransientReadyQueueHead(RuntimePart& part, const Context& ctx,
                                                              TransientRuntime& runtime);

// Notes that the message messageID of profile was received (claimed): when
// the profile's main runtime was last nudged about it, or is being nudged
// about it, its next nudge of the message is typed even though it was nudged
// already. Nothing without a tracked main runtime. Takes the runtime table's
// lock and the runtime's lock in turn; the caller holds neither.
void noteTransientRuntimeMessageReceived(RuntimePart& part, std::string_view profile,
                                         std::string_view messageID);

}  // namespace vantle::bus

#endif  // VANTLE_RUNTIME_RUNTIME_NUDGE_H_
