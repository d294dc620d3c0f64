// The process of a managed session's pane (`vantle session-exec`): checks
// that its session is still the current, runnable session with a trusted,
// pinned runtime, and replaces itself with that runtime under the session's
// environment. It reads files only; no daemon request, no lock, no write.
#ifndef VANTLE_SESSION_SESSION_EXEC_H_
#define VANTLE_SESSION_SESSION_EXEC_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "home/paths.h"
#include "home/session_record.h"

namespace vantle::bus {

// Replaces the process with executable, run with argv (argv[0] included) and
// exactly env; returns only when that failed, with the reason.
using SessionExecFunc = std::function<Status(const std::string& executable,
                                             const std::vector<std::string>& argv,
                                             const std::vector<std::string>& env)>;

// The input of RunSessionExec.
struct SessionExecOptions {
  bus::Paths Paths;                  // the resolved home's paths
  std::string SessionID;
  std::string Generation;
  std::vector<std::string> Environ;  // the pane's environment, "KEY=value"
  SessionExecFunc Exec;              // unset: the system's execve
};

// Checks the ids ("invalid managed session"), reads the record (its reader's
// errors), requires the same generation ("invalid managed session
// generation") and a state "starting" or "alive" ("managed session is not
// runnable"), checks the runtime fields and the pinned runtime, then calls
// Exec with the resolved executable, the runtime command's arguments after it
// and managedSessionEnv. Returns only on a failure.
Status RunSessionExec(const SessionExecOptions& options);

// RunSessionExec with this process's environment and the system's execve.
Status ExecManagedSession(std::string_view sessionID, std::string_view generation,
                          const Paths& paths);

}  // namespace vantle::bus

#endif  // VANTLE_SESSION_SESSION_EXEC_H_
