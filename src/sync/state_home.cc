/*
 * Resolves where library sync keeps its state and its root, and creates the private folders under
 * the state home. resolvePaths and resolveRoot only compute paths; ensurePrivateDirs is the one
 * that writes to disk.
 */
#include "sync/state_home.h"

#include "base/filepath.h"
#include "base/private_file.h"
#include "sync/local_sync_env.h"

namespace vantle::sync {

Result<bus::Paths> resolvePaths(std::string_view home, const EnvironmentLookup& env) {
  std::string chosen(home);
  // The environment is consulted only when no home was given and env holds a callable.
  if (chosen.empty() && env) chosen = env("VANTLE_HOME");
  return bus::ResolvePaths(chosen);
}

Result<std::string> resolveRoot(std::string_view root) {
  if (!root.empty()) return bus::expandHome(root);
  Result<std::string> user_home = bus::UserHomeDir();
  if (!user_home) return Fail(user_home.error());
  return JoinPath(*user_home, kDefaultSyncRootName);
}

Status ensurePrivateDirs(const bus::Paths& paths) {
  const std::string sync = bus::localSyncDir(paths);
  const std::string metadata = JoinPath(sync, "metadata");
  for (const std::string& dir :
       {sync, metadata, JoinPath(metadata, "placements"), JoinPath(sync, "recovery")}) {
    // MkdirAll alone leaves an existing folder's mode as it was, so the mode is set explicitly
    // after it.
    if (Status made = MkdirAll(dir, 0700); !made) return made;
    if (Status set = SetDirModeNoFollow(dir, 0700); !set) return set;
  }
  return Ok();
}

}  // namespace vantle::sync
