#include "sync/unchanged_projection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/read_file.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "sync/placement_metadata.h"
#include "sync/projection_file.h"
#include "sync/root_safety.h"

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
  const std::string path = CleanPath(placement.Path);
  if (!pathWithinRoot(root_, path) || !foldersAccepted(path)) return false;
  if (!fileHoldsRendered(path, placement.RenderedProjectionHash)) return false;
  struct stat st;
  const std::string metadata = placementMetadataPath(paths_, placement.VisibleInstanceID);
  return ::lstat(metadata.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool unchangedProjectionCheck::foldersAccepted(const std::string& path) {
  // The folders from the root down to the file's, as validateManagedPath
  // walks them.
  std::vector<std::string> folders = {root_};
  std::optional<std::string> rel = RelPath(root_, DirName(path));
  if (!rel) return false;
  std::string walked = root_;
  for (const std::string& element : SplitSlash(*rel)) {
    if (element.empty() || element == ".") continue;
    walked = JoinPath(walked, element);
    folders.push_back(walked);
  }
  for (const std::string& folder : folders) {
    auto known = folders_.find(folder);
    if (known == folders_.end()) {
      // A missing folder passes the writer's check but holds no file: the
      // file's own look below fails then.
      known = folders_.emplace(folder, static_cast<bool>(validateExistingPathComponent(folder, true)))
                  .first;
    }
    if (!known->second) return false;
  }
  return true;
}

bool unchangedProjectionCheck::fileHoldsRendered(const std::string& path,
                                                 std::string_view rendered_hash) {
  // Non-blocking, so that a FIFO put in the file's place cannot hang the pass.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !fileHasSingleLink(st) ||
      !fileOwnedByCurrentUser(st) || (st.st_mode & 07777) != 0444) {
    return false;
  }
  Result<std::string> data = ReadAll(fd.get(), path);
  return data && Sha256Hex(*data) == rendered_hash;
}

}  // namespace vantle::sync
