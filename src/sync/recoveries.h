// Recoveries of local edits: before library sync overwrites, moves or removes
// a projection file that holds a local edit, or replays an interrupted write,
// it saves the file as an artifact in sync/recovery with a sidecar record and
// a row of the state database. The user lists them and acts on one: show it,
// diff it against the current file, copy it next to the original, discard it.
#ifndef VANTLE_SYNC_RECOVERIES_H_
#define VANTLE_SYNC_RECOVERIES_H_

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "home/paths.h"
#include "sync/state_home.h"
#include "sync/sync_state.h"

namespace vantle::sync {

// The recovery reasons.
inline constexpr std::string_view kRecoveryLocalDirtyBeforeOverwrite =
    "local_dirty_before_overwrite";
inline constexpr std::string_view kRecoveryLocalDirtyBeforeMove = "local_dirty_before_move";
inline constexpr std::string_view kRecoveryLocalDirtyBeforeAbsentRemoval =
    "local_dirty_before_absent_removal";
inline constexpr std::string_view kRecoveryLocalDirtyBeforePurge = "local_dirty_before_purge";
inline constexpr std::string_view kRecoveryIncompleteWriteReplayed = "incomplete_write_replayed";

// A recovery as handed to callers and printed by the commands: the stored
// record with CreatedAt as RFC 3339 text in UTC with whole seconds.
struct RecoveryItem {
  std::string ID;
  std::string VisibleInstanceID;
  std::string Slug;
  std::string OriginalPath;
  std::string ArtifactPath;
  std::string Reason;
  std::string Status;
  std::string CreatedAt;
};

// The keys id, visibleInstanceId, slug (left out when empty), originalPath,
// artifactPath, reason, status, createdAt, in this order.
OrderedJSON recoveryItemJSON(const RecoveryItem& item);

// The sidecar record of a stored recovery: the keys of recoveryItemJSON with
// createdAt in UTC with up to nine fraction digits.
OrderedJSON recoverySidecarJSON(const recoveryItem& item);

// The outcome of one action on a recovery.
struct RecoverResult {
  std::string ID;
  std::string ArtifactPath;
  std::string OutputPath;
  std::string Diff;
  bool Discarded = false;
};

// The keys id, artifactPath, outputPath, diff (each left out when empty) and
// discarded (left out when false).
OrderedJSON recoverResultJSON(const RecoverResult& result);

// sync/recovery of the state home.
std::string recoveryDir(const bus::Paths& paths);

// The recovery actions.
inline constexpr std::string_view kRecoverShow = "show";
inline constexpr std::string_view kRecoverDiff = "diff";
inline constexpr std::string_view kRecoverCopyNextToOriginal = "copy-next-to-original";
inline constexpr std::string_view kRecoverDiscard = "discard";

// Saves content as a new pending recovery of the document visibleID. The
// time is taken once from state's clock. The artifact
// "<encodePathID(visibleID)>-<YYYYMMDDTHHMMSSZ>-<random>.local.md" is created
// exclusively in the recovery folder of paths (mode 0600; another random
// number while the name is taken), written, flushed to stable storage and
// closed; then the row is inserted ("pending"), the sidecar "<id>.json"
// written by writeJSON0600 and flushed, and the recovery folder flushed, so
// that the saved edit is on disk before the caller replaces or removes the
// file. On a failure the artifact is removed and the error returned; a row
// inserted before a failed sidecar write stays. The caller holds the sync
// lock.
Status preserveRecovery(syncState& state, std::string_view visibleID, std::string_view slug,
                        std::string_view originalPath, const bus::Paths& paths,
                        std::string_view reason, std::string_view content);

// preserveRecovery with the artifact's bytes copied from the regular file
// open at fd, the file at originalPath (named in read errors): from its
// start to its end, a piece of fixed size at a time, so that a file of any
// size costs no more memory than one piece. fd's own offset is not used.
Status preserveRecoveryFromFile(syncState& state, std::string_view visibleID, std::string_view slug,
                                std::string_view originalPath, const bus::Paths& paths,
                                std::string_view reason, int fd);

// The pending recoveries of the state home of options (Home only), oldest
// first, then by id. Opens the state database (creating it when missing);
// takes no sync lock.
Result<std::vector<RecoveryItem>> ListRecoveries(const SyncOptions& options);

// One action on one recovery. A blank idOrPath fails with "missing recovery
// id or path"; then, under the sync lock and with the state database open,
// the newest recovery (of any status) whose id, artifact path or original
// path equals idOrPath as given is found (ErrRecoveryNotFound() when none)
// and the action done: "show" reads nothing; "diff" sets Diff (an unreadable
// original counts as empty, an unreadable artifact fails);
// "copy-next-to-original" reads the configuration (its error returned
// unchanged), checks recoveryCopyPath with validateManagedPath against the
// configured root, writes the artifact there with writeFileNoReplace at 0600
// and sets OutputPath; "discard" marks the row
// "discarded" and removes the artifact (already gone is fine; the sidecar
// stays). Any other action fails with "unknown recovery action %q", only
// after the lookup succeeded.
Result<RecoverResult> Recover(std::string_view idOrPath, std::string_view action,
                              const SyncOptions& options);

// The stored record in its public form.
RecoveryItem publicRecoveryItem(const recoveryItem& item);

// "--- CURRENT_PATH\n+++ ARTIFACT_PATH\n@@\n<current body>\n@@ recovered\n<recovered
// body>", each path with its controls escaped (EscapeTerminalControls: a line
// break in it too), each body projectionBodyForDirtyCheck of its content as
// it is; nothing added at the end and no line comparison made.
std::string simpleRecoveryDiff(std::string_view currentPath, std::string_view artifactPath,
                               std::string_view current, std::string_view recovered);

// The original path without its extension, ".recovered-", shortStableSuffix
// of id and the extension (".md" when there is none): ".../Plan.md" gives
// ".../Plan.recovered-XXXXXXXX.md".
std::string recoveryCopyPath(std::string_view originalPath, std::string_view id);

// Writes a new file, never replacing one: the parent folders are created
// (0755), the file created exclusively with mode, written, flushed to stable
// storage, its mode set and closed. An existing file fails with the create
// error (IsErrno(EEXIST)). The first failure is returned.
Status writeFileNoReplace(const std::string& path, std::string_view data, mode_t mode);

}  // namespace vantle::sync

#endif  // VANTLE_SYNC_RECOVERIES_H_
