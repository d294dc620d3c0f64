/*
 * Finds the brain folder of a Kestrune bot in the local mirror and checks that it is safe to use
 * before returning it. FindKestruneBrainProjection reads the configuration and checks the root. It
 * then lists the placements recorded in the sync state and sorts them by path. For each placement
 * whose section and ids match, it maps the placement's path to its four-element brain folder with
 * kestruneBrainRootFromPlacement and walks that folder with validateKestruneBrainProjectionPath.
 * The first placement that passes decides the result, and SyncRootFingerprint stamps that result
 * with a hash of the root.
 */
#include "sync/kestrune_brain_lookup.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/sha256.h"
#include "base/workdir.h"
#include "sync/path_allocation.h"
#include "sync/root_safety.h"
#include "sync/sync_config.h"
#include "sync/sync_state.h"

namespace vantle::sync {
namespace {

constexpr std::string_view kBrainLookupSection = "kestrune-brains";

// ".", anything beginning with "..", or an absolute path: not strictly below.
bool brainLookupLeavesRoot(std::string_view rel) {
  // Callers pass a cleaned path, so the root itself shows up as "." and an escape shows up as a
  // leading "..".
  return rel == "." || rel.starts_with("..") || IsAbsPath(rel);
}

// A query id matches when empty or equal.
bool brainLookupIDMatches(const std::string& want, const std::string& have) {
  // An empty wanted id acts as a wildcard; for example, want "" and have "agent_x" match, but want
  // "agent_y" and have "agent_x" do not.
  return want.empty() || want == have;
}

}  // namespace

const Error& ErrKestruneBrainProjectionNotFound() {
  // The error is allocated once and never freed, so the reference stays valid even during static
  // destruction, and callers can compare errors by identity.
  static const Error* err = new Error("kestrune brain projection not found");
  return *err;
}

std::string SyncRootFingerprint(std::string_view root) {
  Result<std::string> absolute = AbsolutePath(root);
  // If the working directory cannot be read, the given root is cleaned as it stands. For example,
  // "/data/./sync//" becomes "/data/sync", and the result is "sha256:" followed by the hex hash of
  // that string.
  const std::string cleaned = absolute ? CleanPath(*absolute) : CleanPath(root);
  return "sha256:" + Sha256Hex(cleaned);
}

std::optional<kestruneBrainRoot> kestruneBrainRootFromPlacement(std::string_view root,
                                                                std::string_view placementPath) {
  if (root.empty() || placementPath.empty()) return std::nullopt;
  std::optional<std::string> rel = RelPath(root, placementPath);
  if (!rel) return std::nullopt;
  const std::string cleaned = CleanPath(*rel);
  if (brainLookupLeavesRoot(cleaned)) return std::nullopt;
  const std::vector<std::string> parts = SplitSlash(cleaned);
  // Worked example: root "/r" and path "/r/Kestrune/acme/bot/brain/AGENTS.md" give parts Kestrune,
  // acme, bot, brain, AGENTS.md. Parts 0 and 3 match, so Relative becomes
  // "Kestrune/acme/bot/brain" and any deeper parts are dropped.
  if (parts.size() < 4 || parts[0] != kKestruneFolder || parts[3] != "brain") return std::nullopt;
  kestruneBrainRoot out;
  out.Relative = parts[0] + "/" + parts[1] + "/" + parts[2] + "/" + parts[3];
  // Absolute is built from the root as given rather than from the cleaned form, so a trailing
  // slash on root only passes through JoinPath.
  out.Absolute = JoinPath(root, out.Relative);
  return out;
}

Status validateKestruneBrainProjectionPath(std::string_view root, std::string_view brainPath) {
  std::optional<std::string> rel = RelPath(root, brainPath);
  if (!rel) {
    return Fail("Rel: can't make " + std::string(brainPath) + " relative to " +
                std::string(root));
  }
  const std::string cleaned = CleanPath(*rel);
  if (brainLookupLeavesRoot(cleaned)) {
    return Fail("kestrune brain projection is outside sync root: " + std::string(brainPath));
  }
  // The walk starts at the root, which is not itself examined; ensureSafeRoot covers the root in
  // the lookup.
  std::string current = CleanPath(root);
  for (const std::string& part : SplitSlash(cleaned)) {
    if (part.empty() || part == ".") continue;
    current = JoinPath(current, part);
    struct stat info;
    // lstat does not follow links, so a link on the way is seen as a link and not as its target. A
    // missing element fails here, for example with "lstat PATH: No such file or directory".
    if (::lstat(current.c_str(), &info) != 0) return Fail(Error::Errno(errno, "lstat", current));
    // The link test comes before the directory test, so a link to a folder is reported as a link.
    if (S_ISLNK(info.st_mode)) {
      return Fail("kestrune brain projection refuses symlink: " + current);
    }
    if (!S_ISDIR(info.st_mode)) {
      return Fail("kestrune brain projection path is not a directory: " + current);
    }
    // The mask 022 covers the group-write and other-write bits, so 0775 fails here and 0755
    // passes.
    if ((info.st_mode & 022) != 0) {
      return Fail("kestrune brain projection path is group/world writable: " + current);
    }
    if (!fileOwnedByCurrentUser(info)) {
      return Fail("kestrune brain projection path is owned by another user: " + current);
    }
  }
  return Ok();
}

Result<KestruneBrainProjection> FindKestruneBrainProjection(const Context& /*ctx*/,
                                                           const KestruneBrainQuery& query) {
  // Configuration and root checks come before the state is opened; any failure in these steps is
  // returned to the caller, unlike the per-placement problems below, which are skipped.
  Result<bus::Paths> paths = resolvePaths(query.Options.Home);
  if (!paths) return Fail(paths.error());
  Result<Config> config = readConfig(*paths);
  if (!config) return Fail(config.error());
  const std::string& root = config->Root;
  if (Status safe = ensureSafeRoot(root); !safe) return Fail(safe.error());
  if (Status owned = validateRootOwnership(root, *config, *paths); !owned) {
    return Fail(owned.error());
  }
  std::vector<placementMeta> placements;
  {
    Result<syncState> state = openSyncState(*paths);
    if (!state) return Fail(state.error());
    // The state is closed as soon as the listing returns, before any file-system checks. The
    // result of Close is ignored, and a listing error is returned only after the close.
    Result<std::vector<placementMeta>> listed = state->listPlacements();
    (void)state->Close();
    if (!listed) return Fail(listed.error());
    placements = std::move(*listed);
  }
  // Sorting by path makes the choice independent of listing order. With reviewer and writer
  // brains, an empty query always yields ".../reviewer/brain", because "reviewer" sorts before
  // "writer".
  std::stable_sort(placements.begin(), placements.end(),
                   [](const placementMeta& a, const placementMeta& b) { return a.Path < b.Path; });
  for (const placementMeta& placement : placements) {
    if (placement.Section != kBrainLookupSection) continue;
    if (!brainLookupIDMatches(query.BotAgentID, placement.KestruneBotAgentID) ||
        !brainLookupIDMatches(query.ContainerID, placement.KestruneBrainContainerID) ||
        !brainLookupIDMatches(query.RootFolderID, placement.KestruneBrainRootFolderID)) {
      continue;
    }
    // Several placements of one bot, for example AGENTS and Notes, map to the same brain folder,
    // so the folder may be validated more than once.
    std::optional<kestruneBrainRoot> brain = kestruneBrainRootFromPlacement(root, placement.Path);
    if (!brain || !pathWithinRoot(root, brain->Absolute)) continue;
    if (!validateKestruneBrainProjectionPath(root, brain->Absolute)) continue;
    KestruneBrainProjection out;
    // This gives the same value as brain->Absolute.
    out.BrainPath = JoinPath(root, brain->Relative);
    out.RelativePath = brain->Relative;
    // The workspace id is never matched against anything; it is only echoed back from the query.
    out.WorkspaceID = query.WorkspaceID;
    out.ContainerID = placement.KestruneBrainContainerID;
    out.RootFolderID = placement.KestruneBrainRootFolderID;
    out.BotAgentID = placement.KestruneBotAgentID;
    out.BotHandle = placement.KestruneBotHandle;
    out.BotSlug = placement.KestruneBotSlug;
    out.UpdatedAt = placement.UpdatedAt;
    out.Root = root;
    out.RootFingerprint = SyncRootFingerprint(root);
    return out;
  }
  return Fail(ErrKestruneBrainProjectionNotFound());
}

}  // namespace vantle::sync
