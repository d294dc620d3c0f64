/*
 * Tests the daemon requests of `vantle run` against a fake daemon that answers each request line
 * with the next scripted reply and copies the request's id into it. Each table case stops the
 * previous daemon, scripts its replies, calls one request function, and compares both the outcome
 * as text and the ordered "op params" of every request sent. Sent also checks that each request
 * carried kReviewer's owner identity. The cases cover the second requests sent after a refused
 * expected_runtime or runtime_command_path, refusals read as no session, and malformed replies.
 * The last test covers a daemon that is not listening and a managed-session environment, where
 * nothing may be sent.
 */
#include "cmd/run/run_daemon_requests.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "cmd/daemon_client.h"
#include "home/session_record.h"
#include "testing/fake_daemon.h"
#include "testing/transient_runtime_fixture.h"

namespace vantle::cmd {
namespace run_daemon_requests_test {

// kReviewer is the profile every request names and the owner identity Sent expects; kRunID is the
// run id of the sample runtime records, so a found or started runtime is recognised by it.
constexpr char kReviewer[] = "yourhandle.reviewer";
constexpr char kRunID[] = "sess_abcdefghijklmnopqrstuvwxyz01";

// A reply line: ok with result, or refused with code and message.
OrderedJSON OkReply(OrderedJSON result) {
  // The id is added later: Script copies the request's id into whichever reply it sends.
  return OrderedJSON{{"ok", true}, {"result", std::move(result)}};
}
OrderedJSON Refused(const std::string& code, const std::string& message) {
  return OrderedJSON{{"ok", false},
                     {"error", {{"code", code}, {"message", message}, {"retryable", false}}}};
}

// The fake daemon answers the requests in order with the replies given; a
// request beyond them is refused with UPSTREAM_ERROR "unscripted".
class RunDaemonRequestsTest : public ::vantle::testing::CommandTestBase {
 protected:
  // Script does not reset next_, only Stop does, so each case calls Stop before Script to begin
  // again at the first reply.
  void Script(std::vector<OrderedJSON> replies) {
    replies_ = std::move(replies);
    StartDaemon([this](const std::string& line) {
      // The lock guards replies_ and next_, which every call of the handler reads and advances.
      std::lock_guard<std::mutex> lock(mu_);
      OrderedJSON reply =
          next_ < replies_.size() ? replies_[next_] : Refused("UPSTREAM_ERROR", "unscripted");
      ++next_;
      // The request line is parsed without exceptions, and its id, or "" when it has none, is
      // echoed so the client can match the reply.
      reply["id"] = SortedJSON::parse(line, nullptr, false).value("id", "");
      return EncodeJSON(reply);
    });
  }
  // No daemon on the socket any more.
  void Stop() {
    // Removing the socket file as well leaves no socket at all, the case the header turns into
    // errDaemonNotRunning's text; on the first case no daemon exists yet.
    daemon_.reset();
    ::unlink(paths_.Socket.c_str());
    next_ = 0;
  }
  // "op params" of every request, after checking its owner identity.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const SortedJSON& request : Requests()) {
      // This holds even for runtime.stop, whose params carry only run_id: the profile is used for
      // the identity alone.
      EXPECT_EQ(request["auth"], OwnerAuth(kReviewer)) << request.dump();
      // The params are dumped with their keys in sorted order, which is why the expected strings
      // list expected_runtime before profile and cwd first.
      out.push_back(request.value("op", "") + " " + request["params"].dump());
    }
    return out;
  }
  // No variables at all, so the command is not inside a managed session and owner-only requests go
  // out.
  Environment Env() const { return Environment::Fixed({}); }

  static OrderedJSON Runtime(const std::string& runID = kRunID) {
    return bus::transientRuntimeRecordJSON(::vantle::testing::SampleTransientRuntimeRecord(runID));
  }
  // Both session_id and session_name are set, the two members startManagedSessionViaDaemon
  // requires; the id is the "sess_" plus 24 'm' that the tests expect.
  static OrderedJSON Session() {
    bus::SessionRecord session;
    session.SessionID = "sess_" + std::string(24, 'm');
    session.Profile = kReviewer;
    session.SessionName = "vantle-reviewer-0123456789ab";
    session.Runtime = "claude";
    session.State = "alive";
    return bus::sessionRecordJSON(session);
  }

  std::mutex mu_;
  std::vector<OrderedJSON> replies_;
  // Index of the next scripted reply; it keeps counting past the end of replies_.
  size_t next_ = 0;
};

// sessions.start as the outcome's text: "session <id>", "none" or the error.
std::string Outcome(const Result<managedSessionOutcome>& got) {
  // A failure gives its message, such as "VALIDATION_ERROR: unexpected param", as the case's
  // wanted text.
  if (!got) return got.error().message();
  return got->Obtained ? "session " + got->Session.SessionID : "none";
}

TEST_F(RunDaemonRequestsTest, ManagedSessionStart) {
  const std::string plain = R"(sessions.start {"profile":"yourhandle.reviewer"})";
  const std::string expecting =
      R"(sessions.start {"expected_runtime":"claude","profile":"yourhandle.reviewer"})";
  const std::string session = "session sess_" + std::string(24, 'm');
  struct Case {
    std::string name;
    std::string expected;  // expected runtime
    bool configuredBot;
    std::vector<OrderedJSON> replies;
    std::string want;
    std::vector<std::string> sent;
  };
  // Which refusal falls back depends on the message as well as the code: NOT_FOUND, the
  // not-configured CONFLICT and an unknown operation all give "none", but the runtime-mismatch
  // CONFLICT is an error. An "unexpected param" refusal when no expected_runtime was sent is an
  // error, and a refusal with no error object gives "socket operation failed". A second refusal
  // after the retry is read like any first one.
  const std::vector<Case> cases = {
      {"a session", "claude", true, {OkReply({{"session", Session()}})}, session, {expecting}},
      {"no expected runtime", "", false, {OkReply({{"session", Session()}})}, session, {plain}},
      {"expected_runtime refused, managed bot: again without it",
       "claude",
       true,
       {Refused("VALIDATION_ERROR", "unexpected param"), OkReply({{"session", Session()}})},
       session,
       {expecting, plain}},
      {"expected_runtime refused, no managed bot: none",
       "claude",
       false,
       {Refused("VALIDATION_ERROR", "Unexpected param")},
       "none",
       {expecting}},
      {"refused again: read as any refusal",
       "claude",
       true,
       {Refused("VALIDATION_ERROR", "unexpected param"),
        Refused("NOT_FOUND", "bot profile is not loaded")},
       "none",
       {expecting, plain}},
      {"no expected_runtime sent: an unexpected param is an error",
       "",
       true,
       {Refused("VALIDATION_ERROR", "unexpected param")},
       "VALIDATION_ERROR: unexpected param",
       {plain}},
      {"not loaded",
       "",
       false,
       {Refused("NOT_FOUND", "bot profile is not loaded")},
       "none",
       {plain}},
      {"not configured",
       "",
       false,
       {Refused("CONFLICT", "bot is not configured for managed sessions")},
       "none",
       {plain}},
      {"unknown operation",
       "",
       false,
       {Refused("VALIDATION_ERROR", "unknown operation")},
       "none",
       {plain}},
      {"runtime mismatch",
       "claude",
       true,
       {Refused("CONFLICT", "managed session for yourhandle.reviewer uses runtime \"codex\"")},
       "CONFLICT: managed session for yourhandle.reviewer uses runtime \"codex\"",
       {expecting}},
      {"no error object",
       "",
       false,
       {OrderedJSON{{"ok", false}}},
       "socket operation failed",
       {plain}},
      {"no session_name",
       "",
       false,
       {OkReply({{"session", {{"session_id", "sess_x"}}}})},
       "managed session start response was incomplete",
       {plain}},
      {"no session",
       "",
       false,
       {OkReply(OrderedJSON::object())},
       "managed session start response was incomplete",
       {plain}},
      {"a session of the wrong shape",
       "",
       false,
       {OkReply({{"session", {{"session_id", 7}}}})},
       "invalid session json",
       {plain}},
  };
  // Stop comes first so that no daemon or reply counter is left over from the previous case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stop();
    Script(c.replies);
    EXPECT_EQ(Outcome(startManagedSessionViaDaemon(Context::Background(), Env(), kReviewer,
                                                   c.expected, c.configuredBot, paths_)),
              c.want);
    EXPECT_EQ(Sent(), c.sent);
  }
}

TEST_F(RunDaemonRequestsTest, MainRuntimeStatus) {
  struct Case {
    std::string name;
    OrderedJSON reply;
    std::string want;  // "found <run id>", "none" or the error
  };
  // An object whose run_id is empty, which counts as no runtime rather than as a malformed reply.
  OrderedJSON noRunID = Runtime();
  noRunID["run_id"] = "";
  // A null or missing runtime, or one with an empty run_id, gives none; a runtime that is not an
  // object fails to parse; the reply's health member is ignored.
  const std::vector<Case> cases = {
      {"found", OkReply({{"runtime", Runtime()}, {"health", "healthy"}}),
       std::string("found ") + kRunID},
      {"null", OkReply({{"runtime", nullptr}}), "none"},
      {"no member", OkReply(OrderedJSON::object()), "none"},
      {"no run id", OkReply({{"runtime", noRunID}}), "none"},
      {"refused", Refused("VALIDATION_ERROR", "unknown operation"),
       "VALIDATION_ERROR: unknown operation"},
      {"wrong shape", OkReply({{"runtime", "alive"}}), "invalid transient runtime json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stop();
    Script({c.reply});
    Result<existingRuntimeOutcome> got =
        existingMainRuntimeViaDaemon(Context::Background(), Env(), kReviewer, paths_);
    EXPECT_EQ(!got         ? got.error().message()
              : got->Found ? "found " + got->Runtime.RunID
                           : "none",
              c.want);
    // Every case sends exactly one runtime.status naming the profile alone, whatever the reply.
    EXPECT_EQ(Sent(),
              (std::vector<std::string>{R"(runtime.status {"profile":"yourhandle.reviewer"})"}));
  }
}

TEST_F(RunDaemonRequestsTest, RuntimeStartAndItsSecondForm) {
  // Role "main" sends no role param, and a set RuntimePath adds runtime_command_path in the first
  // form.
  runtimeRunOptions options;
  options.Profile = kReviewer;
  options.Runtime = "stand-in";
  options.RuntimePath = "/opt/bin/stand-in";
  options.Args = {"--model", "x"};
  options.Role = "main";
  const std::string withPath =
      R"(runtime.start {"cwd":"/w","profile":"yourhandle.reviewer","runtime_command":)"
      R"(["stand-in","--model","x"],"runtime_command_path":"/opt/bin/stand-in"})";
  // The second form puts RuntimePath where Runtime was at the head of runtime_command and drops
  // runtime_command_path.
  const std::string secondForm =
      R"(runtime.start {"cwd":"/w","profile":"yourhandle.reviewer","runtime_command":)"
      R"(["/opt/bin/stand-in","--model","x"]})";
  struct Case {
    std::string name;
    std::vector<OrderedJSON> replies;
    std::string want;  // "<run id> existing=<0|1>" or the error
    std::vector<std::string> sent;
  };
  // existing=0 also when the reply has no existing member at all, as in the second reply of the
  // retry case.
  const std::string started = std::string(kRunID) + " existing=0";
  // Only the exact "unexpected param" text sends the second form. A runtime without session_name,
  // or no runtime at all, is incomplete, and an existing member that is not a boolean fails.
  const std::vector<Case> cases = {
      {"started", {OkReply({{"runtime", Runtime()}, {"existing", false}})}, started, {withPath}},
      {"handed back",
       {OkReply({{"runtime", Runtime()}, {"existing", true}})},
       std::string(kRunID) + " existing=1",
       {withPath}},
      {"runtime_command_path refused",
       {Refused("VALIDATION_ERROR", "unexpected param"), OkReply({{"runtime", Runtime()}})},
       started,
       {withPath, secondForm}},
      {"refused again",
       {Refused("VALIDATION_ERROR", "unexpected param"),
        Refused("VALIDATION_ERROR", "unexpected param")},
       "VALIDATION_ERROR: unexpected param",
       {withPath, secondForm}},
      // Compared as written: no second form.
      {"Unexpected Param",
       {Refused("VALIDATION_ERROR", "Unexpected Param")},
       "VALIDATION_ERROR: Unexpected Param",
       {withPath}},
      {"invalid cwd",
       {Refused("VALIDATION_ERROR", "invalid cwd")},
       "VALIDATION_ERROR: invalid cwd",
       {withPath}},
      {"incomplete",
       {OkReply({{"runtime", {{"run_id", kRunID}}}})},
       "runtime start response was incomplete",
       {withPath}},
      {"no runtime",
       {OkReply({{"existing", false}})},
       "runtime start response was incomplete",
       {withPath}},
      {"existing not a flag",
       {OkReply({{"runtime", Runtime()}, {"existing", "no"}})},
       "invalid runtime start response",
       {withPath}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stop();
    Script(c.replies);
    Result<runtimeStartOutcome> got =
        startRuntimeViaDaemon(Context::Background(), Env(), "/w", paths_, options);
    EXPECT_EQ(got ? got->Runtime.RunID + " existing=" + (got->Existing ? "1" : "0")
                  : got.error().message(),
              c.want);
    EXPECT_EQ(Sent(), c.sent);
  }
}

// Role "task" adds a role param. With no RuntimePath nothing is sent as runtime_command_path even
// with withPath true, and Runtime goes out unexpanded.
TEST_F(RunDaemonRequestsTest, StartParamsForTaskAndWithoutAResolvedPath) {
  runtimeRunOptions options;
  options.Profile = kReviewer;
  options.Runtime = "~/bin/claude";
  options.Role = "task";
  EXPECT_EQ(runtimeStartParams("/w", options, true),
            (SortedJSON{{"profile", kReviewer},
                        {"cwd", "/w"},
                        {"runtime_command", {"~/bin/claude"}},
                        {"role", "task"}}));
  // A refusal of runtime_command_path cannot come when none was sent.
  Script({Refused("VALIDATION_ERROR", "unexpected param")});
  // With no path sent, the refusal is passed back as an error and no second form follows.
  Result<runtimeStartOutcome> got =
      startRuntimeViaDaemon(Context::Background(), Env(), "/w", paths_, options);
  EXPECT_EQ(got.error().message(), "VALIDATION_ERROR: unexpected param");
  EXPECT_EQ(Requests().size(), 1u);
}

// The first reply's extra members are not checked; the second stop of the same id is refused, and
// that refusal comes back as the Status's error.
TEST_F(RunDaemonRequestsTest, StopSendsTheRunIDAlone) {
  Script({OkReply({{"ok", true}, {"run_id", kRunID}, {"state", "stopped"}}),
          Refused("NOT_FOUND", "runtime is not active")});
  EXPECT_TRUE(stopRuntimeViaDaemon(Context::Background(), Env(), kReviewer, kRunID, paths_));
  Status again = stopRuntimeViaDaemon(Context::Background(), Env(), kReviewer, kRunID, paths_);
  EXPECT_EQ(again.error().message(), "NOT_FOUND: runtime is not active");
  const std::string stop = std::string(R"(runtime.stop {"run_id":")") + kRunID + R"("})";
  EXPECT_EQ(Sent(), (std::vector<std::string>{stop, stop}));
}

// The fixture has started no daemon yet, so each function fails before any reply, and
// runtime.start keeps errDaemonNotRunning's identity as well as its text.
TEST_F(RunDaemonRequestsTest, NoDaemonAndManagedSessions) {
  // No socket: the not-running text for every request.
  runtimeRunOptions options;
  options.Profile = kReviewer;
  options.Runtime = "claude";
  const std::string notRunning = errDaemonNotRunning().message();
  EXPECT_EQ(Outcome(startManagedSessionViaDaemon(Context::Background(), Env(), kReviewer, "", false,
                                                 paths_)),
            notRunning);
  EXPECT_EQ(existingMainRuntimeViaDaemon(Context::Background(), Env(), kReviewer, paths_)
                .error()
                .message(),
            notRunning);
  Result<runtimeStartOutcome> start =
      startRuntimeViaDaemon(Context::Background(), Env(), "/w", paths_, options);
  EXPECT_TRUE(start.error().Is(errDaemonNotRunning()));
  EXPECT_EQ(stopRuntimeViaDaemon(Context::Background(), Env(), kReviewer, kRunID, paths_)
                .error()
                .message(),
            notRunning);

  // Inside a managed session nothing is sent.
  Script({});
  // SessionVars marks the environment as inside a managed session, where the owner identity cannot
  // be given.
  const Environment session = Environment::Fixed(SessionVars());
  EXPECT_EQ(Outcome(startManagedSessionViaDaemon(Context::Background(), session, kReviewer, "",
                                                 false, paths_)),
            "owner-only command is not allowed from a managed session");
  EXPECT_EQ(startRuntimeViaDaemon(Context::Background(), session, "/w", paths_, options)
                .error()
                .message(),
            "owner-only command is not allowed from a managed session");
  EXPECT_TRUE(Requests().empty());
}

}  // namespace run_daemon_requests_test
}  // namespace vantle::cmd
