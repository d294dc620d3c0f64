/*
 * Locates and vets the folder where a bot's brain is mirrored under the local sync root.
 * ResolveProjectionTarget reads the root from the sync config and requires it to be absolute and
 * to pass the trusted-directory check. It also requires the reference's relative path to be a
 * clean path strictly below that root. Two further checks follow. Every folder from the root down
 * to the brain must be a real, user-owned directory that group and others cannot write. A private,
 * read-only placement database must hold a row matching the reference's ids, the bot's handle and
 * name, and the path. The full validation runs the path check first; the hint runs the placement
 * check first and accepts a folder not yet created.
 */
#include "sync/brain_projection.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/filepath.h"
#include "base/sqlite.h"
#include "base/json.h"
#include "base/read_file.h"
#include "base/trusted_path.h"
#include "sync/local_sync_env.h"

namespace vantle::bus {

namespace {

// Filters by section and by the three ids bound as parameters 1 to 3; the seven columns are read
// by position below, path first.
constexpr std::string_view kPlacementQuery =
    "SELECT path, kestrune_bot_agent_id, kestrune_brain_container_id, "
    "kestrune_brain_root_folder_id, kestrune_bot_handle, kestrune_bot_slug, "
    "kestrune_bot_local_name FROM placements WHERE section = 'kestrune-brains' AND "
    "kestrune_bot_agent_id = ? AND kestrune_brain_container_id = ? AND "
    "kestrune_brain_root_folder_id = ?";

Error NotConfigured() { return Error("local sync root is not configured"); }
Error Outside() { return Error("brain projection is outside local sync root"); }
Error CouldNotRead() { return Error("could not read local sync placement state"); }

// The error of a relative path that cannot be made (both sides are absolute
// wherever this is called, so it does not happen in practice).
Error RelError(std::string_view base, std::string_view target) {
  return Error("Rel: can't make " + std::string(target) + " relative to " + std::string(base));
}

// ".", anything beginning with "..", or an absolute path: not strictly below.
bool LeavesRoot(std::string_view rel) {
  return rel == "." || rel.starts_with("..") || IsAbsPath(rel);
}

// What the full check and the hint share before they look at the folder: the
// sync root as configured and cleaned, and where the brain folder lies.
struct ProjectionTarget {
  // The root string as read from the config, before cleaning; placement paths are tried against
  // both this and the cleaned form.
  std::string ConfiguredRoot;
  std::string CleanRoot;
  std::string BrainFolder;
};

// Example: root "/s/" cleans to "/s", and RelativePath "a/b/c" gives "/s/a/b/c", whose relative
// path cleans back to "a/b/c" and matches. "a/../c" cleans to "c" and fails the match, and "../x"
// is refused as outside.
Result<ProjectionTarget> ResolveProjectionTarget(const Paths& paths, const BotRegistryEntry& bot) {
  if (!bot.BrainRef) return Fail("missing brain reference");
  const BotBrainRef& ref = *bot.BrainRef;
  if (Status s = validateBotBrainRef(bot.Handle, bot.Name, ref); !s) return Fail(s.error());
  Result<std::string> configured = readLocalSyncRoot(paths);
  if (!configured) return Fail(configured.error());
  std::string root = CleanPath(*configured);
  if (!IsAbsPath(root)) return Fail(NotConfigured());  // "" cleans to "."
  if (Status s = validateTrustedSearchPathDir(root, "local sync root"); !s) {
    return Fail(s.error());
  }
  std::string brain = JoinPath(root, ref.RelativePath);
  std::optional<std::string> rel = RelPath(root, brain);
  if (!rel) return Fail(RelError(root, brain));
  std::string clean_rel = CleanPath(*rel);
  if (LeavesRoot(clean_rel)) return Fail(Outside());
  // An exact string comparison, so the reference must already be in cleaned form.
  if (clean_rel != ref.RelativePath) {
    return Fail("brain projection path does not match brain reference");
  }
  return ProjectionTarget{*configured, std::move(root), std::move(brain)};
}

}  // namespace

const Error& ErrBrainProjectionPathMustExist() {
  // A single shared instance, so callers can use Is to tell a missing folder from other failures.
  static const Error err("brain projection path must exist");
  return err;
}

Result<std::string> readLocalSyncRoot(const Paths& paths) {
  // Any read failure, a missing config file included, counts as not configured.
  Result<std::string> data = ReadWholeFile(JoinPath(localSyncDir(paths), "config.json"));
  if (!data) return Fail(NotConfigured());
  SortedJSON doc = ParseJSON(*data);
  if (doc.is_discarded() || !doc.is_object()) return Fail(NotConfigured());
  // Only "root" is read; a null root counts as absent.
  auto it = doc.find("root");
  // An empty result counts as success here. Callers decide what it means, as
  // ResolveProjectionTarget does when it rejects the cleaned empty root.
  if (it == doc.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(NotConfigured());
  return it->get<std::string>();
}

Result<std::string> ValidateKestruneBrainProjection(const Paths& paths,
                                                    const BotRegistryEntry& bot) {
  Result<ProjectionTarget> target = ResolveProjectionTarget(paths, bot);
  if (!target) return Fail(target.error());
  // The path check comes first, so a folder that is missing or unsafe fails before the database is
  // opened.
  if (Status s = validateKestruneBrainProjectionPath(target->CleanRoot, target->BrainFolder); !s) {
    return Fail(s.error());
  }
  if (Status s = validateKestruneBrainProjectionPlacement(target->ConfiguredRoot, target->CleanRoot,
                                                          paths, bot);
      !s) {
    return Fail(s.error());
  }
  // The folder joined from the cleaned root, not from the configured spelling.
  return target->BrainFolder;
}

Result<std::string> ResolveKestruneBrainProjectionHint(const Paths& paths,
                                                       const BotRegistryEntry& bot) {
  Result<ProjectionTarget> target = ResolveProjectionTarget(paths, bot);
  if (!target) return Fail(target.error());
  // The placement comes first: a brain that was never mirrored gets no hint.
  if (Status s = validateKestruneBrainProjectionPlacement(target->ConfiguredRoot, target->CleanRoot,
                                                          paths, bot);
      !s) {
    return Fail(s.error());
  }
  // Only the must-exist failure is forgiven; a symlink, a plain file or loose permissions along
  // the path still fail the hint.
  if (Status s = validateKestruneBrainProjectionPath(target->CleanRoot, target->BrainFolder);
      !s && !s.error().Is(ErrBrainProjectionPathMustExist())) {
    return Fail(s.error());
  }
  return target->BrainFolder;
}

std::optional<std::string> KestruneBrainRootForProfile(const ProfileState& state,
                                                       std::string_view handle,
                                                       const Paths& paths) {
  if (handle.empty()) return std::nullopt;
  // The registry map is ordered by name, and std::string orders bytes as
  // unsigned values: this is byte order.
  for (const auto& [name, bot] : state.BotRegistry) {
    // A bot whose projection fails validation is skipped without an error, and the first valid bot
    // in map order wins.
    if (bot.Handle != handle || !bot.BrainRef) continue;
    Result<std::string> brain = ValidateKestruneBrainProjection(paths, bot);
    if (brain && !brain->empty()) return *brain;
  }
  return std::nullopt;
}

Status validateKestruneBrainProjectionPath(std::string_view sync_root,
                                           std::string_view brain_folder) {
  const std::string root = CleanPath(sync_root);
  std::optional<std::string> rel = RelPath(root, brain_folder);
  if (!rel) return Fail(RelError(root, brain_folder));
  const std::string clean_rel = CleanPath(*rel);
  if (LeavesRoot(clean_rel)) return Fail(Outside());

  // Walks the cleaned relative path one component at a time, starting below the root. For root /r
  // and folder /r/a/b, lstat checks /r/a and then /r/a/b, so a link anywhere in the chain is
  // caught instead of followed. The root itself is not checked here.
  std::string walked = root;
  for (std::string_view element : SplitSlash(clean_rel)) {
    if (element.empty() || element == ".") continue;
    walked = JoinPath(walked, element);
    struct stat st;
    if (::lstat(walked.c_str(), &st) != 0) {
      // The walk stops at the first missing component, and this sentinel lets the hint accept a
      // folder that is not created yet.
      if (errno == ENOENT) return Fail(ErrBrainProjectionPathMustExist());
      return Fail(Error::Errno(errno, "lstat", walked));
    }
    if (S_ISLNK(st.st_mode)) return Fail("brain projection path must not contain symlinks");
    if (!S_ISDIR(st.st_mode)) return Fail("brain projection path must be a directory");
    if (Status s = validateCurrentUserOwner(st, "brain projection path"); !s) return s;
    // Any group or other write bit fails the component: mode 0775 fails, while 0755 passes.
    if ((st.st_mode & 0022) != 0) {
      return Fail("brain projection path must not be group- or world-writable");
    }
  }
  return Ok();
}

Status validateKestruneBrainProjectionPlacement(std::string_view configured_root,
                                                std::string_view clean_root, const Paths& paths,
                                                const BotRegistryEntry& bot) {
  if (!bot.BrainRef) return Fail("missing brain reference");
  const BotBrainRef& ref = *bot.BrainRef;

  // The database file must be a private regular file owned by the current user before it is
  // opened: mode 0600 passes, while 0640 fails the 0077 test.
  const std::string db_path = JoinPath(localSyncDir(paths), "library.sqlite");
  struct stat st;
  if (::lstat(db_path.c_str(), &st) != 0) {
    return Fail("local sync placement state is not available");
  }
  if (S_ISLNK(st.st_mode)) return Fail("local sync placement state must not be a symlink");
  if (!S_ISREG(st.st_mode)) return Fail("local sync placement state is not a regular file");
  if (Status s = validateCurrentUserOwner(st, "local sync placement state"); !s) return s;
  if ((st.st_mode & 0077) != 0) return Fail("local sync placement state must be private");

  // Read-only, and refusing a link swapped in since the look above; no
  // pragma or other setting is changed on the connection, which closes (with
  // its statement) on every return.
  Result<Database> db = Database::Open(db_path, Database::OpenMode::kReadOnly);
  if (!db) return Fail("could not open local sync placement state");
  Result<Statement> rows = db->Prepare(kPlacementQuery);
  if (!rows) return Fail(CouldNotRead());
  const std::string* params[] = {&ref.BotAgentID, &ref.ContainerID, &ref.RootFolderID};
  // The three ids fill the query's placeholders in the order of the SELECT's WHERE clause.
  for (int i = 0; i < 3; ++i) {
    if (!rows->BindText(i + 1, *params[i])) return Fail(CouldNotRead());
  }

  while (true) {
    Result<bool> row = rows->Step();
    if (!row) return Fail(CouldNotRead());
    if (!*row) break;
    // A column that yields no text fails the whole check instead of skipping just that row.
    std::optional<std::string> cols[7];
    for (int i = 0; i < 7; ++i) {
      cols[i] = rows->ColumnText(i);
      if (!cols[i]) return Fail(CouldNotRead());
    }
    const std::string& path = *cols[0];
    // The ids are compared again in code, byte for byte, on top of the query's own filter.
    if (*cols[1] != ref.BotAgentID || *cols[2] != ref.ContainerID || *cols[3] != ref.RootFolderID) {
      continue;
    }
    // Both the slug column and the local-name column must equal the bot's Name, and the handle
    // column must equal its Handle.
    if (*cols[4] != bot.Handle || *cols[5] != bot.Name || *cols[6] != bot.Name) continue;
    // The placement path is accepted when measured against either the cleaned or the configured
    // root, so a path stored under either spelling matches.
    if (kestruneBrainRelativePathFromPlacement(clean_root, path) != ref.RelativePath &&
        kestruneBrainRelativePathFromPlacement(configured_root, path) != ref.RelativePath) {
      continue;
    }
    // The first matching row ends the search; no rows at all, or none that match, give the
    // mismatch error.
    return Ok();
  }
  return Fail("local sync placement metadata does not match brain reference");
}

std::string kestruneBrainRelativePathFromPlacement(std::string_view sync_root,
                                                   std::string_view placement_path) {
  std::optional<std::string> rel = RelPath(sync_root, placement_path);
  // "" never equals a RelativePath that ResolveProjectionTarget accepted, because that path lies
  // strictly below the root, so these cases simply fail to match.
  if (!rel) return "";
  const std::string clean_rel = CleanPath(*rel);
  if (LeavesRoot(clean_rel)) return "";
  std::vector<std::string> parts = SplitSlash(clean_rel);
  // The first part must be the fixed folder name the code tests, the second and third parts must
  // be non-empty, and the fourth must be brain. Fewer than four parts also gives "".
  if (parts.size() < 4 || parts[0] != "Kestrune" || parts[1].empty() || parts[2].empty() ||
      parts[3] != "brain") {
    return "";
  }
  // Only the first four parts are kept, so a placement deeper inside the brain folder maps to the
  // same relative path as the brain folder itself.
  return "Kestrune/" + parts[1] + "/" + parts[2] + "/brain";
}

}  // namespace vantle::bus
