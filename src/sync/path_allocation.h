// Where each snapshot row lives under the sync root: one absolute path per
// row, recomputed from the rows alone at every full pass. Collisions are found
// case-insensitively among the paths handed out by the same call; no file is
// looked at.
#ifndef VANTLE_SYNC_PATH_ALLOCATION_H_
#define VANTLE_SYNC_PATH_ALLOCATION_H_

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sync/library_requests.h"

namespace vantle::sync {

// Visible instance id -> absolute, cleaned path.
using allocatedPaths = std::map<std::string, std::string>;
// The canonical keys (canonicalKey) of every path handed out so far.
using takenPaths = std::set<std::string>;

// The section folders below the root.
inline constexpr std::string_view kMyFilesFolder = "My Files";
inline constexpr std::string_view kTeamWikiFolder = "Team Wiki";
inline constexpr std::string_view kSharedWithMeFolder = "Shared With Me";
inline constexpr std::string_view kKestruneFolder = "Kestrune";

// Gives every row a path below root (absolute): documents and folders of
// "my-files" and every unknown section as a tree under "My Files", of
// "team-wiki" under "Team Wiki", documents of "shared-with-me" flat under
// "Shared With Me" (or its label folder; other kinds get no path), and
// "kestrune-brains" rows under "Kestrune/<owner>/<bot>/brain". The root's own
// README.md, marker and docs folder are never handed out. Pure; never fails.
allocatedPaths allocatePaths(std::string_view root, const std::vector<snapshotRow>& rows);

// Places the brain rows (all of section "kestrune-brains") into paths and
// taken, one brain folder per bot; nothing for an empty list. folderIDs: the
// visible ids of every "folder" row of the snapshot, so that a detached row
// goes under a parent folder of any section.
void allocateKestruneBrainPaths(std::string_view root, const std::vector<snapshotRow>& brainRows,
                                const std::set<std::string>& folderIDs, allocatedPaths& paths,
                                takenPaths& taken);

// One path element made safe: Unicode white space trimmed, the nine
// characters < > : " / \ | ? * and U+0000..U+001F replaced by "-", dots and
// spaces trimmed, "Untitled" for nothing, cut to 120 bytes (then white space
// trimmed again; "Untitled" when that leaves nothing, "." or ".."), and "-"
// appended to the device names con, prn, aux, nul, com1 and lpt1 in any
// case. Never "", "." or "..".
std::string sanitizeComponent(std::string_view name);

// sanitizeComponent(name), with ".md" appended unless it already ends in
// ".md" in any case.
std::string ensureMarkdownName(std::string_view name);

// The file or folder name of a row: ensureMarkdownName for a "document",
// sanitizeComponent for any other kind.
std::string allocationItemName(const snapshotRow& row);

// The row's item name lower-cased.
std::string allocationSortKey(const snapshotRow& row);

// rows sorted by allocationSortKey, then by visible instance id, both
// compared byte by byte.
std::vector<snapshotRow> sortedRowsForAllocation(std::vector<snapshotRow> rows);

// The order of a bot's brain rows: the lower-cased owner handle ("owner"
// when blank), the lower-cased bot name ("bot" when blank) and the
// allocationSortKey, joined by NUL characters.
std::string kestruneBrainSortKey(const snapshotRow& row);

// The folder of a shared document with a source label: the label, or
// "Shared" when it is blank, sanitised; "Shared" again when that gives
// "Untitled".
std::string sharedSourceFolder(std::string_view label);

// dir/name when its canonical key is not taken; otherwise
// dir/<base>-<8 hex of id's SHA-256><ext>, then ...-2<ext>, -3 and on, the
// first one not taken (ext: the text from name's last "." on). The result's
// key is added to taken.
std::string uniquePath(std::string_view dir, std::string_view name, std::string_view id,
                       takenPaths& taken);

// path cleaned lexically, then lower-cased code point by code point.
std::string canonicalKey(std::string_view path);

}  // namespace vantle::sync

#endif  // VANTLE_SYNC_PATH_ALLOCATION_H_
