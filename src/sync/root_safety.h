// The checks that keep library sync inside a safe sync root: the root itself
// (no link, a folder nobody else may write, the user's own), its ownership
// marker (this service, this account, this state home), and every managed
// path written, read or removed below it. Every check looks without
// following a symbolic link; nothing is repaired.
#ifndef VANTLE_SYNC_ROOT_SAFETY_H_
#define VANTLE_SYNC_ROOT_SAFETY_H_

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"
#include "home/paths.h"
#include "sync/sync_config.h"

namespace vantle::sync {

// The name of the root marker in the sync root.
inline constexpr std::string_view kRootMarkerName = ".vantle-sync-root.json";
// The value of "managed_by" in the marker and the docs manifest.
inline constexpr std::string_view kManagedBy = "vantle sync";

// The root marker's path: <root>/.vantle-sync-root.json.
std::string rootMarkerPath(std::string_view root);

// Creates a missing root (with missing parents, mode 0755 before the umask,
// no mode set afterwards) and checks it, with root cleaned first: "sync root
// refuses symlink: ROOT", "sync root is not a directory: ROOT", "sync root is
// group/world writable: ROOT", "sync root is owned by another user: ROOT".
// Other failures of looking or creating are returned unchanged.
Status ensureSafeRoot(std::string_view root);

// Accepts a root without marker; otherwise reads the marker as a JSON object
// (read and decode errors unchanged), refuses one whose "managed_by" is not
// the text "vantle sync" ("sync root marker exists but is not managed by
// vantle sync"), and compares it with validateRootMarker.
Status validateRootOwnership(std::string_view root, const Config& config,
                             const bus::Paths& paths);

// For "base_url_hash", "human_id_hash" and "state_home_id", in this order: a
// marker value that is a non-empty text and differs from the expected hash
// (of config's base_url, of its human_id, of paths.Home) fails with "sync
// root belongs to a different account, server, or VANTLE_HOME (KEY
// mismatch)"; a missing, empty or non-text value passes.
Status validateRootMarker(const SortedJSON& marker, const Config& config,
                          const bus::Paths& paths);

// True when path lies strictly inside root, both cleaned lexically: not the
// root itself, not above it ("..", "../x"), and relative to it.
bool pathWithinRoot(std::string_view root, std::string_view path);

// Checks a path about to be written, read or removed, both cleaned: a target
// not within root fails with "managed path escapes sync root: TARGET"; then
// the root and each folder between it and the target are checked as
// ancestors and the target as a target (validateExistingPathComponent); the
// first failure is returned.
Status validateManagedPath(std::string_view root, std::string_view target);

// Checks one existing element, looked at without following a link: missing
// passes; a link fails with "managed path refuses symlink: PATH"; an ancestor
// must be a folder ("managed path ancestor is not a directory: PATH") nobody
// else may write ("managed path ancestor is group/world writable: PATH"); a
// target must be a regular file ("managed path target is not a regular file:
// PATH") with one link ("managed path target has multiple hard links: PATH")
// owned by the user ("managed path target is owned by another user: PATH").
Status validateExistingPathComponent(std::string_view path, bool isAncestor);

// True when info's owner is the process's effective user.
bool fileOwnedByCurrentUser(const struct stat& info);
// True when info reports exactly one link.
bool fileHasSingleLink(const struct stat& info);

}  // namespace vantle::sync

#endif  // VANTLE_SYNC_ROOT_SAFETY_H_
