// The command shim of transient runtimes: <bus dir>/bin/vantle, a symbolic
// link to the daemon's own trusted executable. Its directory comes first on a
// runtime's PATH, so `vantle` inside the runtime is the daemon's program. The
// link is replaced on every runtime start and never removed.
#ifndef VANTLE_RUNTIME_VANTLE_COMMAND_SHIM_H_
#define VANTLE_RUNTIME_VANTLE_COMMAND_SHIM_H_

#include <functional>
#include <string>

#include "base/error.h"
#include "base/trusted_executable.h"
#include "home/paths.h"

namespace vantle::bus {

// Makes the shim point at the trusted file that executablePath resolves to
// ("vantle binary"): "vantle bus path is not configured" without a bus
// directory; <bus dir>/bin is made with its parents and set to 0700, and must
// be a trusted search directory ("vantle command directory"); a new link
// made under the name .vantle-<pid>-<unix nanoseconds>.tmp is renamed over
// the shim in one step (a failed rename removes it again); then the shim, the
// directories leading to it and its target must be trusted ("vantle command
// shim"). Returns the shim's path, not its target. Concurrent calls each use
// a name of their own; the shim never disappears.
Result<std::string> ensureVantleCommandShim(const std::string& executablePath, const Paths& paths);

// ensureVantleCommandShim for the running program: the path executablePath
// gives (its error unchanged). Replaceable for tests.
Result<std::string> prepareTransientRuntimeVantleCommand(
    const Paths& paths,
    const std::function<Result<std::string>()>& executablePath = vantleExecutablePath);

}  // namespace vantle::bus

#endif  // VANTLE_RUNTIME_VANTLE_COMMAND_SHIM_H_
