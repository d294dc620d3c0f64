// The runtime part on real parts below it, for the unit tests of transient
// runtime work: a Vantle home with its message store and a captured log,
// the profile yourhandle.reviewer loaded, a session part whose tmux
// controller a test scripts, a cloud part (no notification client unless one
// is given) and the runtime part with short pauses and poll intervals (30 ms,
// slow 60 ms). Background work holds keepAlive; the destructor stops the
// tracked runtimes and waits for it to be let go.
#ifndef VANTLE_TESTING_RUNTIME_PARTS_H_
#define VANTLE_TESTING_RUNTIME_PARTS_H_

#include <chrono>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/duration.h"
#include "cloud/cloud_part.h"
#include "cloud/notification_client.h"
#include "core/diagnostics_part.h"
#include "core/message_part.h"
#include "core/profile_part.h"
#include "home/paths.h"
#include "runtime/runtime_part.h"
#include "runtime/transient_runtime.h"
#include "session/session_part.h"
#include "testing/capture_log_writer.h"
#include "testing/message_rows.h"
#include "testing/scripted_tmux.h"
#include "testing/temp_dir.h"

namespace vantle::testing {

// The options of RuntimeParts.
struct RuntimePartsOptions {
  Duration submitDelay{-1};                         // the submit delay (-1: none)
  std::shared_ptr<bus::NotificationClient> client;  // none: no cloud work
};

class RuntimeParts {
 public:
  explicit RuntimeParts(RuntimePartsOptions options = {});
  // Stops every tracked runtime (as the daemon's shutdown does) and waits
  // until every background task has ended.
  ~RuntimeParts();
  RuntimeParts(const RuntimeParts&) = delete;
  RuntimeParts& operator=(const RuntimeParts&) = delete;

  // The profile and bot of the sample record, loaded in the profile part.
  static constexpr char kProfile[] = "yourhandle.reviewer";
  static constexpr char kBot[] = "reviewer";

  // A runtime of role ("main" or "task") and run id runID in the pane
  // SampleTransientRuntimeRecord names, its binary a trusted file under the
  // test's directory (expected name "claude"), its shim path shimPath; not
  // in the table, no task.
  std::shared_ptr<bus::TransientRuntime> Runtime(const std::string& role, const std::string& runID,
                                                 const std::string& shimPath = "/opt/v/bin/vantle");

  // Scripts tmux as a healthy runtime pane: the pane shows "claude"; typing
  // and Enter succeed.
  void ScriptHealthyPane();

  // A message row, written as given (profile and bot default to the sample's).
  void Insert(MessageRow row);
  // Rows of transient_runtimes whose run_id is runID (0 or 1).
  int64_t StoredRows(const std::string& runID);

  // True once every background task has let the keep-alive handle go.
  bool BackgroundDone();

 private:
  RuntimePartsOptions options_;

 public:
  TempDir tmp;
  bus::Paths paths;
  FakeClock clock{Time(std::chrono::seconds(1767225600))};
  CaptureLogWriter log;
  bus::DiagnosticsPart diagnostics;
  bus::MessagePart messages{diagnostics};
  bus::ProfilePart profiles{"", ""};
  std::shared_ptr<ScriptedTmux> tmux = std::make_shared<ScriptedTmux>();
  bus::SessionPart sessions{paths,
                            clock,
                            diagnostics,
                            messages,
                            profiles,
                            cloud,
                            {.Tmux = tmux, .TmuxSubmitDelay = options_.submitDelay}};
  bus::CloudPart cloud{paths,    clock,    diagnostics,     messages,
                       profiles, sessions, options_.client, false};
  bus::RuntimePart runtimes{paths, clock, diagnostics, messages, profiles, sessions, cloud};
  std::shared_ptr<int> keepAlive = std::make_shared<int>(0);
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_RUNTIME_PARTS_H_
