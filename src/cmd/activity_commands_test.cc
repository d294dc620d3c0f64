/*
 * Runs `vantle activity` against a fake daemon and checks the exit code, the output and the
 * requests the daemon received. The cases cover routing inside the group and a managed session
 * sending its own auth without a profile. They also cover the owner acting for a runtime profile
 * or a --profile one, and the argument and environment errors that stop the command before it
 * sends any request.
 */
#include "cmd/activity_commands.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fake_daemon.h"
#include "cmd/usage.h"

namespace vantle::cmd {
namespace activity_commands_test {

using testing::CommandTestBase;
using testing::RunResult;

class ActivityCommandsTest : public CommandTestBase {};

TEST_F(ActivityCommandsTest, GroupRouting) {
  // With no subcommand the usage text is printed with a trailing newline, and the exit code is 1.
  RunResult none = Run({"activity"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, cliUsage() + "\n");
  RunResult unknown = Run({"activity", "done"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "unknown activity command \"done\"\n");
}

TEST_F(ActivityCommandsTest, ManagedSessionSpeaksForItself) {
  StartDaemon();
  // --profile is neither compared with the session's nor sent.
  RunResult r = Run({"activity", "complete", kMessageID, "--profile", "acme.other", "--op-id",
                     "op_one"},
                    SessionVars());
  ASSERT_EQ(r.code, 0) << r.err;
  SortedJSON request = OnlyRequest();
  EXPECT_EQ(request["op"], "activity.complete");
  EXPECT_EQ(request["auth"], SessionAuth());
  // op_id appears because it was given; no profile key appears even though --profile was passed.
  EXPECT_EQ(request["params"], SortedJSON({{"message_id", kMessageID}, {"op_id", "op_one"}}));
}

TEST_F(ActivityCommandsTest, OwnerActsForTheRuntimeProfile) {
  StartDaemon();
  // A transient runtime: only VANTLE_PROFILE and VANTLE_RUNTIME_RUN.
  RunResult runtime = Run({"activity", "complete", "--message-id", kMessageID},
                          {{kEnvRuntimeRun, "1"}, {kEnvProfile, kProfile}});
  ASSERT_EQ(runtime.code, 0) << runtime.err;
  // Outside any runtime, --profile names the profile.
  RunResult flag = Run({"activity", "complete", kMessageID, "--profile", "acme.flagged"});
  ASSERT_EQ(flag.code, 0) << flag.err;
  // Requests are kept in the order they were sent: the runtime call comes first, then the
  // --profile call. Each carries the owner auth for its own profile and names that profile in
  // params.
  std::vector<SortedJSON> requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["auth"], OwnerAuth(kProfile));
  EXPECT_EQ(requests[0]["params"], SortedJSON({{"message_id", kMessageID}, {"profile", kProfile}}));
  EXPECT_EQ(requests[1]["auth"], OwnerAuth("acme.flagged"));
  EXPECT_EQ(requests[1]["params"],
            SortedJSON({{"message_id", kMessageID}, {"profile", "acme.flagged"}}));
}

TEST_F(ActivityCommandsTest, ArgumentAndEnvironmentErrors) {
  StartDaemon();
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> vars;
    std::string err;
  };
  // Each case must exit 1 with empty stdout and the exact error text. The first case has no
  // session and no profile, and the next two set VANTLE_PROFILE without VANTLE_RUNTIME_RUN, which
  // fails even with --profile.
  const std::vector<Case> cases = {
      {{kMessageID, "--home", paths_.Home},
       {},
       "activity complete requires a managed vantle run session or runtime profile\n"},
      // VANTLE_PROFILE without the runtime mark is a broken session.
      {{kMessageID}, {{kEnvProfile, kProfile}}, "incomplete managed-session environment\n"},
      {{kMessageID, "--profile", kProfile},
       {{kEnvProfile, kProfile}},
       "incomplete managed-session environment\n"},
      {{"--profile", kProfile}, {}, "activity complete requires a message id\n"},
      {{kMessageID, "second", "--profile", kProfile},
       {},
       "activity complete accepts at most one positional message id\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"activity", "complete"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = Run(args, c.vars);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // An undefined flag fails inside the flag set, which prints its own usage after the error line.
  RunResult unknown = Run({"activity", "complete", "--bot", "x"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_TRUE(unknown.err.starts_with("flag provided but not defined: -bot\n"
                                      "Usage of vantle activity complete:\n"))
      << unknown.err;
  // No case reached the daemon, so every failure above happened in the client before any request.
  EXPECT_TRUE(Requests().empty());
}

}  // namespace activity_commands_test
}  // namespace vantle::cmd
