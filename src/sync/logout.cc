/*
 * Logs a device out and purges the local mirror. Logout resolves the paths, takes the sync lock
 * and runs its steps in a lambda, so the lock is closed on every way out. It reads the
 * configuration and credentials, revokes the device, purges when asked, and deletes
 * credentials.json before config.json. purgeLocalProjections handles each placement row through
 * purgeOnePlacement and clears the placement state in the database. It then removes the metadata
 * and ops folders and two status files, and removeGeneratedRootFiles and removeEmptySyncDirs tidy
 * the root. A missing file or folder counts as nothing to do throughout.
 */
#include "sync/logout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/dir_list.h"
#include "base/filepath.h"
#include "base/json.h"
#include "base/private_file.h"
#include "base/read_file.h"
#include "base/unicode_space.h"
#include "sync/agent_docs.h"
#include "sync/full_pass.h"
#include "sync/local_sync_env.h"
#include "sync/login.h"
#include "sync/placement_metadata.h"
#include "sync/projection_writer.h"
#include "sync/recoveries.h"
#include "sync/root_files.h"
#include "sync/root_safety.h"
#include "sync/sync_config.h"
#include "sync/sync_files.h"
#include "sync/sync_lock.h"
#include "sync/sync_state.h"

namespace vantle::sync {
namespace {

// The files of the local agent docs folder the purge removes, in order.
constexpr std::array<std::string_view, 8> kPurgedAgentDocFiles = {
    "README.md",         "llms.txt",         "local-sync.txt", "reference.txt",
    "notifications.txt", "registration.txt", "messages.txt",   ".vantle-agent-docs.json"};

// The top folders whose empty subtrees the purge removes, in order.
constexpr std::array<std::string_view, 4> kPurgedTopFolders = {"My Files", "Shared With Me",
                                                               "Team Wiki", "Kestrune"};

// Deletes path; true when a file was there.
Result<bool> logoutRemoveIfPresent(const std::string& path) {
  // unlink fails on a directory, so a folder at path is never deleted here. Any failure other than
  // ENOENT is returned with path.
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(Error::Errno(errno, "remove", path));
}

// True when object holds the text value under key.
bool logoutTextIs(const SortedJSON& object, const char* key, std::string_view value) {
  auto it = object.find(key);
  // A key holding a number or an object never matches, so a marker whose managed_by is not text is
  // left alone.
  return it != object.end() && it->is_string() && it->get<std::string>() == value;
}

// Removes dir and everything in it, never following a link; missing is fine.
Status logoutRemoveTree(const std::string& dir) {
  std::error_code ec;
  // The error_code form does not throw; a missing dir removes nothing and reports no error.
  std::filesystem::remove_all(dir, ec);
  if (ec) return Fail(Error::Errno(ec.value(), "remove", dir));
  return Ok();
}

// One placement's file: deleted when clean, saved as a recovery when dirty.
Status purgeOnePlacement(syncState& state, std::string_view root, const bus::Paths& paths,
                         const placementMeta& placement, purgeCounts& counts) {
  // The path is checked against the root before it is read, so a placement recorded outside the
  // root stops the purge instead of being read or deleted.
  if (Status managed = validateManagedPath(root, placement.Path); !managed) return managed;
  Result<std::string> data = ReadWholeFile(placement.Path);
  if (!data) {
    // A file already gone has nothing to delete or save, and neither count moves.
    if (data.error().IsErrno(ENOENT)) return Ok();
    return Fail(data.error());
  }
  const std::string expected = placementBodyContentHash(placement);
  // A placement without a recorded hash is treated as edited: it is saved as a recovery and never
  // deleted. An edited file likewise fails the hash match, is saved, stays in place, and adds 1 to
  // recoveries.
  if (expected.empty() || !localProjectionMatchesHash(*data, expected)) {
    if (Status saved = preserveRecovery(state, placement.VisibleInstanceID, placement.Slug,
                                        placement.Path, paths, kRecoveryLocalDirtyBeforePurge,
                                        *data);
        !saved) {
      return saved;
    }
    ++counts.recoveries;
    return Ok();
  }
  // The journal entry is opened before the deletion. If the removal fails, the entry is finished
  // as failed and finishOp's own error is dropped, so the removal error is the one returned.
  Result<syncOp> op = state.beginOp(kOpPurgeProjection, placement.VisibleInstanceID,
                                    placement.Slug, placement.Path, placement.LastSeenSnapshot);
  if (!op) return Fail(op.error());
  if (Status removed = RemoveFileIfPresent(placement.Path); !removed) {
    (void)state.finishOp("failed", removed.error(), *op);
    return removed;
  }
  // A failed finish returns before the count, so removed counts only entries finished as complete.
  if (Status finished = state.finishOp("complete", std::nullopt, *op); !finished) {
    return finished;
  }
  ++counts.removed;
  return Ok();
}

}  // namespace

// Keys that may be left out appear only when set. A purge with 0 removed and 2 saved gives
// removed, serverRevoked, purgedLocal and recoveriesPreserved.
OrderedJSON logoutResultJSON(const LogoutResult& result) {
  OrderedJSON out = OrderedJSON::object();
  out["removed"] = result.Removed;
  out["serverRevoked"] = result.ServerRevoked;
  if (result.PurgedLocal) out["purgedLocal"] = true;
  if (result.ProjectionsRemoved != 0) out["projectionsRemoved"] = result.ProjectionsRemoved;
  if (result.RecoveriesPreserved != 0) out["recoveriesPreserved"] = result.RecoveriesPreserved;
  return out;
}

Status revokeCurrentDevice(const Context& ctx, const SyncHTTPClient& client,
                           std::string_view base_url, std::string_view key) {
  HTTPRequest request;
  request.Method = "DELETE";
  request.URL = trimBaseURL(base_url) + "/auth/library-sync/current-device";
  request.Headers = {{"Authorization", "Bearer " + std::string(key)}};
  Result<HTTPResponse> response = client.Do(ctx, request);
  if (!response) return Fail(response.error());
  // Only 200 counts as revoked; any other status fails with the cleaned body text.
  if (response->Status == 200) return Ok();
  return Fail("library sync logout revoke failed: HTTP " + std::to_string(response->Status) +
              " " + errorBodyText(response->Body));
}

Status Logout(const Context& ctx, const SyncOptions& options, LogoutResult& result) {
  // result is reset first, so values left by the caller never show up after an early error.
  result = LogoutResult{};
  Result<bus::Paths> paths = resolvePaths(options.Home);
  if (!paths) return Fail(paths.error());
  Result<syncLock> lock = acquireSyncLock(*paths);
  if (!lock) return Fail(lock.error());
  // The lambda lets every return fall through to the lock Close below. Close's own error is
  // dropped and the steps' status returned.
  Status done = [&]() -> Status {
    Result<Config> config = readConfig(*paths);
    Result<Credentials> credentials = readCredentials(*paths);
    // The revocation needs a readable configuration. A purge without one fails: a missing file
    // with its own text, other errors unchanged. Without PurgeLocal, an unreadable configuration
    // skips the revocation and the deletion still runs. Unreadable credentials also skip it.
    if (options.PurgeLocal || config) {
      if (!config) {
        if (config.error().IsErrno(ENOENT)) {
          return Fail("cannot purge local projections because library sync is not configured");
        }
        return Fail(config.error());
      }
      if (credentials) {
        const std::shared_ptr<const SyncHTTPClient> client =
            syncHTTPClientOr(options.HTTPClient, kSyncLoginRequestLimit);
        // A failed revocation only leaves ServerRevoked false; the logout goes on.
        result.ServerRevoked =
            revokeCurrentDevice(ctx, *client, config->BaseURL, credentials->APIKey).has_value();
      }
    }
    if (options.PurgeLocal) {
      // config is readable here, because PurgeLocal forced the check above.
      Result<purgeCounts> purged = purgeLocalProjections(ctx, config->Root, *paths);
      if (!purged) return Fail(purged.error());
      result.PurgedLocal = true;
      result.ProjectionsRemoved = purged->removed;
      result.RecoveriesPreserved = purged->recoveries;
    }
    // Credentials go first, then the configuration. Removed turns true if either existed, and an
    // error stops before the next file.
    for (const std::string& path : {credentialsPath(*paths), configPath(*paths)}) {
      Result<bool> removed = logoutRemoveIfPresent(path);
      if (!removed) return Fail(removed.error());
      if (*removed) result.Removed = true;
    }
    return Ok();
  }();
  (void)lock->Close();
  return done;
}

Result<purgeCounts> purgeLocalProjections(const Context& ctx, std::string_view root_text,
                                          const bus::Paths& paths) {
  // A blank root is refused before anything is read or removed.
  if (TrimUnicodeSpace(root_text).empty()) {
    return Fail("cannot purge local projections without a sync root");
  }
  const std::string root = CleanPath(root_text);
  struct stat info {};
  // A missing root only has its placement state reset, with zero counts; no status or root files
  // are touched.
  if (::lstat(root.c_str(), &info) != 0) {
    if (errno != ENOENT) return Fail(Error::Errno(errno, "lstat", root));
    if (Status reset = resetProjectionState(ctx, paths); !reset) return Fail(reset.error());
    return purgeCounts{};
  }
  // lstat reports the link itself, so a root that is a symlink is refused, not followed.
  if (S_ISLNK(info.st_mode)) return Fail("sync root refuses symlink: " + root);
  if (!S_ISDIR(info.st_mode)) return Fail("sync root is not a directory: " + root);

  Result<syncState> state = openSyncState(paths);
  if (!state) return Fail(state.error());
  // Placements without a path are skipped. The first failing placement ends the lambda before
  // resetProjectionState, so the rows stay, and the database is closed either way.
  Result<purgeCounts> counts = [&]() -> Result<purgeCounts> {
    Result<std::vector<placementMeta>> placements = state->listPlacements();
    if (!placements) return Fail(placements.error());
    purgeCounts out;
    for (const placementMeta& placement : *placements) {
      if (placement.Path.empty()) continue;
      if (Status one = purgeOnePlacement(*state, root, paths, placement, out); !one) {
        return Fail(one.error());
      }
    }
    if (Status cleared = state->resetProjectionState(); !cleared) return Fail(cleared.error());
    return out;
  }();
  (void)state->Close();
  // After a failure, the folders and files below are left as they are.
  if (!counts) return counts;

  if (Status removed = logoutRemoveTree(placementMetadataDir(paths)); !removed) {
    return Fail(removed.error());
  }
  if (Status removed = logoutRemoveTree(JoinPath(bus::localSyncDir(paths), "ops")); !removed) {
    return Fail(removed.error());
  }
  for (const std::string& path : {lastSyncAtPath(paths), unsupportedSectionsPath(paths)}) {
    if (Status removed = RemoveFileIfPresent(path); !removed) return Fail(removed.error());
  }
  if (Status generated = removeGeneratedRootFiles(root); !generated) {
    return Fail(generated.error());
  }
  // Runs last. It reports nothing, so leftover folders never fail the purge.
  removeEmptySyncDirs(root);
  return counts;
}

Status removeGeneratedRootFiles(std::string_view root) {
  // README.md is deleted only when its text is the generated guide; one the user wrote stays, and
  // any read error other than missing fails.
  const std::string readme = rootReadmePath(root);
  Result<std::string> content = ReadWholeFile(readme);
  if (!content) {
    if (!content.error().IsErrno(ENOENT)) return Fail(content.error());
  } else if (isGeneratedRootReadme(*content)) {
    if (Status removed = RemoveFileIfPresent(readme); !removed) return removed;
  }
  const std::string marker = rootMarkerPath(root);
  // The marker is deleted only when managed_by is kManagedBy; a marker that cannot be read or
  // parsed fails.
  Result<SortedJSON> doc = readJSONObject(marker);
  if (!doc) {
    if (!doc.error().IsErrno(ENOENT)) return Fail(doc.error());
  } else if (logoutTextIs(*doc, "managed_by", kManagedBy)) {
    if (Status removed = RemoveFileIfPresent(marker); !removed) return removed;
  }
  return removeGeneratedLocalAgentDocs(root);
}

Status removeGeneratedLocalAgentDocs(std::string_view root) {
  const std::string manifest = localAgentDocsMarkerPath(root);
  if (Status managed = validateManagedPath(root, manifest); !managed) return managed;
  Result<SortedJSON> doc = readJSONObject(manifest);
  if (!doc) {
    if (doc.error().IsErrno(ENOENT)) return Ok();
    return Fail(doc.error());
  }
  // Both keys must match. Otherwise the folder is left untouched and the call still succeeds.
  if (!logoutTextIs(*doc, "managed_by", kManagedBy) ||
      !logoutTextIs(*doc, "kind", kLocalAgentDocsKind)) {
    return Ok();
  }
  const std::string folder = localAgentDocsRoot(root);
  // Only the listed names are deleted, each checked against the root first. A file the user added
  // keeps the folder non-empty, so the rmdir below fails and is ignored.
  for (std::string_view name : kPurgedAgentDocFiles) {
    const std::string path = JoinPath(folder, name);
    if (Status managed = validateManagedPath(root, path); !managed) return managed;
    if (Status removed = RemoveFileIfPresent(path); !removed) return removed;
  }
  (void)::rmdir(folder.c_str());
  return Ok();
}

void removeEmptySyncDirs(std::string_view root) {
  for (std::string_view top : kPurgedTopFolders) removeEmptyDirTree(JoinPath(root, top), root);
}

void removeEmptyDirTree(std::string_view dir_text, std::string_view root) {
  const std::string dir(dir_text);
  struct stat self {};
  // A missing path, a link or a file ends the walk, and so does an unreadable folder, which is
  // then not removed.
  if (::lstat(dir.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return;
  Result<std::vector<std::string>> names = ReadDirectoryNames(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    const std::string child = JoinPath(dir, name);
    struct stat info {};
    // Only real subfolders are entered, so a link is neither followed nor removed. A file keeps
    // its folder non-empty, and that folder's rmdir, like each ancestor's, fails quietly.
    if (::lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      removeEmptyDirTree(child, root);
    }
  }
  // Comparing cleaned paths catches "root/" against "root", so removeEmptyDirTree(root, root)
  // prunes the children but keeps root.
  if (CleanPath(dir) == CleanPath(root)) return;
  (void)::rmdir(dir.c_str());
}

}  // namespace vantle::sync
