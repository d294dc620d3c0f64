/*
 * Tests the record's JSON form, its decoding of socket answers, the store check and the default
 * role. The fixture's sample record is encoded to a fixed string, round-tripped through decoding
 * with an extra key, decoded from sparse and mistyped objects, and put through a table of
 * single-field changes, each expected to keep or lose validity with the one error message.
 */
#include "runtime/transient_runtime_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/transient_runtime_fixture.h"

namespace vantle::bus {
namespace transient_runtime_record_test {

using ::vantle::testing::SampleTransientRuntimeRecord;

TEST(TransientRuntimeRecordTest, JSONKeepsFieldOrderAndLeavesOutEmptyOptionalKeys) {
  TransientRuntimeRecord r = SampleTransientRuntimeRecord();
  // A non-empty Env makes the optional env key appear; the sample's shim and log paths make those
  // two optional keys appear as well.
  r.Env = {"VANTLE_LOCAL_SYNC=1"};
  EXPECT_EQ(
      EncodeJSON(transientRuntimeRecordJSON(r)),
      R"({"run_id":"sess_abcdefghijklmnopqrstuvwxyz01","profile":"yourhandle.reviewer",)"
      R"("role":"main","bot_name":"reviewer","session_name":"vantle-run-reviewer-df53d68a0933",)"
      R"("pane_target":"vantle-run-reviewer-df53d68a0933:0.0","runtime":"claude",)"
      R"("runtime_command":["claude","--continue"],"runtime_command_path":"/usr/local/bin/claude",)"
      R"("vantle_command_path":"/home/u/.vantle/bus/bin/vantle",)"
      R"("output_log_path":"/home/u/.vantle/bus/runtime-logs/sess_abcdefghijklmnopqrstuvwxyz01.log",)"
      R"("runtime_path":"/opt/claude/bin/claude","cwd":"/home/u/work",)"
      R"("env":["VANTLE_LOCAL_SYNC=1"],"state":"alive","started_at":"2026-03-01T09:15:00.250000000Z"})");

  // The start answer of a runtime gone before its pane was found.
  TransientRuntimeRecord bare;
  // A default record apart from State: the optional keys vanish, runtime_command stays [], and
  // every other key remains with an empty string.
  bare.State = "exited";
  EXPECT_EQ(EncodeJSON(transientRuntimeStatusJSON({bare, "unknown"})),
            R"({"runtime":{"run_id":"","profile":"","role":"","bot_name":"","session_name":"",)"
            R"("pane_target":"","runtime":"","runtime_command":[],"runtime_command_path":"",)"
            R"("runtime_path":"","cwd":"","state":"exited","started_at":""},"health":"unknown"})");
}

TEST(TransientRuntimeRecordTest, DecodesWhatTheSocketAnswers) {
  TransientRuntimeRecord r = SampleTransientRuntimeRecord();
  r.Env = {"VANTLE_LOCAL_SYNC=1"};
  OrderedJSON json = transientRuntimeRecordJSON(r);
  // A key the record does not define must be ignored, not rejected.
  json["unknown_key"] = 7;
  Result<TransientRuntimeRecord> back = decodeTransientRuntimeRecord(json);
  ASSERT_TRUE(back) << back.error().message();
  // Comparing the re-encoded JSON checks every field at once, Env included.
  EXPECT_EQ(EncodeJSON(transientRuntimeRecordJSON(*back)),
            EncodeJSON(transientRuntimeRecordJSON(r)));

  // Missing and null keys leave their fields empty.
  Result<TransientRuntimeRecord> sparse =
      decodeTransientRuntimeRecord(ParseOrderedJSON(R"({"run_id":"sess_x","state":null})"));
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->RunID, "sess_x");
  EXPECT_EQ(sparse->State, "");
  EXPECT_TRUE(sparse->RuntimeCommand.empty());

  // Each input fails a different way: not an object (array, string), a string key holding a
  // number, a list key holding a string, a list with a non-string item, and a string key holding a
  // boolean; all give one message.
  for (const char* bad : {R"([])", R"("x")", R"({"run_id":7})", R"({"runtime_command":"claude"})",
                          R"({"env":[1]})", R"({"state":true})"}) {
    Result<TransientRuntimeRecord> got = decodeTransientRuntimeRecord(ParseOrderedJSON(bad));
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "invalid transient runtime json") << bad;
  }
}

TEST(TransientRuntimeRecordTest, ValidationNamesOneError) {
  EXPECT_TRUE(validateTransientRuntimeRecord(SampleTransientRuntimeRecord()));
  TransientRuntimeRecord withEnv = SampleTransientRuntimeRecord();
  // An entry with no '=' and a non-local-sync key would both be dropped by the launch line, yet
  // the store check accepts them.
  withEnv.Env = {"no equals sign", "HOME=/x"};
  EXPECT_TRUE(validateTransientRuntimeRecord(withEnv)) << "env is never looked at";

  struct Case {
    std::string name;
    std::function<void(TransientRuntimeRecord&)> change;
    bool valid;
  };
  // Each case changes one field of a valid sample, so a failure points at that field's rule; the
  // true cases mark the limits of each form, such as a one-letter bot, the task role and a %3 pane
  // id.
  const std::vector<Case> cases = {
      {"short run id", [](auto& r) { r.RunID = "sess_short"; }, false},
      {"message id as run id", [](auto& r) { r.RunID = "msg_abcdefghijklmnopqrstuvwxyz01"; },
       false},
      {"profile without dot", [](auto& r) { r.Profile = "yourhandle"; }, false},
      {"upper-case profile", [](auto& r) { r.Profile = "Yourhandle.reviewer"; }, false},
      {"task role", [](auto& r) { r.Role = "task"; }, true},
      {"empty role", [](auto& r) { r.Role = ""; }, false},
      {"other role", [](auto& r) { r.Role = "helper"; }, false},
      {"one-letter bot", [](auto& r) { r.BotName = "r"; }, true},
      {"bot with capital", [](auto& r) { r.BotName = "Reviewer"; }, false},
      {"session outside vantle", [](auto& r) { r.SessionName = "other-run"; }, false},
      {"pane id target", [](auto& r) { r.PaneTarget = "%3"; }, true},
      {"empty pane target", [](auto& r) { r.PaneTarget = ""; }, false},
      {"pane of a foreign session", [](auto& r) { r.PaneTarget = "other:0.0"; }, false},
      {"empty runtime", [](auto& r) { r.Runtime = ""; }, false},
      {"no command", [](auto& r) { r.RuntimeCommand.clear(); }, false},
      {"empty first word",
       [](auto& r) {
         r.RuntimeCommand = {"", "--continue"};
       },
       false},
      {"empty command path", [](auto& r) { r.RuntimeCommandPath = ""; }, false},
      {"empty shim path", [](auto& r) { r.VantleCommandPath = ""; }, false},
      {"empty output log", [](auto& r) { r.OutputLogPath = ""; }, false},
      {"empty runtime path", [](auto& r) { r.RuntimePath = ""; }, false},
      {"empty cwd", [](auto& r) { r.CWD = ""; }, false},
      {"exited", [](auto& r) { r.State = "exited"; }, false},
      {"empty start time", [](auto& r) { r.StartedAt = ""; }, false},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE adds the case name to any failure reported in this iteration.
    SCOPED_TRACE(c.name);
    TransientRuntimeRecord r = SampleTransientRuntimeRecord();
    c.change(r);
    Status got = validateTransientRuntimeRecord(r);
    // A Status holds a value when there is no error, so has_value must equal the case's validity.
    EXPECT_EQ(got.has_value(), c.valid);
    if (!got) {
      EXPECT_EQ(got.error().message(), "invalid transient runtime record");
    }
  }
}

TEST(TransientRuntimeRecordTest, EmptyRoleReadsAsMain) {
  // Only the empty role becomes "main"; "other" passes through unchanged even though the validator
  // would reject it.
  EXPECT_EQ(normalizeTransientRuntimeRole(""), "main");
  EXPECT_EQ(normalizeTransientRuntimeRole("task"), "task");
  EXPECT_EQ(normalizeTransientRuntimeRole("other"), "other");
}

}  // namespace transient_runtime_record_test
}  // namespace vantle::bus
