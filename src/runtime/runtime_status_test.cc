/*
 * Tests runtime.status, runtime.list and inspectTrackedTransientRuntime on real runtime parts with
 * a scripted tmux. The fixture maps each session to a scripted pane command, Track stores and
 * activates a runtime without a background task, and Listed reduces runtime.list to
 * "letter:health" strings. The tests cover the health words, forgetting a runtime whose session is
 * gone (tracking dropped, row deleted, cleared_inactive warned), the list's order, the owner
 * check, and that forgetting acts only on the very object tracked.
 */
#include "runtime/runtime_status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime_inspect.h"
#include "runtime/runtime_table.h"
#include "runtime/transient_runtime.h"
#include "session/tmux_controller.h"
#include "testing/runtime_parts.h"
#include "testing/session_fixture.h"

namespace vantle::bus {
namespace runtime_status_test {

using ::vantle::testing::RuntimeParts;

// The default profile both for tracked runtimes and for the request's owner auth.
const std::string kProfile = RuntimeParts::kProfile;

// For example RunID('m') is "sess_" and 28 'm's; Listed reads the letter back at offset 5.
std::string RunID(char c) { return "sess_" + std::string(28, c); }

// runtime.status, runtime.list and the health of a runtime on real parts.
// Runtimes are tracked without a background task, so that only the
// inspection under test looks at them; each has a session of its own whose
// pane command the test scripts (default "claude", a healthy pane).
class RuntimeStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ScriptedTmux& tmux = *parts_.tmux;
    // Finds the scripted answer by the target's session, the text before ':'; an unscripted
    // session answers the healthy default. commands_ is read under mu_, the lock Pane writes it
    // under.
    tmux.paneCurrentCommand = [this](const Context&,
                                     const std::string& target) -> Result<std::string> {
      std::lock_guard<std::mutex> lock(mu_);
      auto own = commands_.find(target.substr(0, target.find(':')));
      return own != commands_.end() ? own->second : Result<std::string>(std::string("claude"));
    };
  }

  // A runtime of role, run id and profile started at startedAt, stored and
  // tracked (no task); its session is "vantle-run-" and the run id's letter.
  std::shared_ptr<TransientRuntime> Track(const std::string& role, char id,
                                          const std::string& startedAt,
                                          const std::string& profile = kProfile) {
    std::shared_ptr<TransientRuntime> runtime = parts_.Runtime(role, RunID(id));
    TransientRuntimeRecord& r = runtime->record;
    r.Profile = profile;
    r.SessionName = Session(id);
    r.PaneTarget = r.SessionName + ":0.0";
    r.StartedAt = startedAt;
    r.Env = {"VANTLE_LOCAL_SYNC=1"};
    // Stored before it is activated, so forgetting has a row to delete and StoredRows can count
    // it.
    EXPECT_TRUE(putStoredTransientRuntime(parts_.runtimes, r));
    EXPECT_TRUE(activateTransientRuntime(parts_.runtimes, r.Profile, r.Role, r.RunID, runtime));
    return runtime;
  }
  // Session('m') is "vantle-run-mmm": one session per letter, so scripted panes never collide.
  static std::string Session(char id) { return std::string("vantle-run-") + id + id + id; }
  void Pane(char id, Result<std::string> command) {
    std::lock_guard<std::mutex> lock(mu_);
    // insert_or_assign lets a test rescript a pane later, as the status test does for 'm'.
    commands_.insert_or_assign(Session(id), std::move(command));
  }

  SocketRequest Request(const std::string& op, std::optional<std::string> authProfile = kProfile) {
    SocketRequest request;
    request.ID = "req_" + std::string(28, 'r');
    request.Op = op;
    // Owner auth scoped to authProfile; a missing, empty or other profile makes both handlers
    // refuse.
    request.Auth = SocketAuth{.Mode = "owner", .Capability = "cap", .Profile = authProfile};
    return request;
  }
  std::expected<OrderedJSON, SocketError> MainStatus(const std::string& profile = kProfile) {
    return transientRuntimeStatusForRequest(parts_.runtimes, Context::Background(),
                                            Request("runtime.status"), {.Profile = profile});
  }
  std::expected<OrderedJSON, SocketError> List(const std::string& profile = kProfile) {
    return listTransientRuntimesForRequest(parts_.runtimes, Context::Background(),
                                           Request("runtime.list"), {.Profile = profile});
  }
  // The listed run ids with their health: "<run id letter>:<health>".
  std::vector<std::string> Listed() {
    std::vector<std::string> out;
    auto listed = List();
    EXPECT_TRUE(listed);
    if (!listed) return out;
    for (const OrderedJSON& status : (*listed)["runtimes"]) {
      const std::string runID = status["runtime"]["run_id"];
      // substr(5, 1) skips "sess_" to the letter, so a busy runtime 'c' reads "c:busy".
      out.push_back(runID.substr(5, 1) + ":" + status["health"].get<std::string>());
    }
    return out;
  }
  bool Tracked(char id) {
    MutexLock lock(parts_.runtimes.mu());
    // Whether the run id is still in the runtime table, read under the part's lock.
    return parts_.runtimes.runtimes().contains(RunID(id));
  }

  std::mutex mu_;
  std::map<std::string, Result<std::string>> commands_;
  // Declared last, so it is destroyed before mu_ and commands_, which the tmux lambda it holds
  // reads.
  RuntimeParts parts_;
};

TEST_F(RuntimeStatusTest, HealthOfATrackedRuntime) {
  struct Case {
    std::string name;
    Result<std::string> command;
    bool looseBinary;
    std::optional<std::string> health;  // nullopt: forgotten
  };
  const std::vector<Case> cases = {
      {"its pane shows it", std::string("claude"), false, "healthy"},
      {"its pane runs something else", std::string("vim"), false, "busy"},
      {"tmux cannot be asked", Fail("exit status 1: lost server"), false, "unknown"},
      {"its binary is no longer trusted", std::string("claude"), true, "unknown"},
      {"its session has ended", Fail(errTmuxSessionNotRunning()), false, std::nullopt},
  };
  // id is incremented before use, so the cases take 'b' to 'f', each with its own session.
  char id = 'a';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<TransientRuntime> runtime =
        Track("task", ++id, "2026-03-01T09:00:00.000000000Z");
    Pane(id, c.command);
    // A group-writable binary (0775) gives "unknown" even when the pane shows the expected
    // command.
    ASSERT_EQ(::chmod(parts_.tmp.Join("opt/claude").c_str(), c.looseBinary ? 0775 : 0755), 0);
    std::optional<TransientRuntimeStatus> status =
        inspectTrackedTransientRuntime(parts_.runtimes, runtime);
    // Only a session found not running drops the runtime: no status, no longer tracked, row
    // deleted; other tmux failures give "unknown".
    ASSERT_EQ(status.has_value(), c.health.has_value());
    EXPECT_EQ(Tracked(id), c.health.has_value());
    EXPECT_EQ(parts_.StoredRows(RunID(id)), c.health ? 1 : 0);
    if (!status) continue;
    EXPECT_EQ(status->Health, *c.health);
    EXPECT_EQ(status->Runtime.Env, runtime->record.Env) << "the record as tracked";
  }
  ASSERT_EQ(::chmod(parts_.tmp.Join("opt/claude").c_str(), 0755), 0);

  // One warning, for the last case 'f', the only one whose session ended; id still holds its
  // letter after the loop.
  std::vector<SortedJSON> cleared = parts_.log.Events("runtime.cleared_inactive");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0]["level"], "warn");
  EXPECT_EQ(cleared[0]["data"], (SortedJSON{{"profile", kProfile},
                                            {"bot_name", "reviewer"},
                                            {"run_id", RunID(id)},
                                            {"session_name", Session(id)},
                                            {"pane_target", Session(id) + ":0.0"},
                                            {"runtime", "claude"},
                                            {"state", "alive"},
                                            {"error_code", "CONFLICT"}}));
  // Forgetting never asks tmux to kill anything.
  EXPECT_EQ(parts_.tmux->calls("KillSession"), 0) << "forgetting leaves the session alone";
}

TEST_F(RuntimeStatusTest, StatusReportsTheMainRuntimeOnly) {
  EXPECT_EQ(MainStatus()->dump(), R"({"runtime":null})") << "nothing tracked";
  Track("task", 't', "2026-03-01T09:00:00.000000000Z");
  EXPECT_EQ(MainStatus()->dump(), R"({"runtime":null})") << "task runtimes only";
  ASSERT_TRUE(reserveTransientRuntime(parts_.runtimes, kProfile, "main", RunID('r')));
  // A reservation of main without a runtime is not reported.
  EXPECT_EQ(MainStatus()->dump(), R"({"runtime":null})") << "a reservation counts as none";
  // The reservation goes so the main runtime can be tracked.
  removeTransientRuntimeReservation(parts_.runtimes, kProfile, "main", RunID('r'));

  std::shared_ptr<TransientRuntime> main = Track("main", 'm', "2026-03-01T10:00:00.000000000Z");
  Pane('m', std::string("vim"));
  auto status = MainStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["health"], "busy");
  // The whole record as tracked, Env included.
  EXPECT_EQ((*status)["runtime"], transientRuntimeRecordJSON(main->record));
  EXPECT_EQ((*status)["runtime"]["env"][0], "VANTLE_LOCAL_SYNC=1");

  // Once the main session is found gone, status is null and the runtime is forgotten from table,
  // store and main slot.
  Pane('m', Fail(errTmuxSessionNotRunning()));
  EXPECT_EQ(MainStatus()->dump(), R"({"runtime":null})") << "found gone";
  EXPECT_FALSE(Tracked('m'));
  EXPECT_EQ(parts_.StoredRows(RunID('m')), 0);
  EXPECT_EQ(activeMainTransientRuntime(parts_.runtimes, kProfile), nullptr);
}

// Worked order: 'm' comes first as main though it started last; 'b' at 08:59:59.999999999 precedes
// 'c' and 'd' at 09:00; 'c' precedes 'd' by run id; gone 'g' is dropped; 'o' belongs to another
// profile.
TEST_F(RuntimeStatusTest, ListOrdersMainFirstThenByStartThenByRunID) {
  EXPECT_EQ(List()->dump(), R"({"runtimes":[]})");
  Track("task", 'd', "2026-03-01T09:00:00.000000000Z");
  Track("task", 'c', "2026-03-01T09:00:00.000000000Z");
  Track("task", 'b', "2026-03-01T08:59:59.999999999Z");
  Track("main", 'm', "2026-03-01T11:00:00.000000000Z");
  Track("task", 'g', "2026-03-01T08:00:00.000000000Z");  // gone
  Track("task", 'o', "2026-03-01T07:00:00.000000000Z", "yourhandle.other");
  Pane('c', std::string("vim"));
  Pane('g', Fail(errTmuxSessionNotRunning()));
  EXPECT_EQ(Listed(), (std::vector<std::string>{"m:healthy", "b:healthy", "c:busy", "d:healthy"}));
  EXPECT_FALSE(Tracked('g'));
  EXPECT_EQ(parts_.StoredRows(RunID('g')), 0);
  EXPECT_TRUE(Tracked('o')) << "another profile's runtime is not looked at";
  EXPECT_EQ(parts_.log.Events("runtime.cleared_inactive").size(), 1u);

  auto listed = List();
  ASSERT_TRUE(listed);
  const OrderedJSON& first = (*listed)["runtimes"][0];
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  // Each entry's keys come in the order runtime, then health.
  EXPECT_EQ(keys, (std::vector<std::string>{"runtime", "health"}));
}

TEST_F(RuntimeStatusTest, StatusAndListWantTheProfilesOwner) {
  struct Case {
    std::optional<std::string> authProfile;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "FORBIDDEN operation requires profile-scoped owner auth"},
      {"", "FORBIDDEN operation requires profile-scoped owner auth"},
      {"acme.worker", "FORBIDDEN owner profile does not match requested profile"},
  };
  for (const std::string op : {"runtime.status", "runtime.list"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(op + " " + c.authProfile.value_or("(none)"));
      SocketRequest request = Request(op, c.authProfile);
      auto answer = op == "runtime.status"
                        ? transientRuntimeStatusForRequest(parts_.runtimes, Context::Background(),
                                                           request, {.Profile = kProfile})
                        : listTransientRuntimesForRequest(parts_.runtimes, Context::Background(),
                                                          request, {.Profile = kProfile});
      ASSERT_FALSE(answer);
      EXPECT_EQ(testing::SocketErrorText(answer.error()), c.answer);
    }
  }
}

TEST_F(RuntimeStatusTest, ForgettingActsOnlyOnTheVeryRuntimeTracked) {
  std::shared_ptr<TransientRuntime> main = Track("main", 'm', "2026-03-01T09:00:00.000000000Z");
  // Another runtime object under the same run id: not the one tracked.
  auto stale = std::make_shared<TransientRuntime>();
  stale->record = main->record;
  EXPECT_FALSE(forgetInactiveTransientRuntime(parts_.runtimes, stale, std::nullopt));
  EXPECT_TRUE(Tracked('m'));
  EXPECT_EQ(parts_.StoredRows(RunID('m')), 1);

  EXPECT_TRUE(forgetInactiveTransientRuntime(parts_.runtimes, main, std::nullopt));
  EXPECT_FALSE(Tracked('m'));
  EXPECT_EQ(activeMainTransientRuntime(parts_.runtimes, kProfile), nullptr);
  EXPECT_EQ(parts_.StoredRows(RunID('m')), 0);
  // Forgetting an already forgotten runtime returns false.
  EXPECT_FALSE(forgetInactiveTransientRuntime(parts_.runtimes, main, std::nullopt))
      << "already forgotten";
  std::vector<SortedJSON> cleared = parts_.log.Events("runtime.cleared_inactive");
  ASSERT_EQ(cleared.size(), 1u);
  // With no error given, the warning carries no error_code.
  EXPECT_FALSE(cleared[0]["data"].contains("error_code")) << "no error given";

  // A row that cannot be deleted is only warned.
  std::shared_ptr<TransientRuntime> task = Track("task", 't', "2026-03-01T09:00:00.000000000Z");
  {
    // The trigger makes every delete from transient_runtimes abort; the database is reached
    // through the messages part, under its lock.
    MutexLock bus(parts_.messages.mu());
    ASSERT_TRUE(parts_.messages.store()->db().Exec(
        "CREATE TRIGGER keep_runtime BEFORE DELETE ON transient_runtimes "
        "BEGIN SELECT RAISE(ABORT, 'kept'); END"));
  }
  // Forgetting still drops tracking and succeeds; the row stays and persist_delete_failed is
  // warned.
  EXPECT_TRUE(forgetInactiveTransientRuntime(parts_.runtimes, task, std::nullopt));
  EXPECT_FALSE(Tracked('t'));
  EXPECT_EQ(parts_.StoredRows(RunID('t')), 1);
  EXPECT_EQ(parts_.log.Events("runtime.persist_delete_failed").size(), 1u);
}

}  // namespace runtime_status_test
}  // namespace vantle::bus
