// Whether a document of a full pass already stands on disk exactly as its
// last write left it, so that the pass neither fetches nor writes, journals
// or logs it again. Anything that is not plainly unchanged goes to the
// projection writer, which decides as it always does.
#ifndef VANTLE_SYNC_UNCHANGED_PROJECTION_H_
#define VANTLE_SYNC_UNCHANGED_PROJECTION_H_

#include <map>
#include <string>
#include <string_view>

#include "home/paths.h"
#include "sync/library_requests.h"
#include "sync/sync_state.h"

namespace vantle::sync {

// The check of one pass over one sync root; it remembers the folders it
// found acceptable, so each folder is looked at once per pass. Used by one
// caller at a time, who holds the sync lock.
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
  //     one link and mode 0444 whose SHA-256 is the rendered hash;
  //   - the placement's metadata file is there.
  // placement is the document's row in the state database.
  bool unchanged(const snapshotRow& row, std::string_view allocated_path,
                 const placementMeta& placement);

 private:
  // Whether the root and every folder between it and path are acceptable
  // ancestors (validateExistingPathComponent), remembered per folder.
  bool foldersAccepted(const std::string& path);
  // Whether the file at path is the user's read-only projection with exactly
  // the bytes whose SHA-256 is rendered_hash.
  static bool fileHoldsRendered(const std::string& path, std::string_view rendered_hash);

  std::string root_;
  const bus::Paths& paths_;
  std::map<std::string, bool> folders_;  // cleaned folder -> accepted
};

}  // namespace vantle::sync

#endif  // VANTLE_SYNC_UNCHANGED_PROJECTION_H_
