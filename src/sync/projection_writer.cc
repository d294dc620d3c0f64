#include "sync/projection_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/filepath.h"
#include "base/private_file.h"
#include "base/read_file.h"
#include "base/sha256.h"
#include "sync/live_files.h"
#include "sync/placement_metadata.h"
#include "sync/projection_file.h"
#include "sync/recoveries.h"
#include "sync/root_safety.h"
#include "sync/sync_files.h"

namespace vantle::sync {
namespace {

// Whether something exists at path once links are followed; a dangling link
// does not. A failure other than a missing path is returned.
Result<bool> projectionPathExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(Error::Errno(errno, "stat", path));
}

// The bytes of the file at path; nullopt when it does not exist.
Result<std::optional<std::string>> readProjectionIfPresent(const std::string& path) {
  Result<std::string> data = ReadWholeFile(path);
  if (data) return std::optional<std::string>(std::move(*data));
  if (data.error().IsErrno(ENOENT)) return std::optional<std::string>();
  return Fail(data.error());
}

// held_by_other(path), or false without a holder to ask.
Result<bool> placementPathHeld(const placementPathHolder& held_by_other, const std::string& path) {
  if (!held_by_other) return false;
  return held_by_other(path);
}

// Removes the projection just written at path when it still holds exactly
// rendered; anything else there, or a failure, leaves it as it is.
void discardUnrecordedProjection(const std::string& path, const std::string& rendered) {
  Result<std::optional<std::string>> there = readProjectionIfPresent(path);
  if (!there || !*there || **there != rendered) return;
  (void)RemoveFileIfPresent(path);
}

void reachWriteHook(const projectionWriteHooks* hooks, std::string_view point) {
  if (hooks != nullptr && hooks->reached) hooks->reached(point);
}

placementMeta writtenPlacement(const snapshotRow& row, const projectionResponse& p,
                               const std::string& target, std::string_view allocated_path,
                               const std::string& rendered, std::string_view snapshot_id,
                               Time now) {
  placementMeta m;
  m.VisibleInstanceID = row.VisibleInstanceID;
  m.Slug = p.Slug;
  m.Section = row.Section;
  m.Path = target;
  m.CanonicalPath = allocated_path;
  m.ContentHash = p.ContentHash;
  // The hash the header carries: the service's when it is a lower-case hex
  // SHA-256, else the body's own, so that the dirty check can match it.
  m.BodyContentHash = projectionContentSHA256(p);
  m.RenderedProjectionHash = Sha256Hex(rendered);
  m.ProjectionFormatVersion = kProjectionFormatVersion;
  m.ETag = p.ETag;
  m.Revision = p.Revision;
  m.LastSeenSnapshot = snapshot_id;
  m.UpdatedAt = now;
  m.KestruneOwnerHandle = row.KestruneOwnerHandle;
  m.KestruneBotSlug = row.KestruneBotSlug;
  m.KestruneBotLocalName = row.KestruneBotLocalName;
  m.KestruneBotHandle = row.KestruneBotHandle;
  m.KestruneBotAgentID = row.KestruneBotAgentID;
  m.KestruneBrainContainerID = row.KestruneBrainContainerID;
  m.KestruneBrainRootFolderID = row.KestruneBrainRootFolderID;
  m.KestruneBrainNodeID = row.KestruneBrainNodeID;
  return m;
}

}  // namespace

bool localProjectionMatchesHash(std::string_view data, std::string_view expected_hash) {
  if (expected_hash.empty()) return false;
  return Sha256Hex(projectionBodyForDirtyCheckWithExpectedHash(data, expected_hash)) ==
         expected_hash;
}

bool projectionFileEdited(std::string_view data, const placementMeta& placement) {
  const std::string hash = placementBodyContentHash(placement);
  return !hash.empty() && !localProjectionMatchesHash(data, hash);
}

Result<bool> writeProjection(syncState& state, std::string_view root, std::string_view base_url,
                             std::string_view allocated_path, const bus::Paths& paths,
                             const snapshotRow& row, const projectionResponse& projection,
                             std::string_view snapshot_id, const projectionWriteHooks* hooks) {
  const std::string metadataPath = placementMetadataPath(paths, row.VisibleInstanceID);

  Result<std::optional<placementMeta>> stored = state.getPlacement(row.VisibleInstanceID);
  if (!stored) return Fail(stored.error());
  std::optional<placementMeta> previous = std::move(*stored);
  if (!previous) previous = readPlacementMetadata(metadataPath);
  const placementMeta none;
  const placementMeta& prev = previous ? *previous : none;

  const placementPathHolder heldByOther = [&state, &row](const std::string& path) {
    return state.placementPathHeldByOther(path, row.VisibleInstanceID);
  };
  Result<std::string> chosen =
      resolveProjectionTarget(allocated_path, row.VisibleInstanceID, previous, heldByOther);
  if (!chosen) return Fail(chosen.error());
  const std::string target = std::move(*chosen);
  if (Status safe = validateManagedPath(root, target); !safe) return Fail(safe.error());

  bool recovered = false;
  Result<std::optional<std::string>> existing = readProjectionIfPresent(target);
  if (!existing) return Fail(existing.error());
  if (*existing && projectionFileEdited(**existing, prev)) {
    if (Status saved = preserveRecovery(state, row.VisibleInstanceID, prev.Slug, target, paths,
                                        kRecoveryLocalDirtyBeforeOverwrite, **existing);
        !saved) {
      return Fail(saved.error());
    }
    recovered = true;
  }

  // A move: the previous file goes after the write. When another document's
  // placement holds the previous path by now, the file there is that
  // document's, neither an edit of ours nor ours to remove.
  bool removeOld = false;
  bool moving = !prev.Path.empty() && prev.Path != target;
  if (moving) {
    Result<bool> held = heldByOther(prev.Path);
    if (!held) return Fail(held.error());
    moving = !*held;
  }
  if (moving) {
    if (Status safe = validateManagedPath(root, prev.Path); !safe) return Fail(safe.error());
    Result<std::optional<std::string>> old = readProjectionIfPresent(prev.Path);
    if (!old) return Fail(old.error());
    if (*old) {
      removeOld = true;
      if (projectionFileEdited(**old, prev)) {
        if (Status saved = preserveRecovery(state, row.VisibleInstanceID, prev.Slug, prev.Path,
                                            paths, kRecoveryLocalDirtyBeforeMove, **old);
            !saved) {
          return Fail(saved.error());
        }
        recovered = true;
      }
    }
  }

  if (Status made = MkdirAll(DirName(target), 0755); !made) return Fail(made.error());

  Result<syncOp> op = state.beginOp(kOpWriteProjection, row.VisibleInstanceID, projection.Slug,
                                    target, snapshot_id);
  if (!op) return Fail(op.error());
  auto failOp = [&state, &op](const Error& err) -> Result<bool> {
    (void)state.finishOp("failed", err, *op);
    return Fail(err);
  };
  reachWriteHook(hooks, "op_begun");

  const std::string rendered = renderProjectionFile(base_url, projection, row);
  if (Status written = atomicWriteFile(target, rendered, 0444); !written) {
    return failOp(written.error());
  }
  reachWriteHook(hooks, "renamed");

  if (removeOld) (void)::unlink(prev.Path.c_str());

  // A projection whose placement cannot be recorded would be nobody's file:
  // the next write would take it for a stranger's and go to a sibling name,
  // one more file each time. It is ours and just written, so it is removed.
  auto failUnrecorded = [&](const Error& err) -> Result<bool> {
    discardUnrecordedProjection(target, rendered);
    return failOp(err);
  };
  const placementMeta placed = writtenPlacement(row, projection, target, allocated_path, rendered,
                                                snapshot_id, state.clock().Now());
  if (Status written = writePlacementMetadata(metadataPath, placed); !written) {
    return failUnrecorded(written.error());
  }
  reachWriteHook(hooks, "metadata_written");
  if (Status upserted = state.upsertPlacement(placed); !upserted) {
    return failUnrecorded(upserted.error());
  }
  reachWriteHook(hooks, "row_written");

  if (Status finished = state.finishOp("complete", std::nullopt, *op); !finished) {
    return Fail(finished.error());
  }

  writeSyncRuntimeLog(
      "info", "sync.projection.header_written",
      {{"slug", projection.Slug}, {"revision", projection.Revision}, {"path", target}}, paths,
      state.clock());
  if (recovered) {
    writeSyncRuntimeLog("info", "sync.recovery.local_dirty_restored",
                        {{"slug", projection.Slug}, {"path", target}}, paths, state.clock());
  }
  return recovered;
}

Result<std::string> resolveProjectionTarget(std::string_view allocated_path,
                                            std::string_view visible_id,
                                            const std::optional<placementMeta>& previous,
                                            const placementPathHolder& held_by_other) {
  const std::string allocated(allocated_path);
  const placementMeta none;
  const placementMeta& prev = previous ? *previous : none;
  if (!prev.Path.empty() && prev.Path == allocated) return allocated;
  if (!prev.Path.empty() && allocated == prev.CanonicalPath) {
    Result<bool> there = projectionPathExists(prev.Path);
    if (!there) return Fail(there.error());
    if (*there) {
      Result<bool> held = placementPathHeld(held_by_other, prev.Path);
      if (!held) return Fail(held.error());
      if (!*held) return prev.Path;
    }
  }
  if (!prev.Path.empty() || prev.ContentHash.empty()) {
    Result<bool> taken = projectionPathExists(allocated);
    if (!taken) return Fail(taken.error());
    if (!*taken) return allocated;
  }
  return firstAvailableSibling(allocated, visible_id, held_by_other);
}

Result<std::string> firstAvailableSibling(std::string_view path, std::string_view visible_id,
                                          const placementPathHolder& held_by_other) {
  const std::string_view ext = pathExtension(path);
  const std::string rest =
      std::string(path.substr(0, path.size() - ext.size())) + "-" + shortStableSuffix(visible_id);
  for (std::int64_t n = 1;; ++n) {
    std::string candidate = rest;
    if (n > 1) candidate += "-" + std::to_string(n);
    candidate += ext;
    Result<bool> taken = projectionPathExists(candidate);
    if (!taken) return Fail(taken.error());
    if (*taken) continue;
    Result<bool> held = placementPathHeld(held_by_other, candidate);
    if (!held) return Fail(held.error());
    if (!*held) return candidate;
  }
}

absentRemoval removeAbsentPlacements(syncState& state, std::string_view root,
                                     std::string_view snapshot_id,
                                     const std::map<std::string, snapshotRow>& seen,
                                     const std::set<std::string>& authoritative,
                                     const bus::Paths& paths) {
  absentRemoval out;
  // Where every placement is, listed cheaply: most are seen and need no more.
  Result<std::vector<placementLocation>> located = state.listPlacementLocations();
  if (!located) {
    out.error = located.error();
    return out;
  }
  // The paths of the documents still in the snapshot: a file at one of them
  // is that document's (written by this pass, perhaps), whatever an absent
  // placement recorded there.
  std::set<std::string> seenPaths;
  for (const placementLocation& l : *located) {
    if (seen.contains(l.VisibleInstanceID) && !l.Path.empty()) seenPaths.insert(l.Path);
  }
  for (const placementLocation& l : *located) {
    if (seen.contains(l.VisibleInstanceID) || !authoritative.contains(l.Section)) continue;
    Result<std::optional<placementMeta>> row = state.getPlacement(l.VisibleInstanceID);
    if (!row) {
      out.error = row.error();
      return out;
    }
    if (!*row) continue;
    const placementMeta& p = **row;
    if (Status safe = validateManagedPath(root, p.Path); !safe) {
      out.error = safe.error();
      return out;
    }
    std::optional<std::string> data;
    if (!seenPaths.contains(p.Path)) {
      Result<std::optional<std::string>> read = readProjectionIfPresent(p.Path);
      if (!read) {
        out.error = read.error();
        return out;
      }
      data = std::move(*read);
    }
    if (data) {
      if (projectionFileEdited(*data, p)) {
        if (Status saved = preserveRecovery(state, p.VisibleInstanceID, p.Slug, p.Path, paths,
                                            kRecoveryLocalDirtyBeforeAbsentRemoval, *data);
            !saved) {
          out.error = saved.error();
          return out;
        }
        ++out.recoveries;
      }
      Result<syncOp> op = state.beginOp(kOpRemoveAbsentProjection, p.VisibleInstanceID, p.Slug,
                                        p.Path, snapshot_id);
      if (!op) {
        out.error = op.error();
        return out;
      }
      if (Status removed = RemoveFileIfPresent(p.Path); !removed) {
        Error err = removed.error();
        (void)state.finishOp("failed", err, *op);
        out.error = err;
        return out;
      }
      if (Status finished = state.finishOp("complete", std::nullopt, *op); !finished) {
        out.error = finished.error();
        return out;
      }
      ++out.removed;
    }
    if (Status deleted = state.deletePlacement(p.VisibleInstanceID); !deleted) {
      out.error = deleted.error();
      return out;
    }
    (void)::unlink(placementMetadataPath(paths, p.VisibleInstanceID).c_str());
  }
  return out;
}

Status replayIncompleteOps(syncState& state, std::string_view root) {
  Result<std::vector<syncOp>> ops = state.listPendingOps();
  if (!ops) return Fail(ops.error());
  for (const syncOp& op : *ops) {
    if (op.Kind != kOpWriteProjection || op.VisibleID.empty() || op.Path.empty()) continue;
    if (Status safe = validateManagedPath(root, op.Path); !safe) return safe;
    Result<std::optional<std::string>> data = readProjectionIfPresent(op.Path);
    if (!data) return Fail(data.error());
    if (!*data) continue;
    if (Status saved = preserveRecovery(state, op.VisibleID, op.Slug, op.Path, state.paths(),
                                        kRecoveryIncompleteWriteReplayed, **data);
        !saved) {
      return saved;
    }
    if (Status removed = RemoveFileIfPresent(op.Path); !removed) return removed;
  }
  return state.markUnfinishedOpsReplayChecked();
}

}  // namespace vantle::sync
