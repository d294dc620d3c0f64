/*
 * Checks the socket operation table against expectations written out by hand: each entry's name,
 * caller class, diagnosed flag, handler and decoder; the exact set of names that request
 * diagnostics log; and that each decoder, reached through lookupSocketOperation with
 * ParamCheck::kFull, either yields the parameter record fields its handler reads or refuses bad
 * input with a fixed error text. Named builds a bare request with Op and the looked-up Operation
 * set, so shouldLogSocketRequest can be probed with names both inside and outside the table.
 */
#include "daemon/operations.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/diagnostics.h"
#include "proto/params.h"

namespace vantle::bus {
namespace operations_test {

// Today's sets, written out: every operation, those a managed session may
// call, and those whose requests are diagnosed.
const std::set<std::string_view> kAll = {
    "health",           "reload-profiles",   "messages.send",     "messages.wait",
    "messages.receive", "messages.renew",    "messages.ack",      "messages.release",
    "messages.list",    "messages.sent",     "messages.repair",   "activity.complete",
    "sessions.register", "sessions.start",   "sessions.stop",     "sessions.reset-complete",
    "sessions.status",  "sessions.nudge",    "runtime.start",     "runtime.stop",
    "runtime.status",   "runtime.list"};
// The operations whose expected caller is kOwnerOrSession; any other name but health is expected
// to be kOwnerOnly.
const std::set<std::string_view> kSession = {
    "messages.send",  "messages.wait",           "messages.receive",  "messages.renew",
    "messages.ack",   "messages.release",        "activity.complete", "messages.list",
    "sessions.stop",  "sessions.reset-complete", "sessions.status",   "sessions.nudge"};
// The eight entries whose info.diagnosed must be true; the count of logged table entries checked
// later must also be eight.
const std::set<std::string_view> kDiagnosed = {
    "messages.send",    "messages.receive",  "messages.renew",  "messages.ack",
    "messages.release", "activity.complete", "messages.repair", "sessions.reset-complete"};

// Operation is nullptr for any name outside the table, such as the daemon's internal work names,
// yet those are still logged, and the renamed case shows the answer follows Op rather than
// Operation.
SocketRequest Named(std::string_view op) {
  SocketRequest request;
  request.Op = std::string(op);
  request.Operation = lookupSocketOperation(op);
  return request;
}

TEST(OperationTableTest, OneEntryPerOperationWithTodaysCallersAndDiagnostics) {
  // A multiset rather than a set, so a name that appears twice in the table makes the final
  // comparison fail instead of collapsing into one.
  std::multiset<std::string_view> names;
  for (const SocketOperation& entry : socketOperationTable()) {
    names.insert(entry.info.name);
    EXPECT_NE(entry.handle, nullptr) << entry.info.name;
    EXPECT_NE(entry.info.decode, nullptr) << entry.info.name;
    // Compares addresses, not names: findSocketOperation must return the table's own entry.
    EXPECT_EQ(findSocketOperation(entry.info.name), &entry);
    // Health alone needs no authorisation; names in kSession take owner or session; every other
    // name is owner only.
    const SocketCaller want = entry.info.name == "health"          ? SocketCaller::kNoAuth
                              : kSession.contains(entry.info.name) ? SocketCaller::kOwnerOrSession
                                                                   : SocketCaller::kOwnerOnly;
    EXPECT_EQ(entry.info.caller, want) << entry.info.name;
    EXPECT_EQ(entry.info.diagnosed, kDiagnosed.contains(entry.info.name)) << entry.info.name;
  }
  EXPECT_EQ(names, std::multiset<std::string_view>(kAll.begin(), kAll.end()));
  // Lookup is an exact compare: the empty name, a case change, a trailing space and an internal
  // diagnosed name that is not an operation all miss.
  for (std::string_view op : {"", "Health", "messages.send ", "messages.list_inbox"}) {
    EXPECT_EQ(lookupSocketOperation(op), nullptr) << op;
  }
}

// The 26 diagnosed names: the eight diagnosed operations of the table and the
// eighteen names of the daemon's own work.
TEST(OperationTableTest, ExactlyTheTwentySixDiagnosedNames) {
  // The first eight names are the table's diagnosed operations; the remaining eighteen are not
  // table entries, so Named gives them a null Operation.
  const std::vector<std::string> diagnosed = {
      "messages.send", "messages.receive", "messages.renew", "messages.ack", "messages.release",
      "activity.complete", "messages.repair", "sessions.reset-complete", "messages.list_inbox",
      "messages.list_sent", "messages.wait_local_summary", "messages.dispatch_ready_queue",
      "repair.startup", "cloud.ingest_local", "cloud.declined_duplicate_release",
      "cloud.stale_notification_release", "cloud.stale_kestrune_release",
      "messages.cloud_ingest_ready_check", "messages.cloud_ingest_cloud_ready_check",
      "sessions.start_nudge", "sessions.nudge_preflight", "sessions.daily_reset",
      "session.release_claims", "runtime.transient_nudge", "sessions.nudge_send",
      "sessions.nudge_queue"};
  // Guards the count the test name promises, so shortening the list cannot silently weaken the
  // check.
  ASSERT_EQ(diagnosed.size(), 26u);
  for (const std::string& op : diagnosed) EXPECT_TRUE(shouldLogSocketRequest(Named(op))) << op;

  // Counts the table entries whose bare request is logged; it must equal kDiagnosed's eight, so no
  // other table operation is logged.
  int socketOps = 0;
  for (const SocketOperation& entry : socketOperationTable()) {
    socketOps += shouldLogSocketRequest(Named(entry.info.name)) ? 1 : 0;
  }
  EXPECT_EQ(socketOps, 8);
  // Undiagnosed operations plus near misses of a diagnosed name (case, trailing space, prefix,
  // extra suffix) and the empty name.
  for (std::string op : {"messages.list", "health", "messages.wait", "sessions.nudge", "",
                         "Messages.ack", "messages.ack ", "messages.ac", "messages.ackx"}) {
    EXPECT_FALSE(shouldLogSocketRequest(Named(op))) << op;
  }
  // A diagnosed request renamed to an undiagnosed name is no longer diagnosed.
  SocketRequest renamed = Named("messages.ack");
  renamed.Op = "messages.list";
  EXPECT_FALSE(shouldLogSocketRequest(renamed));
}

// Each operation's decoder, given a valid example through the table, yields
// the values its handler reads.
TEST(OperationTableTest, DecodersCarryTheValuesHandlersRead) {
  // Identifiers made of a prefix and twenty repeated characters; every decode below must succeed,
  // so the full check accepts these shapes.
  const std::string msg = "msg_" + std::string(20, 'c');
  const std::string opID = "op_" + std::string(20, 'd');
  const std::string sess = "sess_" + std::string(20, 'a');
  // Calls the entry's decoder directly with the full check and returns the std::any that the tests
  // cast to the operation's parameter record type.
  auto decode = [](std::string_view op, const SortedJSON& params) {
    SocketRequest request;
    request.Op = std::string(op);
    request.Params = params;
    const SocketOperationInfo* info = lookupSocketOperation(op);
    EXPECT_NE(info, nullptr) << op;
    Result<std::any> out = info->decode(params, ParamCheck::kFull);
    EXPECT_TRUE(out) << op << ": " << out.error().message();
    return *out;
  };
  // A JSON null thread_id decodes to an empty ThreadID, while from_bot becomes a set optional.
  auto send = std::any_cast<SendParams>(decode(
      "messages.send", {{"from_bot", "helper"}, {"to", {"@reviewer", "acme.worker"}},
                        {"body", {{"format", "markdown"}, {"content", "hi"}}},
                        {"refs", {{"doc", "x"}}}, {"thread_id", nullptr},
                        {"idempotency_key", opID}}));
  EXPECT_EQ(send.FromBot, std::optional<std::string>("helper"));
  EXPECT_EQ(send.To, (std::vector<std::string>{"@reviewer", "acme.worker"}));
  EXPECT_EQ(send.BodyContent, "hi");
  EXPECT_EQ(send.Refs, (SortedJSON{{"doc", "x"}}));
  EXPECT_EQ(send.ThreadID, "");
  EXPECT_EQ(send.IdempotencyKey, opID);

  // A JSON number 2500.0 decodes to the integer 2500; a fractional value is refused in the next
  // test.
  auto wait = std::any_cast<WaitParams>(
      decode("messages.wait", {{"bot", "helper"}, {"timeout_ms", 2500.0}, {"kinds", {"kestrune.task"}}}));
  EXPECT_EQ(wait.Selector.Bot, std::optional<std::string>("helper"));
  // Only bot was sent, so the selector's Profile stays unset.
  EXPECT_FALSE(wait.Selector.Profile);
  EXPECT_EQ(wait.TimeoutMillis, 2500);
  EXPECT_EQ(wait.Kinds, std::vector<std::string>{"kestrune.task"});

  // Renew and release share MessageMutationParams; here lease_ttl_ms 5000.0 becomes an optional
  // holding 5000.
  auto renew = std::any_cast<MessageMutationParams>(decode(
      "messages.renew",
      {{"message_id", msg}, {"profile", "acme.reviewer"}, {"lease_ttl_ms", 5000.0}, {"op_id", opID}}));
  EXPECT_EQ(renew.MessageID, msg);
  EXPECT_EQ(renew.Selector.Profile, std::optional<std::string>("acme.reviewer"));
  EXPECT_EQ(renew.LeaseTTLMillis, std::optional<int64_t>(5000));
  EXPECT_EQ(renew.OpID, std::optional<std::string>(opID));
  auto release = std::any_cast<MessageMutationParams>(
      decode("messages.release", {{"message_id", msg}, {"reason", "busy"}}));
  EXPECT_EQ(release.Reason, "busy");
  // OpID stays unset when no op_id is sent.
  EXPECT_FALSE(release.OpID);

  // messages.list and messages.sent both decode to ListParams.
  auto list = std::any_cast<ListParams>(
      decode("messages.list", {{"state", "claimed"}, {"limit", 7.0}, {"cursor", msg}}));
  EXPECT_EQ(list.State, std::optional<std::string>("claimed"));
  EXPECT_EQ(list.Limit, 7);
  EXPECT_EQ(list.Cursor, msg);
  // An empty params object for messages.sent gets Limit 50.
  EXPECT_EQ(std::any_cast<ListParams>(decode("messages.sent", SortedJSON::object())).Limit, 50);

  auto repair = std::any_cast<RepairParams>(
      decode("messages.repair", {{"dry_run", true}, {"message_id", msg}, {"op_id", opID}}));
  EXPECT_TRUE(repair.DryRun);
  EXPECT_EQ(repair.MessageID, msg);
  EXPECT_EQ(repair.OpID, opID);

  EXPECT_EQ(std::any_cast<ReloadProfilesParams>(
                decode("reload-profiles", {{"kestrune_home", "/srv/kestrune"}}))
                .KestruneHome,
            "/srv/kestrune");
  // session_id fills an optional SessionID, and message_id fills a plain string.
  auto nudge = std::any_cast<SessionNudgeParams>(
      decode("sessions.nudge", {{"bot", "helper"}, {"session_id", sess}, {"message_id", msg}}));
  EXPECT_EQ(nudge.SessionID, std::optional<std::string>(sess));
  EXPECT_EQ(nudge.MessageID, msg);
  auto start = std::any_cast<RuntimeStartParams>(decode(
      "runtime.start", {{"profile", "acme.reviewer"}, {"cwd", "/srv/work"},
                        {"runtime_command", {"claude", "--resume"}}, {"role", "task"}}));
  EXPECT_EQ(start.Profile, "acme.reviewer");
  EXPECT_EQ(start.Cwd, "/srv/work");
  EXPECT_EQ(start.RuntimeCommand, (std::vector<std::string>{"claude", "--resume"}));
  EXPECT_EQ(start.Role, std::optional<std::string>("task"));
  // run_id is carried into RunID unchanged.
  EXPECT_EQ(std::any_cast<RuntimeStopParams>(decode("runtime.stop", {{"run_id", sess}})).RunID, sess);
}

// Wrong-typed and invalid fields are refused through the table with the
// texts of the parameter checks.
TEST(OperationTableTest, WrongTypedFieldsAreRefusedWithTodaysTexts) {
  // One refused input: the operation, its params and the exact error message expected.
  struct Case {
    std::string op;
    SortedJSON params;
    std::string want;
  };
  // Wrong JSON types and unknown keys: health refuses any param, and messages.sent refuses
  // "state", which messages.list accepts.
  const std::vector<Case> cases = {
      {"health", {{"x", 1}}, "unexpected param"},
      {"messages.send", {{"to", "helper"}}, "invalid to"},
      {"messages.send", {{"to", {"helper"}}, {"body", "hi"}}, "invalid body"},
      {"messages.wait", {{"timeout_ms", "5"}}, "invalid timeout_ms"},
      {"messages.wait", {{"timeout_ms", 1.5}}, "invalid timeout_ms"},
      {"messages.ack", {{"message_id", 42}}, "invalid message_id"},
      {"messages.ack", {{"bot", 1}}, "invalid bot"},
      {"messages.renew", {{"message_id", "msg_" + std::string(20, 'c')}, {"lease_ttl_ms", "9000"}},
       "invalid lease_ttl_ms"},
      {"messages.list", {{"limit", "5"}}, "invalid limit"},
      {"messages.list", {{"state", 1}}, "invalid state"},
      {"messages.sent", {{"state", "claimed"}}, "unexpected param"},
      {"messages.repair", {{"dry_run", "yes"}}, "repair requires dry_run"},
      {"runtime.stop", {{"run_id", 7}}, "invalid run_id"},
      {"reload-profiles", {{"kestrune_home", 1}}, "invalid kestrune_home"},
      {"sessions.stop", {{"reason", false}}, "invalid reason"},
  };
  for (const Case& c : cases) {
    // Every op in the cases is a table name, so the lookup result is used without a null check.
    Result<std::any> out = lookupSocketOperation(c.op)->decode(c.params, ParamCheck::kFull);
    // ASSERT stops the loop at the first input that is wrongly accepted, before its error is read.
    ASSERT_FALSE(out) << c.op << " " << c.params.dump();
    EXPECT_EQ(out.error().message(), c.want) << c.op << " " << c.params.dump();
  }
}

}  // namespace operations_test
}  // namespace vantle::bus
