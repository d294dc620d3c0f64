// The generated files at the top of the sync root: the guide README.md for
// people and agents who open the folder, and the root marker that ties the
// folder to one service, one account and one state home.
#ifndef VANTLE_SYNC_ROOT_FILES_H_
#define VANTLE_SYNC_ROOT_FILES_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "home/paths.h"
#include "sync/sync_config.h"
#include "sync/sync_state.h"

namespace vantle::sync {

// The name of the root guide in the sync root.
inline constexpr std::string_view kRootReadmeName = "README.md";

// The current root guide (13 lines, ending in a newline).
extern const std::string_view rootReadmeContent;
// The guide earlier versions wrote (10 lines); still counts as generated.
extern const std::string_view rootReadmeContentWithRecover;

// <root>/README.md.
std::string rootReadmePath(std::string_view root);

// True when content is one of the two generated guides, byte for byte: a
// guide the user has not changed.
bool isGeneratedRootReadme(std::string_view content);

// Checks the root marker (a foreign or mismatching one fails: "sync root
// marker exists but is not managed by vantle sync", or validateRootMarker's
// text), writes README.md (0644) under a "write_root_readme" operation of
// state's journal when it is missing or generated (a user's own guide stays),
// then rewrites the marker (0600, keys sorted): base_url_hash,
// config_generation, created_at (kept), human_id_hash, managed_by, root_uuid
// (kept), schema_version, state_home_id, updated_at, and any other key kept.
// A file that already holds exactly its new bytes is not rewritten (nor
// journaled); only its mode is set. Times come from state's clock. Every path is checked with
// validateManagedPath first; the first failure is returned. The caller holds
// the sync lock and has checked the root (ensureSafeRoot).
Status writeRootFiles(syncState& state, std::string_view root, const Config& config,
                      const bus::Paths& paths);

}  // namespace vantle::sync

#endif  // VANTLE_SYNC_ROOT_FILES_H_
