// The journal of transient runtime starts in progress. Before a start creates
// its tmux session it writes an entry <bus dir>/runtime-starts/<run id>.json
// naming the run id, profile, role and session; the entry goes once the
// runtime's row is stored or once the start has ended the session it made.
// An entry found at the daemon's start without a stored row is a start that
// a kill cut short: nothing tracks its runtime, so its session is ended when
// it is this home's.
#ifndef VANTLE_RUNTIME_RUNTIME_START_JOURNAL_H_
#define VANTLE_RUNTIME_RUNTIME_START_JOURNAL_H_

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "home/paths.h"
#include "runtime/runtime_part.h"
#include "runtime/transient_runtime_record.h"

namespace vantle::bus {

// <bus dir>/runtime-starts.
std::string transientRuntimeStartsDir(const Paths& paths);

// Writes the entry of record's start through the private file writer (0600,
// synced; the folder made 0700): a JSON object with "run_id", "profile",
// "role", "session_name" and "started_at". The writer's error unchanged.
Status recordTransientRuntimeStart(const Paths& paths, const TransientRuntimeRecord& record);

// Removes the entry of runID; a missing entry is no error.
Status forgetTransientRuntimeStart(const Paths& paths, std::string_view runID);

// Runs at the daemon's start, before the stored runtimes are re-adopted and
// while no start runs. Removes the private writer's leftover temporary files
// from the folder (a failure: warn "runtime.unfinished_start_sweep_failed"
// with "error"), then for each entry "<run id>.json", by name:
//  - one that cannot be read privately, does not decode, whose session is
//    not the one its profile and run id name, or whose started_at is not a
//    time: removed, warn "runtime.unfinished_start_invalid" with "entry" and
//    "error";
//  - one whose run id has a stored row (valid or not): removed, the row
//    speaks for the runtime;
//  - otherwise its session's VANTLE_HOME is asked of its private tmux
//    server: a session of another home, or one without the variable, is not
//    this home's runtime (session names do not tell homes apart, and an
//    entry may come with a copied home): the entry is removed, nothing
//    killed, warn "runtime.unfinished_start_other_home" with "profile",
//    "role", "run_id", "session_name" and "session_home" ("" without one);
//  - a session of this home is killed: once killed the entry is removed,
//    warn "runtime.unfinished_start_ended" with "profile", "role", "run_id",
//    "session_name" and "killed"; found not running, the same with "killed"
//    false, but only once its started_at is 10 s past: until then a tmux
//    command of the daemon that wrote it may still be making the session,
//    and the entry stays for the next start (warn
//    "runtime.unfinished_start_kept" with the same keys and "error"); when
//    tmux fails otherwise (on the question or the kill) the entry stays as
//    well, warned the same way.
// An entry that cannot be removed stays: warn
// "runtime.unfinished_start_remove_failed" with "entry" and "error". Other
// names are left alone. ctx's error once it has ended, a folder that cannot
// be listed and a store that cannot be listed end it with that error.
Status endUnfinishedTransientRuntimeStarts(RuntimePart& part, const Context& ctx);

}  // namespace vantle::bus

#endif  // VANTLE_RUNTIME_RUNTIME_START_JOURNAL_H_
