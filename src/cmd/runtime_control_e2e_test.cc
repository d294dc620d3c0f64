// `vantle runtime status|list|stop` end to end: the built executable asks a
// daemon started with `vantle bus run` about runtimes running in real tmux.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/cli_process.h"
#include "testing/runtime_process_daemon.h"

namespace vantle::cmd {
namespace runtime_control_e2e_test {

using ::vantle::testing::CLIResult;
using ::vantle::testing::PathExists;
using ::vantle::testing::RunVantle;

// The built daemon with runtimes in real tmux, and `vantle runtime` run as a
// child against its home.
class RuntimeControlEndToEndTest : public ::vantle::testing::RuntimeProcessDaemonTest {
 protected:
  // `vantle runtime <sub> --home <home> <rest...>` with the fixture's HOME.
  CLIResult Runtime(const std::string& sub, const std::vector<std::string>& rest) {
    // --home follows the subcommand at once and rest comes after it, so a run id in rest stays
    // last, where parsing stops at the first argument that is not a flag.
    std::vector<std::string> args = {"runtime", sub, "--home", home_};
    args.insert(args.end(), rest.begin(), rest.end());
    return RunVantle(args, env_);
  }

  // The parsed standard output of a run that succeeded.
  static nlohmann::json Out(const CLIResult& r) {
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Parsing without exceptions lets malformed output fail the expectation below with the output
    // shown, instead of aborting the test.
    nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out;
    return doc;
  }
};

TEST_F(RuntimeControlEndToEndTest, StopForgetsTheRuntimeAndLeavesItsSessionRunning) {
  RunDaemon(1);
  const nlohmann::json main = Start("main");
  ASSERT_TRUE(main.contains("run_id")) << main;
  const std::string runID = main["run_id"];
  const std::string session = main["session_name"];

  // Another profile's owner may not stop it: it stays tracked.
  CLIResult foreign = Runtime("stop", {"--profile", "other.profile", runID});
  EXPECT_EQ(foreign.exitCode, 1);
  EXPECT_EQ(foreign.err, "FORBIDDEN: owner profile does not match runtime profile\n");
  EXPECT_EQ(foreign.out, "");
  // Status afterwards shows the runtime still tracked and healthy, so the refused stop changed
  // nothing.
  nlohmann::json tracked = Out(Runtime("status", {"--profile", kReviewer}));
  EXPECT_EQ(tracked["runtime"]["run_id"], runID) << tracked;
  EXPECT_EQ(tracked["health"], "healthy") << tracked;

  CLIResult stopped = Runtime("stop", {"--profile", kReviewer, runID});
  EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
  EXPECT_EQ(stopped.out,
            "{\n  \"ok\": true,\n  \"run_id\": \"" + runID + "\",\n  \"state\": \"stopped\"\n}\n");
  EXPECT_EQ(stopped.err, "");
  // stop only drops the daemon's record: the tmux session keeps running while status turns null
  // and no run id stays stored.
  EXPECT_TRUE(ServerRuns(session)) << "a stop does not kill the session";
  CLIResult status = Runtime("status", {"--profile", kReviewer});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_EQ(status.out, "{\n  \"runtime\": null\n}\n");
  EXPECT_TRUE(StoredRunIDs().empty());

  // A second stop of the same id finds no active runtime and fails with NOT_FOUND, with nothing on
  // standard output.
  CLIResult again = Runtime("stop", {"--profile", kReviewer, runID});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.err, "NOT_FOUND: runtime is not active\n");
  EXPECT_EQ(again.out, "");

  // The profile's next main start makes a new runtime.
  const nlohmann::json next = Start("main");
  ASSERT_TRUE(next.contains("run_id")) << next;
  EXPECT_NE(next["run_id"], runID);
  EXPECT_NE(next["session_name"], session);
  EXPECT_EQ(Out(Runtime("status", {"--profile", kReviewer}))["runtime"]["run_id"], next["run_id"]);
}

TEST_F(RuntimeControlEndToEndTest, ListShowsTheMainRuntimeFirst) {
  RunDaemon(1);
  // task starts before main, so main being listed first shows that the order does not follow start
  // order.
  const nlohmann::json task = Start("task");
  const nlohmann::json main = Start("main");
  ASSERT_TRUE(task.contains("run_id") && main.contains("run_id"));

  // The CLI drops the leading @ before sending, so this lists the same profile.
  CLIResult listed = Runtime("list", {"--profile", "@" + std::string(kReviewer)});
  nlohmann::json list = Out(listed);
  ASSERT_EQ(list["runtimes"].size(), 2u) << listed.out;
  EXPECT_EQ(list["runtimes"][0]["runtime"]["run_id"], main["run_id"]);
  EXPECT_EQ(list["runtimes"][0]["health"], "healthy");
  EXPECT_EQ(list["runtimes"][1]["runtime"]["run_id"], task["run_id"]);
  // rfind at position 0 checks that the output begins with the two-space indented form.
  EXPECT_EQ(listed.out.rfind("{\n  \"runtimes\": [\n", 0), 0u) << "printed indented";
}

TEST_F(RuntimeControlEndToEndTest, EveryCommandNeedsTheDaemon) {
  RunDaemon(1);
  // Stopping the daemon leaves the owner capability file in place, so each failure below comes
  // from the missing daemon rather than from the capability check.
  TerminateDaemon();
  ASSERT_TRUE(PathExists(paths_.OwnerCapability)) << "the capability check would come first";

  // Well formed but unknown; the call never reaches a daemon, so any id of the accepted form would
  // do.
  const std::string runID = "sess_" + std::string(28, 'd');
  struct Case {
    std::string sub;
    std::vector<std::string> rest;
  };
  // One case per subcommand, each with valid arguments, so the only failure left is the stopped
  // daemon.
  for (const Case& c : std::vector<Case>{{"status", {"--profile", kReviewer}},
                                         {"list", {"--profile", kReviewer}},
                                         {"stop", {"--profile", kReviewer, runID}}}) {
    SCOPED_TRACE(c.sub);
    CLIResult r = Runtime(c.sub, c.rest);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err,
              "vantle bus daemon is not running; run `vantle bus install` or `vantle bus start` "
              "first\n");
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace runtime_control_e2e_test
}  // namespace vantle::cmd
