/*
 * Tests the `kestrune session` command against a fake daemon listening on the test home's socket.
 * SessionRun runs the command with a fixed environment and gathers its output and error text, and
 * each test then compares those with the requests the daemon recorded. The fixture's daemon
 * accepts only absolute log paths, so a relative path that reached it unchanged would show up as a
 * failure. The refusal test ends by checking that no request was recorded, and the daemon test
 * swaps in a refusing daemon before removing the daemon entirely.
 */
#include "cmd/kestrune/kestrune_session_command.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/workdir.h"
#include "cmd/command_env.h"
#include "testing/fake_daemon.h"

namespace vantle::cmd {
namespace kestrune_session_command_test {

using ::vantle::testing::RunResult;

// A home with one managed session's capability file and a fake daemon that
// completes a reset for an absolute log path and refuses any other.
class KestruneSessionTest : public testing::CommandTestBase {
 protected:
  void SetUp() override {
    CommandTestBase::SetUp();
    StartDaemon([](const std::string& line) {
      SortedJSON request = SortedJSON::parse(line, nullptr, false);
      const std::string logPath = request["params"].value("log_path", "");
      // Only a leading "/" counts as absolute: "reset.log" or an empty value gets
      // VALIDATION_ERROR, while "/x/reset.log" is accepted and echoed back.
      if (logPath.empty() || logPath[0] != '/') {
        return EncodeJSON(SortedJSON{
            {"id", request["id"]},
            {"ok", false},
            {"error", {{"code", "VALIDATION_ERROR"}, {"message", "invalid log_path"}}}});
      }
      // The reply echoes the request id and the log path, so a test can tie the printed output to
      // the request that produced it.
      return EncodeJSON(SortedJSON{{"id", request["id"]},
                                   {"ok", true},
                                   {"result",
                                    {{"ok", true},
                                     {"session_id", "sess_old"},
                                     {"state", "dead"},
                                     {"log_path", logPath},
                                     {"replacement_session_id", "sess_new"},
                                     {"released_messages", 0}}}});
    });
  }

  // Runs `session` with args and the environment vars; the error's text goes
  // to err.
  RunResult SessionRun(const std::vector<std::string>& args,
                       std::map<std::string, std::string> vars = {}) {
    // emplace leaves an existing key alone, so a VANTLE_HOME given by the caller takes precedence
    // over the fixture's home.
    vars.emplace("VANTLE_HOME", paths_.Home);
    std::ostringstream out, err;
    // The command reads only these variables, which is why a case with an empty map runs outside
    // any managed session.
    CommandEnv cli{out, err, Environment::Fixed(vars)};
    vantle::Status status = runKestruneSession(cli, args);
    RunResult r;
    r.code = status ? 0 : 1;
    r.out = out.str();
    // On failure err holds the Status message rather than the stream text, so the refusal cases
    // can compare exact error strings.
    r.err = status ? err.str() : status.error().message();
    return r;
  }
};

TEST_F(KestruneSessionTest, SendsTheLogPathMadeAbsolute) {
  // The relative cases expect the working directory joined in front, the same directory that
  // AbsolutePath anchors to.
  Result<std::string> cwd = WorkingDirectory();
  ASSERT_TRUE(cwd);
  struct Case {
    std::string given;
    std::string sent;
  };
  // "logs/../reset.log" is cleaned to "reset.log" and then anchored to the working directory. In
  // the second case the doubled "/", the "." and the "b/.." all collapse. The leading blank of the
  // third survives because trimming is used only for the emptiness check.
  const std::vector<Case> cases = {
      {"logs/../reset.log", *cwd + "/reset.log"},
      {"/var/log//a/./b/../reset.log", "/var/log/a/reset.log"},
      {" spaced.log", *cwd + "/ spaced.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    // The count taken before the run lets each iteration check for exactly one new request, even
    // though earlier requests stay recorded.
    const size_t before = Requests().size();
    RunResult r = SessionRun({"reset", "--log-path", c.given}, SessionVars());
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<SortedJSON> requests = Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const SortedJSON& request = requests.back();
    EXPECT_EQ(request["op"], "sessions.reset-complete");
    EXPECT_EQ(request["auth"], SessionAuth());
    EXPECT_EQ(request["params"], SortedJSON({{"log_path", c.sent}}));
    // The whole reply, not only its result.
    SortedJSON printed = SortedJSON::parse(r.out, nullptr, false);
    EXPECT_EQ(printed["ok"], true) << r.out;
    EXPECT_EQ(printed["id"], request["id"]);
    EXPECT_EQ(printed["result"]["log_path"], c.sent);
    EXPECT_EQ(printed["result"]["replacement_session_id"], "sess_new");
  }
}

TEST_F(KestruneSessionTest, RefusesBeforeContactingTheDaemon) {
  // Dropping only the generation variable leaves a partial session environment, which is reported
  // as its own error instead of as "not managed".
  std::map<std::string, std::string> incomplete = SessionVars();
  incomplete.erase(kEnvSessionGeneration);
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> vars;
    std::string error;
  };
  // The case with the profile and runtime-run variables, but no full session identity, still
  // counts as outside a managed session. The blank-and-tab log path counts as missing.
  const std::vector<Case> cases = {
      {{}, SessionVars(), "kestrune session requires a subcommand"},
      {{"restart"}, SessionVars(), "unknown kestrune session command \"restart\""},
      {{"reset", "--log-path", "x", "more"}, SessionVars(),
       "kestrune session reset does not accept positional arguments"},
      {{"reset"}, SessionVars(), "kestrune session reset requires --log-path"},
      {{"reset", "--log-path", " \t "}, SessionVars(), "kestrune session reset requires --log-path"},
      {{"reset", "--log-path", "x"}, {},
       "kestrune session reset must be run from a managed Kestrune session"},
      {{"reset", "--log-path", "x"}, {{kEnvProfile, kProfile}, {kEnvRuntimeRun, "1"}},
       "kestrune session reset must be run from a managed Kestrune session"},
      {{"reset", "--log-path", "x"}, incomplete, "incomplete managed-session environment"},
  };
  for (const Case& c : cases) {
    RunResult r = SessionRun(c.args, c.vars);
    EXPECT_EQ(r.code, 1) << c.error;
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.out, "") << c.error;
  }
  // Checked once after all the cases, so no refusal may have sent anything.
  EXPECT_TRUE(Requests().empty());
}

TEST_F(KestruneSessionTest, DaemonRefusalIsPrintedAndFails) {
  // Removing the socket file stops the fixture's daemon, so the replacement can listen on the same
  // path.
  daemon_.reset();
  ::unlink(paths_.Socket.c_str());
  StartDaemon([](const std::string& line) {
    SortedJSON request = SortedJSON::parse(line, nullptr, false);
    return EncodeJSON(SortedJSON{
        {"id", request["id"]},
        {"ok", false},
        {"error", {{"code", "CONFLICT"}, {"message", "no daily reset pending"}}}});
  });
  RunResult refused = SessionRun({"reset", "--log-path", "/r.log"}, SessionVars());
  EXPECT_EQ(refused.code, 1);
  // A refused reply becomes the error "code: message", and the reply itself is still printed with
  // its error code.
  EXPECT_EQ(refused.err, "CONFLICT: no daily reset pending");
  EXPECT_EQ(SortedJSON::parse(refused.out, nullptr, false)["error"]["code"], "CONFLICT")
      << refused.out;

  // No daemon at all: the transport error, nothing printed.
  daemon_.reset();
  ::unlink(paths_.Socket.c_str());
  // With no listener the call fails in transport; only the exit code, a non-empty error and empty
  // output are fixed.
  RunResult down = SessionRun({"reset", "--log-path", "/r.log"}, SessionVars());
  EXPECT_EQ(down.code, 1);
  EXPECT_NE(down.err, "");
  EXPECT_EQ(down.out, "");
}

}  // namespace kestrune_session_command_test
}  // namespace vantle::cmd
