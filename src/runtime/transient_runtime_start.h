// runtime.start: a coding-assistant runtime started for one agent profile in
// a detached tmux session of its own, waited for until it shows in its pane
// and its screen has settled, given its startup instruction, stored and
// tracked with its background task; or, for a profile's main runtime, the
// main runtime the daemon already tracks.
#ifndef VANTLE_RUNTIME_TRANSIENT_RUNTIME_START_H_
#define VANTLE_RUNTIME_TRANSIENT_RUNTIME_START_H_

#include <expected>
#include <optional>
#include <string_view>

#include "proto/params.h"
#include "proto/protocol.h"
#include "runtime/runtime_part.h"
#include "runtime/transient_runtime_record.h"

namespace vantle::bus {

// The answer of runtime.start: the runtime's record and whether it is the
// profile's main runtime that was already tracked.
struct TransientRuntimeStart {
  TransientRuntimeRecord Runtime;  // "runtime"
  bool Existing = false;           // "existing"
};

// FORBIDDEN "operation requires profile-scoped owner auth" unless request's
// auth is of mode "owner" and names a profile; FORBIDDEN "owner profile does
// not match requested profile" unless that profile is profile. Pure.
std::optional<SocketError> requireProfileScopedOwnerAuth(const SocketRequest& request,
                                                         std::string_view profile);

// Starts the runtime params ask for, role "task" when params say so, else
// main. Answers its record, state "alive" and existing false, once it shows
// in its pane, its screen has settled, it was given its startup instruction
// and its row is stored; it is then tracked with its background task and
// "runtime.started" written (after the daemon's shutdown began it is not
// tracked: the row and the session stay for the next daemon). A main start
// answers the profile's tracked main runtime instead (Env included, existing
// true) unless that one is found gone, which clears it. A runtime whose
// session ended before it could be attached is answered with state "exited"
// (warn "runtime.exited_before_attach"), neither stored nor tracked.
// Errors, by kind:
// - the caller's profile scope (requireProfileScopedOwnerAuth);
// - VALIDATION_ERROR "invalid runtime command", "invalid runtime working
//   directory" (the cause not passed on), "could not build tmux session name";
// - NOT_FOUND "profile is not loaded" (the profile and its bot as the cloud
//   target resolves them, profile-level allowed);
// - CONFLICT "runtime is already active for profile" while another runtime
//   holds the profile's main slot;
// - UPSTREAM_ERROR, retryable: "could not trust runtime binary: <cause>",
//   "could not prepare vantle command: <cause>", "could not allocate runtime
//   id", "could not prepare runtime output log", "could not launch tmux
//   runtime" (also when its journal entry cannot be written), "could not
//   resolve tmux pane target", "could not inspect tmux pane command",
//   "runtime did not start", "could not persist runtime", and "runtime start
//   ended by daemon shutdown" when the shutdown began before the session was
//   made or while it settled (warn "runtime.start_ended_by_shutdown" then).
// A failed startup instruction is only warned
// ("runtime.startup_instruction_failed").
// Cleaned up: every way out before the tracking gives the main slot's
// reservation up; the session is killed when its creation, its pane or its
// wait failed (other than for a gone session), when the shutdown met it
// while it settled, or when its row could not be stored; its journal entry
// (runtime/runtime_start_journal.h) goes once the session is gone or the row
// is stored (a failed removal warned as
// "runtime.start_entry_remove_failed"). The shutdown waits for a start in
// progress. tmux, the waits and the row write run on a background context.
// The caller holds no lock.
std::expected<TransientRuntimeStart, SocketError> startTransientRuntime(
    RuntimePart& part, const SocketRequest& request, const RuntimeStartParams& params);

}  // namespace vantle::bus

#endif  // VANTLE_RUNTIME_TRANSIENT_RUNTIME_START_H_
