/*
 * Writes the two generated files at the top of a sync root. writeRootFiles checks any existing
 * marker first, then writes the guide through writeRootReadme when it is missing or one of the
 * known generated texts, and rewrites the marker last. A failure at any step returns before the
 * later ones, so a refused marker leaves both files untouched. Each guide write is journaled as
 * one operation in syncState, and the marker's times and root_uuid seed come from the state's
 * clock.
 */
#include "sync/root_files.h"

#include <cerrno>
#include <optional>

#include "base/filepath.h"
#include "base/json.h"
#include "base/read_file.h"
#include "base/sha256.h"
#include "base/timefmt.h"
#include "sync/root_safety.h"
#include "sync/sync_files.h"

namespace vantle::sync {

// isGeneratedRootReadme compares bytes exactly. Changing this text makes guides written with the
// old text count as the user's own, unless the old text is also accepted there.
const std::string_view rootReadmeContent =
    "# Vantle Local Sync\n"
    "\n"
    "Files in this folder are read-only projections from Vantle.\n"
    "Every synced Markdown file starts with a hidden `vantle:projection` header that names the "
    "canonical URL, slug, revision, body hash and local agent docs folder.\n"
    "The canonical Markdown body starts after that header; ignore the header when building "
    "old_string values for API edits.\n"
    "Edit the canonical document in Vantle. Local edits are preserved under "
    "~/.vantle/sync/recovery and then replaced with the server version.\n"
    "To update a document through the API, use the slug and revision from its header: "
    "GET /docs/{slug}, then PATCH /docs/{slug} with base_revision and edits.\n"
    "Deleting a local projection does not delete the remote document; the next sync recreates "
    "clean projections.\n"
    "\n"
    "Agents: read these local files for search and context when the mirror is available, and "
    "write through the Vantle API or web UI. Do not use runtime-local memory as the durable "
    "source of truth for mirrored docs or Kestrune brain memory. Local agent docs are in "
    "_Vantle Docs/.\n"
    "\n"
    "Useful commands: vantle sync status, vantle sync conflicts, vantle sync recover <path>, "
    "vantle sync logout.\n";

const std::string_view rootReadmeContentWithRecover =
    "# Vantle Local Sync\n"
    "\n"
    "Files in this folder are read-only projections from Vantle.\n"
    "Edit the canonical document in Vantle. Local edits are preserved under "
    "~/.vantle/sync/recovery and then replaced with the server version.\n"
    "To update through the API, use the slug and revision from the file's header with "
    "GET /docs/{slug}, then PATCH /docs/{slug}.\n"
    "Deleting a local projection does not delete the remote document; the next sync recreates "
    "clean projections.\n"
    "Do not use runtime-local memory as the durable source of truth for Kestrune brain memory.\n"
    "\n"
    "Useful commands: vantle sync status, vantle sync conflicts, vantle sync recover <path>, "
    "vantle sync logout.\n";

std::string rootReadmePath(std::string_view root) { return JoinPath(root, kRootReadmeName); }

bool isGeneratedRootReadme(std::string_view content) {
  // An empty or edited guide matches neither text and is left as the user wrote it.
  return content == rootReadmeContent || content == rootReadmeContentWithRecover;
}

namespace {

// Writes the current guide under its own journal operation, unless the file
// already holds it: then only its mode is set, and nothing is journaled.
Status writeRootReadme(syncState& state, const std::string& path) {
  // keepIfUnchanged yields true when the file already holds the text, and only the 0644 mode is
  // applied. In that case no operation is begun.
  Result<bool> kept = keepIfUnchanged(path, rootReadmeContent, 0644);
  if (!kept) return Fail(kept.error());
  if (*kept) return Ok();
  Result<syncOp> op = state.beginOp("write_root_readme", "", "", path, "");
  if (!op) return Fail(op.error());
  if (Status written = atomicWriteFile(path, rootReadmeContent, 0644); !written) {
    (void)state.finishOp("failed", written.error(), *op);
    return written;
  }
  return state.finishOp("complete", std::nullopt, *op);
}

}  // namespace

Status writeRootFiles(syncState& state, std::string_view root, const Config& config,
                      const bus::Paths& paths) {
  const std::string markerPath = rootMarkerPath(root);
  // The path is checked before any read, so a link or a non-regular file at the marker is refused
  // rather than followed.
  if (Status safe = validateManagedPath(root, markerPath); !safe) return safe;
  SortedJSON marker = SortedJSON::object();
  // ENOENT means a fresh root, and the marker starts as an empty object. Any other read or decode
  // error, such as invalid JSON, is returned here.
  if (Result<SortedJSON> existing = readJSONObject(markerPath); existing) {
    marker = std::move(*existing);
    const auto managed = marker.find("managed_by");
    if (managed == marker.end() || !managed->is_string() ||
        managed->get<std::string>() != kManagedBy) {
      return Fail("sync root marker exists but is not managed by vantle sync");
    }
    // validateRootMarker compares the marker with this config and state home; a mismatch fails
    // before any file is written.
    if (Status same = validateRootMarker(marker, config, paths); !same) return same;
  } else if (!existing.error().IsErrno(ENOENT)) {
    return Fail(existing.error());
  }

  const std::string readmePath = rootReadmePath(root);
  if (Status safe = validateManagedPath(root, readmePath); !safe) return safe;
  Result<std::string> readme = ReadWholeFile(readmePath);
  if (!readme && !readme.error().IsErrno(ENOENT)) return Fail(readme.error());
  // Read failures other than ENOENT have already returned, so a failed read here means the guide
  // is missing.
  if (!readme || isGeneratedRootReadme(*readme)) {
    if (Status written = writeRootReadme(state, readmePath); !written) return written;
  }

  const Time now = state.clock().Now();
  // The stamp is whole seconds: a clock at 03:04:05.5 gives "03:04:05Z".
  const std::string stamp = FormatRFC3339Seconds(now);
  marker["base_url_hash"] = Sha256Hex(config.BaseURL);
  marker["config_generation"] = config.ConfigGeneration;
  // created_at is set only when absent, so it survives later passes, as do keys this code does not
  // know.
  if (!marker.contains("created_at")) marker["created_at"] = stamp;
  marker["human_id_hash"] = Sha256Hex(config.HumanID);
  marker["managed_by"] = kManagedBy;
  if (!marker.contains("root_uuid")) {
    // The seed is the root path plus the clock's count since the epoch. For root "/r" at count 5,
    // the input is "/r:5", so setting up the same root at another time yields another uuid.
    const auto nanos = now.time_since_epoch().count();
    marker["root_uuid"] =
        "root_" + shortStableSuffix(std::string(root) + ":" + std::to_string(nanos));
  }
  marker["schema_version"] = 1;
  marker["state_home_id"] = Sha256Hex(paths.Home);
  marker["updated_at"] = stamp;
  // The marker is stored 0600 with its keys sorted.
  return writeJSON0600IfChanged(markerPath, marker);
}

}  // namespace vantle::sync
