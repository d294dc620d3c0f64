/*
 * Tests the transient runtime store against a fixture database. It checks that puts upsert by run
 * id and drop Env, and that invalid records are refused before any write. It also covers the
 * listing order, how damaged rows are flagged and removed, the id checks of both delete paths, and
 * that a NULL column ends the listing. InsertRaw writes rows with plain SQL to get past
 * validation. RowCount counts rows directly, so the checks do not depend on the listing code under
 * test.
 */
#include "runtime/transient_runtime_store.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sqlite.h"
#include "testing/store_fixture.h"
#include "testing/transient_runtime_fixture.h"

namespace vantle::bus {
namespace transient_runtime_store_test {

using ::vantle::testing::SampleTransientRuntimeRecord;

// These three ids pass DeleteTransientRuntime's pattern check. The shorter sess_ ids used below do
// not.
const std::string kRunA = "sess_aaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kRunB = "sess_bbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kRunC = "sess_cccccccccccccccccccccccccccc";
// kEarly sorts before kLate as text, and that text order is all the listing order uses.
const std::string kEarly = "2026-03-01T09:15:00.000000000Z";
const std::string kLate = "2026-03-01T09:16:00.000000000Z";

class TransientRuntimeStoreTest : public ::vantle::testing::StoreFixture {
 protected:
  // Fails the test on a listing error but still returns an empty vector, so the calling test can
  // carry on.
  std::vector<transientRuntimeStoreRow> List() {
    Result<std::vector<transientRuntimeStoreRow>> rows = listTransientRuntimeRows(store());
    EXPECT_TRUE(rows) << rows.error().message();
    return rows.value_or(std::vector<transientRuntimeStoreRow>{});
  }
  // Counts every row, valid or not, without going through listTransientRuntimeRows.
  int64_t RowCount() {
    Result<Statement> st = db().Prepare("SELECT COUNT(*) FROM transient_runtimes");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->Step().value_or(false));
    return st->ColumnInt64(0);
  }
  // Writes a row as an older or damaged program might have left it.
  void InsertRaw(const std::string& runID, const std::string& role, const std::string& commandJSON,
                 const std::string& startedAt) {
    // Inserts by position with no column list, so it relies on the table's fifteen columns in this
    // order. Only run id, role, command JSON and started_at vary between calls.
    Result<Statement> st = db().Prepare(
        "INSERT INTO transient_runtimes VALUES (?1, 'yourhandle.reviewer', ?2, 'reviewer', "
        "'vantle-run-reviewer-df53d68a0933', '%3', 'claude', ?3, '/usr/local/bin/claude', "
        "'/v/bus/bin/vantle', '/v/bus/runtime-logs/x.log', '/opt/claude', '/w', 'alive', ?4)");
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(st->BindText(1, runID));
    ASSERT_TRUE(st->BindText(2, role));
    ASSERT_TRUE(st->BindText(3, commandJSON));
    ASSERT_TRUE(st->BindText(4, startedAt));
    ASSERT_TRUE(st->StepAll());
  }
};

// The second put keeps the run id but changes role, pane, command and start time. The test then
// expects one row holding exactly the second record, with an empty Env although the first had one.
// That shows the upsert replaced every column and that Env is not stored. The command's apostrophe
// and empty word must also survive the round trip.
TEST_F(TransientRuntimeStoreTest, PutIsAnUpsertAndReadsBackWithoutEnv) {
  TransientRuntimeRecord first = SampleTransientRuntimeRecord(kRunA, kEarly);
  first.Env = {"VANTLE_LOCAL_SYNC=1"};
  ASSERT_TRUE(PutTransientRuntime(store(), first));
  TransientRuntimeRecord second = SampleTransientRuntimeRecord(kRunA, kLate);
  second.Role = "task";
  second.PaneTarget = "%3";
  second.RuntimeCommand = {"codex", "it's", ""};
  ASSERT_TRUE(PutTransientRuntime(store(), second));

  EXPECT_EQ(RowCount(), 1);
  std::vector<transientRuntimeStoreRow> rows = List();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].Valid);
  EXPECT_EQ(rows[0].RunID, kRunA);
  EXPECT_EQ(EncodeJSON(transientRuntimeRecordJSON(rows[0].Record)),
            EncodeJSON(transientRuntimeRecordJSON(second)))
      << "the second record, whole";
  EXPECT_TRUE(rows[0].Record.Env.empty());
}

// Each change makes the sample record fail validation. The put must return validation's message,
// and the row count must stay zero.
TEST_F(TransientRuntimeStoreTest, InvalidRecordsAreRefusedBeforeAnyWrite) {
  struct Case {
    std::string name;
    void (*change)(TransientRuntimeRecord&);
  };
  const std::vector<Case> cases = {
      {"exited", [](TransientRuntimeRecord& r) { r.State = "exited"; }},
      {"no output log", [](TransientRuntimeRecord& r) { r.OutputLogPath = ""; }},
      {"no shim", [](TransientRuntimeRecord& r) { r.VantleCommandPath = ""; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransientRuntimeRecord r = SampleTransientRuntimeRecord(kRunA);
    c.change(r);
    Status put = PutTransientRuntime(store(), r);
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message(), "invalid transient runtime record");
  }
  EXPECT_EQ(RowCount(), 0);
}

TEST_F(TransientRuntimeStoreTest, ListingOrderAndDamagedRows) {
  ASSERT_TRUE(PutTransientRuntime(store(), SampleTransientRuntimeRecord(kRunC, kEarly)));
  ASSERT_TRUE(PutTransientRuntime(store(), SampleTransientRuntimeRecord(kRunA, kLate)));
  // Rows no current program writes: an empty role, command lists that do
  // not decode, and a run id of no proper form.
  InsertRaw(kRunB, "", R"(["claude"])", kEarly);
  InsertRaw("sess_nul", "main", "null", kLate);
  InsertRaw("sess_text", "main", "x", kLate);
  InsertRaw("sess_mixed", "main", R"(["claude", 1])", kLate);

  std::vector<transientRuntimeStoreRow> rows = List();
  std::vector<std::string> order;
  for (const auto& row : rows) order.push_back(row.RunID + (row.Valid ? "" : " invalid"));
  // The expected order, traced: kRunB and kRunC share kEarly, and run_id puts b before c. kRunA
  // and the three sess_ rows share kLate, and comparing text after sess_ gives a, then mixed, then
  // nul, then text.
  EXPECT_EQ(order, (std::vector<std::string>{kRunB, kRunC, kRunA, "sess_mixed invalid",
                                             "sess_nul invalid", "sess_text invalid"}));
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].Record.Role, "main") << "an empty role reads as main";
  EXPECT_EQ(rows[0].Record.RuntimeCommand, std::vector<std::string>{"claude"});

  // The daemon drops damaged rows by their raw run id.
  for (std::string_view id : {"sess_nul", "sess_text", "sess_mixed"}) {
    // These ids fail the session id pattern, so only deleteTransientRuntimeRow can remove them.
    // The three well-formed rows remain.
    EXPECT_TRUE(deleteTransientRuntimeRow(store(), id));
  }
  EXPECT_EQ(RowCount(), 3);
}

TEST_F(TransientRuntimeStoreTest, Delete) {
  ASSERT_TRUE(PutTransientRuntime(store(), SampleTransientRuntimeRecord(kRunA)));
  ASSERT_TRUE(PutTransientRuntime(store(), SampleTransientRuntimeRecord(kRunB)));
  // A short id, an empty id and a well-formed id with a trailing newline all fail the whole-string
  // pattern match.
  for (const std::string& bad : {std::string("sess_short"), std::string(""), kRunA + "\n"}) {
    Status refused = DeleteTransientRuntime(store(), bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "invalid transient runtime id");
  }
  // The unchecked delete still refuses an empty id.
  Status emptyRow = deleteTransientRuntimeRow(store(), "");
  ASSERT_FALSE(emptyRow);
  EXPECT_EQ(emptyRow.error().message(), "invalid transient runtime id");

  EXPECT_TRUE(DeleteTransientRuntime(store(), kRunA));
  // Deleting kRunA a second time and deleting the never-stored kRunC both succeed, which leaves
  // only kRunB.
  EXPECT_TRUE(DeleteTransientRuntime(store(), kRunA)) << "a missing row is no error";
  EXPECT_TRUE(DeleteTransientRuntime(store(), kRunC));
  std::vector<transientRuntimeStoreRow> rows = List();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].RunID, kRunB);
}

TEST_F(TransientRuntimeStoreTest, UnreadableRowEndsTheListing) {
  // A table of an unknown program's making, whose columns may be NULL.
  ASSERT_TRUE(db().Exec("DROP TABLE transient_runtimes"));
  // The recreated table has no NOT NULL on any column, so the raw insert below can leave every
  // column except run_id and started_at NULL.
  ASSERT_TRUE(db().Exec(
      "CREATE TABLE transient_runtimes (run_id TEXT PRIMARY KEY, profile TEXT, role TEXT, "
      "bot_name TEXT, session_name TEXT, pane_target TEXT, runtime TEXT, runtime_command_json "
      "TEXT, "
      "runtime_command_path TEXT, vantle_command_path TEXT, output_log_path TEXT, runtime_path "
      "TEXT, "
      "cwd TEXT, state TEXT, started_at TEXT)"));
  ASSERT_TRUE(PutTransientRuntime(store(), SampleTransientRuntimeRecord(kRunA, kEarly)));
  ASSERT_TRUE(
      db().Exec("INSERT INTO transient_runtimes (run_id, started_at) VALUES "
                "('sess_bbbbbbbbbbbbbbbbbbbbbbbbbbbb', '2026-03-01T09:16:00.000000000Z')"));
  // kRunA sorts first and reads fine. The second row's NULL profile still fails the whole listing
  // instead of returning kRunA alone.
  Result<std::vector<transientRuntimeStoreRow>> rows = listTransientRuntimeRows(store());
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "read transient runtime row: column profile is null");
}

}  // namespace transient_runtime_store_test
}  // namespace vantle::bus
