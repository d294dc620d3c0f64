#include "sync/projection_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/private_file.h"
#include "base/read_file.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "sync/live_files.h"
#include "sync/placement_metadata.h"
#include "sync/projection_file.h"
#include "sync/recoveries.h"
#include "sync/root_safety.h"
#include "sync/sync_files.h"

namespace vantle::sync {
namespace {

// How much of a local file the dirty check holds in memory at a time.
constexpr size_t kProjectionHashPiece = 256 * 1024;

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

// The file at path open for reading, so that it can be checked and copied a
// piece at a time; nullopt when it does not exist. Opened as a whole read
// opens it (non-blocking, so a FIFO put in its place cannot hang the
// writer); anything but a regular file is refused, as the root check refuses
// it, since it may have no end.
Result<std::optional<UniqueFd>> openProjectionIfPresent(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<UniqueFd>();
    return Fail(Error::Errno(errno, "open", path));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::Errno(errno, "stat", path));
  if (!S_ISREG(st.st_mode)) return Fail("managed path target is not a regular file: " + path);
  return std::optional<UniqueFd>(std::move(fd));
}

// Saves the file open at fd (the file at path) as a recovery for reason when
// it counts as edited against placement; whether it did.
Result<bool> preserveIfEdited(syncState& state, int fd, const std::string& path,
                              std::string_view visible_id, const placementMeta& placement,
                              const bus::Paths& paths, std::string_view reason) {
  Result<bool> edited = projectionFileEditedAt(fd, path, placement);
  if (!edited) return Fail(edited.error());
  if (!*edited) return false;
  if (Status saved =
          preserveRecoveryFromFile(state, visible_id, placement.Slug, path, paths, reason, fd);
      !saved) {
    return Fail(saved.error());
  }
  return true;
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

Result<bool> localProjectionFileMatchesHash(int fd, std::string_view path,
                                            std::string_view expected_hash) {
  if (expected_hash.empty()) return false;
  // The first piece holds the head that tells where the body starts (or the
  // whole of a shorter file); from there each piece goes to the hashes that
  // may decide.
  std::vector<char> piece(std::max<size_t>(kProjectionHashPiece, kProjectionDirtyCheckHeadBytes));
  projectionDirtyCheckStart start;
  Sha256Hasher whole;
  Sha256Hasher body;
  for (off_t at = 0;;) {
    Result<size_t> got = ReadFullAt(fd, at, piece.data(), piece.size(), path);
    if (!got) return Fail(got.error());
    const std::string_view bytes(piece.data(), *got);
    if (at == 0) start = findProjectionDirtyCheckStart(bytes);
    if (!start.recognised) whole.Update(bytes);
    if (start.recognised || start.framed) {
      const size_t skip = at == 0 ? start.bodyStart : 0;
      body.Update(bytes.substr(std::min(skip, bytes.size())));
    }
    if (*got < piece.size()) break;
    at += static_cast<off_t>(*got);
  }
  if (start.recognised) return body.HexDigest() == expected_hash;
  if (start.framed && body.HexDigest() == expected_hash) return true;
  return whole.HexDigest() == expected_hash;
}

Result<bool> projectionFileEditedAt(int fd, std::string_view path, const placementMeta& placement) {
  const std::string hash = placementBodyContentHash(placement);
  if (hash.empty()) return false;
  Result<bool> matches = localProjectionFileMatchesHash(fd, path, hash);
  if (!matches) return Fail(matches.error());
  return !*matches;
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
  Result<std::optional<UniqueFd>> existing = openProjectionIfPresent(target);
  if (!existing) return Fail(existing.error());
  if (*existing) {
    Result<bool> saved = preserveIfEdited(state, (*existing)->get(), target, row.VisibleInstanceID,
                                          prev, paths, kRecoveryLocalDirtyBeforeOverwrite);
    if (!saved) return Fail(saved.error());
    recovered = *saved;
    existing->reset();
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
    Result<std::optional<UniqueFd>> old = openProjectionIfPresent(prev.Path);
    if (!old) return Fail(old.error());
    if (*old) {
      removeOld = true;
      Result<bool> saved = preserveIfEdited(state, (*old)->get(), prev.Path, row.VisibleInstanceID,
                                            prev, paths, kRecoveryLocalDirtyBeforeMove);
      if (!saved) return Fail(saved.error());
      recovered = recovered || *saved;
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
    std::optional<UniqueFd> file;
    if (!seenPaths.contains(p.Path)) {
      Result<std::optional<UniqueFd>> opened = openProjectionIfPresent(p.Path);
      if (!opened) {
        out.error = opened.error();
        return out;
      }
      file = std::move(*opened);
    }
    if (file) {
      Result<bool> saved = preserveIfEdited(state, file->get(), p.Path, p.VisibleInstanceID, p,
                                            paths, kRecoveryLocalDirtyBeforeAbsentRemoval);
      file.reset();
      if (!saved) {
        out.error = saved.error();
        return out;
      }
      if (*saved) ++out.recoveries;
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
    Result<std::optional<UniqueFd>> file = openProjectionIfPresent(op.Path);
    if (!file) return Fail(file.error());
    if (!*file) continue;
    Status saved = preserveRecoveryFromFile(state, op.VisibleID, op.Slug, op.Path, state.paths(),
                                            kRecoveryIncompleteWriteReplayed, (*file)->get());
    file->reset();
    if (!saved) return saved;
    if (Status removed = RemoveFileIfPresent(op.Path); !removed) return removed;
  }
  return state.markUnfinishedOpsReplayChecked();
}

}  // namespace vantle::sync
