/*
 * Drives the `messages` command group in process against a fake daemon and checks both sides of
 * each run: the exit code and printed output, and the requests the daemon recorded with their op,
 * auth and params. Most tests start the daemon, run the command, then read what was recorded
 * through Requests or OnlyRequest, so a usage error can be shown to send nothing. readMessageBody,
 * parseRefs and messagesWaitSocketTimeout are also called directly, and one test runs the built
 * binary.
 */
#include "cmd/message_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/cli_process.h"
#include "testing/fake_daemon.h"
#include "cmd/usage.h"

namespace vantle::cmd {
namespace message_commands_test {

using testing::CommandTestBase;
using testing::RunResult;

class MessageCommandsTest : public CommandTestBase {};

// No daemon is started here: routing failures and the dry-run repair are settled without one.
TEST_F(MessageCommandsTest, GroupRouting) {
  RunResult none = Run({"messages"});
  EXPECT_EQ(none.code, 1);
  // A bare group prints the whole CLI usage, not a group usage, followed by one line feed.
  EXPECT_EQ(none.err, cliUsage() + "\n");
  RunResult unknown = Run({"messages", "bogus"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "unknown messages command \"bogus\"\n");

  // repair is the bus repair command: a dry run on a home without a store.
  RunResult repair = Run({"messages", "repair", "--dry-run"});
  EXPECT_EQ(repair.code, 0) << repair.err;
  EXPECT_EQ(SortedJSON::parse(repair.out),
            SortedJSON({{"actions", SortedJSON::array()},
                        {"dry_run", true},
                        {"initialized", false},
                        {"ok", true}}));
}

TEST_F(MessageCommandsTest, SendBuildsTheWholeRequest) {
  StartDaemon();
  // --to repeats in both the spaced and the = form, --ref repeats with a repeated key, an empty
  // value and a value holding '=', and two trailing positionals follow --body.
  RunResult r = Run({"messages", "send", "--to", "alpha", "--to=@acme.beta", "--body",
                     "hello <x>", "--bot", "other", "--from-bot", "sender", "--ref", "k=v=w",
                     "--ref", "empty=", "--ref", "k=last", "--thread-id", "t-1",
                     "--idempotency-key", "op_key", "ignored", "positional"});
  ASSERT_EQ(r.code, 0) << r.err;
  SortedJSON request = OnlyRequest();
  EXPECT_EQ(request["op"], "messages.send");
  // A sender bot without --profile needs no lookup: the owner without profile.
  EXPECT_EQ(request["auth"], OwnerAuth());
  // The later k entry replaces k=v=w, so refs hold k=last; --bot does not appear while --from-bot
  // becomes from_bot, the positionals are dropped because --body was given, and the format is
  // markdown.
  EXPECT_EQ(request["params"],
            SortedJSON({{"to", {"alpha", "@acme.beta"}},
                        {"body", {{"format", "markdown"}, {"content", "hello <x>"}}},
                        {"from_bot", "sender"},
                        {"refs", {{"k", "last"}, {"empty", ""}}},
                        {"thread_id", "t-1"},
                        {"idempotency_key", "op_key"}}));
  // The whole reply is printed, with markup characters escaped.
  EXPECT_NE(r.out.find("\"content\": \"hello \\u003cx\\u003e\""), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.starts_with("{\n  \"id\": ")) << r.out;
}

// Positional words become the body joined by one blank; --profile changes only the auth, and the
// params carry no profile.
TEST_F(MessageCommandsTest, SendWithProfileAndPositionalBody) {
  StartDaemon();
  RunResult r = Run({"messages", "send", "--to", "alpha", "--profile", kProfile, "hello", "world"});
  ASSERT_EQ(r.code, 0) << r.err;
  SortedJSON request = OnlyRequest();
  EXPECT_EQ(request["auth"], OwnerAuth(kProfile));
  EXPECT_EQ(request["params"],
            SortedJSON({{"to", {"alpha"}},
                        {"body", {{"format", "markdown"}, {"content", "hello world"}}}}));
}

TEST_F(MessageCommandsTest, SendInsideASessionUsesTheSession) {
  StartDaemon();
  // SessionVars puts the run inside a managed session, whose auth replaces the owner auth.
  RunResult r = Run({"messages", "send", "--to", "alpha", "--body", "b"}, SessionVars());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(OnlyRequest()["auth"], SessionAuth());

  // A --from-bot naming a bot other than the session's is refused with code 1.
  RunResult other =
      Run({"messages", "send", "--to", "alpha", "--body", "b", "--from-bot", "else"},
          SessionVars());
  EXPECT_EQ(other.code, 1);
  EXPECT_EQ(other.err, "selected bot does not match managed session\n");
}

// Every case fails with code 1, exact standard error and empty standard output, and the final
// check shows the daemon received none of them.
TEST_F(MessageCommandsTest, SendUsageErrorsNeverReachTheDaemon) {
  StartDaemon();
  const std::string big = tmp_.Join("big.md");
  // One byte over kMaxMessageBodyBytes, so only the size check can refuse it.
  vantle::testing::WriteFileOrDie(big, std::string(kMaxMessageBodyBytes + 1, 'x'));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The second case also names the oversized file yet reports the conflict, so giving both options
  // is checked before any file is read.
  const std::vector<Case> cases = {
      {{"--body", "x"}, "messages send requires at least one --to recipient\n"},
      {{"--to", "a", "--body", "x", "--body-file", big}, "use --body or --body-file, not both\n"},
      {{"--to", "a"}, "messages send requires --body, --body-file, or a positional body\n"},
      {{"--to", "a", "--body-file", big}, "message body is too large\n"},
      {{"--to", "a", "--body-file", tmp_.Join("missing.md")},
       "open " + tmp_.Join("missing.md") + ": No such file or directory\n"},
      {{"--to", "a", "--body", "x", "--ref", "=v"}, "invalid --ref \"=v\"\n"},
      {{"--to", "a", "--body", "x", "--ref", "novalue"}, "invalid --ref \"novalue\"\n"},
      {{"--to", "a", "--body", "x", "--bot", "ghost", "--profile", "acme.x"},
       "bot \"ghost\" is not loaded\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"messages", "send"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // An empty --to value is refused by the flag set.
  RunResult blank = Run({"messages", "send", "--to", "   ", "--body", "x"});
  EXPECT_EQ(blank.code, 1);
  // The flag set appends its own usage text after the error, so only the prefix is compared.
  EXPECT_TRUE(blank.err.starts_with("invalid value \"   \" for flag -to: empty value\n"
                                    "Usage of vantle messages send:\n"))
      << blank.err;
  EXPECT_TRUE(Requests().empty());
}

// The size limit is inclusive: a file of exactly kMaxMessageBodyBytes bytes is sent, and an empty
// file gives an empty body rather than the missing-body error.
TEST_F(MessageCommandsTest, SendBodyFileAtTheLimitAndEmpty) {
  StartDaemon();
  const std::string exact = tmp_.Join("exact.md");
  vantle::testing::WriteFileOrDie(exact, std::string(kMaxMessageBodyBytes, 'y'));
  RunResult r = Run({"messages", "send", "--to", "a", "--profile", kProfile, "--body-file", exact});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string empty = tmp_.Join("empty.md");
  vantle::testing::WriteFileOrDie(empty, "");
  // Positionals are ignored when a body option is given.
  r = Run({"messages", "send", "--to", "a", "--profile", kProfile, "--body-file", empty, "p"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<SortedJSON> requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Comparing the length against the limit shows the full-size body arrived untrimmed.
  EXPECT_EQ(requests[0]["params"]["body"]["content"].get<std::string>().size(),
            kMaxMessageBodyBytes);
  EXPECT_EQ(requests[1]["params"]["body"]["content"], "");
}

// A pipe takes the place of standard input: the test writes, closes the write end so the reader
// sees end of file, then reads through the descriptor argument.
TEST(ReadMessageBodyTest, StandardInputAndChoices) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL, which would otherwise end the literal; 10 bytes for the
  // first line with CR LF, 8 for the second, 1 NUL and 4 of tail make 23.
  const std::string sent = "line one\r\nline two\0tail"s;
  ASSERT_EQ(sent.size(), 23u);
  ASSERT_EQ(::write(fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  ::close(fds[1]);
  // A --body-file of - reads the given descriptor, ignores the positionals, and keeps CR LF and
  // the NUL byte for byte.
  Result<std::string> fromStdin = readMessageBody("", "-", {"ignored"}, fds[0]);
  ::close(fds[0]);
  ASSERT_TRUE(fromStdin) << fromStdin.error().message();
  EXPECT_EQ(*fromStdin, sent);

  EXPECT_EQ(readMessageBody("given", "", {"a", "b"}).value(), "given");
  // Positionals are joined with one blank each, so an empty middle word gives a, two blanks, then
  // b.
  EXPECT_EQ(readMessageBody("", "", {"a", "", "b"}).value(), "a  b");
  // The returned message has no line feed; the CLI runs above show one added when it is printed.
  EXPECT_EQ(readMessageBody("", "", {}).error().message(),
            "messages send requires --body, --body-file, or a positional body");
}

// Each entry splits at its first '=': b==2 gives key b and value =2, c= gives an empty value, and
// the later a=3 replaces a=1.
TEST(ParseRefsTest, SplitsAtTheFirstEquals) {
  Result<SortedJSON> refs = parseRefs({"a=1", "b==2", "c=", "a=3"});
  ASSERT_TRUE(refs);
  EXPECT_EQ(*refs, SortedJSON({{"a", "3"}, {"b", "=2"}, {"c", ""}}));
  EXPECT_EQ(parseRefs({}).value(), SortedJSON::object());
  // An empty key fails even after a valid entry, and the error quotes the whole entry.
  EXPECT_EQ(parseRefs({"ok=1", "=x=y"}).error().message(), "invalid --ref \"=x=y\"");
}

// Three runs are recorded in order: bot with kinds, profile with both timeouts, and no flags; the
// negative timeout at the end is refused before sending, so the count stays three.
TEST_F(MessageCommandsTest, WaitSendsTimeoutAndKinds) {
  StartDaemon();
  ASSERT_EQ(Run({"messages", "wait", "--bot", kBot, "--timeout", "30m", "--kind", "message",
                 "--kind", "doc.mention", "ignored"})
                .code,
            0);
  ASSERT_EQ(Run({"messages", "wait", "--profile", kProfile, "--timeout", "30m",
                 "--timeout-ms", "250"})
                .code,
            0);
  ASSERT_EQ(Run({"messages", "wait"}).code, 0);
  std::vector<SortedJSON> requests = Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["op"], "messages.wait");
  EXPECT_EQ(requests[0]["auth"], OwnerAuth());
  // 30m is 30 × 60 × 1000 = 1800000 ms; the two --kind flags keep their order and the trailing
  // positional is dropped.
  EXPECT_EQ(requests[0]["params"], SortedJSON({{"bot", kBot},
                                               {"timeout_ms", 1800000},
                                               {"kinds", {"message", "doc.mention"}}}));
  EXPECT_EQ(requests[1]["auth"], OwnerAuth(kProfile));
  // --timeout-ms 250 replaces --timeout 30m when both are given.
  EXPECT_EQ(requests[1]["params"], SortedJSON({{"profile", kProfile}, {"timeout_ms", 250}}));
  EXPECT_EQ(requests[2]["params"], SortedJSON::object());

  RunResult negative = Run({"messages", "wait", "--timeout", "-1s"});
  EXPECT_EQ(negative.code, 1);
  EXPECT_EQ(negative.err, "timeout must be non-negative\n");
  EXPECT_EQ(Requests().size(), 3u);
}

TEST(MessagesWaitTest, SocketDeadlineIsTheWaitPlusTenSeconds) {
  using namespace std::chrono_literals;
  EXPECT_EQ(messagesWaitSocketTimeout(0), Duration(10s));
  // 1800000 ms is 1800 s, plus the ten-second margin gives 1810 s; a zero wait still gets the
  // margin.
  EXPECT_EQ(messagesWaitSocketTimeout(1'800'000), Duration(1810s));
  // Far beyond anything the daemon accepts, but no overflow into the past.
  EXPECT_GT(messagesWaitSocketTimeout(INT64_MAX), Duration(86'400s));
}

// All four mutations take the message id as the first positional and accept the same trailing
// flags, yet each sends only the params it uses.
TEST_F(MessageCommandsTest, MutationsTakeFlagsAfterThePositional) {
  StartDaemon();
  const std::vector<std::string> common = {"--home", paths_.Home, "--profile", kProfile,
                                           "--lease", "10m", "--op-id", "op_one", "--reason",
                                           "done"};
  for (const std::string word : {"receive", "renew", "ack", "release"}) {
    std::vector<std::string> args = {"messages", word, kMessageID};
    args.insert(args.end(), common.begin(), common.end());
    // VANTLE_HOME is emptied so --home alone selects the home.
    RunResult r = Run(args, {{"VANTLE_HOME", ""}});
    EXPECT_EQ(r.code, 0) << word << ": " << r.err;
  }
  std::vector<SortedJSON> requests = Requests();
  ASSERT_EQ(requests.size(), 4u);
  const SortedJSON base = {{"message_id", kMessageID}, {"profile", kProfile}, {"op_id", "op_one"}};
  SortedJSON renew = base;
  // Only renew reads --lease: 10m becomes 600000 ms; only release carries --reason.
  renew["lease_ttl_ms"] = 600000;
  SortedJSON release = base;
  release["reason"] = "done";
  EXPECT_EQ(requests[0]["op"], "messages.receive");
  EXPECT_EQ(requests[0]["params"], base);
  EXPECT_EQ(requests[1]["op"], "messages.renew");
  EXPECT_EQ(requests[1]["params"], renew);
  EXPECT_EQ(requests[2]["op"], "messages.ack");
  EXPECT_EQ(requests[2]["params"], base);
  EXPECT_EQ(requests[3]["op"], "messages.release");
  EXPECT_EQ(requests[3]["params"], release);
  for (const SortedJSON& request : requests) EXPECT_EQ(request["auth"], OwnerAuth(kProfile));
}

// --message-id replaces the positional id and --lease-ttl-ms 5000 replaces --lease 10m; inside a
// session the auth is the session's even with --bot and --profile, which both still appear in the
// params.
TEST_F(MessageCommandsTest, MutationMessageIdFlagAndLeaseMillis) {
  StartDaemon();
  RunResult r = Run({"messages", "renew", "--message-id", kMessageID, "--bot", kBot, "--profile",
                     kProfile, "--lease", "10m", "--lease-ttl-ms", "5000"},
                    SessionVars());
  ASSERT_EQ(r.code, 0) << r.err;
  SortedJSON request = OnlyRequest();
  EXPECT_EQ(request["auth"], SessionAuth());
  EXPECT_EQ(request["params"], SortedJSON({{"message_id", kMessageID},
                                           {"bot", kBot},
                                           {"profile", kProfile},
                                           {"lease_ttl_ms", 5000}}));
}

// Argument errors fail with code 1 and print nothing; a bad lease is then shown to matter only to
// renew, and flag-set errors carry the usage text.
TEST_F(MessageCommandsTest, MutationArgumentErrors) {
  StartDaemon();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The third case has a single positional, but with --message-id the id is given twice, which
  // counts as too many.
  const std::vector<Case> cases = {
      {{"ack", "--home", paths_.Home, "--profile", "acme.p"}, "messages ack requires a message id\n"},
      {{"release", "a", "b", "--profile", kProfile},
       "messages release accepts at most one positional message id\n"},
      {{"ack", "--message-id", kMessageID, kMessageID, "--profile", kProfile},
       "messages ack accepts at most one positional message id\n"},
      {{"receive", kMessageID, "--home", paths_.Home},
       "this command requires --bot or --profile outside a managed session\n"},
      {{"renew", kMessageID, "--profile", kProfile, "--lease", "-1m"},
       "timeout must be non-negative\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"messages"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // The lease is read by renew only: a bad one does not stop ack.
  RunResult ack = Run({"messages", "ack", kMessageID, "--profile", kProfile, "--lease", "bad"});
  EXPECT_EQ(ack.code, 0) << ack.err;
  EXPECT_EQ(OnlyRequest()["op"], "messages.ack");

  // --profile as the last word has no value, which the flag set reports.
  RunResult last = Run({"messages", "ack", kMessageID, "--profile"});
  EXPECT_EQ(last.code, 1);
  EXPECT_TRUE(last.err.ends_with("flag needs an argument: -profile\n")) << last.err;
  RunResult unknown = Run({"messages", "ack", kMessageID, "--bogus"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_TRUE(unknown.err.starts_with("flag provided but not defined: -bogus\n"
                                      "Usage of vantle messages ack:\n"))
      << unknown.err;
  EXPECT_EQ(Requests().size(), 1u);
}

// list sends every filter it is given; sent, given a state and a zero limit, sends only the bot.
TEST_F(MessageCommandsTest, ListAndSent) {
  StartDaemon();
  ASSERT_EQ(Run({"messages", "list", "--profile", kProfile, "--state", "claimed", "--limit", "5",
                 "--cursor", "cur"})
                .code,
            0);
  ASSERT_EQ(Run({"messages", "sent", "--bot", kBot, "--state", "claimed", "--limit", "0"}).code,
            0);
  std::vector<SortedJSON> requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["op"], "messages.list");
  EXPECT_EQ(requests[0]["auth"], OwnerAuth(kProfile));
  EXPECT_EQ(requests[0]["params"], SortedJSON({{"profile", kProfile},
                                               {"state", "claimed"},
                                               {"limit", 5},
                                               {"cursor", "cur"}}));
  EXPECT_EQ(requests[1]["op"], "messages.sent");
  EXPECT_EQ(requests[1]["auth"], OwnerAuth());
  EXPECT_EQ(requests[1]["params"], SortedJSON({{"bot", kBot}}));
}

// The fake daemon answers every request with this fixed failure reply.
TEST_F(MessageCommandsTest, FailedReplyIsPrintedThenReturned) {
  const std::string reply =
      R"({"id":"x","ok":false,"error":{"code":"NOT_FOUND","message":"message not found","retryable":false}})";
  StartDaemon([reply](const std::string&) { return reply; });
  RunResult r = Run({"messages", "ack", kMessageID, "--profile", kProfile});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "NOT_FOUND: message not found\n");
  // The whole failed reply is printed to standard output, its code and message go to standard
  // error, and the exit code is 1.
  EXPECT_EQ(SortedJSON::parse(r.out), SortedJSON::parse(reply));
}

// With no daemon the connection fails; the error names the socket path and nothing is printed.
TEST_F(MessageCommandsTest, NoDaemonGivesTheTransportError) {
  RunResult r = Run({"messages", "list"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(paths_.Socket), std::string::npos) << r.err;
}

TEST_F(MessageCommandsTest, ExecutableReadsTheBodyFromStandardInput) {
  VANTLE_REQUIRE_BINARY();
  StartDaemon();
  // The child's standard input is /dev/null: an empty body.
  testing::CLIResult r = testing::RunVantle(
      {"messages", "send", "--home", paths_.Home, "--to", "alpha", "--profile", kProfile,
       "--body-file", "-"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  SortedJSON request = OnlyRequest();
  EXPECT_EQ(request["params"]["body"]["content"], "");
  // The fake daemon's reply carries the sent params under result, and the binary prints that
  // reply.
  EXPECT_EQ(SortedJSON::parse(r.out)["result"]["params"], request["params"]);
}

}  // namespace message_commands_test
}  // namespace vantle::cmd
