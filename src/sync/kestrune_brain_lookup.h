// The lookup of a Kestrune bot's brain folder in the mirror: among the
// recorded placements, the first brain document of the asked identity whose
// folder <root>/Kestrune/<owner>/<bot>/brain exists and is safe to use. It
// only reads (no sync lock, nothing written), except that the root check
// creates a missing sync root and opening the state database creates the
// state folders and the database.
#ifndef VANTLE_SYNC_KESTRUNE_BRAIN_LOOKUP_H_
#define VANTLE_SYNC_KESTRUNE_BRAIN_LOOKUP_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "sync/state_home.h"

namespace vantle::sync {

// What to look for. An empty id matches any placement.
struct KestruneBrainQuery {
  SyncOptions Options;       // only Home is used
  std::string WorkspaceID;   // not matched; copied into the result
  std::string BotAgentID;    // the placement's Kestrune bot agent id
  std::string ContainerID;   // the placement's brain container id
  std::string RootFolderID;  // the placement's brain root folder id
};

// The brain folder found, in this order.
struct KestruneBrainProjection {
  std::string BrainPath;     // the sync root joined with RelativePath
  std::string RelativePath;  // "Kestrune/<owner>/<bot>/brain"
  std::string WorkspaceID;   // from the query
  std::string ContainerID;
  std::string RootFolderID;
  std::string BotAgentID;
  std::string BotHandle;
  std::string BotSlug;
  Time UpdatedAt{};          // the placement's update time
  std::string Root;          // the sync root as configured
  std::string RootFingerprint;  // SyncRootFingerprint(Root)
};

// "kestrune brain projection not found": no placement qualifies. Tested by
// identity.
const Error& ErrKestruneBrainProjectionNotFound();

// The lookup: state home and configuration read, root checked (ensureSafeRoot,
// validateRootOwnership), placements listed (their errors returned); then,
// by path in byte order, the first placement of section "kestrune-brains"
// matching the query's ids whose brain folder lies strictly inside the root
// and passes validateKestruneBrainProjectionPath. Unusable placements are
// skipped silently; none left: ErrKestruneBrainProjectionNotFound().
Result<KestruneBrainProjection> FindKestruneBrainProjection(const Context& ctx,
                                                           const KestruneBrainQuery& query);

// "sha256:" and the SHA-256 (lower-case hex) of root made absolute (as given
// when the working directory cannot be read) and cleaned.
std::string SyncRootFingerprint(std::string_view root);

// A placement's brain folder: absolute (root joined with Relative) and
// relative to the root.
struct kestruneBrainRoot {
  std::string Absolute;
  std::string Relative;
};
// The brain folder a placement path lies in: its path relative to root,
// cleaned, must be strictly below root with at least four elements, the
// first "Kestrune" and the fourth "brain"; the first four make the folder.
// nullopt for an empty root or path or any other path.
std::optional<kestruneBrainRoot> kestruneBrainRootFromPlacement(std::string_view root,
                                                                std::string_view placementPath);

// Walks from below root down to brainPath without following links: every
// folder must exist (a failed look is returned unchanged) and be a folder,
// no link, not group/world writable, the user's own. A brain path not
// strictly inside root fails with "kestrune brain projection is outside sync
// root: PATH". The root itself is not examined.
Status validateKestruneBrainProjectionPath(std::string_view root, std::string_view brainPath);

}  // namespace vantle::sync

#endif  // VANTLE_SYNC_KESTRUNE_BRAIN_LOOKUP_H_
