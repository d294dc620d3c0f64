/*
 * Computes one cleaned absolute path per snapshot row under the sync root, from the rows alone.
 * allocatePaths reserves the root's generated names and splits the rows by section. It lays My
 * Files and Team Wiki out as trees with allocationWalker: walk descends depth first from
 * parentless rows, then placeDetached puts each row not reached into its parent folder or the
 * section folder. Shared documents go flat into label folders, and brain rows into one brain
 * folder per bot. Every name passes through sanitizeComponent and every path through uniquePath,
 * sharing one takenPaths set, so collisions are caught case-insensitively across all sections in
 * call order.
 */
#include "sync/path_allocation.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

#include "base/filepath.h"
#include "base/unicode_case.h"
#include "base/unicode_space.h"
#include "sync/agent_docs.h"
#include "sync/root_files.h"
#include "sync/root_safety.h"
#include "sync/sync_files.h"

namespace vantle::sync {
namespace {

// A byte count, not a character count, so a cut can split a UTF-8 sequence.
constexpr size_t kMaxComponentBytes = 120;
constexpr std::string_view kUntitledComponent = "Untitled";
// Section ids as rows carry them; allocatePaths files any other id with my-files.
constexpr std::string_view kSharedSection = "shared-with-me";
constexpr std::string_view kTeamWikiSection = "team-wiki";
constexpr std::string_view kBrainSection = "kestrune-brains";

// Rows by parent id (absent parent: ""), each group in allocation order. The
// map's own order is the stable order in which detached groups are visited.
using allocationGroups = std::map<std::string, std::vector<snapshotRow>>;

// CleanPath collapses doubled slashes and "." or ".." parts, which is why sanitizeComponent never
// yields "." or "..": such a name would climb out of its folder here.
std::string allocationJoin(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

// Blank means nothing is left after Unicode white-space trimming, so " \t" and no-break spaces
// count as blank.
bool allocationBlank(std::string_view s) { return TrimUnicodeSpace(s).empty(); }

// The first value that is not blank, as it is (untrimmed); "" when all are.
std::string firstNonBlank(std::initializer_list<std::string_view> values) {
  // The winner is returned untrimmed ("  x " stays as it is); sanitizeComponent trims it later.
  for (std::string_view v : values) {
    if (!allocationBlank(v)) return std::string(v);
  }
  return {};
}

// Only ASCII '.' and ' ' are trimmed; Unicode white space was trimmed before this runs. " .hidden.
// " first becomes ".hidden.", then "hidden".
std::string_view trimDotsAndSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == '.' || s.front() == ' ')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

// Tests single bytes: the nine reserved characters and 0x00–0x1F. 0x7F and every byte from 0x80 up
// pass, so UTF-8 sequences stay whole.
bool isReplacedInComponent(unsigned char c) {
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return c < 0x20;
  }
}

// The text from the last "." to the end; "" without a ".".
std::string_view nameExtension(std::string_view name) {
  // The last dot decides: "report.final" gives ".final", "a.b.md" gives ".md", and ".md" alone is
  // all extension.
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// Rows are taken by value and moved into their groups; a missing parent files under "". Each group
// is then sorted by lower-cased item name and id, which fixes sibling order and so which twin
// keeps the plain name.
allocationGroups groupByParent(std::vector<snapshotRow> rows) {
  allocationGroups groups;
  for (snapshotRow& row : rows) {
    const std::string parent = row.ParentVisibleInstanceID.value_or("");
    groups[parent].push_back(std::move(row));
  }
  for (auto& [parent, members] : groups) members = sortedRowsForAllocation(std::move(members));
  return groups;
}

// Lays one table of groups out under its folders.
class allocationWalker {
 public:
  // Holds references only, so groups and folderIDs must outlive the walker. paths and taken are
  // shared with the caller and other walkers, so names one walker hands out block the next.
  allocationWalker(const allocationGroups& groups, const std::set<std::string>& folderIDs,
                   allocatedPaths& paths, takenPaths& taken)
      : groups_(groups), folderIDs_(folderIDs), paths_(paths), taken_(taken) {}

  // Places the rows below parentID into dir, depth first: a folder's children
  // come right after it, before its next sibling. The children of one folder
  // id are laid out once, so a row naming itself (or a repeated id) as its own
  // ancestor cannot send the walk round forever. Iterative: a deep tree costs
  // heap, not stack.
  void walk(const std::string& parentID, const std::string& dir) {
    // One level of the descent: a folder's sibling rows, the index of the next row to place, and
    // the folder's path.
    struct frame {
      const std::vector<snapshotRow>* rows;
      size_t next;
      std::string dir;
    };
    std::vector<frame> stack;
    auto enter = [&](const std::string& id, std::string folder) {
      // An id is marked before the lookup, so it is entered at most once per walker even when it
      // has no group. With two rows of id dup, the second a child of the first, the child
      // overwrites dup's path and this returns, ending the descent.
      if (!walked_.insert(id).second) return;
      auto it = groups_.find(id);
      if (it == groups_.end()) return;
      stack.push_back(frame{&it->second, 0, std::move(folder)});
    };
    enter(parentID, dir);
    while (!stack.empty()) {
      frame& top = stack.back();
      // All siblings are placed: popping resumes the parent level at its next sibling.
      if (top.next == top.rows->size()) {
        stack.pop_back();
        continue;
      }
      // next moves past this row before any push, so the parent frame resumes after it.
      const snapshotRow& row = (*top.rows)[top.next++];
      std::string path =
          uniquePath(top.dir, allocationItemName(row), row.VisibleInstanceID, taken_);
      // A repeated id overwrites its earlier entry, while the earlier path stays in taken.
      paths_[row.VisibleInstanceID] = path;
      // top may move when the stack grows; nothing of it is used after this.
      if (row.Kind == "folder") enter(row.VisibleInstanceID, std::move(path));
    }
  }

  // Places the rows the walk did not reach: under their parent when it is a
  // folder with a path by now (in any section), else in topDir. No descent. A
  // document's path is a file, so nothing is ever placed below one.
  void placeDetached(const std::string& topDir) {
    // Groups go in byte order of parent id, rows in sorted order. A child of a detached folder can
    // therefore come before the folder itself and miss it.
    for (const auto& [parent, rows] : groups_) {
      for (const snapshotRow& row : rows) {
        // Skips rows placed by a walk, by an earlier group, or by another walker sharing paths_.
        if (paths_.contains(row.VisibleInstanceID)) continue;
        std::string folder = topDir;
        // folderIDs_ spans every section and paths_ holds other walkers' results, so a Team Wiki
        // row whose parent is a placed My Files folder lands inside it. A parent that is a
        // document, or a folder not yet placed, leaves the row in topDir.
        if (!parent.empty() && folderIDs_.contains(parent)) {
          if (auto it = paths_.find(parent); it != paths_.end()) folder = it->second;
        }
        paths_[row.VisibleInstanceID] =
            uniquePath(folder, allocationItemName(row), row.VisibleInstanceID, taken_);
      }
    }
  }

 private:
  const allocationGroups& groups_;
  const std::set<std::string>& folderIDs_;
  allocatedPaths& paths_;
  takenPaths& taken_;
  // Ids already entered by walk, kept across calls on this walker.
  std::set<std::string> walked_;
};

}  // namespace

std::string sanitizeComponent(std::string_view name) {
  std::string out(TrimUnicodeSpace(name));
  for (char& c : out) {
    // Byte by byte: "a/b:c?" becomes "a-b-c-".
    if (isReplacedInComponent(static_cast<unsigned char>(c))) c = '-';
  }
  out = std::string(trimDotsAndSpaces(out));
  // Empty here means "", white space only, or dots and spaces only such as "...".
  if (out.empty()) return std::string(kUntitledComponent);
  // The cut is followed by a second white-space trim, so 119 'a' + " bcd" keeps just the 119 'a'.
  // Dots are not trimmed again, so 119 'a' + ".b" keeps a trailing dot.
  if (out.size() > kMaxComponentBytes) {
    out = std::string(TrimUnicodeSpace(std::string_view(out).substr(0, kMaxComponentBytes)));
  }
  // The cut and the second trim can leave nothing, or dots that the path
  // would read as this folder or its parent: a row's folder must never be
  // the section folder, the root or above it.
  if (out.empty() || out == "." || out == "..") return std::string(kUntitledComponent);
  static constexpr std::array<std::string_view, 6> kDeviceNames = {"con", "prn",  "aux",
                                                                   "nul", "com1", "lpt1"};
  // Matched after Unicode lower-casing and only as whole names: "CON" and "Nul" get "-", while
  // "con.txt" and "com2" pass unchanged.
  const std::string lower = LowerUnicode(out);
  if (std::find(kDeviceNames.begin(), kDeviceNames.end(), lower) != kDeviceNames.end()) {
    out += '-';
  }
  return out;
}

std::string ensureMarkdownName(std::string_view name) {
  std::string out = sanitizeComponent(name);
  // The extension is compared case-insensitively: "Notes.MD" stays, and "Notes.txt" becomes
  // "Notes.txt.md". "con.md" keeps its name, because the device check saw "con.md", not "con".
  if (LowerUnicode(nameExtension(out)) != ".md") out += ".md";
  return out;
}

std::string allocationItemName(const snapshotRow& row) {
  return row.Kind == "document" ? ensureMarkdownName(row.Name) : sanitizeComponent(row.Name);
}

std::string allocationSortKey(const snapshotRow& row) {
  return LowerUnicode(allocationItemName(row));
}

std::vector<snapshotRow> sortedRowsForAllocation(std::vector<snapshotRow> rows) {
  std::vector<std::pair<std::string, snapshotRow>> keyed;
  keyed.reserve(rows.size());
  for (snapshotRow& row : rows) {
    // Keys are built once per row, not once per comparison.
    std::string key = allocationSortKey(row);
    keyed.emplace_back(std::move(key), std::move(row));
  }
  // std::string compares as unsigned bytes.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.VisibleInstanceID < b.second.VisibleInstanceID;
  });
  std::vector<snapshotRow> out;
  out.reserve(keyed.size());
  for (auto& [key, row] : keyed) out.push_back(std::move(row));
  return out;
}

std::string kestruneBrainSortKey(const snapshotRow& row) {
  std::string key = LowerUnicode(firstNonBlank({row.KestruneOwnerHandle, "owner"}));
  // NUL keeps fields apart: owner "ab" with bot "c" differs from owner "a" with bot "bc". NUL also
  // sorts below every other byte, so "a" orders before "ab".
  key += '\0';
  key += LowerUnicode(firstNonBlank({row.KestruneBotLocalName, row.KestruneBotSlug,
                                     row.KestruneBotHandle, row.KestruneBotAgentID, "bot"}));
  key += '\0';
  key += allocationSortKey(row);
  return key;
}

std::string sharedSourceFolder(std::string_view label) {
  std::string folder = sanitizeComponent(firstNonBlank({label, "Shared"}));
  // A blank label, or one that sanitises to "Untitled" such as "...", gives "Shared". A label
  // spelled exactly "Untitled" does too; "untitled" is kept, since the compare is exact.
  return folder == kUntitledComponent ? "Shared" : folder;
}

// Every collision test in this file goes through this key, so "A/b" and "a/B" count as one path.
std::string canonicalKey(std::string_view path) { return LowerUnicode(CleanPath(path)); }

std::string uniquePath(std::string_view dir, std::string_view name, std::string_view id,
                       takenPaths& taken) {
  std::string candidate = allocationJoin(dir, name);
  // insert reports whether the key was new; if so, the plain name is both reserved and returned.
  if (taken.insert(canonicalKey(candidate)).second) return candidate;
  const std::string_view ext = nameExtension(name);
  const std::string_view base = name.substr(0, name.size() - ext.size());
  const std::string suffix = shortStableSuffix(id);
  std::string stem(base);
  stem += '-';
  stem += suffix;
  // The suffix goes before the extension: "plan.md" becomes "plan-<suffix>.md", and a name without
  // a dot takes it at the end.
  candidate = allocationJoin(dir, stem + std::string(ext));
  // If that is taken too, counters start at 2 on the same stem ("-2", "-3", ...). Only the winning
  // candidate's key stays in taken.
  for (long n = 2; !taken.insert(canonicalKey(candidate)).second; ++n) {
    candidate = allocationJoin(dir, stem + "-" + std::to_string(n) + std::string(ext));
  }
  return candidate;
}

void allocateKestruneBrainPaths(std::string_view root, const std::vector<snapshotRow>& brainRows,
                                const std::set<std::string>& folderIDs, allocatedPaths& paths,
                                takenPaths& taken) {
  if (brainRows.empty()) return;
  std::map<std::string, std::vector<snapshotRow>> bots;  // by bot key, in byte order
  // Bot key: the first non-blank of agent id, slug and handle, else the row's own id, so rows with
  // no identity each form their own group.
  for (const snapshotRow& row : brainRows) {
    bots[firstNonBlank({row.KestruneBotAgentID, row.KestruneBotSlug, row.KestruneBotHandle,
                        row.VisibleInstanceID})]
        .push_back(row);
  }
  // The brain section folder; bot keys are visited in byte order below it.
  const std::string kestrune = allocationJoin(root, kKestruneFolder);
  for (auto& [botKey, rows] : bots) {
    std::vector<std::pair<std::string, const snapshotRow*>> order;
    order.reserve(rows.size());
    for (const snapshotRow& row : rows) order.emplace_back(kestruneBrainSortKey(row), &row);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      return a.second->VisibleInstanceID < b.second->VisibleInstanceID;
    });
    // The first row in brain order names the group's folders: rows of owners "zed" and "Amy" under
    // one key both land under Amy.
    const snapshotRow& first = *order.front().second;
    const std::string owner =
        sanitizeComponent(firstNonBlank({first.KestruneOwnerHandle, "Owner"}));
    const std::string bot = sanitizeComponent(
        firstNonBlank({first.KestruneBotLocalName, first.KestruneBotSlug, first.KestruneBotHandle,
                       first.KestruneBotAgentID, "Bot"}));
    // Made unique with the bot key as id, so two keys with the same owner and bot name get "Bot"
    // and "Bot-<suffix of the second key>".
    const std::string botFolder = uniquePath(allocationJoin(kestrune, owner), bot, botKey, taken);
    const std::string brain = allocationJoin(botFolder, "brain");
    // Reserves the brain folder's own path; rows go below it.
    taken.insert(canonicalKey(brain));

    // rows is moved into the groups here; owner and bot were read from it before.
    const allocationGroups groups = groupByParent(std::move(rows));
    allocationWalker walker(groups, folderIDs, paths, taken);
    // Each bot group has its own walker and walked_ set. paths and taken are shared, so a row
    // whose parent folder sits in an earlier bot group follows it in placeDetached.
    walker.walk("", brain);
    walker.placeDetached(brain);
  }
}

allocatedPaths allocatePaths(std::string_view root, const std::vector<snapshotRow>& rows) {
  takenPaths taken;
  // Reserved before any row, so nothing handed out by this call can take these paths.
  for (std::string_view name : {kRootReadmeName, kRootMarkerName, kLocalAgentDocsFolder}) {
    taken.insert(canonicalKey(allocationJoin(root, name)));
  }

  std::set<std::string> folderIDs;
  std::vector<snapshotRow> myFiles, teamWiki, shared, brains;
  for (const snapshotRow& row : rows) {
    // Every folder row of every section, recorded before the split, for placeDetached's
    // cross-section lookup.
    if (row.Kind == "folder") folderIDs.insert(row.VisibleInstanceID);
    if (row.Section == kSharedSection) {
      // Shared rows that are not documents get no path at all.
      if (row.Kind == "document") shared.push_back(row);
    } else if (row.Section == kBrainSection) {
      brains.push_back(row);
    } else if (row.Section == kTeamWikiSection) {
      teamWiki.push_back(row);
    } else {
      myFiles.push_back(row);
    }
  }

  allocatedPaths paths;
  const std::string myFilesDir = allocationJoin(root, kMyFilesFolder);
  const std::string teamWikiDir = allocationJoin(root, kTeamWikiFolder);
  const allocationGroups myFilesGroups = groupByParent(std::move(myFiles));
  const allocationGroups teamWikiGroups = groupByParent(std::move(teamWiki));
  allocationWalker myFilesWalker(myFilesGroups, folderIDs, paths, taken);
  allocationWalker teamWikiWalker(teamWikiGroups, folderIDs, paths, taken);
  // Both walks run before either placeDetached, so a detached row can find a folder the other
  // section's walk has placed. My Files goes first at each stage, keeping plain names when both
  // sections' rows meet in one folder.
  myFilesWalker.walk("", myFilesDir);
  teamWikiWalker.walk("", teamWikiDir);
  myFilesWalker.placeDetached(myFilesDir);
  teamWikiWalker.placeDetached(teamWikiDir);

  const std::string sharedDir = allocationJoin(root, kSharedWithMeFolder);
  // Shared documents are sorted on their own and placed flat; their parent is ignored.
  for (const snapshotRow& row : sortedRowsForAllocation(std::move(shared))) {
    std::string dir = sharedDir;
    // A label that is present but blank leads to "Shared"; no label at all leaves the document
    // directly in Shared With Me.
    if (row.SourceLabel) dir = allocationJoin(sharedDir, sharedSourceFolder(*row.SourceLabel));
    paths[row.VisibleInstanceID] =
        uniquePath(dir, ensureMarkdownName(row.Name), row.VisibleInstanceID, taken);
  }

  // Brains come last, so they see every path already taken and every folder placed in the other
  // sections.
  allocateKestruneBrainPaths(root, brains, folderIDs, paths, taken);
  return paths;
}

}  // namespace vantle::sync
