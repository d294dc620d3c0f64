// The two resolutions `vantle run` makes just before it asks the daemon for a
// new transient runtime: the absolute path of the runtime binary, and the
// runtime's working directory (--cwd, else the profile's Kestrune brain
// folder, else the process's working directory).
#ifndef VANTLE_CMD_RUN_RUN_RESOLVE_H_
#define VANTLE_CMD_RUN_RUN_RESOLVE_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/command_env.h"
#include "cmd/run/run_command.h"
#include "home/paths.h"

namespace vantle::cmd {

// The absolute, clean path of the --runtime value: "vantle run requires
// --runtime" for none; "~..." expanded with expandHome; an absolute path
// cleaned (not looked at); a bare name found on env's PATH, else "vantle run:
// cannot find %q on PATH; install it or pass an absolute --runtime path"; a
// relative path with a "/" made absolute against the working directory.
// Expansion failures give "vantle run: cannot resolve %q: <cause>".
Result<std::string> resolveRuntimeRunCommandPath(const Environment& env, std::string_view runtime);

// The runtime's working directory: resolveRuntimeRunCWD of options.CWD when
// set, else the profile's Kestrune brain folder when it has one, else the
// process's working directory (whose read failure is returned).
Result<std::string> resolveRuntimeRunCWDForOptions(const bus::Paths& paths,
                                                   const runtimeRunOptions& options);

// text (not empty) expanded with expandRuntimeRunPath, made absolute against
// the working directory and cleaned; "invalid cwd: <cause>" when it cannot be
// looked at, "invalid cwd: not a directory" when it is something else.
Result<std::string> resolveRuntimeRunCWD(std::string_view text);

// The brain folder of the first bot, by name, whose handle is profile and
// whose brain projection checks out, from the profile state loaded as the bot
// shortcut loads it (its problems ignored); nullopt for an empty profile or
// when no bot qualifies.
std::optional<std::string> defaultRuntimeRunKestruneBrainRoot(std::string_view profile,
                                                              const bus::Paths& paths);

// "~" as the user's home directory, "~/rest" as rest under it ("~/" the home
// itself); anything else unchanged. A home that cannot be found is the error.
Result<std::string> expandRuntimeRunPath(std::string_view text);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_RUN_RUN_RESOLVE_H_
