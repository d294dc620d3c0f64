#include "sync/unchanged_projection.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/dir_list.h"
#include "base/filepath.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "sync/placement_metadata.h"
#include "sync/projection_file.h"
#include "sync/root_safety.h"
#include "sync/sync_files.h"
#include "sync/sync_http.h"

namespace vantle::sync {
namespace {

// The row promises what the placement recorded: revision and hash (both
// present), slug, section and the Kestrune identity that goes into the header.
bool rowMatchesPlacement(const snapshotRow& row, const placementMeta& p) {
  return row.Revision && *row.Revision == p.Revision && !row.ContentHash.empty() &&
         row.ContentHash == p.ContentHash && row.DocSlug == p.Slug && row.Section == p.Section &&
         row.KestruneOwnerHandle == p.KestruneOwnerHandle &&
         row.KestruneBotSlug == p.KestruneBotSlug &&
         row.KestruneBotLocalName == p.KestruneBotLocalName &&
         row.KestruneBotHandle == p.KestruneBotHandle &&
         row.KestruneBotAgentID == p.KestruneBotAgentID &&
         row.KestruneBrainContainerID == p.KestruneBrainContainerID &&
         row.KestruneBrainRootFolderID == p.KestruneBrainRootFolderID &&
         row.KestruneBrainNodeID == p.KestruneBrainNodeID;
}

// The largest projection file a pass writes: the header within its window,
// the blank line after it, and a body no larger than the response it came in.
constexpr size_t kMaxRenderedProjectionBytes = kProjectionHeaderWindow + 2 + kMaxSyncResponseBytes;

}  // namespace

unchangedProjectionCheck::unchangedProjectionCheck(std::string_view root, const bus::Paths& paths)
    : root_(CleanPath(root)), paths_(paths) {}

bool unchangedProjectionCheck::unchanged(const snapshotRow& row, std::string_view allocated_path,
                                         const placementMeta& placement) {
  if (!rowMatchesPlacement(row, placement)) return false;
  if (placement.Path.empty() || allocated_path != placement.Path ||
      allocated_path != placement.CanonicalPath) {
    return false;
  }
  if (placement.ProjectionFormatVersion != kProjectionFormatVersion ||
      placement.RenderedProjectionHash.empty()) {
    return false;
  }
  // A cleaned path names no "." or ".." as its last element, so it lies
  // within the root when its folder is the root or lies within it.
  const std::string path = CleanPath(placement.Path);
  if (!folderAccepted(DirName(path))) return false;
  return fileHoldsRendered(path, placement.RenderedProjectionHash) &&
         metadataFilePresent(placement.VisibleInstanceID);
}

bool unchangedProjectionCheck::folderAccepted(const std::string& dir) {
  if (auto known = folders_.find(dir); known != folders_.end()) return known->second;
  bool accepted = false;
  if (dir == root_) {
    accepted = static_cast<bool>(validateExistingPathComponent(root_, true));
  } else if (pathWithinRoot(root_, dir)) {
    // Its parent first (remembered too), then the folder itself. A missing
    // folder passes, as for the writer, but then holds no file to look at.
    accepted =
        folderAccepted(DirName(dir)) && static_cast<bool>(validateExistingPathComponent(dir, true));
  }
  folders_.emplace(dir, accepted);
  return accepted;
}

bool unchangedProjectionCheck::metadataFilePresent(std::string_view visible_id) {
  if (!metadataNames_) {
    metadataNames_.emplace();
    Result<std::pair<UniqueFd, std::vector<std::string>>> listed =
        ListDirectoryNoFollow(placementMetadataDir(paths_));
    if (listed) {
      for (std::string& name : listed->second) metadataNames_->insert(std::move(name));
    }
  }
  // The file's name as placementMetadataPath makes it.
  return metadataNames_->contains(encodePathID(visible_id) + ".json");
}

bool unchangedProjectionCheck::fileHoldsRendered(const std::string& path,
                                                 std::string_view rendered_hash) {
  // The rendered size is not recorded, but no projection is larger than its
  // header window and the largest body a response can carry: a larger file
  // was changed, and is not read.
  std::optional<ownFileContent> file = readOwnFileUpTo(path, kMaxRenderedProjectionBytes);
  return file && (file->info.st_mode & 07777) == 0444 && Sha256Hex(file->data) == rendered_hash;
}

}  // namespace vantle::sync
