// A transient runtime record that passes validation, for the runtime tests
// to change one field of.
#ifndef VANTLE_TESTING_TRANSIENT_RUNTIME_FIXTURE_H_
#define VANTLE_TESTING_TRANSIENT_RUNTIME_FIXTURE_H_

#include <string>

#include "runtime/transient_runtime_record.h"

namespace vantle::testing {

// A main runtime of yourhandle.reviewer in the pane vantle-run-reviewer-...:0.0
// with run id runID, started at startedAt; its paths are plain texts (nothing
// on disk).
inline bus::TransientRuntimeRecord SampleTransientRuntimeRecord(
    const std::string& runID = "sess_abcdefghijklmnopqrstuvwxyz01",
    const std::string& startedAt = "2026-03-01T09:15:00.250000000Z") {
  bus::TransientRuntimeRecord r;
  r.RunID = runID;
  r.Profile = "yourhandle.reviewer";
  r.Role = "main";
  r.BotName = "reviewer";
  r.SessionName = "vantle-run-reviewer-df53d68a0933";
  r.PaneTarget = "vantle-run-reviewer-df53d68a0933:0.0";
  r.Runtime = "claude";
  r.RuntimeCommand = {"claude", "--continue"};
  r.RuntimeCommandPath = "/usr/local/bin/claude";
  r.VantleCommandPath = "/home/u/.vantle/bus/bin/vantle";
  r.OutputLogPath = "/home/u/.vantle/bus/runtime-logs/" + runID + ".log";
  r.RuntimePath = "/opt/claude/bin/claude";
  r.CWD = "/home/u/work";
  r.State = "alive";
  r.StartedAt = startedAt;
  return r;
}

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_TRANSIENT_RUNTIME_FIXTURE_H_
