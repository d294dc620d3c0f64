/*
 * Resolves a session's runtime command at two moments: resolveRuntimeCommandReference turns the
 * command's first word into the command path and executable that a launch pins, and
 * resolveRuntimeCommandExecutable later re-resolves the pinned command path through the same
 * resolveRuntimeCommandPath. It accepts that path only while it keeps the configured runtime's
 * name and lands on the pinned executable.
 */
#include "session/runtime_command.h"

#include <cstdlib>

#include "base/filepath.h"
#include "base/process.h"

namespace vantle::bus {

Result<ResolvedRuntimeCommand> resolveRuntimeCommandReference(const SessionRecord& record) {
  if (record.RuntimeCommand.empty()) return Fail("invalid runtime command");
  const std::string& name = record.RuntimeCommand.front();
  if (std::optional<Result<ResolvedRuntimeCommand>> found =
          resolveRuntimeCommandFromTrustedSearch(name)) {
    return *found;
  }
  const char* searchPath = std::getenv("PATH");
  // An unset PATH is passed as an empty string, never as null.
  Result<std::string> onPath = LookPath(name, searchPath == nullptr ? "" : searchPath);
  if (!onPath) return Fail(onPath.error());
  return resolveRuntimeCommandPath(*onPath);
}

Result<std::string> resolveRuntimeCommandExecutable(const SessionRecord& record) {
  if (record.RuntimePath.empty() || record.RuntimeCommandPath.empty()) {
    return Fail("runtime command is not pinned");
  }
  Result<std::string> pinned = resolveTrustedExecutable(record.RuntimePath, "runtime binary");
  if (!pinned) return Fail(pinned.error());
  Result<ResolvedRuntimeCommand> command = resolveRuntimeCommandPath(record.RuntimeCommandPath);
  if (!command) return Fail(command.error());
  if (BaseName(command->commandPath) != record.Runtime) {
    return Fail("runtime command does not match configured runtime");
  }
  // Example: a command path that now links to claude-2 while claude-1 is pinned fails here.
  if (command->executable != *pinned) {
    return Fail("runtime command does not match pinned runtime binary");
  }
  return *pinned;
}

}  // namespace vantle::bus
