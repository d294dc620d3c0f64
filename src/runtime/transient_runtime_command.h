// Which binary a transient runtime runs, and why it is trusted: the command
// words of a runtime.start, or the path the caller names, turned into the
// command path (as it was named; it may be a link) and the trusted file it
// leads to (every link followed), which is what the session executes. Every
// call inspects the file system anew.
#ifndef VANTLE_RUNTIME_TRANSIENT_RUNTIME_COMMAND_H_
#define VANTLE_RUNTIME_TRANSIENT_RUNTIME_COMMAND_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantle::bus {

// The command path and the trusted runtime path of a runtime.
struct TransientRuntimeCommand {
  std::string commandPath;  // stored as runtime_command_path
  std::string runtimePath;  // stored as runtime_path
};

// The command as resolveTransientRuntimeCommand finds it when commandPath is
// empty. Otherwise commandPath must begin with "/" ("runtime command path
// must be absolute"); it is cleaned and resolved with the label "runtime
// binary" (resolveTrustedExecutable), the command words not compared with it.
Result<TransientRuntimeCommand> resolveTransientRuntimeCommandWithPath(
    const std::vector<std::string>& command, std::string_view commandPath);

// "invalid runtime command" without a first word. A bare first word is looked
// for in the trusted directories (trustedExecutableSearchDirs with no runtime
// path and no extra directories), in order: the first entry of that name (a
// link counts) is resolved with the label "runtime binary" and decides,
// failure included; a lookup failing otherwise than for absence is the
// error; when no directory holds it, the word is found on this process's
// PATH and both paths are the trusted file. Any other first word is expanded
// (expandHome: "~", "~/...", relative to the working directory) and resolved.
Result<TransientRuntimeCommand> resolveTransientRuntimeCommand(
    const std::vector<std::string>& command);

}  // namespace vantle::bus

#endif  // VANTLE_RUNTIME_TRANSIENT_RUNTIME_COMMAND_H_
