/*
 * Table tests of allocatePaths and its helpers, comparing paths relative to a fixed root. Row,
 * Doc, Folder, Shared and Brain build snapshot rows with just the fields a case needs. Relative
 * runs allocatePaths, maps each row id to its relative path or "-", and flags any path whose id is
 * not among the rows. Further tests pin sanitizeComponent and ensureMarkdownName byte for byte,
 * uniquePath's suffix sequence, canonicalKey, and both sort orders.
 */
#include "sync/path_allocation.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sync/sync_files.h"

namespace vantle::sync {
namespace path_allocation_test {

// The root contains a space; Relative strips it and the following '/' by length.
const std::string kRoot = "/home/u/Vantle Docs";

// parent defaults to none, which puts the row at the top of its section folder.
snapshotRow Row(std::string id, std::string section, std::string kind, std::string name,
                std::optional<std::string> parent = std::nullopt) {
  snapshotRow row;
  row.VisibleInstanceID = std::move(id);
  row.Section = std::move(section);
  row.Kind = std::move(kind);
  row.Name = std::move(name);
  row.ParentVisibleInstanceID = std::move(parent);
  return row;
}

snapshotRow Doc(std::string id, std::string name, std::optional<std::string> parent = std::nullopt,
                std::string section = "my-files") {
  return Row(std::move(id), std::move(section), "document", std::move(name), std::move(parent));
}

snapshotRow Folder(std::string id, std::string name,
                   std::optional<std::string> parent = std::nullopt,
                   std::string section = "my-files") {
  return Row(std::move(id), std::move(section), "folder", std::move(name), std::move(parent));
}

// nullopt means no SourceLabel at all, which allocates differently from an empty label.
snapshotRow Shared(std::string id, std::string name, std::optional<std::string> label) {
  snapshotRow row = Row(std::move(id), "shared-with-me", "document", std::move(name));
  row.SourceLabel = std::move(label);
  return row;
}

// Only agent id, owner and local name are set; slug and handle stay empty, so the bot key is
// agentID or, when that is blank, the row id.
snapshotRow Brain(std::string id, std::string name, std::string agentID = "",
                  std::string owner = "", std::string localName = "",
                  std::optional<std::string> parent = std::nullopt) {
  snapshotRow row =
      Row(std::move(id), "kestrune-brains", "document", std::move(name), std::move(parent));
  row.KestruneBotAgentID = std::move(agentID);
  row.KestruneOwnerHandle = std::move(owner);
  row.KestruneBotLocalName = std::move(localName);
  return row;
}

// The allocation of rows, relative to the root; "-" for a row without a path.
std::map<std::string, std::string> Relative(const std::vector<snapshotRow>& rows) {
  const allocatedPaths paths = allocatePaths(kRoot, rows);
  std::map<std::string, std::string> out;
  for (const snapshotRow& row : rows) {
    auto it = paths.find(row.VisibleInstanceID);
    // The substr assumes every path lies below kRoot. Rows sharing an id share one entry.
    out[row.VisibleInstanceID] = it == paths.end() ? "-" : it->second.substr(kRoot.size() + 1);
  }
  // Catches a path handed out for an id that is not among the rows.
  for (const auto& [id, path] : paths) {
    EXPECT_TRUE(out.contains(id)) << "a path for an unknown row " << id;
  }
  return out;
}

TEST(PathAllocationTest, AllocationTable) {
  struct Case {
    std::string label;
    std::vector<snapshotRow> rows;
    std::map<std::string, std::string> want;  // visible id -> path below the root, "-" none
  };
  const std::string letters200(200, 'x');
  // Cleans to ".." once cut to 120 bytes and trimmed again.
  std::string dotty = ".";
  // 58 no-break spaces of 2 bytes make 116 bytes. The dot trim removes the leading '.', leaving
  // 116 + 5 = 121 bytes. The cut keeps the spaces plus "..  ", and the second trim leaves "..".
  for (int i = 0; i < 58; ++i) dotty += "\u00a0";
  dotty += "..  Z";
  // Rows are sorted before placement, so input order never decides a name. In the second case,
  // "plan-<suffix>.md" sorts before "plan.md" ('-' is 0x2D, '.' is 0x2E), so vis_777 claims that
  // name first and vis_002 gets "-2". In the folder/document collision both keys are "plan.md", so
  // the tie falls to the id: "d1" < "f1", and the document keeps the plain name.
  const std::vector<Case> cases = {
      {"case twins: the smaller id keeps the plain name, the others their own suffix",
       {Doc("vis_003", "plan"), Doc("vis_002", "plan"), Doc("vis_001", "Plan")},
       {{"vis_001", "My Files/Plan.md"},
        {"vis_002", "My Files/plan-214a2bdf.md"},
        {"vis_003", "My Files/plan-37153c07.md"}}},
      {"a suffixed name already taken gets -2 ('-' sorts before '.')",
       {Doc("vis_001", "Plan"), Doc("vis_002", "plan"), Doc("vis_777", "plan-214a2bdf")},
       {{"vis_001", "My Files/Plan.md"},
        {"vis_002", "My Files/plan-214a2bdf-2.md"},
        {"vis_777", "My Files/plan-214a2bdf.md"}}},
      {"names made safe",
       {Doc("v1", "a/b:c?"), Doc("v2", "CON"), Doc("v3", "com2"), Doc("v4", "con.md"),
        Doc("v5", letters200), Doc("v6", ""), Folder("v7", "Aux"), Doc("v8", " .hidden. "),
        Doc("v9", "Notes.MD"), Doc("v10", "Notes.txt")},
       {{"v1", "My Files/a-b-c-.md"},
        {"v2", "My Files/CON-.md"},
        {"v3", "My Files/com2.md"},
        {"v4", "My Files/con.md"},
        {"v5", "My Files/" + std::string(120, 'x') + ".md"},
        {"v6", "My Files/Untitled.md"},
        {"v7", "My Files/Aux-"},
        {"v8", "My Files/hidden.md"},
        {"v9", "My Files/Notes.MD"},
        {"v10", "My Files/Notes.txt.md"}}},
      {"names that clean to dots take the empty name's fallback, nested and in every section",
       {Folder("f1", dotty), Folder("f2", dotty, "f1"), Doc("d1", "Deep", "f2"),
        Doc("d2", "Shallow", "f1"), Doc("d3", dotty), Shared("s1", "Plan", dotty),
        Brain("b1", "Memory", "agent_1", dotty, dotty)},
       {{"f1", "My Files/Untitled"},
        {"f2", "My Files/Untitled/Untitled"},
        {"d1", "My Files/Untitled/Untitled/Deep.md"},
        {"d2", "My Files/Untitled/Shallow.md"},
        {"d3", "My Files/Untitled.md"},
        {"s1", "Shared With Me/Shared/Plan.md"},
        {"b1", "Kestrune/Untitled/Untitled/brain/Memory.md"}}},
      {"collisions are found after Unicode lower-casing",
       {Doc("v1", "ÄRGER"), Doc("v2", "ärger")},
       {{"v1", "My Files/ÄRGER.md"}, {"v2", "My Files/ärger-" + shortStableSuffix("v2") + ".md"}}},
      {"a tree: children right after their folder; a folder and a file may share a stem",
       {Doc("d2", "Spec", "f1"), Folder("f1", "Projects"), Doc("d1", "Top"),
        Folder("f2", "Deep", "f1"), Doc("d3", "Leaf", "f2"), Doc("d4", "Projects")},
       {{"f1", "My Files/Projects"},
        {"d2", "My Files/Projects/Spec.md"},
        {"f2", "My Files/Projects/Deep"},
        {"d3", "My Files/Projects/Deep/Leaf.md"},
        {"d1", "My Files/Top.md"},
        {"d4", "My Files/Projects.md"}}},
      {"a folder and a document of one name after cleaning collide case-insensitively",
       {Folder("f1", "plan.md"), Doc("d1", "PLAN")},
       {{"d1", "My Files/PLAN.md"}, {"f1", "My Files/plan-" + shortStableSuffix("f1") + ".md"}}},
      {"sections: unknown ones go to My Files, team-wiki to Team Wiki",
       {Doc("v1", "Later", std::nullopt, "future-section"),
        Doc("v2", "Wiki", std::nullopt, "team-wiki"),
        Folder("w1", "Guides", std::nullopt, "team-wiki"), Doc("v3", "Intro", "w1", "team-wiki")},
       {{"v1", "My Files/Later.md"},
        {"v2", "Team Wiki/Wiki.md"},
        {"w1", "Team Wiki/Guides"},
        {"v3", "Team Wiki/Guides/Intro.md"}}},
      {"detached rows: a missing parent lands in the section folder, a parent folder in "
       "another section is followed, a document is never a parent",
       {Folder("lost", "Lost", "nowhere"), Doc("c1", "Child", "lost"), Folder("mf", "Mine"),
        Doc("tw", "Wiki page", "mf", "team-wiki"), Doc("doc", "Paper"),
        Doc("under-doc", "Note", "doc")},
       // Groups are visited by parent id: "doc" < "lost" < "nowhere", so the
       // child of the detached folder comes before the folder itself.
       {{"mf", "My Files/Mine"},
        {"doc", "My Files/Paper.md"},
        {"under-doc", "My Files/Note.md"},
        {"c1", "My Files/Child.md"},
        {"lost", "My Files/Lost"},
        {"tw", "My Files/Mine/Wiki page.md"}}},
      {"shared documents: label folders; shared folders get no path",
       {Shared("s1", "Plan", std::nullopt), Shared("s2", "Plan", ""),
        Shared("s3", "Other", "Untitled"), Shared("s4", "Plan", "Team: A"),
        Shared("s5", "Blank", " \t"), Shared("s6", "Dots", "..."),
        Row("s7", "shared-with-me", "folder", "Folder")},
       {{"s1", "Shared With Me/Plan.md"},
        {"s2", "Shared With Me/Shared/Plan.md"},
        {"s3", "Shared With Me/Shared/Other.md"},
        {"s4", "Shared With Me/Team- A/Plan.md"},
        {"s5", "Shared With Me/Shared/Blank.md"},
        {"s6", "Shared With Me/Shared/Dots.md"},
        {"s7", "-"}}},
      {"brains: blank identities, one group per bot key, the bot folder's suffix from its key",
       {Brain("vis_b2", "Memory"), Brain("vis_b1", "Memory"),
        Brain("x1", "Notes", "agent_1", "acme", "Scout")},
       {{"x1", "Kestrune/acme/Scout/brain/Notes.md"},
        {"vis_b1", "Kestrune/Owner/Bot/brain/Memory.md"},
        {"vis_b2", "Kestrune/Owner/Bot-0b5440ce/brain/Memory.md"}}},
      {"a brain row whose parent lies in an earlier bot group goes under it",
       {Row("a2", "kestrune-brains", "folder", "Daily"),
        Brain("x3", "Today", "agent_1", "acme", "Scout", "a2")},
       // a2 has no bot identity: its own group, keyed by its id ("a2" < "agent_1").
       {{"a2", "Kestrune/Owner/Bot/brain/Daily"},
        {"x3", "Kestrune/Owner/Bot/brain/Daily/Today.md"}}},
      {"a brain group is named by its first row in brain order",
       {Brain("b2", "Two", "agent_9", "zed", "Zulu"),
        Brain("b1", "One", "agent_9", "Amy", "Alpha")},
       {{"b1", "Kestrune/Amy/Alpha/brain/One.md"}, {"b2", "Kestrune/Amy/Alpha/brain/Two.md"}}},
      {"rows that are their own ancestors end the walk",
       {Folder("", "Empty id"), Folder("loop", "Loop", "loop"), Folder("dup", "First"),
        Folder("dup", "Second", "dup"), Doc("leaf", "Leaf", "dup")},
       {{"", "My Files/Empty id"},
        {"loop", "My Files/Loop"},
        // The later row of a repeated id wins its entry.
        {"dup", "My Files/First/Second"},
        {"leaf", "My Files/First/Leaf.md"}}},
  };
  // In the brain case, bot keys sort as "agent_1" < "vis_b1" < "vis_b2", so x1's group goes first.
  // The two identity-less rows each form a group, and the second finds "Owner/Bot" taken and gets
  // its key's suffix.
  for (const Case& c : cases) {
    EXPECT_EQ(Relative(c.rows), c.want) << c.label;
  }
}

TEST(PathAllocationTest, ComponentNames) {
  struct Case {
    std::string name;
    std::string component;  // sanitizeComponent
    std::string markdown;   // ensureMarkdownName
  };
  // 119 'a' plus the two bytes of é make 121 bytes; the cut keeps only é's first byte, 0xC3.
  const std::string cut = std::string(119, 'a') + "\xC3";  // 120 bytes, inside "é"
  // 58 no-break spaces are 116 bytes: after the leading dot goes, the cut at
  // 120 bytes ends inside the tail, and the second trim leaves only dots or
  // nothing.
  std::string nbsp58;
  for (int i = 0; i < 58; ++i) nbsp58 += "\u00a0";
  // In the last dotted row the cut keeps "..." plus a space, and the trim leaves "...", which is
  // neither "." nor "..", so it stands. 0x7F is not replaced, since only bytes below 0x20 are.
  const std::vector<Case> cases = {
      {"", "Untitled", "Untitled.md"},
      {"   ", "Untitled", "Untitled.md"},
      {"...", "Untitled", "Untitled.md"},
      {"\t", "Untitled", "Untitled.md"},
      {"\u3000Plan\u00a0", "Plan", "Plan.md"},
      {"a\x01"
       "b\x1f"
       "c\x7f",
       "a-b-c\x7f", "a-b-c\x7f.md"},
      {"<>:\"/\\|?*", "---------", "---------.md"},
      {"CON ", "CON-", "CON-.md"},
      {"lpt1", "lpt1-", "lpt1-.md"},
      {"Nul", "Nul-", "Nul-.md"},
      {"com2", "com2", "com2.md"},
      {"con.txt", "con.txt", "con.txt.md"},
      {"report.final", "report.final", "report.final.md"},
      {std::string(119, 'a') + "é", cut, cut + ".md"},
      {std::string(119, 'a') + " " + "bcd", std::string(119, 'a'), std::string(119, 'a') + ".md"},
      {std::string(119, 'a') + ".b", std::string(119, 'a') + ".", std::string(119, 'a') + "..md"},
      {"." + nbsp58 + ".." + "  " + "Z", "Untitled", "Untitled.md"},
      {"." + nbsp58 + "." + "   " + "Z", "Untitled", "Untitled.md"},
      {"." + nbsp58 + "    " + "Z", "Untitled", "Untitled.md"},
      {"." + nbsp58 + "..." + " " + "Z", "...", "....md"},
  };
  // Both functions run on every input, so the ".md" rule is checked after the same sanitising.
  for (const Case& c : cases) {
    EXPECT_EQ(sanitizeComponent(c.name), c.component) << c.name;
    EXPECT_EQ(ensureMarkdownName(c.name), c.markdown) << c.name;
  }
}

TEST(PathAllocationTest, UniquePathAndKeys) {
  // One taken set and the same id "id" for every call, so the suffix never changes and only the
  // counter grows.
  takenPaths taken;
  // The join cleans the directory: "/r//d/" gives "/r/d/report.final".
  EXPECT_EQ(uniquePath("/r//d/", "report.final", "id", taken), "/r/d/report.final");
  const std::string suffix = shortStableSuffix("id");
  EXPECT_EQ(uniquePath("/r/d", "REPORT.final", "id", taken), "/r/d/REPORT-" + suffix + ".final");
  // "Report.FINAL" has the same key as the two before it, so both the plain and the suffixed names
  // are taken, and "-2" goes before its own extension.
  EXPECT_EQ(uniquePath("/r/d", "Report.FINAL", "id", taken), "/r/d/Report-" + suffix + "-2.FINAL");
  EXPECT_EQ(uniquePath("/r/d", "report.final", "id", taken), "/r/d/report-" + suffix + "-3.final");
  EXPECT_EQ(uniquePath("/r/d", "noext", "id", taken), "/r/d/noext");
  EXPECT_EQ(uniquePath("/r/d", "NoExt", "id", taken), "/r/d/NoExt-" + suffix);
  // Six calls, six keys: each call reserves exactly one.
  EXPECT_EQ(taken.size(), 6u);

  EXPECT_EQ(canonicalKey("/A//B/./c/../Ünï/"), "/a/b/ünï");
  // Only an exact "Untitled" falls back to "Shared"; this label stays as written.
  EXPECT_EQ(sharedSourceFolder("untitled"), "untitled");
  EXPECT_EQ(sharedSourceFolder("  Team: A "), "Team- A");
}

TEST(PathAllocationTest, SortOrders) {
  // Byte order of the lower-cased names: "é" (0xC3 ...) after every ASCII letter.
  const std::vector<snapshotRow> sorted = sortedRowsForAllocation(
      {Doc("v3", "éclair"), Doc("v2", "Zeta"), Doc("v9", "alpha"), Doc("v1", "alpha")});
  std::vector<std::string> ids;
  for (const snapshotRow& row : sorted) ids.push_back(row.VisibleInstanceID);
  // v1 and v9 tie on "alpha.md" and break by id. "zeta.md" comes before "éclair.md" because its
  // first byte is lower.
  EXPECT_EQ(ids, (std::vector<std::string>{"v1", "v9", "v2", "v3"}));

  snapshotRow brain = Brain("b", "Plan", "agent", " ", "Scout");
  // The owner " " is blank, so "owner" stands in, and the bot name is "Scout" lower-cased. 19
  // bytes: 5 + NUL + 5 + NUL + 7 for "plan.md".
  EXPECT_EQ(kestruneBrainSortKey(brain), std::string("owner\0scout\0plan.md", 19));
}

}  // namespace path_allocation_test
}  // namespace vantle::sync
