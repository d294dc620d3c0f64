#include "runtime/runtime_start_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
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
  TransientRuntimeRecord record = ::vantle::testing::SampleTransientRuntimeRecord(runID);
  Result<std::string> session = transientRuntimeSessionName(record.Profile, runID);
  EXPECT_TRUE(session);
  record.SessionName = session.value_or("");
  record.PaneTarget = record.SessionName + ":0.0";
  return record;
}

TEST(RuntimeStartJournalTest, AnEntryIsAPrivateFileNamedAfterItsRun) {
  RuntimeParts parts;
  const TransientRuntimeRecord record = startedRecord("sess_" + std::string(28, 'a'));
  ASSERT_TRUE(recordTransientRuntimeStart(parts.paths, record));
  const std::string dir = transientRuntimeStartsDir(parts.paths);
  EXPECT_EQ(dir, parts.paths.Bus + "/runtime-starts");
  const std::string path = dir + "/" + record.RunID + ".json";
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
  EXPECT_TRUE(forgetTransientRuntimeStart(parts.paths, record.RunID)) << "a missing entry is fine";
}

// What the daemon's start does with each entry it finds: a row speaks for
// its runtime; a session without one is killed, and its entry kept only
// while tmux cannot say or while the session may still be in the making; an
// entry it cannot trust names nothing to kill.
TEST(RuntimeStartJournalTest, TheDaemonsStartEndsWhatNoRowNames) {
  RuntimeParts parts;
  struct Case {
    std::string name;
    char letter;              // the run id's letter
    Status kill;              // what tmux answers to its kill
    bool stored = false;      // a row of its run id is stored
    std::string entry = "";   // bytes written instead of the entry ("": the entry)
    bool young = false;       // its start began a moment ago
    bool killAsked = true;    // its session is asked to end
    bool entryStays = false;  // the entry is still there afterwards
    std::string event = "runtime.unfinished_start_ended";
  };
  const std::string ended = "runtime.unfinished_start_ended";
  const std::string kept = "runtime.unfinished_start_kept";
  const std::string invalid = "runtime.unfinished_start_invalid";
  const std::vector<Case> cases = {
      {"stored", 'b', Ok(), true, "", false, false, false, ""},
      {"killed", 'c', Ok()},
      {"killed a moment after its start", 'd', Ok(), false, "", true},
      {"already gone", 'e', Fail(errTmuxSessionNotRunning())},
      {"not there yet", 'f', Fail(errTmuxSessionNotRunning()), false, "", true, true, true, kept},
      {"tmux cannot say", 'g', Fail("exit status 1: server exited unexpectedly"), false, "", false,
       true, true, kept},
      {"undecodable", 'h', Ok(), false, "{", false, false, false, invalid},
      {"another session", 'i', Ok(), false, "other", false, false, false, invalid},
  };
  std::map<std::string, Status> kills;
  std::mutex mu;
  std::vector<std::string> asked;
  parts.tmux->killSession = [&](const Context&, const std::string& session) -> Status {
    std::lock_guard<std::mutex> lock(mu);
    asked.push_back(session);
    return kills.at(session);
  };
  const std::string dir = transientRuntimeStartsDir(parts.paths);
  std::map<std::string, TransientRuntimeRecord> records;
  for (const Case& c : cases) {
    TransientRuntimeRecord record = startedRecord("sess_" + std::string(28, c.letter));
    record.StartedAt = busTime(parts.clock.Now() - (c.young ? 9s : 11s));
    kills.emplace(record.SessionName, c.kill);
    ASSERT_TRUE(recordTransientRuntimeStart(parts.paths, record));
    if (c.stored) {
      ASSERT_TRUE(putStoredTransientRuntime(parts.runtimes, record));
    }
    if (c.entry == "other") {
      TransientRuntimeRecord other = record;
      other.SessionName = "vantle-scribe-0123456789ab";
      ASSERT_TRUE(recordTransientRuntimeStart(parts.paths, other));
    } else if (!c.entry.empty()) {
      WriteFileOrDie(dir + "/" + record.RunID + ".json", c.entry, 0600);
    }
    records.emplace(c.name, record);
  }
  // A write a kill cut short, and a name that is no entry.
  WriteFileOrDie(dir + "/.sess_" + std::string(28, 'j') + ".json.123.tmp", "{", 0600);
  WriteFileOrDie(dir + "/notes.txt", "mine", 0600);

  ASSERT_TRUE(endUnfinishedTransientRuntimeStarts(parts.runtimes, Context::Background()));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TransientRuntimeRecord& record = records.at(c.name);
    {
      std::lock_guard<std::mutex> lock(mu);
      EXPECT_EQ(std::count(asked.begin(), asked.end(), record.SessionName), c.killAsked ? 1 : 0);
    }
    EXPECT_EQ(PathExists(dir + "/" + record.RunID + ".json"), c.entryStays);
    EXPECT_EQ(parts.StoredRows(record.RunID), c.stored ? 1 : 0);
    std::vector<SortedJSON> seen;
    for (const std::string& event : {ended, kept, invalid}) {
      for (const SortedJSON& line : parts.log.Events(event)) {
        const SortedJSON& data = line["data"];
        if (data.value("run_id", "") == record.RunID ||
            data.value("entry", "") == record.RunID + ".json") {
          seen.push_back(line);
        }
      }
    }
    if (c.event.empty()) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["msg"], c.event);
    if (c.event == ended) {
      EXPECT_EQ(seen[0]["data"], SortedJSON({{"profile", record.Profile},
                                             {"role", "main"},
                                             {"run_id", record.RunID},
                                             {"session_name", record.SessionName},
                                             {"killed", static_cast<bool>(c.kill)}}));
    }
  }
  EXPECT_FALSE(PathExists(dir + "/.sess_" + std::string(28, 'j') + ".json.123.tmp"));
  EXPECT_TRUE(PathExists(dir + "/notes.txt"));

  // A later start, once tmux answers and the young start's time is past:
  // only the two kept entries are met, and both go.
  {
    std::lock_guard<std::mutex> lock(mu);
    asked.clear();
    kills.at(records.at("tmux cannot say").SessionName) = Ok();
  }
  parts.clock.Advance(2s);
  ASSERT_TRUE(endUnfinishedTransientRuntimeStarts(parts.runtimes, Context::Background()));
  std::sort(asked.begin(), asked.end());
  std::vector<std::string> expected = {records.at("not there yet").SessionName,
                                       records.at("tmux cannot say").SessionName};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(asked, expected);
  for (const char* name : {"not there yet", "tmux cannot say"}) {
    EXPECT_FALSE(PathExists(dir + "/" + records.at(name).RunID + ".json")) << name;
  }
}

}  // namespace runtime_start_journal_test
}  // namespace vantle::bus
