/*
 * Exercises session records end to end against a temporary home: registration, exact file
 * contents, reading with its rules, listing, removal, and capability verification. The fixture
 * resolves paths under a fresh temporary directory and makes only the home. Registered then
 * creates a session with fixed ids, and tests rewrite its record with WriteSessionRecord (which
 * does not validate) to see what reads, listings and verifications report. Table-driven cases
 * change one thing at a time and compare error messages. The last fixture starts a local daemon
 * and calls it over its socket, so authorisation is checked through the real request path.
 */
#include "session/session_records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/filepath.h"
#include "base/json.h"
#include "base/patterns.h"
#include "base/timefmt.h"
#include "testing/local_bus_daemon.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace session_records_test {

using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::TempDir;
using ::vantle::testing::WriteFileOrDie;

// Fixed ids that RegisterSession accepts as given, so record paths, capability paths and auth
// fields in the tests are predictable.
const std::string kSessionID = "sess_abcdefghijklmnopqrstuvwxyz01";
const std::string kGeneration = "gen_abcdefghijklmnopqrst";

// Uses lstat, so a symbolic link reports its own mode rather than its target's; the mask keeps
// permission and special bits only, so results compare directly with values like 0600.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Turns any result into one comparable string, "ok" or the error message, so table cases can state
// success and failure alike.
template <typename T>
std::string errorOf(const Result<T>& r) {
  return r ? "ok" : r.error().message();
}

// A minimal profile-scoped registration whose scope id is its own profile; every other field is
// left empty for RegisterSession to fill in or generate.
SessionRegistration Scribe() {
  return {.Profile = "acme.writer", .BotName = "scribe", .ScopeType = "profile", .ScopeID = "acme.writer"};
}

class SessionRecordsTest : public ::testing::Test {
 protected:
  // Only the home is made, with mode 0700; the sessions and capabilities directories are left to
  // the code under test, so their modes and a missing sessions directory can be checked.
  void SetUp() override {
    Result<Paths> p = ResolvePaths(tmp_.Join("vantle"));
    ASSERT_TRUE(p);
    paths_ = *p;
    ASSERT_EQ(::mkdir(paths_.Home.c_str(), 0700), 0);
  }

  // A registered session with fixed ids, in state.
  SessionRecord Registered(const std::string& state = "alive", const std::string& id = kSessionID) {
    SessionRegistration r = Scribe();
    r.SessionID = id;
    r.Generation = kGeneration;
    r.State = state;
    Result<SessionRecord> record = RegisterSession(paths_, r);
    // EXPECT rather than ASSERT because this helper returns a value; on failure an empty record is
    // returned and the calling test goes on to fail on its own checks.
    EXPECT_TRUE(record) << record.error().message();
    return record.value_or(SessionRecord{});
  }
  // Built by hand rather than by the code under test, so the tests check where the file really
  // lands.
  std::string RecordPath(const std::string& id) const { return paths_.Sessions + "/" + id + ".json"; }
  // Registration writes the token followed by one newline; dropping the last character gives the
  // bare token. An empty or missing file gives an empty token.
  std::string Token(const SessionRecord& record) const {
    std::string token = ReadFileOrEmpty(record.CapabilityFile);
    if (!token.empty()) token.pop_back();
    return token;
  }

  TempDir tmp_;
  Paths paths_;
};

TEST_F(SessionRecordsTest, RegistrationFillsDefaultsAndWritesBothFiles) {
  // Floored to whole seconds because created_at is written without a fraction; an unfloored now
  // such as 12:00:00.4 would be later than a created_at of 12:00:00 taken in the same second.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  Result<SessionRecord> r = RegisterSession(paths_, Scribe());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(MatchesWhole(Pattern("^sess_[A-Za-z0-9_-]{28}$"), r->SessionID)) << r->SessionID;
  EXPECT_TRUE(MatchesWhole(Pattern("^gen_[A-Za-z0-9_-]{24}$"), r->Generation)) << r->Generation;
  EXPECT_EQ(r->Runtime, "claude");
  // The default command for a claude session puts the bot name after --agent.
  EXPECT_EQ(r->RuntimeCommand,
            (std::vector<std::string>{"claude", "--agent", "scribe", "--dangerously-skip-permissions"}));
  EXPECT_EQ(r->State, "alive");
  Result<Time> created = ParseRFC3339(r->CreatedAt);
  ASSERT_TRUE(created) << r->CreatedAt;
  EXPECT_TRUE(MatchesWhole(Pattern("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"), r->CreatedAt));
  EXPECT_GE(*created, before);

  // The expected layout: capabilities/<profile>/<session id>/<generation>.cap.
  const std::string cap = paths_.Capabilities + "/acme.writer/" + r->SessionID + "/" + r->Generation + ".cap";
  EXPECT_EQ(r->CapabilityFile, cap);
  EXPECT_TRUE(MatchesWhole(Pattern("^cap_[A-Za-z0-9_-]{43}\\n$"), ReadFileOrEmpty(cap)));
  EXPECT_EQ(modeOf(cap), 0600u);
  // The per-session capability folder is private too, as is the sessions directory.
  EXPECT_EQ(modeOf(DirName(cap)), 0700u);
  EXPECT_EQ(modeOf(paths_.Sessions), 0700u);
  EXPECT_EQ(modeOf(RecordPath(r->SessionID)), 0600u);

  Result<SessionRecord> read = ReadSessionRecord(paths_, r->SessionID);
  ASSERT_TRUE(read) << read.error().message();
  // Compared through their JSON so every field, including those not checked one by one, must
  // survive the round trip.
  EXPECT_EQ(sessionRecordJSON(*read), sessionRecordJSON(*r));
}

TEST_F(SessionRecordsTest, RecordFileHasItsKeyOrderNullsAndNoTrailingNewline) {
  SessionRegistration input = Scribe();
  input.SessionID = kSessionID;
  input.Generation = kGeneration;
  input.Runtime = "codex";
  input.State = "starting";
  input.SessionName = "vantle-scribe-5c2be7bfb680";
  // 1767225600 seconds is 2026-01-01T00:00:00Z; the extra 750 ms is dropped, not rounded up, as
  // the expected created_at below shows.
  input.CreatedAt = Time(std::chrono::seconds(1767225600) + std::chrono::milliseconds(750));
  Result<SessionRecord> r = RegisterSession(paths_, input);
  ASSERT_TRUE(r) << r.error().message();
  // The exact bytes: two-space indentation, a fixed key order, codex's command "codex --yolo",
  // empty strings kept as "", last_nudge fields as null, no pinned paths or daily_reset keys when
  // unset, and no newline at the end.
  EXPECT_EQ(ReadFileOrEmpty(RecordPath(kSessionID)),
            "{\n"
            "  \"session_id\": \"" + kSessionID + "\",\n"
            "  \"profile\": \"acme.writer\",\n"
            "  \"bot_name\": \"scribe\",\n"
            "  \"scope_type\": \"profile\",\n"
            "  \"scope_id\": \"acme.writer\",\n"
            "  \"kestrune_home\": \"\",\n"
            "  \"session_name\": \"vantle-scribe-5c2be7bfb680\",\n"
            "  \"pane_target\": \"\",\n"
            "  \"generation\": \"" + kGeneration + "\",\n"
            "  \"capability_file\": \"" + r->CapabilityFile + "\",\n"
            "  \"runtime\": \"codex\",\n"
            "  \"runtime_command\": [\n    \"codex\",\n    \"--yolo\"\n  ],\n"
            "  \"created_at\": \"2026-01-01T00:00:00Z\",\n"
            "  \"last_nudge\": {\n"
            "    \"message_id\": null,\n"
            "    \"pane_target\": null,\n"
            "    \"attempted_at\": null,\n"
            "    \"succeeded_at\": null\n"
            "  },\n"
            "  \"state\": \"starting\"\n"
            "}");

  // Pinned paths and a daily reset take their places; empty optional keys stay out.
  SessionRecord pinned = *r;
  // Both pinned paths are set together, as reading requires.
  pinned.RuntimePath = "/usr/bin/codex-1";
  pinned.RuntimeCommandPath = "/usr/bin/codex";
  pinned.DailyReset = DailyResetRecord{.Date = "2026-01-02", .State = "requested", .Reason = "daily_reset",
                                       .RequestedAt = "2026-01-02T02:00:00Z",
                                       .DeadlineAt = "2026-01-02T02:10:00.5Z", .LogPath = "/h/log.md"};
  ASSERT_TRUE(WriteSessionRecord(paths_, pinned));
  // An ordered parse keeps the file's own key order, so the collected keys show where the writer
  // put the new ones.
  OrderedJSON doc = ParseOrderedJSON(ReadFileOrEmpty(RecordPath(kSessionID)));
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "session_id", "profile", "bot_name", "scope_type", "scope_id", "kestrune_home",
                      "session_name", "pane_target", "generation", "capability_file", "runtime",
                      "runtime_path", "runtime_command_path", "runtime_command", "created_at",
                      "last_nudge", "daily_reset", "state"}));
  // Empty daily reset fields (prompted, completed, replacement) are left out, and deadline_at
  // keeps its fraction because it is stored as given.
  EXPECT_EQ(doc["daily_reset"].dump(),
            R"({"date":"2026-01-02","state":"requested","reason":"daily_reset","requested_at":"2026-01-02T02:00:00Z","deadline_at":"2026-01-02T02:10:00.5Z","log_path":"/h/log.md"})");
  Result<SessionRecord> read = ReadSessionRecord(paths_, kSessionID);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(sessionRecordJSON(*read), sessionRecordJSON(pinned));
}

TEST_F(SessionRecordsTest, RegistrationRefusalsLeaveNothingNew) {
  const SessionRecord first = Registered();
  // Byte copies taken before the refused registrations, to show nothing was overwritten.
  const std::string recordBefore = ReadFileOrEmpty(RecordPath(kSessionID));
  const std::string tokenBefore = ReadFileOrEmpty(first.CapabilityFile);

  // The same id with a new generation: a new capability file is made, then
  // removed again when the record turns out to exist.
  SessionRegistration again = Scribe();
  // Without a generation a new one is generated, so a second capability file is created first and
  // then removed when the record is found to exist.
  again.SessionID = kSessionID;
  Result<SessionRecord> r = RegisterSession(paths_, again);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errSessionAlreadyExists()));
  EXPECT_EQ(r.error().message(), "session already exists");
  // The same id and generation: the capability file is there already.
  again.Generation = kGeneration;
  // With the same generation the capability file itself is already there, so the refusal comes
  // before any record is touched.
  EXPECT_EQ(errorOf(RegisterSession(paths_, again)), "session already exists");
  EXPECT_EQ(ReadFileOrEmpty(RecordPath(kSessionID)), recordBefore);
  EXPECT_EQ(ReadFileOrEmpty(first.CapabilityFile), tokenBefore);
  // rmdir fails only because the folder is not empty: it still holds the first capability file.
  EXPECT_EQ(::rmdir(DirName(first.CapabilityFile).c_str()), -1) << "only the first capability file remains";
  // Exactly one entry in the session's capability folder shows the second attempt's file was
  // removed again.
  size_t files = 0;
  for (const char* dir : {"/acme.writer/"}) {
    std::string base = paths_.Capabilities + dir + kSessionID;
    for (const auto& entry : std::filesystem::directory_iterator(base)) {
      (void)entry;
      ++files;
    }
  }
  EXPECT_EQ(files, 1u);

  struct Case {
    std::string name;
    SessionRegistration r;
    std::string want;
  };
  // Builds a registration from Scribe with one change applied, so each case differs from a valid
  // input in one field.
  auto with = [](auto change) {
    SessionRegistration r = Scribe();
    change(r);
    return r;
  };
  // Most refusals carry only "invalid session"; the id forms add a detail. All are
  // errInvalidSession.
  const std::vector<Case> cases = {
      {"doc scope", with([](auto& r) { r.ScopeType = "doc"; r.ScopeID = "abcdef"; }), "invalid session"},
      {"scope of another profile", with([](auto& r) { r.ScopeID = "acme.other"; }), "invalid session"},
      {"bad bot", with([](auto& r) { r.BotName = "Scribe"; }), "invalid session"},
      {"bad runtime", with([](auto& r) { r.Runtime = "gemini"; }), "invalid session"},
      {"bad state", with([](auto& r) { r.State = "zombie"; }), "invalid session"},
      {"bad pane", with([](auto& r) { r.PaneTarget = "x:0.0"; }), "invalid session"},
      {"bad session id", with([](auto& r) { r.SessionID = "sess_short"; }), "invalid session: invalid sess id"},
      {"bad generation", with([](auto& r) { r.Generation = "gen_1"; }), "invalid session: invalid gen id"},
  };
  for (const Case& c : cases) {
    Result<SessionRecord> bad = RegisterSession(paths_, c.r);
    ASSERT_FALSE(bad) << c.name;
    EXPECT_EQ(bad.error().message(), c.want) << c.name;
    EXPECT_TRUE(bad.error().Is(errInvalidSession())) << c.name;
  }
  // No refused registration left a capability directory named after the other profile.
  EXPECT_FALSE(std::filesystem::exists(paths_.Capabilities + "/acme.other"));
}

TEST_F(SessionRecordsTest, ListingReadsRecordFilesOnlyAndFailsWhole) {
  // The one-element default makes a failed listing show size 1, so only a real empty result
  // passes.
  EXPECT_EQ(ListSessionRecords(paths_).value_or(std::vector<SessionRecord>{SessionRecord{}}).size(), 0u)
      << "a missing directory lists as empty";
  // Starts with '0', which sorts before 'a', so this session lists first although it is registered
  // second.
  const std::string second = "sess_0bcdefghijklmnopqrstuvwxyz01";
  Registered("alive", kSessionID);
  Registered("dead", second);
  // A directory with a record-like name, a file of another extension, and a dot-prefixed temporary
  // file are all passed over, leaving the two records.
  ASSERT_EQ(::mkdir((paths_.Sessions + "/sess_dir.json").c_str(), 0700), 0);
  WriteFileOrDie(paths_.Sessions + "/notes.txt", "x");
  WriteFileOrDie(paths_.Sessions + "/." + kSessionID + ".json.12345.tmp", "{");
  Result<std::vector<SessionRecord>> listed = ListSessionRecords(paths_);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].SessionID, second);
  EXPECT_EQ((*listed)[1].SessionID, kSessionID);

  // Each of these makes the whole listing fail with the reader's error.
  const std::string good = ReadFileOrEmpty(RecordPath(kSessionID));
  const std::string other = "sess_1bcdefghijklmnopqrstuvwxyz01";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::function<void()> undo;
    std::string want;
  };
  // The stem "x" is no session id.
  const std::string extra = paths_.Sessions + "/x.json";
  // The record path of a third id, used to hold contents whose id does not match it or cannot be
  // decoded.
  const std::string moved = RecordPath(other);
  // Each case adds or changes one file and undoes it, so the cases do not affect one another.
  const std::vector<Case> cases = {
      {"a stem that is no id", [&] { WriteFileOrDie(extra, good); }, [&] { ::unlink(extra.c_str()); },
       "invalid session id"},
      {"group-readable", [&] { ::chmod(RecordPath(kSessionID).c_str(), 0640); },
       [&] { ::chmod(RecordPath(kSessionID).c_str(), 0600); }, "session file must be private"},
      {"a link to a valid record",
       [&] {
         ::rename(RecordPath(kSessionID).c_str(), tmp_.Join("elsewhere").c_str());
         ::symlink(tmp_.Join("elsewhere").c_str(), RecordPath(kSessionID).c_str());
       },
       [&] {
         ::unlink(RecordPath(kSessionID).c_str());
         ::rename(tmp_.Join("elsewhere").c_str(), RecordPath(kSessionID).c_str());
       },
       "session file must not be a symlink"},
      {"an id unlike the file name", [&] { WriteFileOrDie(moved, good); }, [&] { ::unlink(moved.c_str()); },
       "invalid session record"},
      {"not json", [&] { WriteFileOrDie(moved, "{"); }, [&] { ::unlink(moved.c_str()); },
       "invalid session json"},
      {"a value of the wrong type",
       [&] { WriteFileOrDie(moved, R"({"session_id": ")" + other + R"(", "runtime_command": "claude"})"); },
       [&] { ::unlink(moved.c_str()); }, "invalid session json"},
  };
  for (const Case& c : cases) {
    c.make();
    EXPECT_EQ(errorOf(ListSessionRecords(paths_)), c.want) << c.name;
    c.undo();
  }
  // The listing succeeds again once every change is undone, showing each undo restored the
  // directory.
  EXPECT_EQ(errorOf(ListSessionRecords(paths_)), "ok");
}

TEST_F(SessionRecordsTest, RemovalTakesTheCapabilityItsFolderAndTheRecord) {
  // Two dead sessions, so removing one can be seen to leave the other alone.
  const SessionRecord record = Registered("dead");
  const std::string other = "sess_0bcdefghijklmnopqrstuvwxyz01";
  const SessionRecord kept = Registered("dead", other);
  const std::string folder = DirName(record.CapabilityFile);
  ASSERT_TRUE(RemoveSessionRecord(paths_, record));
  // The capability file, its now empty folder and the record are all gone.
  for (const std::string& gone : {record.CapabilityFile, folder, RecordPath(kSessionID)}) {
    EXPECT_FALSE(::vantle::testing::PathExists(gone)) << gone;
  }
  EXPECT_TRUE(::vantle::testing::PathExists(kept.CapabilityFile));
  EXPECT_TRUE(::vantle::testing::PathExists(RecordPath(other)));
  // Again: nothing left to remove is no error.
  EXPECT_TRUE(RemoveSessionRecord(paths_, record));

  // A folder that holds something else stays; the record still goes.
  const SessionRecord crowded = Registered("dead");
  // A foreign file keeps the folder from being empty.
  WriteFileOrDie(DirName(crowded.CapabilityFile) + "/note", "x");
  ASSERT_TRUE(RemoveSessionRecord(paths_, crowded));
  EXPECT_TRUE(::vantle::testing::PathExists(DirName(crowded.CapabilityFile)));
  EXPECT_FALSE(::vantle::testing::PathExists(RecordPath(kSessionID)));

  // Ids of the wrong form name no path at all.
  SessionRecord bad = kept;
  // A generation with path parts is refused before any path is built or removed.
  bad.Generation = "../../../x";
  Status refused = RemoveSessionRecord(paths_, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid session record");
  // The refusal removed nothing, not even the valid record that the rest of the record belongs to.
  EXPECT_TRUE(::vantle::testing::PathExists(RecordPath(other)));
}

TEST_F(SessionRecordsTest, ListingLeavesOutARecordRemovedWhileItReads) {
  Registered("alive");
  std::atomic<bool> done{false};
  // Registers and removes 300 sessions while the main thread lists; ids are
  // "sess_1bcdefghijklmnopqrstuvwx" plus 1000 to 1299, e.g. ...uvwx1000, 28 characters after the
  // prefix.
  std::thread churn([&] {
    for (int i = 0; i < 300; ++i) {
      const SessionRecord record =
          Registered("dead", "sess_1bcdefghijklmnopqrstuvwx" + std::to_string(1000 + i));
      EXPECT_TRUE(RemoveSessionRecord(paths_, record));
    }
    done = true;
  });
  size_t listings = 0;
  // A record removed between reading the directory and reading its file must be left out, not fail
  // the listing.
  while (!done) {
    Result<std::vector<SessionRecord>> listed = ListSessionRecords(paths_);
    ++listings;
    if (!listed) {
      ADD_FAILURE() << "listing " << listings << ": " << listed.error().message();
      break;
    }
    // The alive session is never removed, so each listing has at least it.
    EXPECT_GE(listed->size(), 1u);
  }
  churn.join();
  // Proves the loop listed at least once rather than finding the churn already done.
  EXPECT_GT(listings, 0u);
}

TEST_F(SessionRecordsTest, ReadingChecksTheRecordsRules) {
  const SessionRecord base = Registered();
  struct Case {
    std::string name;
    std::function<void(SessionRecord&)> change;
    std::string want;
  };
  // Reading accepts doc scopes, unparsed creation times, any last nudge and the three-word claude
  // command, but refuses a single pinned path, a command path of another runtime, a command for
  // another bot, and bad scopes, capability paths, states, names and daily resets.
  const std::vector<Case> cases = {
      {"a doc-scoped record", [](auto& r) { r.ScopeType = "doc"; r.ScopeID = "spec42"; }, "ok"},
      {"an unparseable creation time", [](auto& r) { r.CreatedAt = "yesterday"; }, "ok"},
      {"last nudge not checked", [](auto& r) { r.LastNudge.MessageID = "anything"; }, "ok"},
      {"pinned claude", [](auto& r) { r.RuntimePath = "/opt/c/claude-2"; r.RuntimeCommandPath = "/usr/bin/claude"; }, "ok"},
      {"the short claude command", [](auto& r) { r.RuntimeCommand.pop_back(); }, "ok"},
      {"only one pinned path", [](auto& r) { r.RuntimePath = "/usr/bin/claude"; }, "invalid session record"},
      {"command path of another runtime", [](auto& r) { r.RuntimePath = "/a/b"; r.RuntimeCommandPath = "/usr/bin/codex"; }, "invalid session record"},
      {"command for another bot", [](auto& r) { r.RuntimeCommand[2] = "other"; }, "invalid session record"},
      {"doc scope with a bad slug", [](auto& r) { r.ScopeType = "doc"; r.ScopeID = "A"; }, "invalid session record"},
      {"another capability file", [](auto& r) { r.CapabilityFile += "x"; }, "invalid session record"},
      {"an unknown state", [](auto& r) { r.State = "paused"; }, "invalid session record"},
      {"a bad session name", [](auto& r) { r.SessionName = "tmux-1"; }, "invalid session record"},
      {"a good daily reset",
       [](auto& r) {
         // 2024 is a leap year, so 2024-02-29 is a real day.
         r.DailyReset = DailyResetRecord{.Date = "2024-02-29", .State = "completed", .Reason = "daily_reset",
                                         .RequestedAt = "2024-02-29T02:00:00Z", .PromptedAt = "2024-02-29T02:00:01.5Z",
                                         .DeadlineAt = "2024-02-29T02:10:00Z", .LogPath = "/h/handoff.md",
                                         .CompletedAt = "2024-02-29T02:05:00Z",
                                         .ReplacementSessionID = "sess_0bcdefghijklmnopqrstuvwxyz01"};
       },
       "ok"},
      {"a daily reset on no real day",
       [](auto& r) {
         // 2023 is not a leap year, so 2023-02-29 is no real day.
         r.DailyReset = DailyResetRecord{.Date = "2023-02-29", .State = "requested", .Reason = "daily_reset",
                                         .RequestedAt = "2023-02-28T02:00:00Z",
                                         .DeadlineAt = "2023-02-28T02:10:00Z", .LogPath = "/h/handoff.md"};
       },
       "invalid session record"},
      {"a daily reset with a relative log",
       [](auto& r) {
         // The log path must be absolute.
         r.DailyReset = DailyResetRecord{.Date = "2023-02-28", .State = "requested", .Reason = "daily_reset",
                                         .RequestedAt = "2023-02-28T02:00:00Z",
                                         .DeadlineAt = "2023-02-28T02:10:00Z", .LogPath = "handoff.md"};
       },
       "invalid session record"},
  };
  for (const Case& c : cases) {
    SessionRecord r = base;
    c.change(r);
    // WriteSessionRecord does not validate, so bad records can be written and the read is what
    // refuses them.
    ASSERT_TRUE(WriteSessionRecord(paths_, r));
    EXPECT_EQ(errorOf(ReadSessionRecord(paths_, kSessionID)), c.want) << c.name;
  }
  // A malformed id is refused before any file is looked at.
  EXPECT_EQ(errorOf(ReadSessionRecord(paths_, "sess_../x")), "invalid session id");
  // A well-formed id with no file fails when inspecting the file.
  EXPECT_EQ(errorOf(ReadSessionRecord(paths_, "sess_0bcdefghijklmnopqrstuvwxyz01")), "could not inspect session");
}

TEST_F(SessionRecordsTest, CapabilityVerification) {
  const SessionRecord record = Registered("alive");
  // The bare token, without the newline registration wrote.
  const std::string token = Token(record);
  SocketAuth auth{.Mode = "session", .Capability = token, .Profile = "acme.writer",
                  .SessionID = kSessionID, .SessionGeneration = kGeneration};
  auto verify = [&](const SocketAuth& a) { return errorOf(VerifySessionCapability(paths_, a)); };
  auto verifyReset = [&](const SocketAuth& a) {
    return errorOf(VerifySessionCapabilityForResetComplete(paths_, a));
  };
  EXPECT_EQ(verify(auth), "ok");
  Result<SessionRecord> got = VerifySessionCapability(paths_, auth);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SessionID, kSessionID);

  // White space around the stored token does not matter.
  WriteFileOrDie(record.CapabilityFile, token + "\r\n");
  EXPECT_EQ(verify(auth), "ok");
  WriteFileOrDie(record.CapabilityFile, token + "   ");
  EXPECT_EQ(verify(auth), "ok");
  // Past 1024 bytes the file is refused even though, trimmed, it would match.
  WriteFileOrDie(record.CapabilityFile, token + std::string(1024, ' '));
  EXPECT_EQ(verify(auth), "invalid session capability") << "a file over 1024 bytes";
  // Restores the file before the next checks.
  WriteFileOrDie(record.CapabilityFile, token + "\n");

  SocketAuth changed = auth;
  // Flips the last character to a different one, giving a token of the same length.
  changed.Capability.back() = changed.Capability.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(verify(changed), "invalid session capability");
  changed = auth;
  changed.Profile = "acme.other";
  EXPECT_EQ(verify(changed), "invalid session capability");
  changed = auth;
  // A generation of valid form that is not the record's.
  changed.SessionGeneration = "gen_0bcdefghijklmnopqrst";
  EXPECT_EQ(verify(changed), "invalid session capability");
  changed = auth;
  // Missing or empty auth fields fail as "invalid session auth", before any file is read.
  changed.SessionGeneration.reset();
  EXPECT_EQ(verify(changed), "invalid session auth");
  changed = auth;
  changed.Profile = "";
  EXPECT_EQ(verify(changed), "invalid session auth");

  SessionRecord r = record;
  // Each state's expected results for ordinary verification and for reset-complete: dead is
  // admitted only to the latter, stale to neither.
  for (const auto& [state, ordinary, reset] : {std::tuple{"starting", "ok", "ok"},
                                              {"stale", "invalid session capability", "invalid session capability"},
                                              {"dead", "invalid session capability", "ok"}}) {
    r.State = state;
    ASSERT_TRUE(WriteSessionRecord(paths_, r));
    EXPECT_EQ(verify(auth), ordinary) << state;
    EXPECT_EQ(verifyReset(auth), reset) << state;
  }
}

TEST(SessionCapabilityPathTest, MatchesTheSameFileOnly) {
  TempDir tmp;
  WriteFileOrDie(tmp.Join("a.cap"), "x");
  // A hard link names the same file and matches; a symbolic link to it does not.
  ASSERT_EQ(::link(tmp.Join("a.cap").c_str(), tmp.Join("b.cap").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.Join("a.cap").c_str(), tmp.Join("l.cap").c_str()), 0);
  // Cleaned paths are equal, so no file needs to exist for this match.
  EXPECT_TRUE(sessionCapabilityPathMatches(tmp.Join("x/../a.cap"), tmp.Join("a.cap")));
  // Relative paths match only when equal after cleaning.
  EXPECT_TRUE(sessionCapabilityPathMatches("rel/a", "rel//a"));
  EXPECT_TRUE(sessionCapabilityPathMatches(tmp.Join("b.cap"), tmp.Join("a.cap")));
  EXPECT_FALSE(sessionCapabilityPathMatches(tmp.Join("l.cap"), tmp.Join("a.cap")));
  // A missing file cannot be the same file.
  EXPECT_FALSE(sessionCapabilityPathMatches(tmp.Join("missing"), tmp.Join("a.cap")));
  // One relative and one absolute path are neither equal nor both absolute.
  EXPECT_FALSE(sessionCapabilityPathMatches("a.cap", tmp.Join("a.cap")));
}

// Session callers verified by a real daemon over its socket.
class SessionCapabilitySocketTest : public ::vantle::testing::LocalBusDaemonTest {
 protected:
  // Sends a session-authenticated call with a fixed request id, empty params and a ten-second
  // limit; a failed call is recorded and an empty response returned.
  SocketResponse CallAsSession(const std::string& op, const SocketAuth& auth) {
    SocketRequest request;
    request.ID = "req_" + std::string(28, 'b');
    request.Op = op;
    request.Auth = auth;
    request.authPresent = true;
    request.Params = SortedJSON::object();
    Result<SocketResponse> response = CallSocket(Context::Background(), paths_, request, std::chrono::seconds(10));
    EXPECT_TRUE(response) << response.error().message();
    return response.value_or(SocketResponse{});
  }
};

TEST_F(SessionCapabilitySocketTest, OnlyTheRightTokenOfAnAdmittedSessionPasses) {
  SessionRegistration input{.Profile = "acme.worker", .BotName = "worker", .ScopeType = "profile",
                            .ScopeID = "acme.worker", .SessionID = kSessionID, .Generation = kGeneration};
  Result<SessionRecord> record = RegisterSession(paths_, input);
  ASSERT_TRUE(record) << record.error().message();
  std::string token = ReadFileOrEmpty(record->CapabilityFile);
  // Drops the newline registration wrote after the token.
  token.pop_back();
  SocketAuth auth{.Mode = "session", .Capability = token, .Profile = "acme.worker",
                  .SessionID = kSessionID, .SessionGeneration = kGeneration};
  // The present flags are set along with the fields they mark.
  auth.profilePresent = auth.sessionIDPresent = auth.sessionGenerationPresent = true;

  // Past authorisation, the handler lists the session, found stale: it has no
  // tmux session.
  SocketResponse listed = CallAsSession("sessions.status", auth);
  ASSERT_TRUE(listed.OK) << (listed.Error ? listed.Error->Message : "");
  nlohmann::json sessions = ResultOf(listed)["sessions"];
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["session_id"], kSessionID);
  EXPECT_EQ(sessions[0]["state"], "stale");
  SocketAuth wrong = auth;
  wrong.Capability.back() = wrong.Capability.back() == 'A' ? 'B' : 'A';
  // A wrong token is refused with the verification's own message.
  ExpectError(CallAsSession("sessions.status", wrong), "FORBIDDEN", "invalid session capability");

  SessionRecord dead = *record;
  dead.State = "dead";
  ASSERT_TRUE(WriteSessionRecord(paths_, dead));
  // Dead sessions are refused for ordinary operations.
  ExpectError(CallAsSession("sessions.status", auth), "FORBIDDEN", "invalid session capability");
  // A dead session is admitted to sessions.reset-complete, whose handler
  // finds no reset.
  ExpectError(CallAsSession("sessions.reset-complete", auth), "CONFLICT",
              "no daily reset is pending for this session");
  // The token never appears in what the daemon logged.
  EXPECT_EQ(ReadFileOrEmpty(paths_.Logs + "/vantled.jsonl").find(token), std::string::npos);
}

}  // namespace session_records_test
}  // namespace vantle::bus
