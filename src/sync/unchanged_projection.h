// Whether a document of a full pass already stands on disk exactly as its
// last write left it, so that the pass neither fetches nor writes, journals
// or logs it again. Anything that is not plainly unchanged goes to the
// projection writer, which decides as it always does.
#ifndef VANTLE_SYNC_UNCHANGED_PROJECTION_H_
#define VANTLE_SYNC_UNCHANGED_PROJECTION_H_

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "home/paths.h"
#include "sync/library_requests.h"
#include "sync/sync_state.h"

namespace vantle::sync {

// The check of one pass over one sync root. It remembers, for the rest of
// the pass, the folders it found acceptable and the names in the placement
// metadata folder (listed once), so that each document costs one look at its
// file. Used by one caller at a time, who holds the sync lock.
class unchangedProjectionCheck {
 public:
  unchangedProjectionCheck(std::string_view root, const bus::Paths& paths);

  // True when all of these hold, else false (never an error: the writer then
  // sees the document and reports what it finds):
  //   - the row has a revision and a non-empty content hash, both equal to
  //     the placement's, and the placement's slug, section and eight
  //     Kestrune identity values equal the row's docSlug, section and
  //     identity;
  //   - the allocated path is the placement's path and its canonical path;
  //   - the placement was written in the current header format and has a
  //     rendered hash;
  //   - the path lies inside the root, the root and every folder down to the
  //     file are folders (no link) nobody else may write, and the file,
  //     opened without following a link, is a regular file of the user with
  //     one link and mode 0444 whose SHA-256 is the rendered hash (a file
  //     larger than any projection a pass writes is not read);
  //   - the placement's metadata file was there when the check first looked.
  // placement is the document's row in the state database.
  bool unchanged(const snapshotRow& row, std::string_view allocated_path,
                 const placementMeta& placement);

 private:
  // Whether dir lies within the root (or is it) and it and every folder
  // between it and the root are acceptable ancestors
  // (validateExistingPathComponent); remembered per folder.
  bool folderAccepted(const std::string& dir);
  // Whether the metadata folder holds a file for visible_id.
  bool metadataFilePresent(std::string_view visible_id);
  // Whether the file at path is the user's read-only projection with exactly
  // the bytes whose SHA-256 is rendered_hash; a file larger than any
  // projection is not read.
  static bool fileHoldsRendered(const std::string& path, std::string_view rendered_hash);

  std::string root_;
  const bus::Paths& paths_;
  std::unordered_map<std::string, bool> folders_;                 // cleaned folder -> accepted
  std::optional<std::unordered_set<std::string>> metadataNames_;  // listed at first use
};

}  // namespace vantle::sync

#endif  // VANTLE_SYNC_UNCHANGED_PROJECTION_H_
