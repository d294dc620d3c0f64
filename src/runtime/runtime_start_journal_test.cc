/*
 * Tests the start journal: an entry is a private JSON file named after its run id and can be
 * forgotten twice, and the daemon's start sweep treats each kind of entry as its header says. The
 * sweep test scripts tmux through two lambdas that answer from per-session maps under one mutex,
 * writes one entry per case, runs the sweep, then checks per case the kills asked, the entry left,
 * the stored rows and the single logged event. A second sweep, after the clock moves and tmux's
 * answers change, checks that kept entries are met again and go.
 */
#include "runtime/runtime_start_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "runtime/runtime_table.h"
#include "runtime/transient_runtime_launch.h"
#include "session/tmux_controller.h"
#include "store/bus_time.h"
#include "testing/cli_process.h"
#include "testing/runtime_parts.h"
#include "testing/temp_dir.h"
#include "testing/transient_runtime_fixture.h"

namespace vantle::bus {
namespace runtime_start_journal_test {

using namespace std::chrono_literals;
using ::vantle::testing::PathExists;
using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::RuntimeParts;
using ::vantle::testing::WriteFileOrDie;

// A record whose session is the one its profile and run id name.
TransientRuntimeRecord startedRecord(const std::string& runID) {
  // The sample's session is replaced by the one derived from profile and run id, since the sweep
  // drops an entry whose session differs as invalid; value_or("") lets the helper still return
  // after a failed EXPECT.
  TransientRuntimeRecord record = ::vantle::testing::SampleTransientRuntimeRecord(runID);
  Result<std::string> session = transientRuntimeSessionName(record.Profile, runID);
  EXPECT_TRUE(session);
  record.SessionName = session.value_or("");
  record.PaneTarget = record.SessionName + ":0.0";
  return record;
}

TEST(RuntimeStartJournalTest, AnEntryIsAPrivateFileNamedAfterItsRun) {
  RuntimeParts parts;
  // Run ids here are "sess_" and 28 copies of one letter, so each case gets its own run id and
  // session by its letter.
  const TransientRuntimeRecord record = startedRecord("sess_" + std::string(28, 'a'));
  ASSERT_TRUE(recordTransientRuntimeStart(parts.paths, record));
  const std::string dir = transientRuntimeStartsDir(parts.paths);
  EXPECT_EQ(dir, parts.paths.Bus + "/runtime-starts");
  const std::string path = dir + "/" + record.RunID + ".json";
  // The mode is masked with 07777 so only permission bits are compared: 0700 for the folder, 0600
  // for the entry.
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  SortedJSON entry = ParseJSON(ReadFileOrEmpty(path));
  EXPECT_EQ(entry, SortedJSON({{"profile", record.Profile},
                               {"role", "main"},
                               {"run_id", record.RunID},
                               {"session_name", record.SessionName},
                               {"started_at", record.StartedAt}}));
  ASSERT_TRUE(forgetTransientRuntimeStart(parts.paths, record.RunID));
  EXPECT_FALSE(PathExists(path));
  // Forgetting an entry that is already gone still reports success.
  EXPECT_TRUE(forgetTransientRuntimeStart(parts.paths, record.RunID)) << "a missing entry is fine";
}

// What the daemon's start does with each entry it finds: a row speaks for
// its runtime; a session of this home without one is killed, and its entry
// kept only while tmux cannot say or while the session may still be in the
// making; a session of another home is left alone; an entry it cannot trust
// names nothing to kill, and one it cannot remove stays.
TEST(RuntimeStartJournalTest, TheDaemonsStartEndsWhatNoRowNames) {
  RuntimeParts parts;
  const std::string ended = "runtime.unfinished_start_ended";
  const std::string kept = "runtime.unfinished_start_kept";
  const std::string invalid = "runtime.unfinished_start_invalid";
  const std::string other = "runtime.unfinished_start_other_home";
  // A real folder that is not this home, reported as VANTLE_HOME for the "another home's" case.
  const std::string otherHome = parts.tmp.Join("other-home");
  ASSERT_EQ(::mkdir(otherHome.c_str(), 0700), 0);
  const std::string homeLink = parts.tmp.Join("home-link");
  // A link to this home: the "this home by a link" case expects its session to be treated as this
  // home's and killed.
  ASSERT_EQ(::symlink(parts.paths.Home.c_str(), homeLink.c_str()), 0);
  using EnvAnswer = Result<std::optional<std::string>>;
  // The defaults describe the plain case: no row, this home, started 11 s ago, killed, entry
  // removed, "ended" logged.
  struct Case {
    std::string name;
    char letter;                       // the run id's letter
    Status kill = Ok();                // what tmux answers to its kill
    std::optional<EnvAnswer> home;     // tmux's answer for its VANTLE_HOME (none: this home)
    bool stored = false;               // a row of its run id is stored
    std::string entry = "";            // bytes written instead of the entry ("": the entry)
    bool young = false;                // its start began a moment ago
    bool killAsked = true;             // its session is asked to end
    bool entryStays = false;           // the entry is still there afterwards
    std::string event = "runtime.unfinished_start_ended";
  };
  // tmux's not-running error counts as the session being gone; any other tmux failure, as
  // cannotSay, leaves tmux unable to say and keeps the entry.
  const Error gone = errTmuxSessionNotRunning();
  const Error cannotSay("exit status 1: server exited unexpectedly");
  // Worked cases: 'd' is young but found and killed, since youth only matters when the session is
  // missing; 'f' is young and missing, so kept; 'l' is 11 s old and missing, so ended without a
  // kill; 'e' is found but gone by its kill, so ended with killed false.
  const std::vector<Case> cases = {
      {.name = "stored", .letter = 'b', .stored = true, .killAsked = false, .event = ""},
      {.name = "killed", .letter = 'c'},
      {.name = "killed a moment after its start", .letter = 'd', .young = true},
      {.name = "this home by a link", .letter = 'k', .home = EnvAnswer(homeLink)},
      {.name = "gone before its kill", .letter = 'e', .kill = Fail(gone)},
      {.name = "already gone", .letter = 'l', .home = EnvAnswer(Fail(gone)), .killAsked = false},
      {.name = "not there yet",
       .letter = 'f',
       .home = EnvAnswer(Fail(gone)),
       .young = true,
       .killAsked = false,
       .entryStays = true,
       .event = kept},
      {.name = "tmux cannot say on the kill",
       .letter = 'g',
       .kill = Fail(cannotSay),
       .entryStays = true,
       .event = kept},
      {.name = "tmux cannot say whose",
       .letter = 'm',
       .home = EnvAnswer(Fail(cannotSay)),
       .killAsked = false,
       .entryStays = true,
       .event = kept},
      {.name = "another home's", .letter = 'n', .home = EnvAnswer(otherHome), .killAsked = false,
       .event = other},
      {.name = "a home that is not there",
       .letter = 'o',
       .home = EnvAnswer(parts.tmp.Join("missing")),
       .killAsked = false,
       .event = other},
      {.name = "no home at all",
       .letter = 'p',
       .home = EnvAnswer(std::nullopt),
       .killAsked = false,
       .event = other},
      {.name = "undecodable", .letter = 'h', .entry = "{", .killAsked = false, .event = invalid},
      {.name = "another session",
       .letter = 'i',
       .entry = "other",
       .killAsked = false,
       .event = invalid},
      {.name = "a folder", .letter = 'q', .entry = "folder", .killAsked = false,
       .entryStays = true, .event = invalid},
  };
  std::map<std::string, Status> kills;
  std::map<std::string, EnvAnswer> homes;
  std::mutex mu;
  std::vector<std::string> asked;
  // Records each session asked to end; kills.at throws for a session no case scripted, so a stray
  // kill fails the test.
  parts.tmux->killSession = [&](const Context&, const std::string& session) -> Status {
    std::lock_guard<std::mutex> lock(mu);
    asked.push_back(session);
    return kills.at(session);
  };
  // The sweep may only ask tmux for VANTLE_HOME.
  parts.tmux->sessionEnvironment = [&](const Context&, const std::string& session,
                                       const std::string& name) -> EnvAnswer {
    EXPECT_EQ(name, "VANTLE_HOME");
    std::lock_guard<std::mutex> lock(mu);
    return homes.at(session);
  };
  const std::string dir = transientRuntimeStartsDir(parts.paths);
  std::map<std::string, TransientRuntimeRecord> records;
  for (const Case& c : cases) {
    TransientRuntimeRecord record = startedRecord("sess_" + std::string(28, c.letter));
    // 9 s or 11 s before the fake clock's now, on either side of the 10 s after which a missing
    // session is given up.
    record.StartedAt = busTime(parts.clock.Now() - (c.young ? 9s : 11s));
    kills.emplace(record.SessionName, c.kill);
    // A case without a home answer reports this home's own path.
    homes.emplace(record.SessionName, c.home.value_or(EnvAnswer(parts.paths.Home)));
    ASSERT_TRUE(recordTransientRuntimeStart(parts.paths, record));
    if (c.stored) {
      ASSERT_TRUE(putStoredTransientRuntime(parts.runtimes, record));
    }
    const std::string path = dir + "/" + record.RunID + ".json";
    // "other" rewrites the entry with a session its profile and run id do not name, so it decodes
    // but fails the session check.
    if (c.entry == "other") {
      TransientRuntimeRecord other = record;
      other.SessionName = "vantle-scribe-0123456789ab";
      ASSERT_TRUE(recordTransientRuntimeStart(parts.paths, other));
    } else if (c.entry == "folder") {
      ASSERT_EQ(::unlink(path.c_str()), 0);
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
      WriteFileOrDie(path + "/inside", "x", 0600);
    } else if (!c.entry.empty()) {
      // Any other bytes overwrite the entry; "{" does not decode.
      WriteFileOrDie(path, c.entry, 0600);
    }
    records.emplace(c.name, record);
  }
  // A write a kill cut short, and a name that is no entry.
  WriteFileOrDie(dir + "/.sess_" + std::string(28, 'j') + ".json.123.tmp", "{", 0600);
  WriteFileOrDie(dir + "/notes.txt", "mine", 0600);

  // Per-entry trouble is only warned, so the sweep still succeeds.
  Status swept = endUnfinishedTransientRuntimeStarts(parts.runtimes, Context::Background());
  ASSERT_TRUE(swept) << swept.error().message();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TransientRuntimeRecord& record = records.at(c.name);
    {
      std::lock_guard<std::mutex> lock(mu);
      // Each session is asked to end at most once.
      EXPECT_EQ(std::count(asked.begin(), asked.end(), record.SessionName), c.killAsked ? 1 : 0);
    }
    EXPECT_EQ(PathExists(dir + "/" + record.RunID + ".json"), c.entryStays);
    EXPECT_EQ(parts.StoredRows(record.RunID), c.stored ? 1 : 0);
    std::vector<SortedJSON> seen;
    // Events are matched to a case by run_id (ended, kept, other home) or by entry file name
    // (invalid), across all four kinds, so exactly one per case can be checked.
    for (const std::string& event : {ended, kept, invalid, other}) {
      for (const SortedJSON& line : parts.log.Events(event)) {
        const SortedJSON& data = line["data"];
        if (data.value("run_id", "") == record.RunID ||
            data.value("entry", "") == record.RunID + ".json") {
          seen.push_back(line);
        }
      }
    }
    // The stored case logs nothing: its row speaks for the runtime.
    if (c.event.empty()) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["msg"], c.event);
    SortedJSON keys = {{"profile", record.Profile},
                       {"role", "main"},
                       {"run_id", record.RunID},
                       {"session_name", record.SessionName}};
    if (c.event == ended) {
      // killed is true only when a kill was asked and succeeded: 'e' asked but tmux said gone, so
      // false; 'l' was never asked, also false.
      keys["killed"] = c.killAsked && static_cast<bool>(c.kill);
      EXPECT_EQ(seen[0]["data"], keys);
    } else if (c.event == other) {
      // session_home is the home tmux reported, or "" when it had none, as for 'p'.
      keys["session_home"] = c.home->value().value_or("");
      EXPECT_EQ(seen[0]["data"], keys);
    }
  }
  // The folder stays, and says so.
  const std::string folder = records.at("a folder").RunID + ".json";
  // Of all cases only the folder cannot be removed, and it is warned at level warn.
  std::vector<SortedJSON> unremoved = parts.log.Events("runtime.unfinished_start_remove_failed");
  ASSERT_EQ(unremoved.size(), 1u);
  EXPECT_EQ(unremoved[0]["level"], "warn");
  EXPECT_EQ(unremoved[0]["data"]["entry"], folder);
  EXPECT_TRUE(PathExists(dir + "/" + folder + "/inside"));
  // The temporary leftover is swept while notes.txt is left alone.
  EXPECT_FALSE(PathExists(dir + "/.sess_" + std::string(28, 'j') + ".json.123.tmp"));
  EXPECT_TRUE(PathExists(dir + "/notes.txt"));

  // A later start, once tmux answers and the young start's time is past:
  // only the kept entries are met; those tmux now answers for go.
  {
    std::lock_guard<std::mutex> lock(mu);
    asked.clear();
    // Second run: tmux now answers for both cases it could not say on; advancing 2 s makes 'f' 11
    // s old, so, still missing, it is dropped without a kill.
    kills.at(records.at("tmux cannot say on the kill").SessionName) = Ok();
    homes.at(records.at("tmux cannot say whose").SessionName) = EnvAnswer(parts.paths.Home);
  }
  parts.clock.Advance(2s);
  ASSERT_TRUE(endUnfinishedTransientRuntimeStarts(parts.runtimes, Context::Background()));
  // Sorted because the order in which the sweep asks is not part of what is checked.
  std::sort(asked.begin(), asked.end());
  std::vector<std::string> expected = {records.at("tmux cannot say on the kill").SessionName,
                                       records.at("tmux cannot say whose").SessionName};
  std::sort(expected.begin(), expected.end());
  // Only the two whose sessions tmux now reports alive are asked to end; 'f' is still reported
  // gone.
  EXPECT_EQ(asked, expected);
  for (const char* name : {"not there yet", "tmux cannot say on the kill", "tmux cannot say whose"}) {
    EXPECT_FALSE(PathExists(dir + "/" + records.at(name).RunID + ".json")) << name;
  }
  EXPECT_TRUE(PathExists(dir + "/" + folder));
  // The folder is met again and warned a second time.
  EXPECT_EQ(parts.log.Events("runtime.unfinished_start_remove_failed").size(), 2u);
}

}  // namespace runtime_start_journal_test
}  // namespace vantle::bus
