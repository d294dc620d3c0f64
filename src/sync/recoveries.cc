/*
 * Saves a local edit as an artifact file with a JSON sidecar and a state row before sync replaces
 * or removes the edited file, and carries out the user's actions on saved edits. Both preserve
 * entry points go through preserveRecoveryWith, which takes the artifact's bytes from a writer
 * callback; it then creates, fills and flushes the artifact, inserts a "pending" row in syncState,
 * writes the sidecar and flushes the folder. Recover takes the sync lock, opens the state and
 * hands off to recoverLocked, which finds the item and acts on it. ListRecoveries reads rows
 * without the lock.
 */
#include "sync/recoveries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <vector>

#include "base/filepath.h"
#include "base/json.h"
#include "base/private_file.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/read_file.h"
#include "base/temp_file.h"
#include "base/terminal_text.h"
#include "base/timefmt.h"
#include "base/unicode_space.h"
#include "base/unique_fd.h"
#include "sync/local_sync_env.h"
#include "sync/placement_metadata.h"
#include "sync/projection_file.h"
#include "sync/root_safety.h"
#include "sync/sync_config.h"
#include "sync/sync_files.h"
#include "sync/sync_lock.h"

namespace vantle::sync {
namespace {

// sidecarPath strips this suffix by length, so every artifact path must end with it.
constexpr std::string_view kArtifactSuffix = ".local.md";
// How many taken names the artifact creation tries past before it gives up.
constexpr int kArtifactNameAttempts = 10000;

// The creation time as it appears in a recovery id: YYYYMMDDTHHMMSSZ in UTC.
std::string recoveryStamp(Time t) {
  // Flooring drops the fraction of a second, so two saves in the same second share a stamp and
  // differ only in the random part.
  const std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  // The format always gives 16 characters, which fit the 32-byte buffer.
  const size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return std::string(buf, n);
}

// Folds four random bytes big-endian into one unsigned 32-bit value, written as unpadded decimal:
// bytes 00 00 01 02 give "258".
Result<std::string> randomDecimal() {
  Result<std::string> bytes = RandomBytes(4);
  if (!bytes) return Fail(bytes.error());
  std::uint32_t value = 0;
  for (unsigned char b : *bytes) value = (value << 8) | b;
  return std::to_string(value);
}

// The artifact just created exclusively, open for writing.
struct createdArtifact {
  // Owns the open descriptor; createArtifact's caller closes it explicitly so that close errors
  // are reported.
  UniqueFd fd;
  // The file name without kArtifactSuffix; it becomes the recovery id.
  std::string id;
  std::string path;
};

// O_EXCL means an existing file is never opened or truncated. A taken name (EEXIST) draws a new
// random number; any other open error ends the loop at once. After every attempt has met a taken
// name, it fails with EEXIST and the pattern "<prefix>*.local.md".
Result<createdArtifact> createArtifact(const std::string& dir, const std::string& prefix) {
  for (int attempt = 0; attempt < kArtifactNameAttempts; ++attempt) {
    Result<std::string> random = randomDecimal();
    if (!random) return Fail(random.error());
    createdArtifact artifact;
    artifact.id = prefix + *random;
    artifact.path = JoinPath(dir, artifact.id + std::string(kArtifactSuffix));
    const int fd = ::open(artifact.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      artifact.fd.reset(fd);
      return artifact;
    }
    // errno is read straight after the failed open, before any other call can change it.
    if (errno != EEXIST) return Fail(Error::Errno(errno, "open", artifact.path));
  }
  return Fail(
      Error::Errno(EEXIST, "open", JoinPath(dir, prefix + "*" + std::string(kArtifactSuffix))));
}

// Flushes the file at path (not followed when it is a link) to stable storage.
Status flushFileToDisk(const std::string& path) {
  // With O_NOFOLLOW, a link at path makes the open fail instead of flushing the file it points to.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return Fail(Error::Errno(errno, "open", path));
  if (::fsync(fd.get()) != 0) return Fail(Error::Errno(errno, "sync", path));
  return fd.Close(path);
}

// The sidecar beside an artifact: ".local.md" replaced by ".json".
std::string sidecarPath(const std::string& artifactPath) {
  // "…/abc-1.local.md" becomes "…/abc-1.json".
  return artifactPath.substr(0, artifactPath.size() - kArtifactSuffix.size()) + ".json";
}

// Builds both the sidecar and the public JSON so that their keys share one order; only the
// createdAt text differs between them.
OrderedJSON recoveryRecordJSON(std::string_view id, std::string_view visible, std::string_view slug,
                               std::string_view original, std::string_view artifact,
                               std::string_view reason, std::string_view status,
                               std::string created) {
  OrderedJSON doc = OrderedJSON::object();
  doc["id"] = id;
  doc["visibleInstanceId"] = visible;
  if (!slug.empty()) doc["slug"] = slug;
  doc["originalPath"] = original;
  doc["artifactPath"] = artifact;
  doc["reason"] = reason;
  doc["status"] = status;
  doc["createdAt"] = std::move(created);
  return doc;
}

// Runs with the lock held and state open. The lookup comes first, so a bad id fails before the
// action is checked.
Result<RecoverResult> recoverLocked(syncState& state, std::string_view idOrPath,
                                    std::string_view action) {
  Result<recoveryItem> item = state.findRecovery(idOrPath);
  if (!item) return Fail(item.error());
  RecoverResult result;
  result.ID = item->ID;
  result.ArtifactPath = item->ArtifactPath;
  if (action == kRecoverShow) return result;
  if (action == kRecoverDiff) {
    // A failed read of the original is not an error here: the diff then shows it as empty.
    Result<std::string> current = ReadWholeFile(item->OriginalPath);
    Result<std::string> recovered = ReadWholeFile(item->ArtifactPath);
    if (!recovered) return Fail(recovered.error());
    result.Diff = simpleRecoveryDiff(item->OriginalPath, item->ArtifactPath,
                                     current ? *current : std::string(), *recovered);
    return result;
  }
  if (action == kRecoverCopyNextToOriginal) {
    Result<std::string> recovered = ReadWholeFile(item->ArtifactPath);
    if (!recovered) return Fail(recovered.error());
    const std::string out = recoveryCopyPath(item->OriginalPath, item->ID);
    // The copy is written into the sync root, so it is checked like every
    // path written there: inside the configured root, with no link, no
    // folder others may write and no foreign file on the way.
    Result<Config> config = readConfig(state.paths());
    if (!config) return Fail(config.error());
    if (Status safe = validateManagedPath(config->Root, out); !safe) return Fail(safe.error());
    // The copy is created exclusively, so an existing file at out makes the action fail instead of
    // being overwritten.
    if (Status written = writeFileNoReplace(out, *recovered, 0600); !written) {
      return Fail(written.error());
    }
    result.OutputPath = out;
    return result;
  }
  if (action == kRecoverDiscard) {
    // The row is marked before the file is removed, so if the removal fails the row already reads
    // "discarded" while the artifact remains.
    if (Status marked = state.setRecoveryStatus(item->ID, "discarded"); !marked) {
      return Fail(marked.error());
    }
    if (Status removed = RemoveFileIfPresent(item->ArtifactPath); !removed) {
      return Fail(removed.error());
    }
    result.Discarded = true;
    return result;
  }
  // Reached only for an action that matched none of the four names.
  return Fail("unknown recovery action " + GoQuote(action));
}

// Writes the artifact's bytes into the artifact open at fd (at path).
using artifactWriter = std::function<Status(int fd, const std::string& path)>;

// How much of a file the copy into an artifact holds in memory at a time.
constexpr size_t kRecoveryCopyPiece = 256 * 1024;

// Steps run in a fixed order: create, write, chmod, fsync, close, insert row, write sidecar, flush
// sidecar, flush folder. A failure at any step returns at once.
Status preserveRecoveryWith(syncState& state, std::string_view visibleID, std::string_view slug,
                            std::string_view originalPath, const bus::Paths& paths,
                            std::string_view reason, const artifactWriter& write) {
  // One reading of the clock serves both the stamp in the id and CreatedAt, so the two agree to
  // the second.
  const Time now = state.clock().Now();
  Result<createdArtifact> artifact =
      createArtifact(recoveryDir(paths), encodePathID(visibleID) + "-" + recoveryStamp(now) + "-");
  if (!artifact) return Fail(artifact.error());
  // Until Disarm below, any early return deletes the artifact, so a failed save leaves no partial
  // file.
  TempFileRemover remover(AT_FDCWD, artifact->path);
  if (Status written = write(artifact->fd.get(), artifact->path); !written) return written;
  // Sets exactly 0600 whatever the umask did to the mode at creation.
  if (::fchmod(artifact->fd.get(), 0600) != 0) {
    return Fail(Error::Errno(errno, "chmod", artifact->path));
  }
  // The caller replaces or removes the edited file next, and that rename or
  // unlink may reach the disk before unsynced data: the artifact, its sidecar
  // and their folder are flushed before this returns, so that a power cut
  // cannot take the edit from both places.
  if (::fsync(artifact->fd.get()) != 0) {
    return Fail(Error::Errno(errno, "sync", artifact->path));
  }
  // Closed before the row is inserted, so a failing close aborts the save with no row written.
  if (Status closed = artifact->fd.Close(artifact->path); !closed) return closed;
  recoveryItem item;
  item.ID = artifact->id;
  item.VisibleID = visibleID;
  item.Slug = slug;
  item.OriginalPath = originalPath;
  item.ArtifactPath = artifact->path;
  item.Reason = reason;
  item.Status = "pending";
  item.CreatedAt = now;
  // From here on the row exists; a later sidecar or flush failure removes the artifact but leaves
  // this row.
  if (Status inserted = state.insertRecovery(item); !inserted) return inserted;
  const std::string sidecar = sidecarPath(artifact->path);
  if (Status written = writeJSON0600(sidecar, recoverySidecarJSON(item)); !written) {
    return written;
  }
  if (Status flushed = flushFileToDisk(sidecar); !flushed) return flushed;
  // Flushing the folder makes the new artifact and sidecar names durable, not just their contents.
  if (Status flushed = syncDir(recoveryDir(paths)); !flushed) return flushed;
  // Reached only when every step has succeeded.
  remover.Disarm();
  return Ok();
}

}  // namespace

OrderedJSON recoveryItemJSON(const RecoveryItem& item) {
  return recoveryRecordJSON(item.ID, item.VisibleInstanceID, item.Slug, item.OriginalPath,
                            item.ArtifactPath, item.Reason, item.Status, item.CreatedAt);
}

OrderedJSON recoverySidecarJSON(const recoveryItem& item) {
  return recoveryRecordJSON(item.ID, item.VisibleID, item.Slug, item.OriginalPath,
                            item.ArtifactPath, item.Reason, item.Status,
                            FormatRFC3339Trimmed(item.CreatedAt));
}

// id is always written; every other key appears only when set.
OrderedJSON recoverResultJSON(const RecoverResult& result) {
  OrderedJSON doc = OrderedJSON::object();
  doc["id"] = result.ID;
  if (!result.ArtifactPath.empty()) doc["artifactPath"] = result.ArtifactPath;
  if (!result.OutputPath.empty()) doc["outputPath"] = result.OutputPath;
  if (!result.Diff.empty()) doc["diff"] = result.Diff;
  if (result.Discarded) doc["discarded"] = true;
  return doc;
}

std::string recoveryDir(const bus::Paths& paths) {
  return JoinPath(bus::localSyncDir(paths), "recovery");
}

Status preserveRecovery(syncState& state, std::string_view visibleID, std::string_view slug,
                        std::string_view originalPath, const bus::Paths& paths,
                        std::string_view reason, std::string_view content) {
  // content is captured as a view; the writer runs inside preserveRecoveryWith before this call
  // returns, so the viewed bytes are still alive.
  return preserveRecoveryWith(
      state, visibleID, slug, originalPath, paths, reason,
      [content](int fd, const std::string& path) { return WriteAllTo(fd, content, path); });
}

Status preserveRecoveryFromFile(syncState& state, std::string_view visibleID, std::string_view slug,
                                std::string_view originalPath, const bus::Paths& paths,
                                std::string_view reason, int fd) {
  // Copied so that the lambda can pass a std::string name to ReadFullAt; captured by reference, it
  // outlives every call of the writer.
  const std::string source(originalPath);
  return preserveRecoveryWith(
      state, visibleID, slug, originalPath, paths, reason,
      [fd, &source](int out, const std::string& path) -> Status {
        // One buffer per save, reused for every piece.
        std::vector<char> piece(kRecoveryCopyPiece);
        for (off_t at = 0;;) {
          // Reads at an explicit offset, so fd's own position is neither used nor moved. A return
          // of zero bytes marks the end; a file that grows during the copy is read up to its new
          // end.
          Result<size_t> got = ReadFullAt(fd, at, piece.data(), piece.size(), source);
          if (!got) return Fail(got.error());
          if (*got == 0) return Ok();
          if (Status written = WriteAllTo(out, std::string_view(piece.data(), *got), path);
              !written) {
            return written;
          }
          at += static_cast<off_t>(*got);
        }
      });
}

// The rows are fetched before the state is closed, and the close result is ignored.
Result<std::vector<RecoveryItem>> ListRecoveries(const SyncOptions& options) {
  Result<bus::Paths> paths = resolvePaths(options.Home);
  if (!paths) return Fail(paths.error());
  Result<syncState> state = openSyncState(*paths);
  if (!state) return Fail(state.error());
  Result<std::vector<recoveryItem>> rows = state->listRecoveries(false);
  (void)state->Close();
  if (!rows) return Fail(rows.error());
  std::vector<RecoveryItem> out;
  out.reserve(rows->size());
  for (const recoveryItem& row : *rows) out.push_back(publicRecoveryItem(row));
  return out;
}

Result<RecoverResult> Recover(std::string_view idOrPath, std::string_view action,
                              const SyncOptions& options) {
  // A blank id fails before any path resolution, lock or file access.
  if (TrimUnicodeSpace(idOrPath).empty()) return Fail("missing recovery id or path");
  Result<bus::Paths> paths = resolvePaths(options.Home);
  if (!paths) return Fail(paths.error());
  // Lock first, then state. If opening the state fails, the lock is released before returning;
  // otherwise both are closed after the action, state first.
  Result<syncLock> lock = acquireSyncLock(*paths);
  if (!lock) return Fail(lock.error());
  Result<syncState> state = openSyncState(*paths);
  if (!state) {
    (void)lock->Close();
    return Fail(state.error());
  }
  Result<RecoverResult> result = recoverLocked(*state, idOrPath, action);
  (void)state->Close();
  (void)lock->Close();
  return result;
}

// Copies the fields one to one; only CreatedAt changes form.
RecoveryItem publicRecoveryItem(const recoveryItem& item) {
  RecoveryItem out;
  out.ID = item.ID;
  out.VisibleInstanceID = item.VisibleID;
  out.Slug = item.Slug;
  out.OriginalPath = item.OriginalPath;
  out.ArtifactPath = item.ArtifactPath;
  out.Reason = item.Reason;
  out.Status = item.Status;
  // Whole seconds, unlike the sidecar's fractional time.
  out.CreatedAt = FormatRFC3339Seconds(item.CreatedAt);
  return out;
}

// Puts two headers and two bodies one after the other without comparing lines. Only the paths are
// escaped.
std::string simpleRecoveryDiff(std::string_view currentPath, std::string_view artifactPath,
                               std::string_view current, std::string_view recovered) {
  // The paths are made from the service's document names; they are shown
  // with their controls escaped, as every such text on a terminal. The
  // bodies are the user's files and stay as they are.
  std::string out = "--- ";
  out += EscapeTerminalControls(currentPath);
  out += "\n+++ ";
  out += EscapeTerminalControls(artifactPath);
  out += "\n@@\n";
  out += projectionBodyForDirtyCheck(current);
  out += "\n@@ recovered\n";
  out += projectionBodyForDirtyCheck(recovered);
  return out;
}

// "…/Notes" has no extension, so it becomes "…/Notes.recovered-<suffix>.md"; "…/Plan.txt" keeps
// ".txt".
std::string recoveryCopyPath(std::string_view originalPath, std::string_view id) {
  const std::string_view ext = pathExtension(originalPath);
  std::string out(originalPath.substr(0, originalPath.size() - ext.size()));
  out += ".recovered-";
  out += shortStableSuffix(id);
  out += ext.empty() ? std::string_view(".md") : ext;
  return out;
}

// Missing parent folders are created first. O_EXCL makes an existing file fail with EEXIST,
// leaving it untouched. The final fchmod sets exactly mode, whatever the umask removed at
// creation.
Status writeFileNoReplace(const std::string& path, std::string_view data, mode_t mode) {
  if (Status made = MkdirAll(DirName(path), 0755); !made) return made;
  const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (raw < 0) return Fail(Error::Errno(errno, "open", path));
  UniqueFd fd(raw);
  if (Status written = WriteAllTo(fd.get(), data, path); !written) return written;
  if (::fsync(fd.get()) != 0) return Fail(Error::Errno(errno, "sync", path));
  if (::fchmod(fd.get(), mode) != 0) return Fail(Error::Errno(errno, "chmod", path));
  return fd.Close(path);
}

}  // namespace vantle::sync
