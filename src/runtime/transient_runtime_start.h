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

#include "base/context.h"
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
// main. In order: the caller's profile scope; VALIDATION_ERROR "invalid
// runtime command"; VALIDATION_ERROR "invalid runtime working directory"
// (the cause not passed on); NOT_FOUND "profile is not loaded" (the profile
// and its bot as the cloud target resolves them, profile-level allowed).
// A main start returns the tracked main runtime (Env included, existing
// true) unless its check fails with CONFLICT, which clears it; CONFLICT
// "runtime is already active for profile" while another holds the slot.
// Then the binary is trusted (UPSTREAM_ERROR "could not trust runtime
// binary: <cause>"), the shim refreshed ("could not prepare vantle command:
// <cause>"), the run id drawn ("could not allocate runtime id"), the log
// directory made ("could not prepare runtime output log") and the session
// named (VALIDATION_ERROR "could not build tmux session name"); the main
// slot is reserved; the start is counted in progress (none once the
// shutdown began: UPSTREAM_ERROR "runtime start ended by daemon shutdown")
// and its journal entry written (runtime/runtime_start_journal.h); the
// session created ("could not launch tmux runtime", also when the entry
// cannot be written), its pane found ("could not resolve tmux pane target")
// and waited for (the verification's error as it came); a runtime whose
// session ended meanwhile (tmux says so, or has-session confirms it after
// another failure of these two steps) is answered with state "exited" (warn
// "runtime.exited_before_attach"), neither stored nor tracked. The settle
// wait (ended early by the shutdown), then, when the shutdown has begun, the
// session killed, warn "runtime.start_ended_by_shutdown" and "runtime start
// ended by daemon shutdown". The startup instruction (a failure only warned
// as "runtime.startup_instruction_failed"), the row ("could not persist
// runtime"), the journal entry removed, the tracking with its task, and
// "runtime.started". Every way out after the reservation and before the
// tracking gives the reservation up; the session is killed when its
// creation, its pane, its wait (other than a gone session) or its row
// failed, and the journal entry goes once the session is gone (a failed
// removal warned as "runtime.start_entry_remove_failed"). tmux, the waits
// and the row write run on a background context: ctx is not consulted. The
// caller holds no lock.
std::expected<TransientRuntimeStart, SocketError> startTransientRuntime(
    RuntimePart& part, const Context& ctx, const SocketRequest& request,
    const RuntimeStartParams& params);

}  // namespace vantle::bus

#endif  // VANTLE_RUNTIME_TRANSIENT_RUNTIME_START_H_
