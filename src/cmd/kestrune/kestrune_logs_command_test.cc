/*
 * Exercises `kestrune logs` end to end against a real store in a temporary tree. The fixture opens
 * a fresh store, writes a bot registry, seeds kestrune.task rows straight into the store's
 * database, and runs the command through a CommandEnv whose two output streams and fixed
 * environment it controls. List-mode tests check which rows count as runs, their order and the
 * limit. Run-mode tests write a Claude Code transcript and either an xdg-open script in the bin
 * folder or a recording opener, then check what is printed and what is opened. The free tests at
 * the end call the quoting, limit and text helpers directly; SetUp must have opened the store
 * before Seed is used, and TearDown closes it.
 */
#include "cmd/kestrune/kestrune_logs_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "cmd/command_env.h"
#include "home/paths.h"
#include "store/store.h"
#include "testing/kestrune_task_refs.h"
#include "testing/message_rows.h"
#include "testing/registry_fixture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace vantle::cmd {
namespace kestrune_logs_command_test {

using ::vantle::testing::InsertMessageRow;
using ::vantle::testing::KestruneTaskBot;
using ::vantle::testing::KestruneTaskRefs;
using ::vantle::testing::MessageRow;
using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::RegistryBot;
using ::vantle::testing::ScopedEnv;
using ::vantle::testing::TempDir;
using ::vantle::testing::WriteBotRegistry;
using ::vantle::testing::WriteFileOrDie;

// Both the registry bot's handle and the profile of every seeded row; it needs no quoting, so
// expected reopen commands carry it bare.
constexpr char kHandle[] = "yourhandle.reviewer";

// n as a text of width digits, zero-padded.
std::string Padded(int n, int width) {
  // Pads on the left to width: Padded(7, 4) gives "0007" and Padded(61 % 60, 2) gives "01"; every
  // call here keeps n within width digits.
  std::string digits = std::to_string(n);
  return std::string(width - static_cast<int>(digits.size()), '0') + digits;
}

// RunID(1) is "ktr_run_0001"; these full-length ids pass the command's id checks, which refuse
// "ktr_short" and "msg_short" in RefusesBadInvocations.
std::string MessageID(int n) { return "msg_" + Padded(n, 22); }
std::string RunID(int n) { return "ktr_run_" + Padded(n, 4); }

// Refs of a task whose run id and task id are run (each left out when empty)
// scheduled for scheduledFor (left out when empty).
std::string TaskRefs(const std::string& run, const std::string& scheduledFor,
                     const std::string& taskID = "") {
  // Only non-empty values become refs, so a task can lack a run id (list mode then leaves it out)
  // or a schedule (its creation time then sorts it).
  SortedJSON refs = SortedJSON::object();
  refs["task_kind"] = "scheduled";
  if (!run.empty()) refs["run_id"] = run;
  if (!taskID.empty()) refs["task_id"] = taskID;
  if (!scheduledFor.empty()) refs["scheduled_for"] = scheduledFor;
  return EncodeJSON(refs);
}

// Polls pred every 10 ms until it holds or ten seconds have passed.
bool Eventually(const std::function<bool()>& pred) {
  // Run mode starts the opener without waiting for it, so tests poll its record file instead of
  // reading it once.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// One command run's outcome.
struct LogsRun {
  // ok mirrors the returned Status, error is set only when it failed, and out and err hold what
  // the command wrote to its two streams.
  bool ok = false;
  std::string error;
  std::string out;
  std::string err;
};

// A Vantle home with an initialised store, a Kestrune home whose registry
// holds the bot reviewer (yourhandle.reviewer, runtime claude), a user home,
// empty Claude Code and Codex homes and a bin folder for stand-ins.
class KestruneLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vantle_ = tmp_.Join("vantle");
    kestrune_ = tmp_.Join("kestrune");
    claude_ = tmp_.Join("claude");
    codex_ = tmp_.Join("codex");
    bin_ = tmp_.Join("bin");
    // Only these four folders are made here; each must not exist yet, since mkdir fails on an
    // existing path and the assertion stops SetUp.
    for (const std::string& dir : {tmp_.Join("user"), claude_, codex_, bin_}) {
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
    }
    Result<bus::Paths> paths = bus::ResolvePaths(vantle_);
    ASSERT_TRUE(paths) << paths.error().message();
    paths_ = *paths;
    Result<std::unique_ptr<bus::Store>> store = bus::OpenStore(paths_);
    ASSERT_TRUE(store) << store.error().message();
    // The test keeps its own open store so Seed can insert rows, while the command opens and
    // closes the store on its own.
    store_ = std::move(*store);
    // Registers the slug reviewer under kHandle in the Kestrune home that Logs passes with
    // --kestrune-home.
    WriteBotRegistry(vantle_, kestrune_, {RegistryBot("reviewer", kHandle)});
  }

  void TearDown() override {
    // store_ stays null when SetUp stopped before opening it; the close result is ignored.
    if (store_) (void)store_->Close();
  }

  // Stores a kestrune.task message of reviewer.
  void Seed(const std::string& id, const std::string& refs, const std::string& created,
            const std::string& bot = "reviewer", const std::string& kind = "kestrune.task") {
    // Delivery state, session and generation are left unset, which the list text shows as
    // "unclaimed".
    MessageRow row;
    row.id = id;
    row.source = "vantle";
    row.kind = kind;
    row.profile = kHandle;
    row.bot = bot;
    row.refs = refs;
    row.created = created;
    InsertMessageRow(store_->db(), row);
  }

  // Runs the command with the homes given and extra after them; PATH is the
  // bin folder only.
  LogsRun Logs(std::vector<std::string> extra, const TranscriptOpener* opener = nullptr) {
    // The homes come first, so extra can repeat one of those flags and the later value wins, as
    // the uninitialised --home case in RefusesBadInvocations shows.
    std::vector<std::string> args = {"--home",        vantle_, "--kestrune-home", kestrune_,
                                     "--claude-home", claude_, "--codex-home",    codex_};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunArgs(args, opener);
  }

  LogsRun RunArgs(const std::vector<std::string>& args, const TranscriptOpener* opener = nullptr) {
    std::ostringstream out, err;
    // PATH is only the bin folder, so xdg-open is found only when a test has written it there;
    // RunModeWithoutAnOpenerFailsSilently depends on that.
    CommandEnv cli{out, err, Environment::Fixed({{"PATH", bin_}, {"HOME", tmp_.Join("user")}})};
    // A null opener picks the overload that starts xdg-open itself.
    Status status = opener ? runKestruneLogs(cli, args, *opener) : runKestruneLogs(cli, args);
    LogsRun r;
    r.ok = status.has_value();
    if (!status) r.error = status.error().message();
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  // The run ids of a --json list run for reviewer, in order.
  std::vector<std::string> ListedRuns(std::vector<std::string> extra) {
    // Appended after extra, so without --run or --message the command stays in list mode.
    extra.insert(extra.end(), {"--bot", "reviewer", "--json"});
    LogsRun r = Logs(extra);
    EXPECT_TRUE(r.ok) << r.error;
    SortedJSON doc = ParseJSON(r.out);
    std::vector<std::string> runs;
    if (!doc.is_object() || !doc.contains("runs")) {
      ADD_FAILURE() << r.out;
      return runs;
    }
    // A run without a run_id key shows as "?", so the comparison fails visibly instead of skipping
    // it.
    for (const SortedJSON& run : doc["runs"]) runs.push_back(run.value("run_id", "?"));
    return runs;
  }

  // A transcript under the Claude Code home whose second line is the bot's
  // nudge for message id.
  std::string WriteTranscript(const std::string& id) {
    // The first line is a summary; the second is a user message whose content names the handle and
    // the id, which is the line run mode reports as ":2", with sessionId and cwd reported as
    // runtime_session_id and cwd.
    const std::string dir = claude_ + "/projects/-work-kestrune-reviewer";
    ::mkdir((claude_ + "/projects").c_str(), 0700);
    ::mkdir(dir.c_str(), 0700);
    const std::string path = dir + "/session.jsonl";
    WriteFileOrDie(
        path,
        R"({"type":"summary","summary":"start"})"
        "\n"
        R"({"type":"user","sessionId":"cc-1","cwd":"/work/kestrune","message":{"role":"user","content":"# vantle message for yourhandle.reviewer: )" +
            id + "\"}}\n");
    return path;
  }

  // A recording xdg-open stand-in in the bin folder; returns its record path.
  std::string WriteOpener() {
    const std::string record = tmp_.Join("opened");
    // The script writes its argument count and each argument to a temporary file, then renames it
    // onto record, so a poller never sees half a record; one call with the path gives
    // "1\n<path>\n".
    WriteFileOrDie(bin_ + "/xdg-open",
                   "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >'" + record + ".tmp'\n/bin/mv '" +
                       record + ".tmp' '" + record + "'\n",
                   0700);
    return record;
  }

  TempDir tmp_;
  std::string vantle_, kestrune_, claude_, codex_, bin_;
  bus::Paths paths_;
  std::unique_ptr<bus::Store> store_;
};

TEST_F(KestruneLogsTest, ListsTheNewestRunsUpToTheLimit) {
  // 205 runs (more than one page of 200) whose creation order is the reverse
  // of their schedule, then a few that test the ordering rules.
  ASSERT_TRUE(store_->db().Exec("BEGIN"));
  // All inserts go in one transaction that the COMMIT below closes before the command reads. Run i
  // is due at hour 5 + i/60 and minute i%60, so i = 61 is due at 06:01 and i = 204 at 08:24, the
  // latest; its creation fraction is 999 - i, so a higher i was created earlier and only the
  // schedule can put it first.
  for (int i = 0; i < 205; ++i) {
    Seed(MessageID(i),
         TaskRefs(RunID(i),
                  "2026-03-01T0" + std::to_string(5 + i / 60) + ":" + Padded(i % 60, 2) + ":00Z"),
         "2026-02-01T00:00:00." + Padded(999 - i, 9) + "Z");
  }
  // Equal schedules: the greater id, created later, comes first.
  Seed("msg_zzzzzzzzzzzzzzzzzzzzz1", TaskRefs(RunID(901), "2026-03-01T11:00:00Z"),
       "2026-02-02T00:00:01.000000000Z");
  Seed("msg_zzzzzzzzzzzzzzzzzzzzz0", TaskRefs(RunID(900), "2026-03-01T11:00:00Z"),
       "2026-02-02T00:00:00.000000000Z");
  // No schedule: its creation time counts, and it is the newest.
  Seed(MessageID(902), TaskRefs(RunID(902), ""), "2026-03-02T00:00:00.000000000Z");
  // A task id stands in for the run id.
  Seed(MessageID(903), TaskRefs("", "2026-03-01T10:00:00Z", RunID(903)),
       "2026-02-02T00:00:02.000000000Z");
  // Left out: no run id, another bot, another kind.
  Seed(MessageID(904), TaskRefs("", "2026-03-09T00:00:00Z"), "2026-02-02T00:00:03.000000000Z");
  Seed(MessageID(905), TaskRefs(RunID(905), "2026-03-09T00:00:00Z"),
       "2026-02-02T00:00:04.000000000Z", "other");
  Seed(MessageID(906), TaskRefs(RunID(906), "2026-03-09T00:00:00Z"),
       "2026-02-02T00:00:05.000000000Z", "reviewer", "message");
  ASSERT_TRUE(store_->db().Exec("COMMIT"));

  // 902 has no schedule and sorts by its creation on 2026-03-02, after every schedule; 901 and 900
  // tie at 11:00 and the greater message id leads; 903 at 10:00 beats 204 at 08:24.
  std::vector<std::string> newest = {RunID(902), RunID(901), RunID(900), RunID(903)};
  // The four special runs plus runs 204 down to 159 make the fifty that --limit 500 returns.
  for (int i = 204; newest.size() < 50; --i) newest.push_back(RunID(i));
  const std::vector<std::string> first20(newest.begin(), newest.begin() + 20);
  EXPECT_EQ(ListedRuns({}), first20);
  // 0 and -1 fall below 1 and give the default 20, while 500 is cut to 50; the "=" form keeps -1
  // from being read as a flag.
  EXPECT_EQ(ListedRuns({"--limit", "0"}), first20);
  EXPECT_EQ(ListedRuns({"--limit=-1"}), first20);
  EXPECT_EQ(ListedRuns({"--limit", "500"}), newest);
  EXPECT_EQ(ListedRuns({"--limit", "3"}),
            std::vector<std::string>(newest.begin(), newest.begin() + 3));

  // The bot by its handle, white space around it, gives the same list.
  LogsRun text = Logs({"--bot", "  yourhandle.reviewer ", "--limit", "2"});
  ASSERT_TRUE(text.ok) << text.error;
  // The handle with white space around it is trimmed and matched; each list line holds sort time,
  // run id, message id and delivery state, followed by the command that reopens the run.
  EXPECT_EQ(text.out,
            "bot: reviewer (yourhandle.reviewer)\n"
            "runs:\n"
            "- 2026-03-02T00:00:00.000000000Z  ktr_run_0902  " +
                MessageID(902) +
                "  unclaimed\n"
                "  open: vantle kestrune logs --bot yourhandle.reviewer --run ktr_run_0902\n"
                "- 2026-03-01T11:00:00Z  ktr_run_0901  msg_zzzzzzzzzzzzzzzzzzzzz1  unclaimed\n"
                "  open: vantle kestrune logs --bot yourhandle.reviewer --run ktr_run_0901\n");
  EXPECT_EQ(text.err, "");
}

TEST_F(KestruneLogsTest, ListEntriesInJSON) {
  MessageRow row;
  row.id = MessageID(1);
  row.source = "vantle";
  row.kind = "kestrune.task";
  row.profile = kHandle;
  row.bot = "reviewer";
  row.refs =
      KestruneTaskRefs(KestruneTaskBot{.slug = "reviewer", .name = "Reviewer", .handle = kHandle});
  row.created = "2026-03-01T09:00:01.000000000Z";
  row.state = "claimed";
  row.session = "sess_AAAAAAAAAAAAAAAAAAAAAAAA";
  row.generation = "gen-2";
  // KestruneTaskRefs supplies the run id "ktr_" plus 32 b's, the kind "scheduled" and a schedule
  // of 09:00:00Z, as the expectation below shows.
  InsertMessageRow(store_->db(), row);

  LogsRun r = Logs({"--bot", "reviewer", "--json"});
  ASSERT_TRUE(r.ok) << r.error;
  const std::string run = "ktr_" + std::string(32, 'b');
  // The text must match exactly: two-space indent, a final line feed, top-level keys sorted, and
  // each run's keys in the order of the entry's fields, every non-empty one written.
  EXPECT_EQ(r.out, EncodeJSON(OrderedJSON::parse(R"({
    "bot": "reviewer",
    "handle": "yourhandle.reviewer",
    "message": "pass --run or --message to open a matched Claude/Codex transcript",
    "runs": [{
      "run_id": ")" + run + R"(",
      "message_id": ")" + MessageID(1) + R"(",
      "kind": "scheduled",
      "scheduled_for": "2026-03-01T09:00:00Z",
      "created_at": "2026-03-01T09:00:01.000000000Z",
      "delivery_state": "claimed",
      "local_session_id": "sess_AAAAAAAAAAAAAAAAAAAAAAAA",
      "session_generation": "gen-2",
      "command": "vantle kestrune logs --bot yourhandle.reviewer --run )" +
                                                 run + R"("
    }]
  })"),
                              2) +
                       "\n");
}

TEST_F(KestruneLogsTest, NoRunsFound) {
  // The only task here has no run id, so nothing is listed, yet both text and JSON still succeed.
  Seed(MessageID(1), TaskRefs("", "2026-03-01T09:00:00Z"), "2026-03-01T09:00:00.000000000Z");
  LogsRun text = Logs({"--bot", "reviewer"});
  ASSERT_TRUE(text.ok) << text.error;
  EXPECT_EQ(text.out,
            "bot: reviewer (yourhandle.reviewer)\nruns: none found in local message history\n");
  LogsRun json = Logs({"--bot", "reviewer", "--json"});
  ASSERT_TRUE(json.ok) << json.error;
  EXPECT_NE(json.out.find("\"runs\": []"), std::string::npos) << json.out;
}

TEST_F(KestruneLogsTest, RunModeOpensTheMatchedTranscript) {
  Seed(MessageID(1), TaskRefs(RunID(1), "2026-03-01T09:00:00Z"), "2026-03-01T09:00:00.000000000Z");
  const std::string transcript = WriteTranscript(MessageID(1));
  const std::string record = WriteOpener();

  // The run id is trimmed before lookup; the printed result names the transcript as path:line and
  // ends with the opened path.
  LogsRun r = Logs({"--bot", "reviewer", "--run", "  " + RunID(1) + " "});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.out, "run: ktr_run_0001\nmessage: " + MessageID(1) + "\ntranscript: " + transcript +
                       ":2\nruntime: claude\nruntime_session_id: cc-1\ncwd: /work/kestrune\n"
                       "opened: " +
                       transcript + "\n");
  // The opener is not awaited: its record shows up in its own time.
  ASSERT_TRUE(Eventually([&] { return !ReadFileOrEmpty(record).empty(); }));
  // The script received exactly one argument, the transcript path.
  EXPECT_EQ(ReadFileOrEmpty(record), "1\n" + transcript + "\n");

  // --no-open prints the match without opening it, and --json never opens.
  int opens = 0;
  TranscriptOpener counting = [&opens](const std::string&) -> Status {
    ++opens;
    return Ok();
  };
  // Lookup by message id finds the same task; with --no-open the output stops after cwd, with no
  // opened line.
  r = Logs({"--bot", "reviewer", "--message", MessageID(1), "--no-open"}, &counting);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.out.ends_with("cwd: /work/kestrune\n")) << r.out;
  r = Logs({"--bot", "reviewer", "--run", RunID(1), "--json"}, &counting);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(opens, 0);
  OrderedJSON doc = OrderedJSON::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  // Top-level keys come sorted; "opened" is false here and is therefore left out of the run
  // object.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"bot", "handle", "message", "opened", "run", "run_id"}));
  EXPECT_EQ(doc["bot"], "reviewer");
  EXPECT_EQ(doc["handle"], kHandle);
  EXPECT_EQ(doc["message"], "transcript matched the local run notification line");
  EXPECT_EQ(doc["opened"], false);
  EXPECT_EQ(doc["run_id"], RunID(1));
  EXPECT_FALSE(doc["run"].contains("opened"));
  EXPECT_EQ(
      doc["run"]["transcript"],
      OrderedJSON::parse(R"({"runtime":"claude","path":")" + transcript +
                         R"(","line":2,"runtime_session_id":"cc-1","cwd":"/work/kestrune"})"));
}

TEST_F(KestruneLogsTest, RunModeWithoutAnOpenerFailsSilently) {
  Seed(MessageID(1), TaskRefs(RunID(1), "2026-03-01T09:00:00Z"), "2026-03-01T09:00:00.000000000Z");
  WriteTranscript(MessageID(1));
  LogsRun r = Logs({"--bot", "reviewer", "--run", RunID(1)});
  // No xdg-open is in the bin folder, so starting it fails; the error names it and nothing was
  // printed.
  ASSERT_FALSE(r.ok);
  EXPECT_TRUE(r.error.starts_with("open transcript: ")) << r.error;
  EXPECT_NE(r.error.find("xdg-open"), std::string::npos) << r.error;
  EXPECT_EQ(r.out, "");

  // A replaced opener gets the path; its failure is wrapped the same way.
  std::vector<std::string> seen;
  TranscriptOpener failing = [&seen](const std::string& path) -> Status {
    seen.push_back(path);
    return Fail("no desktop");
  };
  // The matched path reaches the opener once, and its error text is prefixed with "open
  // transcript: ".
  r = Logs({"--bot", "reviewer", "--run", RunID(1)}, &failing);
  EXPECT_EQ(r.error, "open transcript: no desktop");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(seen,
            std::vector<std::string>{claude_ + "/projects/-work-kestrune-reviewer/session.jsonl"});
}

TEST_F(KestruneLogsTest, FindsTheTaskMessageByRunOrMessage) {
  ASSERT_TRUE(store_->db().Exec("BEGIN"));
  // 205 tasks with run ids and no schedules, inserted in id order so that run i sits at position i
  // in store order; a later row below repeats run 3 with a later creation time and a greater id.
  for (int i = 0; i < 205; ++i) {
    Seed(MessageID(i), TaskRefs(RunID(i), ""), "2026-02-01T00:00:00." + Padded(i, 9) + "Z");
  }
  Seed(MessageID(900), TaskRefs("", ""), "2026-03-01T00:00:00.000000000Z");
  Seed(MessageID(901), TaskRefs(RunID(901), ""), "2026-03-01T00:00:00.000000000Z", "other");
  Seed(MessageID(902), TaskRefs(RunID(902), ""), "2026-03-01T00:00:00.000000000Z", "reviewer",
       "message");
  // A later duplicate of a run: the first in store order is the one found.
  Seed("msg_zzzzzzzzzzzzzzzzzzzzzz", TaskRefs(RunID(3), ""), "2026-03-02T00:00:00.000000000Z");
  ASSERT_TRUE(store_->db().Exec("COMMIT"));
  const bus::BotRegistryEntry bot = RegistryBot("reviewer", kHandle);

  // On the second page.
  Result<bus::MessageEnvelope> found = findKestruneRunLogMessage(*store_, RunID(203), "", bot);
  // With 200 rows per page, RunID(203) is found only after reading into the second page.
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->ID, MessageID(203));
  found = findKestruneRunLogMessage(*store_, RunID(3), "", bot);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->ID, MessageID(3));

  // 901 belongs to another bot and 902 has kind "message": looked up by run id such rows are
  // simply not found, and by message id they are named as not tasks of this bot; 999 was never
  // stored.
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases = {
      {{RunID(901), ""},
       "Kestrune run ktr_run_0901 was not found in local message history for yourhandle.reviewer"},
      {{"", MessageID(901)},
       "local message " + MessageID(901) + " is not a Kestrune task for yourhandle.reviewer"},
      {{"", MessageID(902)},
       "local message " + MessageID(902) + " is not a Kestrune task for yourhandle.reviewer"},
      {{"", MessageID(999)},
       "local message " + MessageID(999) + " was not found for yourhandle.reviewer"},
  };
  for (const auto& [ids, want] : cases) {
    found = findKestruneRunLogMessage(*store_, ids.first, ids.second, bot);
    ASSERT_FALSE(found) << ids.first << ids.second;
    EXPECT_EQ(found.error().message(), want);
  }

  // A task without run id is reached only by its message id, and its reopen
  // command names the message.
  const std::string transcript = WriteTranscript(MessageID(900));
  // Task 900 has no run id, so its entry has none, the top-level run_id is empty and the reopen
  // command falls back to --message.
  LogsRun r = Logs({"--bot", "reviewer", "--message", MessageID(900), "--json"});
  ASSERT_TRUE(r.ok) << r.error;
  OrderedJSON doc = OrderedJSON::parse(r.out);
  EXPECT_EQ(doc["run_id"], "");
  EXPECT_FALSE(doc["run"].contains("run_id"));
  EXPECT_EQ(doc["run"]["command"],
            "vantle kestrune logs --bot yourhandle.reviewer --message " + MessageID(900));
  EXPECT_EQ(doc["run"]["transcript"]["path"], transcript);
  r = Logs({"--bot", "reviewer", "--message", MessageID(900), "--no-open"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.out.starts_with("run: \nmessage: " + MessageID(900) + "\n")) << r.out;

  // A run whose message has no transcript line.
  r = Logs({"--bot", "reviewer", "--run", RunID(5)});
  // Run 5 exists, but only message 900's transcript was written, so the run is found without a
  // match and the command fails before printing.
  EXPECT_EQ(r.error, "local run message " + MessageID(5) +
                         " was found, but no Claude/Codex transcript line matched run " + RunID(5));
  EXPECT_EQ(r.out, "");
}

TEST_F(KestruneLogsTest, RefusesBadInvocations) {
  // A home without a store, with a registry of its own.
  const std::string uninitialised = tmp_.Join("fresh");
  const std::string freshKestrune = tmp_.Join("fresh-kestrune");
  ASSERT_EQ(::mkdir(uninitialised.c_str(), 0700), 0);
  WriteBotRegistry(uninitialised, freshKestrune, {RegistryBot("reviewer", kHandle)});
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::string notInitialized =
      "local message history is not initialized; run `vantle bus install` or start the Kestrune "
      "runtime first";
  // Each case must fail with exactly this text and print nothing. "--" ends the flags, so "--json"
  // after it counts as positional, and the bot name in the error keeps its spaces. The last case
  // repeats --home and --kestrune-home, so the later fresh values win and the store is missing.
  const std::vector<Case> cases = {
      {{}, "kestrune logs requires --bot"},
      {{"--bot", "  "}, "kestrune logs requires --bot"},
      {{"--bot", "reviewer", "extra"}, "kestrune logs does not accept positional arguments"},
      {{"--bot", "reviewer", "--", "--json"}, "kestrune logs does not accept positional arguments"},
      {{"--bot", "reviewer", "--run", "ktr_short"}, "invalid Kestrune run id"},
      {{"--bot", "reviewer", "--run", "run_12345678"}, "invalid Kestrune run id"},
      {{"--bot", "reviewer", "--message", "msg_short"}, "invalid local message id"},
      {{"--bot", "reviewer", "--run", RunID(1), "--message", MessageID(1)},
       "pass either --run or --message, not both"},
      {{"--bot", " nobody "}, "Kestrune bot \" nobody \" was not found"},
      {{"--bot", "reviewer", "--home", uninitialised, "--kestrune-home", freshKestrune},
       notInitialized},
  };
  for (const Case& c : cases) {
    LogsRun r = Logs(c.args);
    EXPECT_FALSE(r.ok) << c.want;
    EXPECT_EQ(r.error, c.want);
    EXPECT_EQ(r.out, "");
  }

  // Parse errors come back as the flag set's, with the listing on standard error.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--bogus"}, {"--limit", "many"}, {"--bot"}}) {
    // An undefined flag, a non-numeric limit and --bot without a value fail in parsing, where the
    // flag listing goes to standard error.
    LogsRun r = RunArgs(args);
    EXPECT_FALSE(r.ok) << args[0];
    EXPECT_NE(r.err.find("-no-open"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }

  // A Kestrune home the loader refuses: the load's first problem is named.
  const std::string open = tmp_.Join("open-kestrune");
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  // Mode 0777 makes the home writable by anyone; the loader's refusal is reported inside the
  // not-found error.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  LogsRun r = RunArgs({"--home", vantle_, "--kestrune-home", open, "--bot", "reviewer"});
  EXPECT_TRUE(
      r.error.starts_with("Kestrune bot \"reviewer\" was not found; profile load reported: "))
      << r.error;
}

TEST_F(KestruneLogsTest, KestruneHomeFromTheBusConfiguration) {
  ::vantle::testing::WriteBusConfigKestruneHome(vantle_, kestrune_);
  Seed(MessageID(1), TaskRefs(RunID(1), "2026-03-01T09:00:00Z"), "2026-03-01T09:00:00.000000000Z");
  // No --kestrune-home is passed, so the registry is reached only through the bus configuration in
  // the Vantle home; the Claude and Codex homes are omitted too, and list mode succeeds without
  // them.
  LogsRun r = RunArgs({"--home", vantle_, "--bot", "reviewer"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_NE(r.out.find("ktr_run_0001"), std::string::npos) << r.out;
}

TEST(KestruneLogsCommandTextTest, ReopenCommandQuoting) {
  const std::vector<std::pair<std::string, std::string>> quoting = {
      {"yourhandle.reviewer", "yourhandle.reviewer"},
      {"A-z_0.9/:@", "A-z_0.9/:@"},
      {"a b", "'a b'"},
      {"", "''"},
      {"it's", "'it'\\''s'"},
      {"x$y", "'x$y'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
  };
  // Letters, digits and "_./:@-" stay bare; a space, "$", an empty text or any byte outside ASCII
  // forces single quotes, and a quote inside becomes '\''.
  for (const auto& [text, want] : quoting) EXPECT_EQ(shellQuoteArg(text), want) << text;
  // Given both ids, the run id wins; with an empty run id, the message id is used.
  EXPECT_EQ(kestruneRunLogCommand("yourhandle.reviewer", "ktr_abcdefgh", "msg_x"),
            "vantle kestrune logs --bot yourhandle.reviewer --run ktr_abcdefgh");
  EXPECT_EQ(kestruneRunLogCommand("a b", "", "msg_x"),
            "vantle kestrune logs --bot 'a b' --message msg_x");
  // 1 and 50 are the inclusive bounds and are kept as they are.
  EXPECT_EQ(normalizeKestruneLogsLimit(0), 20);
  EXPECT_EQ(normalizeKestruneLogsLimit(-5), 20);
  EXPECT_EQ(normalizeKestruneLogsLimit(1), 1);
  EXPECT_EQ(normalizeKestruneLogsLimit(50), 50);
  EXPECT_EQ(normalizeKestruneLogsLimit(51), 50);
}

// A run id and a schedule come from a task's refs, which the service sent:
// the texts show them with their control characters escaped.
TEST(KestruneLogsCommandTextTest, ServiceValuesAreShownWithTheirControlsEscaped) {
  bus::BotRegistryEntry bot;
  bot.Name = "reviewer";
  bot.Handle = kHandle;
  kestruneRunLogEntry entry;
  entry.RunID = "ktr_\x1b[2J";
  entry.MessageID = "msg_1";
  entry.ScheduledFor = "2026-03-01\x1b]0;t\x07";
  // ScheduledFor is set, so it is the time shown first in the list line.
  entry.DeliveryState = "unclaimed";
  // The command is built from the raw run id, whose ESC and "[" force quoting; the quoted command
  // is then escaped in the text like every other value.
  entry.Command = kestruneRunLogCommand(kHandle, entry.RunID, entry.MessageID);
  // ESC shows as \x1b and BEL as \a, both in the list line and in the reopen command.
  EXPECT_EQ(kestruneRunLogListText({entry}, bot),
            "bot: reviewer (yourhandle.reviewer)\n"
            "runs:\n"
            "- 2026-03-01\\x1b]0;t\\a  ktr_\\x1b[2J  msg_1  unclaimed\n"
            "  open: vantle kestrune logs --bot yourhandle.reviewer --run 'ktr_\\x1b[2J'\n");
  entry.Transcript = bus::kestruneTranscriptMatch{.Runtime = "claude",
                                                  .Path = "/t/a.jsonl",
                                                  .Line = 3,
                                                  .RuntimeSessionID = "s\xc2\x9b",
                                                  .CWD = ""};
  EXPECT_EQ(kestruneRunLogResultText(entry),
            "run: ktr_\\x1b[2J\nmessage: msg_1\ntranscript: /t/a.jsonl:3\nruntime: claude\n"
            "runtime_session_id: s\\u009b\n");
}

}  // namespace kestrune_logs_command_test
}  // namespace vantle::cmd
