/*
 * Tests how `vantle sessions` routes its words, turns flags and positionals into daemon requests,
 * and rejects bad input. Each case runs the CLI through the fixture's Run, optionally with
 * SessionVars() to act as a managed session. It then checks the exit code and stderr, and the
 * requests the fake daemon recorded. Every test ends by recounting Requests(), which shows that
 * each rejected call failed before anything was sent.
 */
#include "cmd/session_commands.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fake_daemon.h"
#include "cmd/usage.h"

namespace vantle::cmd {
namespace session_commands_test {

using testing::CommandTestBase;
using testing::RunResult;

// Adds nothing of its own; every test uses the helpers inherited from CommandTestBase.
class SessionCommandsTest : public CommandTestBase {};

// With no word after `sessions`, the command exits 1 and prints the whole CLI usage on stderr, not
// a sessions-only usage.
TEST_F(SessionCommandsTest, GroupRouting) {
  RunResult none = Run({"sessions"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, cliUsage() + "\n");
  RunResult unknown = Run({"sessions", "reset"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "unknown sessions command \"reset\"\n");
}

TEST_F(SessionCommandsTest, StartIsOwnerOnly) {
  StartDaemon();
  RunResult r = Run({"sessions", "start", kBot, "--profile", kProfile, "--scope-type", "profile",
                     "--scope-id", kProfile});
  ASSERT_EQ(r.code, 0) << r.err;
  SortedJSON request = OnlyRequest();
  EXPECT_EQ(request["op"], "sessions.start");
  EXPECT_EQ(request["auth"], OwnerAuth(kProfile));
  EXPECT_EQ(request["params"], SortedJSON({{"bot", kBot},
                                           {"profile", kProfile},
                                           {"scope_type", "profile"},
                                           {"scope_id", kProfile}}));

  // With SessionVars() the call is made from a managed session, and start is refused there even
  // with a valid bot.
  RunResult managed = Run({"sessions", "start", kBot}, SessionVars());
  EXPECT_EQ(managed.code, 1);
  EXPECT_EQ(managed.err, "owner-only command is not allowed from a managed session\n");
  RunResult two = Run({"sessions", "start", "a", "b"});
  EXPECT_EQ(two.code, 1);
  EXPECT_EQ(two.err, "sessions start accepts at most one positional bot\n");
  // --bot wins, so a positional is left over.
  RunResult both = Run({"sessions", "start", "a", "--bot", "b"});
  EXPECT_EQ(both.err, "sessions start accepts at most one positional bot\n");
  // Only the first start reached the daemon: the managed-session and positional errors are all
  // raised before a request is built.
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(SessionCommandsTest, StatusAndStop) {
  StartDaemon();
  // The id is 35 characters: the "sess_" prefix plus 30 'z'. It is passed through unchanged into
  // params.session_id.
  const std::string sessionID = "sess_" + std::string(30, 'z');
  ASSERT_EQ(Run({"sessions", "status", kBot, "--session-id", sessionID}).code, 0);
  ASSERT_EQ(Run({"sessions", "stop", "--profile", kProfile, "--reason", "done"}).code, 0);
  // The same status call made from a managed session; only its auth is checked below
  // (requests[2]).
  ASSERT_EQ(Run({"sessions", "status", kBot}, SessionVars()).code, 0);
  std::vector<SortedJSON> requests = Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["op"], "sessions.status");
  // A bot alone is not looked up: the owner without profile.
  EXPECT_EQ(requests[0]["auth"], OwnerAuth());
  EXPECT_EQ(requests[0]["params"], SortedJSON({{"bot", kBot}, {"session_id", sessionID}}));
  EXPECT_EQ(requests[1]["op"], "sessions.stop");
  EXPECT_EQ(requests[1]["auth"], OwnerAuth(kProfile));
  EXPECT_EQ(requests[1]["params"], SortedJSON({{"profile", kProfile}, {"reason", "done"}}));
  // A managed session authenticates as the session itself, not as the owner.
  EXPECT_EQ(requests[2]["auth"], SessionAuth());

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each case runs with SessionVars(). A positional bot that differs from the session's bot is
  // rejected on the client, before any request is made.
  const std::vector<Case> cases = {
      {{"status", "a", "b"}, "sessions status accepts at most one positional bot\n"},
      {{"stop", "a", "b"}, "sessions stop accepts at most one positional bot\n"},
      {{"stop", "other"}, "selected bot does not match managed session\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"sessions"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = Run(args, SessionVars());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // status has no --reason.
  RunResult reason = Run({"sessions", "status", "--reason", "x"});
  // starts_with is used because the flag parser goes on to print the flag defaults after these two
  // lines. The unknown flag is named with a single dash.
  EXPECT_TRUE(reason.err.starts_with("flag provided but not defined: -reason\n"
                                     "Usage of vantle sessions status:\n"))
      << reason.err;
  // Still three requests: neither the cases nor the bad flag sent anything.
  EXPECT_EQ(Requests().size(), 3u);
}

TEST_F(SessionCommandsTest, NudgePositionals) {
  StartDaemon();
  // A single positional is read as the message id, so params carry no bot (see requests[0]).
  ASSERT_EQ(Run({"sessions", "nudge", kMessageID}).code, 0);
  ASSERT_EQ(Run({"sessions", "nudge", kBot, kMessageID}).code, 0);
  // The four calls mix a positional and a flag for the bot and the message id. The last three all
  // give the same params.
  ASSERT_EQ(Run({"sessions", "nudge", "--bot", kBot, kMessageID}).code, 0);
  ASSERT_EQ(Run({"sessions", "nudge", kBot, "--message-id", kMessageID}).code, 0);
  std::vector<SortedJSON> requests = Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]["op"], "sessions.nudge");
  // The bot key is left out of params when no bot was given, rather than sent empty.
  EXPECT_EQ(requests[0]["params"], SortedJSON({{"message_id", kMessageID}}));
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i]["params"], SortedJSON({{"bot", kBot}, {"message_id", kMessageID}})) << i;
  }

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, "sessions nudge requires a message id\n"},
      {{kBot}, "sessions nudge requires a message id\n"},
      {{kBot, kMessageID, "extra"}, "sessions nudge accepts at most bot and message id positionals\n"},
      {{kMessageID, "--message-id", kMessageID},
       "sessions nudge accepts at most bot and message id positionals\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"sessions", "nudge"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // None of the four rejected nudges reached the daemon.
  EXPECT_EQ(Requests().size(), 4u);
}

}  // namespace session_commands_test
}  // namespace vantle::cmd
