// Which coding-assistant runtime `vantle run` may attach to a profile's
// managed session with: the runtime the registry configures for the profile's
// managed bot, and the check of --runtime against it. Read before any request
// goes to the daemon.
#ifndef VANTLE_CMD_RUN_RUN_MANAGED_RUNTIME_H_
#define VANTLE_CMD_RUN_RUN_MANAGED_RUNTIME_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "home/paths.h"

namespace vantle::cmd {

// "claude" or "codex" when the last path element of runtime, white space
// around it removed first, is exactly that name; "" otherwise.
std::string requestedManagedRuntimeName(std::string_view runtime);

// The managed-session runtime of the first registry bot, by name, whose
// handle is profile and whose managed sessions are enabled; nullopt when
// there is none. The profile state is loaded with the bus configuration's
// Kestrune home (else the default one); problems of the load are ignored.
std::optional<std::string> configuredManagedSessionRuntime(std::string_view profile,
                                                           const bus::Paths& paths);

// The runtime to expect of profile's managed session: the requested name of
// requested when it is not "" and configured is "" or the same name.
// Otherwise "managed session for <profile> uses runtime <configured, quoted>;
// cannot attach with --runtime <requested as typed>".
Result<std::string> validateRequestedManagedRuntime(std::string_view profile,
                                                    std::string_view configured,
                                                    std::string_view requested);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_RUN_RUN_MANAGED_RUNTIME_H_
