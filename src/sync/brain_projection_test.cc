/*
 * Tests the brain-folder checks against a real temporary Vantle home built by BrainWorld: a
 * library sync root with a private mirrored brain folder, a config.json naming that root, and a
 * placement database created by library sync's own code holding one unrelated row and one row
 * matching the fixture bot. Each test changes one thing in a fresh world and compares results
 * through Outcome, which turns success on the expected path into "" and failure into its message.
 * The table test runs every case through both the full check and the hint. Other tests cover the
 * folder walk's error identity, ownership (only when run as root), the pure placement-path
 * function and the profile lookup.
 */
#include "sync/brain_projection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/sqlite.h"
#include "sync/sync_state.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace brain_projection_test {

// A uid other than the root user's; OwnedByAnotherUser chowns files to it so that the ownership
// checks fail.
constexpr uid_t kOtherUser = 65534;

// One row of the placement table.
struct Placement {
  // A default member cannot name the fixture's brain folder, so "" stands for it and AddPlacement
  // fills it in.
  std::string path;  // "" for <brain>/AGENTS.md
  // Every default equals the fixture bot's section, ids, handle and name, so AddPlacement({}) adds
  // the matching row, and each case overrides one field to break exactly one match.
  std::string section = "kestrune-brains";
  std::string agent = "agent_bot";
  std::string container = "ctr_1";
  std::string folder = "fld_1";
  std::string handle = "acme.reviewer";
  std::optional<std::string> slug = "reviewer";
  std::optional<std::string> local_name = "reviewer";
};

// A Vantle home whose library sync root holds the mirrored brain of the bot
// "reviewer" (handle acme.reviewer), with one matching placement row.
struct BrainWorld {
  // Builds home/sync and root/Kestrune/acme/reviewer/brain, makes them private, writes the config,
  // creates the placement state through library sync, adds the two rows and sets up the bot whose
  // reference points at the brain folder.
  BrainWorld() {
    home = tmp.Join("home");
    root = tmp.Join("Library");
    brain = root + "/Kestrune/acme/reviewer/brain";
    db = home + "/sync/library.sqlite";
    std::filesystem::create_directories(home + "/sync");
    std::filesystem::create_directories(brain);
    // create_directories follows the umask, which may leave group write; 0700 on every level makes
    // the permission checks independent of it.
    for (const std::string& dir :
         {home, home + "/sync", root, root + "/Kestrune", root + "/Kestrune/acme",
          root + "/Kestrune/acme/reviewer", brain}) {
      ::chmod(dir.c_str(), 0700);
    }
    paths = *ResolvePaths(home);
    // The stored root ends in "/" and carries unrelated keys; the checks still accept it and
    // return the brain path with no doubled slash.
    WriteConfig(R"({"root":")" + root + R"(/","background_sync":true,"other":[1]})");

    // The placement state as library sync itself creates it.
    Result<sync::syncState> state = sync::openSyncState(paths);
    // openSyncState creates library.sqlite with the real schema and the private mode that
    // MirroredBrainPasses expects afterwards.
    EXPECT_TRUE(state) << state.error().message();
    EXPECT_TRUE(state->Close());
    // A plain library placement with blank bot columns, so the check must pick the matching row
    // among several.
    AddPlacement({.path = root + "/Notes/todo.md",
                  .section = "library",
                  .agent = "",
                  .container = "",
                  .folder = "",
                  .handle = "",
                  .slug = "",
                  .local_name = ""});
    // The matching brain placement at brain/AGENTS.md.
    AddPlacement({});

    bot.Name = "reviewer";
    bot.Handle = "acme.reviewer";
    // This profile file does not exist, yet MirroredBrainPasses succeeds, so the checks do not
    // read it.
    bot.CredentialProfile = "/nowhere/agents/acme.reviewer.json";
    // RelativePath names the folder built above; SetupGeneration 1 is valid, and one case sets it
    // to 0 to make the reference malformed.
    bot.BrainRef = BotBrainRef{.WorkspaceID = "ws_1",
                               .OwnerAgentID = "agent_owner",
                               .BotAgentID = "agent_bot",
                               .ContainerID = "ctr_1",
                               .RootFolderID = "fld_1",
                               .RelativePath = "Kestrune/acme/reviewer/brain",
                               .SetupGeneration = 1};
  }

  void WriteConfig(const std::string& bytes) {
    testing::WriteFileOrDie(home + "/sync/config.json", bytes);
  }

  void AddPlacement(const Placement& p) {
    const std::string path = p.path.empty() ? brain + "/AGENTS.md" : p.path;
    // The counter gives every row a distinct id and slug, so repeated calls never collide on the
    // primary key.
    const std::string id = "doc_" + std::to_string(++rows);
    // With slug and local name both present the row goes in through library sync's own upsert;
    // otherwise the hand-made schema below is used.
    if (p.slug && p.local_name) {
      sync::syncState state = *sync::openSyncState(paths);
      EXPECT_TRUE(state.upsertPlacement({.VisibleInstanceID = id,
                                         .Slug = "doc-" + std::to_string(rows),
                                         .Section = p.section,
                                         .Path = path,
                                         .CanonicalPath = path,
                                         .ContentHash = std::string(64, 'a'),
                                         .Revision = 1,
                                         .KestruneBotSlug = *p.slug,
                                         .KestruneBotLocalName = *p.local_name,
                                         .KestruneBotHandle = p.handle,
                                         .KestruneBotAgentID = p.agent,
                                         .KestruneBrainContainerID = p.container,
                                         .KestruneBrainRootFolderID = p.folder}));
      EXPECT_TRUE(state.Close());
      return;
    }
    // A NULL identity column cannot come from library sync's own schema: the
    // table is replaced by a hand-made one that allows it.
    Database d = *Database::Open(db, Database::OpenMode::kReadWrite);
    // Dropping the table discards every row added before, so a case using this branch holds only
    // the rows added after it.
    EXPECT_TRUE(
        d.Exec("DROP TABLE placements; "
               "CREATE TABLE placements (visible_id TEXT PRIMARY KEY, path TEXT NOT NULL, "
               "section TEXT NOT NULL, kestrune_bot_agent_id TEXT, "
               "kestrune_brain_container_id TEXT, kestrune_brain_root_folder_id TEXT, "
               "kestrune_bot_handle TEXT, kestrune_bot_slug TEXT, "
               "kestrune_bot_local_name TEXT)"));
    Statement s = *d.Prepare("INSERT INTO placements VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // The nine values in the hand-made table's column order; nullopt ones are bound as NULL.
    const std::optional<std::string> values[] = {id,       path,     p.section, p.agent,
                                                 p.container, p.folder, p.handle,  p.slug,
                                                 p.local_name};
    for (int i = 0; i < 9; ++i) {
      // Parameter indexes start at 1, hence i + 1.
      EXPECT_TRUE(values[i] ? s.BindText(i + 1, *values[i]) : s.BindNull(i + 1));
    }
    EXPECT_TRUE(s.StepAll());
  }

  // Removes the rows but keeps the table and its schema.
  void ClearPlacements() {
    Database d = *Database::Open(db, Database::OpenMode::kReadWrite);
    EXPECT_TRUE(d.Exec("DELETE FROM placements"));
  }

  testing::TempDir tmp;
  std::string home, root, brain, db;
  Paths paths;
  BotRegistryEntry bot;
  int rows = 0;
};

// Folds a result into one string so case tables compare a single value: "" only when the path is
// exactly ok_path.
std::string Outcome(const Result<std::string>& r, const std::string& ok_path) {
  if (!r) return r.error().message();
  return *r == ok_path ? "" : "unexpected path " + *r;
}

TEST(BrainProjectionTest, MirroredBrainPasses) {
  BrainWorld w;
  EXPECT_EQ(ValidateKestruneBrainProjection(w.paths, w.bot), w.brain);
  EXPECT_EQ(ResolveKestruneBrainProjectionHint(w.paths, w.bot), w.brain);

  // Library sync writing at the same time does not block the check, which
  // sees the committed rows.
  Database writer = *Database::Open(w.db, Database::OpenMode::kReadWrite);
  // BEGIN IMMEDIATE holds the write lock while the delete is uncommitted; the check below neither
  // waits for it nor sees the deletion.
  ASSERT_TRUE(writer.Exec("BEGIN IMMEDIATE; DELETE FROM placements"));
  EXPECT_EQ(ValidateKestruneBrainProjection(w.paths, w.bot), w.brain);
  ASSERT_TRUE(writer.Exec("COMMIT"));
  // Once committed no brain row is left, so the same check now fails with the mismatch.
  EXPECT_EQ(ValidateKestruneBrainProjection(w.paths, w.bot).error().message(),
            "local sync placement metadata does not match brain reference");
  ASSERT_TRUE(writer.Close());

  // The placement state is only read: its mode stays private.
  struct stat st;
  ASSERT_EQ(::stat(w.db.c_str(), &st), 0);
  // The file is still 0600 after the checks, so reading it did not widen its mode.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Each case changes the mirrored world; "" expects the brain folder back.
TEST(BrainProjectionTest, FailuresOfFullCheckAndHint) {
  const std::string kNotConfigured = "local sync root is not configured";
  const std::string kMismatch = "local sync placement metadata does not match brain reference";
  const std::string kUnreadable = "could not read local sync placement state";
  const std::string kSymlinks = "brain projection path must not contain symlinks";
  // full and hint hold the expected Outcome of the full check and of the hint for the same
  // arranged world.
  struct Case {
    std::string label;
    std::function<void(BrainWorld&)> arrange;
    std::string full;
    std::string hint;
  };
  // The hint agrees with the full check except when the folder is missing or linked: with
  // placements kept and the folder gone it still returns the path, and with placements cleared it
  // reports the placement mismatch instead of the folder error.
  const std::vector<Case> cases = {
      {"no brain reference", [](BrainWorld& w) { w.bot.BrainRef.reset(); },
       "missing brain reference", "missing brain reference"},
      {"malformed brain reference", [](BrainWorld& w) { w.bot.BrainRef->SetupGeneration = 0; },
       "invalid brain reference", "invalid brain reference"},
      {"no sync config", [](BrainWorld& w) { ::unlink((w.home + "/sync/config.json").c_str()); },
       kNotConfigured, kNotConfigured},
      {"config not json", [](BrainWorld& w) { w.WriteConfig("{\"root\":"); }, kNotConfigured,
       kNotConfigured},
      {"root of the wrong type", [](BrainWorld& w) { w.WriteConfig(R"({"root":["/"]})"); },
       kNotConfigured, kNotConfigured},
      {"no root", [](BrainWorld& w) { w.WriteConfig("{}"); }, kNotConfigured, kNotConfigured},
      {"blank root", [](BrainWorld& w) { w.WriteConfig(R"({"root":"  "})"); }, kNotConfigured,
       kNotConfigured},
      {"relative root", [](BrainWorld& w) { w.WriteConfig(R"({"root":"Library"})"); },
       kNotConfigured, kNotConfigured},
      {"root below a world-writable directory",
       [](BrainWorld& w) { ASSERT_EQ(::chmod(w.tmp.path().c_str(), 0777), 0); },
       "local sync root must not be group- or world-writable",
       "local sync root must not be group- or world-writable"},
      {"root missing",
       [](BrainWorld& w) { w.WriteConfig(R"({"root":")" + w.tmp.Join("Gone") + R"("})"); },
       "local sync root must exist", "local sync root must exist"},
      {"Kestrune folder is a symlink",
       [](BrainWorld& w) {
         std::filesystem::rename(w.root + "/Kestrune", w.tmp.Join("elsewhere"));
         // The real tree is moved aside and reached through a link, so only the link itself can
         // fail the walk.
         ASSERT_EQ(::symlink(w.tmp.Join("elsewhere").c_str(), (w.root + "/Kestrune").c_str()), 0);
       },
       kSymlinks, kSymlinks},
      {"symlinked Kestrune folder, never mirrored",
       [](BrainWorld& w) {
         std::filesystem::rename(w.root + "/Kestrune", w.tmp.Join("elsewhere"));
         ASSERT_EQ(::symlink(w.tmp.Join("elsewhere").c_str(), (w.root + "/Kestrune").c_str()), 0);
         // Without placements the hint reports the mismatch, while the full check still stops at
         // the link.
         w.ClearPlacements();
       },
       kSymlinks, kMismatch},
      {"brain is a file",
       [](BrainWorld& w) {
         std::filesystem::remove_all(w.brain);
         // The brain element exists but is a regular file.
         testing::WriteFileOrDie(w.brain, "x");
       },
       "brain projection path must be a directory", "brain projection path must be a directory"},
      {"group-writable bot folder",
       [](BrainWorld& w) {
         // 0770 on the bot folder, one level above brain, shows that every element of the walk is
         // checked, not only the last.
         ASSERT_EQ(::chmod((w.root + "/Kestrune/acme/reviewer").c_str(), 0770), 0);
       },
       "brain projection path must not be group- or world-writable",
       "brain projection path must not be group- or world-writable"},
      {"brain removed by hand, placements kept",
       [](BrainWorld& w) { std::filesystem::remove_all(w.brain); },
       "brain projection path must exist", ""},
      {"brain never mirrored",
       [](BrainWorld& w) {
         // No folder and no rows: the state before library sync ever mirrored the brain.
         std::filesystem::remove_all(w.root + "/Kestrune");
         w.ClearPlacements();
       },
       "brain projection path must exist", kMismatch},
      {"no placement state", [](BrainWorld& w) { ::unlink(w.db.c_str()); },
       "local sync placement state is not available",
       "local sync placement state is not available"},
      {"placement state readable by others",
       [](BrainWorld& w) { ASSERT_EQ(::chmod(w.db.c_str(), 0644), 0); },
       "local sync placement state must be private", "local sync placement state must be private"},
      {"placement state is a symlink",
       [](BrainWorld& w) {
         std::filesystem::rename(w.db, w.home + "/real.sqlite");
         // The database is moved and replaced by a link to it, so its content is still valid and
         // only the link fails.
         ASSERT_EQ(::symlink((w.home + "/real.sqlite").c_str(), w.db.c_str()), 0);
       },
       "local sync placement state must not be a symlink",
       "local sync placement state must not be a symlink"},
      {"placement state is a directory",
       [](BrainWorld& w) {
         ::unlink(w.db.c_str());
         // mkdir with 0700 keeps the privacy check passing, so only the file type fails.
         ASSERT_EQ(::mkdir(w.db.c_str(), 0700), 0);
       },
       "local sync placement state is not a regular file",
       "local sync placement state is not a regular file"},
      {"placement state not a database",
       [](BrainWorld& w) { testing::WriteFileOrDie(w.db, std::string(4096, 'x')); }, kUnreadable,
       kUnreadable},
      {"placement table missing",
       [](BrainWorld& w) {
         // A valid database without the table is unreadable, not a mismatch.
         Database d = *Database::Open(w.db, Database::OpenMode::kReadWrite);
         ASSERT_TRUE(d.Exec("DROP TABLE placements"));
       },
       kUnreadable, kUnreadable},
      {"matching row with a null slug",
       [](BrainWorld& w) {
         w.ClearPlacements();
         // A NULL in the matching row makes the read fail outright instead of skipping the row.
         w.AddPlacement({.slug = std::nullopt});
       },
       kUnreadable, kUnreadable},
      {"rows for another slug or local name",
       [](BrainWorld& w) {
         w.ClearPlacements();
         w.AddPlacement({.slug = "reviewer-2"});
         // A local name differing only in case does not match: the comparison is exact.
         w.AddPlacement({.local_name = "Reviewer"});
       },
       kMismatch, kMismatch},
      {"rows for another handle or ids",
       [](BrainWorld& w) {
         w.ClearPlacements();
         // Each row differs from the bot in one field (handle, agent id by case, root folder id,
         // section), and none of them matches.
         w.AddPlacement({.handle = "acme.other"});
         w.AddPlacement({.agent = "AGENT_BOT"});
         w.AddPlacement({.folder = "fld_2"});
         w.AddPlacement({.section = "library"});
       },
       kMismatch, kMismatch},
      {"row outside the brain folder",
       [](BrainWorld& w) {
         w.ClearPlacements();
         // A sibling of the brain folder inside the bot folder, then the right relative path under
         // the temporary directory instead of the root: neither lies in the brain folder.
         w.AddPlacement({.path = w.root + "/Kestrune/acme/reviewer/notes/AGENTS.md"});
         w.AddPlacement({.path = w.tmp.Join("Kestrune/acme/reviewer/brain/AGENTS.md")});
       },
       kMismatch, kMismatch},
      {"matching row after others",
       [](BrainWorld& w) {
         w.ClearPlacements();
         w.AddPlacement({.slug = "someone"});
         // A non-matching row comes first, then a file several levels deep inside brain; the deep
         // one suffices.
         w.AddPlacement({.path = w.brain + "/deep/er/note.md"});
       },
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh world per case, so one case's changes never leak into the next.
    BrainWorld w;
    c.arrange(w);
    EXPECT_EQ(Outcome(ValidateKestruneBrainProjection(w.paths, w.bot), w.brain), c.full);
    EXPECT_EQ(Outcome(ResolveKestruneBrainProjectionHint(w.paths, w.bot), w.brain), c.hint);
  }
}

// Removing acme leaves brain's parent missing too; the walk still reports the missing element with
// the shared error, matched through Is rather than by text.
TEST(BrainProjectionTest, MissingFolderIsOneIdentity) {
  BrainWorld w;
  std::filesystem::remove_all(w.root + "/Kestrune/acme");
  Status s = validateKestruneBrainProjectionPath(w.root, w.brain);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrBrainProjectionPathMustExist()));
  // A brain folder equal to the root is rejected: it must lie strictly below.
  EXPECT_EQ(validateKestruneBrainProjectionPath(w.root, w.root).error().message(),
            "brain projection is outside local sync root");
  // A root deeper than the folder is also outside.
  EXPECT_EQ(validateKestruneBrainProjectionPath(w.root + "/Kestrune", w.root).error().message(),
            "brain projection is outside local sync root");
}

TEST(BrainProjectionTest, OwnedByAnotherUser) {
  // chown to another user needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  struct Case {
    std::string label;
    std::string (*target)(const BrainWorld&);
    std::string message;
  };
  const std::vector<Case> cases = {
      {"bot folder", [](const BrainWorld& w) { return w.root + "/Kestrune/acme"; },
       "brain projection path must be owned by the current user"},
      {"placement state", [](const BrainWorld& w) { return w.db; },
       "local sync placement state must be owned by the current user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    BrainWorld w;
    // A gid of -1 leaves the group unchanged and the mode stays private, so only ownership fails;
    // the chowned acme folder lies above the bot folder.
    ASSERT_EQ(::chown(c.target(w).c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(Outcome(ValidateKestruneBrainProjection(w.paths, w.bot), w.brain), c.message);
  }
}

TEST(BrainProjectionTest, BrainFolderOfPlacement) {
  struct Case {
    std::string root;
    std::string path;
    std::string want;
  };
  // Example: "/r/Kestrune/acme/../x/reviewer/brain/a.md" is cleaned to
  // "/r/Kestrune/x/reviewer/brain/a.md", whose first four elements below /r give
  // "Kestrune/x/reviewer/brain"; a ".." leaving /r, a lower-case "kestrune", fewer than four
  // elements, a relative path or "" give "".
  const std::vector<Case> cases = {
      {"/r", "/r/Kestrune/acme/reviewer/brain/AGENTS.md", "Kestrune/acme/reviewer/brain"},
      {"/r/", "/r//Kestrune/acme/reviewer/brain/a/b.md", "Kestrune/acme/reviewer/brain"},
      {"/r", "/r/Kestrune/acme/reviewer/brain", "Kestrune/acme/reviewer/brain"},
      {"/r", "/r/Kestrune/acme/reviewer/notes/AGENTS.md", ""},
      {"/r", "/r/kestrune/acme/reviewer/brain/AGENTS.md", ""},
      {"/r", "/r/Kestrune/acme/reviewer", ""},
      {"/r", "/r/Kestrune/acme/../x/reviewer/brain/a.md", "Kestrune/x/reviewer/brain"},
      {"/r", "/r/../r2/Kestrune/acme/reviewer/brain/a.md", ""},
      {"/r", "/other/Kestrune/acme/reviewer/brain/a.md", ""},
      {"/r", "/r", ""},
      {"/r", "Kestrune/acme/reviewer/brain/a.md", ""},
      {"/r", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kestruneBrainRelativePathFromPlacement(c.root, c.path), c.want)
        << c.root << " " << c.path;
  }
}

TEST(BrainProjectionTest, BrainRootForProfile) {
  BrainWorld w;
  // Sorted before "reviewer" with the same handle, but never mirrored.
  BotRegistryEntry unmirrored = w.bot;
  unmirrored.Name = "alpha";
  unmirrored.BrainRef->RelativePath = "Kestrune/acme/alpha/brain";
  BotRegistryEntry no_brain = w.bot;
  no_brain.Name = "aaa";
  no_brain.BrainRef.reset();
  BotRegistryEntry other = w.bot;
  other.Name = "zed";
  other.Handle = "acme.zed";

  ProfileState state;
  state.BotRegistry = {{"aaa", no_brain}, {"alpha", unmirrored}, {"zed", other}};
  // No candidate passes the full check, so the result is nullopt and the failures stay silent.
  EXPECT_EQ(KestruneBrainRootForProfile(state, "acme.reviewer", w.paths), std::nullopt);
  EXPECT_EQ(KestruneBrainRootForProfile(state, "acme.nobody", w.paths), std::nullopt);

  state.BotRegistry["reviewer"] = w.bot;
  // "alpha" comes first in name order but fails, so the next passing bot, "reviewer", is returned.
  EXPECT_EQ(KestruneBrainRootForProfile(state, "acme.reviewer", w.paths), w.brain);
  // An empty handle and a handle differing only in case find nothing: handles match exactly.
  EXPECT_EQ(KestruneBrainRootForProfile(state, "", w.paths), std::nullopt);
  EXPECT_EQ(KestruneBrainRootForProfile(state, "ACME.reviewer", w.paths), std::nullopt);
}

}  // namespace brain_projection_test
}  // namespace vantle::bus
