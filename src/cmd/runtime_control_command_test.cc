/*
 * Tests `vantle runtime` in process against a fake daemon. RuntimeReply answers status, list and
 * stop the way the daemon does, and Enter switches the daemon side between answering, refusing,
 * absent and lacking the owner capability. A table of cases then checks the exit code, both
 * outputs and the single request each case may send. Requests are gathered across daemon restarts,
 * so each case compares counts taken before and after its run. Two more tests check that a missing
 * owner capability is reported before the daemon is tried, and which callRunningDaemon failures
 * count as a daemon not running.
 */
#include "cmd/runtime_control_command.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/daemon_client.h"
#include "testing/fake_daemon.h"

namespace vantle::cmd {
namespace runtime_control_command_test {

using testing::CommandTestBase;
using testing::RunResult;

constexpr char kHandle[] = "yourhandle.reviewer";
// A run id the CLI accepts; the two ids below keep its prefix and length and change only the
// letters, so they pass the same form check.
const std::string kRunID = "sess_" + std::string(28, 'r');
// A run id the fake daemon does not know.
const std::string kGoneRunID = "sess_" + std::string(28, 'g');
// A run id the fake daemon answers with a failed reply that has no error object.
const std::string kBareFailureRunID = "sess_" + std::string(28, 'b');

// What the daemon side looks like while one case runs.
enum class DaemonState {
  kUp,          // the fake daemon answers
  kRefused,     // the socket file is there, nobody listens
  kNoSocket,    // no socket file
  kNoOwnerCap,  // no socket file and no owner.cap
};

// Answers like the daemon's runtime operations: a null runtime for status, an
// empty list, a stopped runtime, and NOT_FOUND for kGoneRunID.
std::string RuntimeReply(const std::string& line) {
  SortedJSON request = SortedJSON::parse(line, nullptr, false);
  const std::string op = request.value("op", "");
  const SortedJSON params = request.value("params", SortedJSON::object());
  OrderedJSON reply = OrderedJSON::object();
  reply["id"] = request.value("id", "");
  reply["ok"] = true;
  // Only status and list are matched by op; every other op, stop included, is told apart by run_id
  // alone, so any other op with an ordinary run id gets the stopped reply.
  if (op == "runtime.status") {
    reply["result"] = OrderedJSON{{"runtime", nullptr}};
  } else if (op == "runtime.list") {
    reply["result"] = OrderedJSON{{"runtimes", OrderedJSON::array()}};
  } else if (params.value("run_id", "") == kGoneRunID) {
    reply["ok"] = false;
    reply["error"] = OrderedJSON{
        {"code", "NOT_FOUND"}, {"message", "runtime is not active"}, {"retryable", false}};
  } else if (params.value("run_id", "") == kBareFailureRunID) {
    // A failed reply without an error object; the test expects the CLI to fall back to the generic
    // socket operation failure for it.
    reply["ok"] = false;
  } else {
    reply["result"] =
        OrderedJSON{{"ok", true}, {"run_id", params.value("run_id", "")}, {"state", "stopped"}};
  }
  return EncodeJSON(reply);
}

class RuntimeControlCommandTest : public CommandTestBase {
 protected:
  // Brings the daemon side into state; requests received so far are kept in
  // sent_ across restarts of the fake daemon.
  void Enter(DaemonState state) {
    const bool wantUp = state == DaemonState::kUp;
    // Already answering: the same daemon is kept, so its recorded requests are not moved into
    // sent_.
    if (wantUp && daemon_) return;
    if (daemon_) {
      for (SortedJSON& r : Requests()) sent_.push_back(std::move(r));
      daemon_.reset();  // leaves its socket file behind: connections are refused
    }
    // Every state but kRefused starts with no socket file, kNoOwnerCap included.
    if (state != DaemonState::kRefused) std::filesystem::remove(paths_.Socket);
    // kRefused needs a stale socket file: when none is left over, a daemon is started and dropped
    // at once only to leave its socket behind.
    if (state == DaemonState::kRefused && !std::filesystem::exists(paths_.Socket)) {
      StartDaemon(RuntimeReply);
      daemon_.reset();
    }
    // The capability is renamed aside rather than deleted, so the next state other than
    // kNoOwnerCap restores the same file.
    const std::string parked = paths_.OwnerCapability + ".parked";
    if (state == DaemonState::kNoOwnerCap) {
      ASSERT_EQ(std::rename(paths_.OwnerCapability.c_str(), parked.c_str()), 0);
    } else if (std::filesystem::exists(parked)) {
      ASSERT_EQ(std::rename(parked.c_str(), paths_.OwnerCapability.c_str()), 0);
    }
    // The daemon is started last, after the socket and capability files are as the state needs
    // them.
    if (wantUp) StartDaemon(RuntimeReply);
  }
  // Every request received, across restarts.
  std::vector<SortedJSON> AllSent() {
    // Copies sent_ and appends the live daemon's requests; each case calls it before and after its
    // run.
    std::vector<SortedJSON> all = sent_;
    for (SortedJSON& r : Requests()) all.push_back(std::move(r));
    return all;
  }

  std::vector<SortedJSON> sent_;
};

TEST_F(RuntimeControlCommandTest, ChecksInOrderThenOneOwnerRequestWithOnlyTheResultPrinted) {
  const std::string notRunning =
      "vantle bus daemon is not running; run `vantle bus install` or `vantle bus start` first";
  const std::string elsewhere = tmp_.Join("elsewhere");
  struct Sent {
    std::string op;
    SortedJSON params;
    std::string authProfile;
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;  // after "runtime"
    DaemonState state = DaemonState::kUp;
    std::map<std::string, std::string> vars = {};
    std::string out = "";
    std::string err = "";  // the last line of standard error, without "\n"
    bool listing = false;  // the flag set printed its listing first
    std::optional<Sent> sent = std::nullopt;
  };
  // The stop reply's result as the CLI prints it, indented by two spaces with one key per line.
  const std::string stopped =
      "{\n  \"ok\": true,\n  \"run_id\": \"" + kRunID + "\",\n  \"state\": \"stopped\"\n}\n";
  const std::vector<Case> cases = {
      // Words.
      {.name = "no subcommand", .args = {}, .err = "usage: vantle runtime status|list|stop"},
      {.name = "unknown subcommand",
       .args = {"show", "--profile", kHandle},
       .err = "unknown runtime command \"show\""},
      // Flags and the profile.
      {.name = "flags stop at the run id",
       .args = {"stop", kRunID, "--profile", kHandle},
       .err = "vantle runtime stop requires --profile"},
      {.name = "status without profile",
       .args = {"status"},
       .err = "vantle runtime status requires --profile"},
      {.name = "list with empty profile",
       .args = {"list", "--profile", ""},
       .err = "vantle runtime list requires --profile"},
      {.name = "profile checked before the run id",
       .args = {"stop", "--profile", "bad", "sess_short"},
       .err = "invalid profile"},
      {.name = "only one @ dropped",
       .args = {"status", "--profile", "@@yourhandle.reviewer"},
       .err = "invalid profile"},
      {.name = "unknown flag",
       .args = {"list", "--bogus", "--profile", kHandle},
       .err = "flag provided but not defined: -bogus",
       .listing = true},
      {.name = "flag without value",
       .args = {"stop", "--profile"},
       .err = "flag needs an argument: -profile",
       .listing = true},
      // Positionals.
      {.name = "status positional",
       .args = {"status", "--profile", kHandle, "extra"},
       .err = "vantle runtime status does not accept positional arguments"},
      {.name = "list positional after --",
       .args = {"list", "--profile", kHandle, "--", "extra"},
       .err = "vantle runtime list does not accept positional arguments"},
      {.name = "stop without run id",
       .args = {"stop", "--profile", kHandle},
       .err = "vantle runtime stop requires exactly one run-id"},
      {.name = "stop with two run ids",
       .args = {"stop", "--profile", kHandle, kRunID, kRunID},
       .err = "vantle runtime stop requires exactly one run-id"},
      {.name = "short run id",
       .args = {"stop", "--profile", kHandle, "sess_short"},
       .err = "invalid run-id"},
      {.name = "run id without prefix",
       .args = {"stop", "--profile", kHandle, "run_" + std::string(28, 'r')},
       .err = "invalid run-id"},
      {.name = "run id of a bad character",
       .args = {"stop", "--profile", kHandle, kRunID + "."},
       .err = "invalid run-id"},
      // The identity.
      {.name = "inside a managed session",
       .args = {"status", "--profile", kHandle},
       .vars = SessionVars(),
       .err = "owner-only command is not allowed from a managed session"},
      // Sent.
      {.name = "status",
       .args = {"status", "--profile", kHandle},
       .out = "{\n  \"runtime\": null\n}\n",
       .sent = Sent{"runtime.status", {{"profile", kHandle}}, kHandle}},
      {.name = "list with @ and the = form",
       .args = {"list", "--profile=@yourhandle.reviewer"},
       .out = "{\n  \"runtimes\": []\n}\n",
       .sent = Sent{"runtime.list", {{"profile", kHandle}}, kHandle}},
      {.name = "stop sends the run id alone",
       .args = {"stop", "-profile", kHandle, kRunID},
       .out = stopped,
       .sent = Sent{"runtime.stop", {{"run_id", kRunID}}, kHandle}},
      {.name = "stop after --",
       .args = {"stop", "--profile", kHandle, "--", kRunID},
       .out = stopped,
       .sent = Sent{"runtime.stop", {{"run_id", kRunID}}, kHandle}},
      {.name = "--home wins over VANTLE_HOME",
       .args = {"status", "--home", paths_.Home, "--profile", kHandle},
       .vars = {{"VANTLE_HOME", elsewhere}},
       .out = "{\n  \"runtime\": null\n}\n",
       .sent = Sent{"runtime.status", {{"profile", kHandle}}, kHandle}},
      // Refused replies print nothing.
      {.name = "stop refused",
       .args = {"stop", "--profile", kHandle, kGoneRunID},
       .err = "NOT_FOUND: runtime is not active",
       .sent = Sent{"runtime.stop", {{"run_id", kGoneRunID}}, kHandle}},
      {.name = "refused without error object",
       .args = {"stop", "--profile", kHandle, kBareFailureRunID},
       .err = "socket operation failed",
       .sent = Sent{"runtime.stop", {{"run_id", kBareFailureRunID}}, kHandle}},
      // No daemon.
      {.name = "status, refused connection",
       .args = {"status", "--profile", kHandle},
       .state = DaemonState::kRefused,
       .err = notRunning},
      {.name = "list, refused connection",
       .args = {"list", "--profile", kHandle},
       .state = DaemonState::kRefused,
       .err = notRunning},
      {.name = "stop, refused connection",
       .args = {"stop", "--profile", kHandle, kRunID},
       .state = DaemonState::kRefused,
       .err = notRunning},
      {.name = "stop, no socket file",
       .args = {"stop", "--profile", kHandle, kRunID},
       .state = DaemonState::kNoSocket,
       .err = notRunning},
      {.name = "argument errors come first",
       .args = {"stop", "--profile", kHandle},
       .state = DaemonState::kNoSocket,
       .err = "vantle runtime stop requires exactly one run-id"},
  };
  // Cases share one fixture, so the daemon state and the gathered requests carry over from one
  // case to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case names its state, kUp by default, so no outcome depends on the case before it; the
    // daemon is restarted only when leaving or re-entering kUp.
    Enter(c.state);
    // Counted across restarts, so a case that sends nothing is still checked after a state change
    // dropped the previous daemon.
    const size_t before = AllSent().size();
    std::vector<std::string> args = {"runtime"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args, c.vars);
    // Every error exits with 1 and success with 0; no case expects any other code.
    EXPECT_EQ(r.code, c.err.empty() ? 0 : 1);
    EXPECT_EQ(r.out, c.out);
    // A flag-set error prints the message, then the usage listing of the subcommand, then the
    // message again as the last line.
    if (c.listing) {
      EXPECT_TRUE(r.err.starts_with(c.err + "\nUsage of vantle runtime "));
      EXPECT_TRUE(r.err.ends_with("\n" + c.err + "\n")) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err.empty() ? "" : c.err + "\n");
    }
    std::vector<SortedJSON> sent = AllSent();
    // At most one request per case: argument, identity and no-daemon errors all send none, and a
    // refused reply still counts as one request.
    EXPECT_EQ(sent.size(), before + (c.sent ? 1 : 0));
    // Field checks are skipped when nothing was expected or nothing arrived, since the count check
    // above has already reported a mismatch.
    if (!c.sent || sent.size() <= before) continue;
    const SortedJSON& request = sent.back();
    EXPECT_EQ(request["op"], c.sent->op);
    EXPECT_EQ(request["params"], c.sent->params);
    // The owner auth carries the profile, which is why stop may send run_id alone.
    EXPECT_EQ(request["auth"], OwnerAuth(c.sent->authProfile));
  }
}

TEST_F(RuntimeControlCommandTest, WithoutOwnerCapabilityItsErrorComesBeforeTheDaemon) {
  // kNoOwnerCap also removes the socket file, yet the error expected is the capability's open
  // failure, so the capability is read before any connection.
  Enter(DaemonState::kNoOwnerCap);
  RunResult r = Run({"runtime", "list", "--profile", kHandle});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "open " + paths_.OwnerCapability + ": No such file or directory\n");
}

// Checks how callRunningDaemon failures are classified, called directly without a CLI run.
TEST(DaemonNotRunningTest, OnlyAMissingOrRefusingDaemonIsReportedAsNotRunning) {
  testing::TempDir tmp;
  Result<bus::Paths> paths = bus::ResolvePaths(tmp.Join("h"));
  ASSERT_TRUE(paths);
  std::filesystem::create_directories(paths->Home);
  // The home exists with owner-only access and holds no socket file yet.
  std::filesystem::permissions(paths->Home, std::filesystem::perms::owner_all);

  // No socket file: the connection error is reported as errDaemonNotRunning while it still carries
  // ENOENT.
  Result<bus::SocketResponse> missing = callRunningDaemon(
      Context::Background(), "health", std::nullopt, std::nullopt, bus::kCallTimeout, *paths);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), errDaemonNotRunning().message());
  EXPECT_TRUE(missing.error().Is(errDaemonNotRunning()));
  EXPECT_TRUE(missing.error().IsErrno(ENOENT)) << "the cause stays inspectable";

  {
    // A daemon that answers garbage is running: its failure passes unchanged.
    testing::FakeDaemon daemon(paths->Socket, std::string("not json"));
    ASSERT_TRUE(daemon.bound());
    Result<bus::SocketResponse> garbled = callRunningDaemon(
        Context::Background(), "health", std::nullopt, std::nullopt, bus::kCallTimeout, *paths);
    ASSERT_FALSE(garbled);
    EXPECT_FALSE(garbled.error().Is(errDaemonNotRunning())) << garbled.error().message();
    EXPECT_NE(garbled.error().message(), errDaemonNotRunning().message());
  }
  // The first fake leaves its socket file behind, and removing it lets the next fake bind at the
  // same path.
  std::filesystem::remove(paths->Socket);

  // A failed reply is a reply.
  testing::FakeDaemon daemon(paths->Socket, std::string(R"({"id":"x","ok":false})"));
  ASSERT_TRUE(daemon.bound());
  Result<bus::SocketResponse> refused = callRunningDaemon(
      Context::Background(), "health", std::nullopt, std::nullopt, bus::kCallTimeout, *paths);
  // A reply with ok false is a successful call; only cliReplyError turns it into the generic
  // socket operation failure.
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->OK);
  EXPECT_TRUE(cliReplyError(*refused).Is(bus::errSocketOperationFailed()));
}

}  // namespace runtime_control_command_test
}  // namespace vantle::cmd
