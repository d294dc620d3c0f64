/*
 * Tests formatting of the nudge line, and the nudge of a main runtime, against scripted tmux and a
 * message store provided by the RuntimeParts fixture. RuntimeNudgeTest scripts a healthy pane and
 * records each typed line as target plus text under mu_; its helpers read the remembered head, the
 * succeeded events and a message's delivery state. The cases cover typing each head once, retyping
 * a received head, failures leaving no remembered head, quarantine of a cloud message without
 * metadata, a closed store, an ended context, and a cancel during the submit delay.
 */
#include "runtime/runtime_nudge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/cloud_metadata.h"
#include "runtime/runtime_table.h"
#include "session/tmux_controller.h"
#include "store/inbox.h"
#include "testing/cli_process.h"
#include "testing/runtime_parts.h"
#include "testing/session_fixture.h"

namespace vantle::bus {
namespace runtime_nudge_test {

using namespace std::chrono_literals;
using ::vantle::testing::MessageRow;
using ::vantle::testing::RuntimeParts;
using ::vantle::testing::RuntimePartsOptions;

const std::string kRun = "sess_aaaaaaaaaaaaaaaaaaaaaaaaaaaa";
// A lease far in the future means the cloud messages' leases never run out during a test.
const std::string kLeaseAhead = "2200-01-01T00:00:00.000000000Z";
// Each letter gives one id of msg_ plus 28 copies of that letter, a form that passes the message
// id pattern, unlike msg_short.
std::string MsgID(char c) { return "msg_" + std::string(28, c); }

// The answer of a nudge as one text: "true", "false", or the error's text.
std::string Answer(const std::expected<bool, SocketError>& nudged) {
  // Errors are compared by their text, which holds the code, the message and a (retryable) marker,
  // as the expected strings show.
  if (!nudged) return testing::SocketErrorText(nudged.error());
  return *nudged ? "true" : "false";
}

TEST(FormatProfileTmuxNudgeTest, Lines) {
  const std::string m = MsgID('m');
  // The shim path is single-quoted in both places it appears in the line.
  EXPECT_EQ(*formatProfileTmuxNudge("yourhandle.reviewer", m, "/home/u/.vantle/bus/bin/vantle"),
            "# vantle message for yourhandle.reviewer: run '/home/u/.vantle/bus/bin/vantle' "
            "messages receive --profile yourhandle.reviewer " +
                m +
                " then ack or release. If no visible reply is needed run "
                "'/home/u/.vantle/bus/bin/vantle' activity complete " +
                m);
  EXPECT_EQ(*formatProfileTmuxNudge("yourhandle.reviewer", m, ""),
            "# vantle message for yourhandle.reviewer: run vantle messages receive --profile "
            "yourhandle.reviewer " +
                m +
                " then ack or release. If no visible reply is needed run vantle activity "
                "complete " +
                m);
  Result<std::string> cleaned =
      formatProfileTmuxNudge("yourhandle.reviewer", m, "/home/u/./b//vantle");
  ASSERT_TRUE(cleaned);
  EXPECT_NE(cleaned->find("run '/home/u/b/vantle' messages"), std::string::npos);
  Result<std::string> quoted =
      formatProfileTmuxNudge("yourhandle.reviewer", m, "/home/o'neil/vantle");
  ASSERT_TRUE(quoted);
  EXPECT_NE(quoted->find("run '/home/o'\\''neil/vantle' messages"), std::string::npos);

  struct Case {
    std::string profile, messageID, shim, error;
  };
  // The newline path is refused by the path check rather than by the unsafe-text scan, which shows
  // that the path check runs first.
  const std::vector<Case> refused = {
      {"Yourhandle.reviewer", m, "", "invalid nudge input"},
      {"yourhandle", m, "", "invalid nudge input"},
      {"yourhandle.reviewer", "msg_short", "", "invalid nudge input"},
      {"yourhandle.reviewer", m, "bin/vantle", "invalid vantle command path"},
      {"yourhandle.reviewer", m, "/home/u\n/vantle", "invalid vantle command path"},
      {"yourhandle.reviewer", m, "/home/$u/vantle", "unsafe nudge text"},
      {"yourhandle.reviewer", m, "/home/a;b/vantle", "unsafe nudge text"},
      {"yourhandle.reviewer", m, "/home/a`b`/vantle", "unsafe nudge text"},
      {"yourhandle.reviewer", m, "/home/a\"b/vantle", "unsafe nudge text"},
      {"yourhandle.reviewer", m, "/home/a&b|c<d>/vantle", "unsafe nudge text"},
  };
  for (const Case& c : refused) {
    Result<std::string> line = formatProfileTmuxNudge(c.profile, c.messageID, c.shim);
    ASSERT_FALSE(line) << c.shim;
    EXPECT_EQ(line.error().message(), c.error) << c.profile << " " << c.shim;
  }
}

// A main runtime of yourhandle.reviewer in a scripted pane, nudged directly.
class RuntimeNudgeTest : public ::testing::Test {
 protected:
  // Every test starts with a healthy scripted pane and recorded typing; a subclass passes options
  // such as a submit delay.
  explicit RuntimeNudgeTest(RuntimePartsOptions options = {}) : parts_(std::move(options)) {
    parts_.ScriptHealthyPane();
    RecordTyping();
  }

  // Typing into the pane succeeds and is recorded.
  void RecordTyping() {
    parts_.tmux->sendLiteral = [this](const Context&, const std::string& target,
                                      const std::string& text) -> Status {
      std::lock_guard<std::mutex> lock(mu_);
      typed_.push_back(target + " " + text);
      return Ok();
    };
  }

  std::expected<bool, SocketError> Nudge(const Context& ctx = Context::Background()) {
    return nudgeTransientReadyQueueHead(parts_.runtimes, ctx, *runtime_);
  }
  std::vector<std::string> Typed() {
    std::lock_guard<std::mutex> lock(mu_);
    return typed_;
  }
  // The expected pane entry uses the fixture runtime's shim path /opt/v/bin/vantle.
  std::string Line(char c) {
    return runtime_->record.PaneTarget + " " +
           *formatProfileTmuxNudge(RuntimeParts::kProfile, MsgID(c), "/opt/v/bin/vantle");
  }
  std::string Last() {
    MutexLock lock(runtime_->mu);
    return runtime_->lastNudgedMessageID;
  }
  std::vector<SortedJSON> Succeeded() { return parts_.log.Events("runtime.nudge_succeeded"); }
  // The creation time orders the queue; tests pass an explicit time to decide which message is the
  // head.
  void InsertLocal(char c, const std::string& created = "2026-03-01T09:00:00.000000000Z") {
    parts_.Insert(MessageRow{.id = MsgID(c), .created = created});
  }
  void InsertCloud(char c) {
    parts_.Insert(MessageRow{.id = MsgID(c), .source = "vantle", .lease = kLeaseAhead});
  }
  std::string State(char c) {
    MutexLock bus(parts_.messages.mu());
    Result<MessageEnvelope> m =
        GetInboxMessage(*parts_.messages.store(), RuntimeParts::kProfile, MsgID(c));
    return m ? m->Delivery.State : m.error().message();
  }

  RuntimeParts parts_;
  // Initialized after parts_ because members are built in declaration order and the runtime comes
  // from the fixture.
  std::shared_ptr<TransientRuntime> runtime_ = parts_.Runtime("main", kRun);
  std::mutex mu_;
  std::vector<std::string> typed_;
};

TEST_F(RuntimeNudgeTest, TypesEachHeadOnce) {
  // An empty queue answers false without any tmux call, not even the health check.
  EXPECT_EQ(Answer(Nudge()), "false") << "an empty queue";
  EXPECT_EQ(parts_.tmux->totalCalls(), 0);

  InsertLocal('a');
  EXPECT_EQ(Answer(Nudge()), "true");
  EXPECT_EQ(Typed(), std::vector<std::string>{Line('a')});
  EXPECT_EQ(parts_.tmux->calls("SendEnter"), 1);
  EXPECT_EQ(Last(), MsgID('a'));
  std::vector<SortedJSON> succeeded = Succeeded();
  ASSERT_EQ(succeeded.size(), 1u);
  EXPECT_EQ(succeeded[0]["level"], "info");
  EXPECT_EQ(succeeded[0]["data"], (SortedJSON{{"profile", RuntimeParts::kProfile},
                                              {"bot_name", RuntimeParts::kBot},
                                              {"run_id", kRun},
                                              {"message_id", MsgID('a')}}));

  // The same head again: true, and tmux is not asked at all.
  parts_.tmux->clearCalls();
  // A repeated head that was not received returns true before verification, so the fake sees no
  // calls and no second success event is written.
  EXPECT_EQ(Answer(Nudge()), "true");
  EXPECT_EQ(parts_.tmux->totalCalls(), 0);
  EXPECT_EQ(Succeeded().size(), 1u);

  // Another bot's message is not this runtime's; a new head of its own is.
  parts_.Insert(
      MessageRow{.id = MsgID('o'), .bot = "other", .created = "2026-03-01T08:00:00.000000000Z"});
  {
    MutexLock bus(parts_.messages.mu());
    // Acking a directly in the database lets b become this bot's head, while o, though older, is
    // skipped because it belongs to another bot.
    ASSERT_TRUE(parts_.messages.store()->db().Exec(
        "UPDATE message_recipients SET delivery_state = 'acked' WHERE message_id = '" + MsgID('a') +
        "'"));
  }
  InsertLocal('b', "2026-03-01T09:01:00.000000000Z");
  EXPECT_EQ(Answer(Nudge()), "true");
  EXPECT_EQ(Typed(), (std::vector<std::string>{Line('a'), Line('b')}));
  EXPECT_EQ(Last(), MsgID('b'));
}

// A head that was received after its nudge and came back (released, handed
// back, its lease run out) is typed once more, also when the receive came
// while its line was being typed; receipts of other messages or profiles,
// and a head never received, type nothing new.
TEST_F(RuntimeNudgeTest, AHeadReceivedSinceItsNudgeIsTypedOnceMore) {
  // Activating the runtime as the profile's main lets noteTransientRuntimeMessageReceived find it;
  // without activation every receipt would be ignored.
  ASSERT_TRUE(
      activateTransientRuntime(parts_.runtimes, RuntimeParts::kProfile, "main", kRun, runtime_));
  auto received = [&](const std::string& profile, char c) {
    noteTransientRuntimeMessageReceived(parts_.runtimes, profile, MsgID(c));
  };
  InsertLocal('a');
  EXPECT_EQ(Answer(Nudge()), "true");
  // Receipts for another message or another profile leave the remembered head alone, so the second
  // nudge types nothing.
  received(RuntimeParts::kProfile, 'b');
  received("acme.other", 'a');
  EXPECT_EQ(Answer(Nudge()), "true");
  EXPECT_EQ(Typed(), std::vector<std::string>{Line('a')}) << "never received: nudged once";

  // After a receipt of a, the next nudge types it again; the nudge after that, with no new
  // receipt, does not.
  received(RuntimeParts::kProfile, 'a');
  EXPECT_EQ(Answer(Nudge()), "true");
  EXPECT_EQ(Answer(Nudge()), "true");
  EXPECT_EQ(Typed(), (std::vector<std::string>{Line('a'), Line('a')}));
  EXPECT_EQ(Last(), MsgID('a'));

  // Received between the read of the head and Enter.
  received(RuntimeParts::kProfile, 'a');
  // This receipt arrives while the line is typed, so it sets nudgingReceived, and the nudge
  // finishes with lastNudgedReceived still true.
  parts_.tmux->sendLiteral = [this](const Context&, const std::string& target,
                                    const std::string& text) -> Status {
    noteTransientRuntimeMessageReceived(parts_.runtimes, RuntimeParts::kProfile, MsgID('a'));
    std::lock_guard<std::mutex> lock(mu_);
    typed_.push_back(target + " " + text);
    return Ok();
  };
  EXPECT_EQ(Answer(Nudge()), "true");
  RecordTyping();
  EXPECT_EQ(Answer(Nudge()), "true");
  EXPECT_EQ(Answer(Nudge()), "true");
  // There are four lines: two from before, one at 622 triggered by the receipt at 614, and one at
  // 624 triggered by the receipt made during typing. The nudge at 625 types nothing.
  EXPECT_EQ(Typed().size(), 4u);
  EXPECT_EQ(Succeeded().size(), 4u);
}

TEST_F(RuntimeNudgeTest, FailuresLeaveTheHeadToBeNudgedAgain) {
  InsertLocal('a');
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string answer;
    size_t typed;  // lines typed by the failing nudge
  };
  // Returns the not-running sentinel, which the nudge maps to CONFLICT.
  auto gone = [](const Context&, const std::string&, const std::string&) -> Status {
    return Fail(errTmuxSessionNotRunning());
  };
  const std::vector<Case> cases = {
      {"busy pane",
       [&] {
         parts_.tmux->paneCurrentCommand = [](const Context&,
                                              const std::string&) -> Result<std::string> {
           return std::string("vim");
         };
       },
       "PANE_BUSY runtime pane is busy (retryable)", 0},
      {"gone while typing", [&] { parts_.tmux->sendLiteral = gone; },
       "CONFLICT runtime session is not running", 0},
      {"typing failed",
       [&] {
         parts_.tmux->sendLiteral = [](const Context&, const std::string&,
                                       const std::string&) -> Status {
           return Fail("exit status 1");
         };
       },
       "UPSTREAM_ERROR could not nudge tmux runtime (retryable)", 0},
      {"gone at Enter",
       [&] {
         parts_.tmux->sendEnter = [](const Context&, const std::string&) -> Status {
           return Fail(errTmuxSessionNotRunning());
         };
       },
       "CONFLICT runtime session is not running", 1},
      {"Enter failed",
       [&] {
         parts_.tmux->sendEnter = [](const Context&, const std::string&) -> Status {
           return Fail("exit status 1");
         };
       },
       "UPSTREAM_ERROR could not submit tmux nudge (retryable)", 1},
      {"unsafe shim path",
       [&] { runtime_ = parts_.Runtime("main", kRun, "/home/$USER/.vantle/bus/bin/vantle"); },
       "VALIDATION_ERROR invalid nudge text", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh runtime, a healthy pane and recorded typing, and its script
    // then overrides one piece; the unsafe-path case replaces the runtime after this reset.
    runtime_ = parts_.Runtime("main", kRun);
    parts_.ScriptHealthyPane();
    RecordTyping();
    c.script();
    {
      std::lock_guard<std::mutex> lock(mu_);
      typed_.clear();
    }
    EXPECT_EQ(Answer(Nudge()), c.answer);
    EXPECT_EQ(Typed().size(), c.typed);
    // No failure remembers the head, so it stays eligible for the next nudge.
    EXPECT_EQ(Last(), "");
  }
  EXPECT_TRUE(Succeeded().empty());

  // The pane healthy again: the same head is typed.
  runtime_ = parts_.Runtime("main", kRun);
  parts_.ScriptHealthyPane();
  // After all the failures, the same head is typed on the first healthy attempt.
  EXPECT_EQ(Answer(Nudge()), "true");
  EXPECT_EQ(Succeeded().size(), 1u);
}

TEST_F(RuntimeNudgeTest, ACloudMessageWithoutMetadataIsQuarantined) {
  InsertCloud('c');
  // No metadata was written, so its read fails and the message is quarantined before tmux is asked
  // anything.
  EXPECT_EQ(Answer(Nudge()), "UPSTREAM_ERROR could not read notification metadata (retryable)");
  EXPECT_EQ(parts_.tmux->totalCalls(), 0) << "nothing typed";
  // The quarantined message is left in the released state and out of the ready queue, so the next
  // nudge finds nothing to nudge.
  EXPECT_EQ(State('c'), "released");
  EXPECT_EQ(Answer(Nudge()), "false") << "the quarantined message left the queue";
}

TEST_F(RuntimeNudgeTest, ACloudMessageIsTypedAndItsHandlingPublished) {
  InsertCloud('c');
  PrivateCloudMessageMetadata metadata{.LocalMessageID = MsgID('c'),
                                       .Source = "vantle",
                                       .Profile = RuntimeParts::kProfile,
                                       .BaseURL = "http://127.0.0.1:9",
                                       .NotificationID = "ntf_cccccccc",
                                       .ClaimID = "clm_cccccccc",
                                       .ClaimedAt = "2026-03-01T09:00:00.000000000Z",
                                       .LeaseExpiresAt = kLeaseAhead};
  {
    MutexLock bus(parts_.messages.mu());
    // Written under the bus lock, the same lock the nudge holds when it reads the metadata.
    ASSERT_TRUE(WritePrivateCloudMessageMetadata(parts_.paths, metadata));
  }
  EXPECT_EQ(Answer(Nudge()), "true");
  EXPECT_EQ(Typed(), std::vector<std::string>{Line('c')});
  // Without a notification client the background publish can only fail,
  // which shows that it ran.
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return !parts_.log.Events("notification.handling_start_failed").empty(); }));
}

TEST_F(RuntimeNudgeTest, AClosedStoreIsAnError) {
  InsertLocal('a');
  {
    MutexLock bus(parts_.messages.mu());
    // The closed store makes the head read fail, and that failure is classified as a generic
    // retryable store error before tmux is asked.
    ASSERT_TRUE(parts_.messages.closeStore());
  }
  EXPECT_EQ(Answer(Nudge()), "UPSTREAM_ERROR message operation failed (retryable)");
  EXPECT_EQ(parts_.tmux->totalCalls(), 0);
}

TEST_F(RuntimeNudgeTest, AnEndedContextNudgesNothing) {
  InsertLocal('a');
  // Cancelled before the call, so the first Done check answers false before the bus lock is taken.
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(Answer(Nudge(ended)), "false");
  EXPECT_EQ(parts_.tmux->totalCalls(), 0);
}

// A long submit delay, cut short by a stop while the line is typed.
class RuntimeNudgeCancelTest : public RuntimeNudgeTest {
 protected:
  // A two-second submit delay, so a prompt return shows that the settle wait watches the context.
  RuntimeNudgeCancelTest() : RuntimeNudgeTest({.submitDelay = 2s}) {}
};

TEST_F(RuntimeNudgeCancelTest, ACancelAfterTypingSendsNoEnter) {
  InsertLocal('a');
  auto [ctx, cancel] = WithCancel(Context::Background());
  parts_.tmux->sendLiteral = [this, cancel = cancel](const Context&, const std::string& target,
                                                     const std::string& text) -> Status {
    {
      std::lock_guard<std::mutex> lock(mu_);
      typed_.push_back(target + " " + text);
    }
    // Cancelling from inside the typing hook ends the context after the line is typed but before
    // Enter.
    cancel();
    return Ok();
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Answer(Nudge(ctx)), "false");
  // Returning in less than the delay shows that the wait ended on cancellation.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s)
      << "the submit delay ends with the context";
  EXPECT_EQ(Typed(), std::vector<std::string>{Line('a')});
  EXPECT_EQ(parts_.tmux->calls("SendEnter"), 0);
  // Nothing is remembered, so the fresh context below types the same line again.
  EXPECT_EQ(Last(), "");
  EXPECT_TRUE(Succeeded().empty());

  // A fresh context types it again and submits it after the delay.
  RecordTyping();
  EXPECT_EQ(Answer(Nudge()), "true");
  EXPECT_EQ(Typed(), (std::vector<std::string>{Line('a'), Line('a')}));
  EXPECT_EQ(parts_.tmux->calls("SendEnter"), 1);
  EXPECT_EQ(Last(), MsgID('a'));
}

}  // namespace runtime_nudge_test
}  // namespace vantle::bus
