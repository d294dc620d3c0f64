// A managed session's runtime: found and pinned at launch, and re-checked
// against the pinned paths before every use. Nothing is cached.
#ifndef VANTLE_SESSION_RUNTIME_COMMAND_H_
#define VANTLE_SESSION_RUNTIME_COMMAND_H_

#include <string>

#include "base/error.h"
#include "base/trusted_executable.h"
#include "home/session_record.h"

namespace vantle::bus {

// Finds the first word of the record's runtime_command in the trusted
// directories, else on this process's PATH (the lookup's error unchanged),
// and resolves it with resolveRuntimeCommandPath: the command path and the
// executable to pin as runtime_command_path and runtime_path.
Result<ResolvedRuntimeCommand> resolveRuntimeCommandReference(const SessionRecord& record);

// Re-checks a pinned runtime and returns its resolved executable: "runtime
// command is not pinned", the trust errors of "runtime binary", "runtime
// command does not match configured runtime" (command path named after
// another runtime), "runtime command does not match pinned runtime binary"
// (command path resolving to another file).
Result<std::string> resolveRuntimeCommandExecutable(const SessionRecord& record);

}  // namespace vantle::bus

#endif  // VANTLE_SESSION_RUNTIME_COMMAND_H_
