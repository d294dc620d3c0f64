/*
 * Tests the pane typing path against a recording controller and, in one test, against a real tmux
 * server. The fixture builds a session part around RecordingTmux, a bot with a brain reference and
 * a brain mirrored under a library root, and a log capture. Each test can then change the brain
 * state, the orientation switch, the injected failures or the cancellation, and check which calls
 * reached the pane, in what order and how far apart, and which warnings were logged. Tests that
 * compare whole call lists make a new controller and session part for each case.
 */
#include "session/pane_typing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "sync/brain_projection.h"
#include "sync/local_sync_env.h"
#include "testing/brain_mirror.h"
#include "testing/capture_log_writer.h"
#include "testing/cli_process.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/tmux_server.h"

namespace vantle::bus {
namespace pane_typing_test {

using ::vantle::testing::CaptureLogWriter;
using ::vantle::testing::ScopedEnv;
using SteadyTime = std::chrono::steady_clock::time_point;

// Short enough to keep the tests quick; the recorded gap between typing and Enter must be at least
// this long to show the wait took place.
constexpr auto kSubmitDelay = std::chrono::milliseconds(60);

// Records what is typed, pasted and entered; each may be told to fail, and a
// hook runs after every literal and paste.
class RecordingTmux : public TmuxController {
 public:
  // One recorded controller call; at comes from the steady clock so that gaps between calls can be
  // compared with kSubmitDelay.
  struct Call {
    std::string what;  // "literal", "paste" or "enter"
    std::string text;
    SteadyTime at;
  };
  // When set, the matching call fails with this error before anything is recorded, so a failed
  // call never appears in calls().
  std::optional<Error> literalFails, pasteFails, enterFails;
  // Runs after each recorded literal and paste, but not after Enter; tests set it to a cancel
  // function so that the context ends right after typing.
  std::function<void()> afterTyping;

  // Returns a copy taken under the lock, so the test thread can read it while another thread is
  // recording, as in HoldsTheNudgeLock.
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const Call& c : calls()) out.push_back(c.what);
    return out;
  }

  Status SendLiteral(const Context&, const std::string&, const std::string& text) override {
    return record("literal", text, literalFails, true);
  }
  Status PasteText(const Context&, const std::string&, const std::string& text) override {
    return record("paste", text, pasteFails, true);
  }
  Status SendEnter(const Context&, const std::string&) override {
    return record("enter", "", enterFails, false);
  }
  // The remaining controller calls are not scripted and always fail, so any path that reaches one
  // shows up as an error.
  Result<std::string> CapturePane(const Context&, const std::string&, int) override { return refused(); }
  Result<bool> HasSession(const Context&, const std::string&) override { return refused(); }
  Status KillSession(const Context&, const std::string&) override { return refused(); }
  Status NewSession(const Context&, const TmuxNewSessionOptions&) override { return refused(); }
  Result<bool> PaneBelongsToSession(const Context&, const std::string&, const std::string&) override {
    return refused();
  }
  Result<std::string> PaneCurrentCommand(const Context&, const std::string&) override { return refused(); }
  Result<std::string> PaneTarget(const Context&, const std::string&) override { return refused(); }
  Result<std::optional<std::string>> SessionEnvironment(const Context&, const std::string&,
                                                        const std::string&) override {
    return refused();
  }

 private:
  Status record(const char* what, const std::string& text, const std::optional<Error>& fails,
                bool typing) {
    if (fails) return Fail(*fails);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The lock covers only the push. afterTyping runs outside it, so a hook that calls calls()
      // does not block on the non-recursive mutex.
      calls_.push_back({what, text, std::chrono::steady_clock::now()});
    }
    if (typing && afterTyping) afterTyping();
    return Ok();
  }
  static std::unexpected<Error> refused() { return Fail("not scripted"); }
  std::mutex mu_;
  std::vector<Call> calls_;
};

constexpr std::string_view kBase = "http://127.0.0.1:8765";
const std::string kSession = "vantle-alpha-0123456789ab";
// Window 0, pane 0 of the session, written as a tmux target.
const std::string kPane = kSession + ":0.0";
// The one-line instruction without library sync, and with its root.
const std::string kGeneric =
    "You are an agent running on vantle with the handle team.alpha. Before handling Vantle work, "
    "fetch, read, and understand the full agent instructions at http://127.0.0.1:8765/llms.txt. "
    "Write through the Vantle API or web UI.";
// The one-line instruction when library sync has a root, which it names for broad local reads.
// With the fixture's sync setup, every case that ends on the plain line expects this form.
std::string GenericWithSyncRoot(const std::string& root) {
  return "You are an agent running on vantle with the handle team.alpha. Before handling Vantle "
         "work, fetch, read, and understand the full agent instructions at "
         "http://127.0.0.1:8765/llms.txt. Prefer " +
         root + " for broad local reads, and write through the Vantle API or web UI.";
}

// How far library sync has got with the bot's brain.
enum class BrainState {
  kMirrored,     // the brain folder is a mirrored projection: the full check passes
  kNotMirrored,  // placed but the folder not made yet: only the hint names it
  kUnknown,      // no sync root configured: neither check names a folder
};

class PaneTypingTest : public ::testing::Test {
 protected:
  // The bot's brain is a mirrored projection under the library root syncRoot_.
  PaneTypingTest() : paths_(*ResolvePaths(tmp_.Join("vantle"))) {
    // Warnings from the typing path go to log_, which the tests search by event name.
    diagnostics_.setLogger(*newStructuredLogger(&log_, &clock_, paths_));
    bot_.Name = "alpha";
    bot_.DisplayName = "Alpha";
    bot_.Handle = "team.alpha";
    // A brain reference makes Send try the pasted orientation first; tests that want the one-line
    // path reset it.
    bot_.BrainRef = BotBrainRef{.WorkspaceID = "ws_1", .OwnerAgentID = "agt_owner",
                                .BotAgentID = "agt_alpha", .ContainerID = "ctr_1",
                                .RootFolderID = "fld_1", .RelativePath = "Kestrune/team/alpha/brain",
                                .SetupGeneration = 1};
    // brain_ is the folder path that each orientation case expects to find in the pasted text.
    brain_ = SetBrain(BrainState::kMirrored);
  }

  // Puts the bot's brain under syncRoot_ in state; returns where its folder
  // is (or would be).
  std::string SetBrain(BrainState state) {
    // The brain is always mirrored first and then taken back to the requested state, so the path
    // returned is the same in every state.
    const std::string brain = testing::MirrorKestruneBrain(paths_, syncRoot_, bot_);
    if (state == BrainState::kNotMirrored) {
      // rmdir succeeds only on an empty folder, so this step relies on the mirror leaving the
      // brain folder empty.
      EXPECT_EQ(::rmdir(brain.c_str()), 0) << brain;
    } else if (state == BrainState::kUnknown) {
      // Without the sync config no root can be resolved and the paths carry no sync root, which
      // leads to the plain line kGeneric.
      const std::string config = JoinPath(localSyncDir(paths_), "config.json");
      EXPECT_EQ(::unlink(config.c_str()), 0) << config;
    }
    return brain;
  }

  // Runs the whole startup path on the fixture's session part, with a background context unless
  // the test passes its own.
  std::optional<SocketError> Send(const Context& ctx = Context::Background()) {
    return sendTmuxStartupInstruction(sessions_, ctx, kSession, kPane, kBase, "team.alpha", bot_);
  }

  static void ExpectAnswer(const std::optional<SocketError>& got, const std::string& code,
                           const std::string& message, bool retryable) {
    // An empty code means success is expected, so got must be empty; the streamed code and message
    // are evaluated only when it is not.
    if (code.empty()) {
      EXPECT_FALSE(got) << got->Code << " " << got->Message;
      return;
    }
    ASSERT_TRUE(got) << "no answer, want " << message;
    EXPECT_EQ(got->Code, code);
    EXPECT_EQ(got->Message, message);
    EXPECT_EQ(got->Retryable, retryable);
  }

  testing::TempDir tmp_;
  Paths paths_;
  FakeClock clock_{Time(std::chrono::seconds(1767225600))};
  CaptureLogWriter log_;
  DiagnosticsPart diagnostics_;
  MessagePart messages_{diagnostics_};
  ProfilePart profiles_{"", ""};
  std::shared_ptr<RecordingTmux> tmux_ = std::make_shared<RecordingTmux>();
  SessionPart sessions_{paths_, clock_, diagnostics_, messages_, profiles_, cloud_,
                        {.Tmux = tmux_, .TmuxSubmitDelay = kSubmitDelay}};
  CloudPart cloud_{paths_, clock_, diagnostics_, messages_, profiles_, sessions_, nullptr, false};
  // The library root under which SetBrain mirrors the brain; it is also the root that
  // GenericWithSyncRoot is given in these tests.
  const std::string syncRoot_ = tmp_.Join("lib");
  BotRegistryEntry bot_;
  std::string brain_;
};

TEST_F(PaneTypingTest, PromptPieces) {
  const std::string text1300 = std::string(512, 'a') + std::string(512, 'b') + std::string(276, 'c');
  struct Case {
    size_t size;
    std::vector<size_t> pieces;
  };
  // Sizes around the 512-byte limit: 512 stays one piece, 513 becomes 512 and 1, and 1300 becomes
  // 512, 512 and 276 (1300 − 1024).
  for (const Case& c : std::vector<Case>{{1, {1}}, {512, {512}}, {513, {512, 1}}, {1300, {512, 512, 276}}}) {
    std::vector<size_t> got;
    for (std::string_view piece : chunkTmuxText(text1300.substr(0, c.size))) got.push_back(piece.size());
    EXPECT_EQ(got, c.pieces) << c.size;
  }
  TmuxPromptSend sent = sendTmuxPrompt(*tmux_, Context::Background(), kPane, text1300);
  ASSERT_TRUE(sent.status);
  std::string typed;
  for (const RecordingTmux::Call& call : tmux_->calls()) typed += call.text;
  EXPECT_EQ(typed, text1300);
  EXPECT_EQ(tmux_->kinds(), (std::vector<std::string>{"literal", "literal", "literal"})) << "no Enter";

  // An empty prompt is one empty piece, refused by the controller.
  ExecTmuxController real;
  // An empty text still gives one empty piece, so SendLiteral is called, and the real controller
  // refuses it, reported at the send_literal stage.
  TmuxPromptSend empty = sendTmuxPrompt(real, Context::Background(), kPane, "");
  ASSERT_FALSE(empty.status);
  EXPECT_EQ(empty.stage, "send_literal");
  EXPECT_EQ(empty.status.error().message(), "invalid tmux literal");
}

TEST_F(PaneTypingTest, CancelStopsTypingAndSubmit) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancel fires inside the first SendLiteral, so the ctx.Done check stops the loop before the
  // second piece: one 512-byte piece is typed and no error is returned.
  tmux_->afterTyping = cancel;
  TmuxPromptSend sent = sendTmuxPrompt(*tmux_, ctx, kPane, std::string(1300, 'x'));
  EXPECT_TRUE(sent.status) << "an ended context is no error";
  ASSERT_EQ(tmux_->calls().size(), 1u);
  EXPECT_EQ(tmux_->calls()[0].text, std::string(512, 'x'));

  auto [ctx2, cancel2] = WithCancel(Context::Background());
  tmux_->afterTyping = cancel2;
  bot_.BrainRef.reset();
  ExpectAnswer(Send(ctx2), "CANCELED", "startup instruction canceled before submit", false);
  // The controller still holds the literal from the first half, so the second literal is the whole
  // one-line instruction; the ended context then stops the path before Enter.
  EXPECT_EQ(tmux_->kinds(), (std::vector<std::string>{"literal", "literal"})) << "no Enter";
}

TEST_F(PaneTypingTest, OneLineInstructionAnswers) {
  bot_.BrainRef.reset();
  struct Case {
    std::string name;
    std::optional<Error> literalFails, enterFails;
    std::string code, message;
    bool retryable;
    std::vector<std::string> calls;
  };
  // A SendLiteral or SendEnter failure becomes CONFLICT when the session is gone and a retryable
  // UPSTREAM_ERROR otherwise. Failed calls are not recorded, so a typing failure leaves the call
  // list empty.
  const std::vector<Case> cases = {
      {"typed and entered", std::nullopt, std::nullopt, "", "", false, {"literal", "enter"}},
      {"gone while typing", errTmuxSessionNotRunning(), std::nullopt, "CONFLICT", "session is not running", false, {}},
      {"typing failed", Error("exit status 1"), std::nullopt, "UPSTREAM_ERROR", "could not send startup instruction", true, {}},
      {"gone before Enter", std::nullopt, errTmuxSessionNotRunning(), "CONFLICT", "session is not running", false, {"literal"}},
      {"Enter failed", std::nullopt, Error("exit status 1"), "UPSTREAM_ERROR", "could not submit startup instruction", true, {"literal"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new controller and session part for each case keep earlier calls out of the comparison.
    tmux_ = std::make_shared<RecordingTmux>();
    SessionPart sessions(paths_, clock_, diagnostics_, messages_, profiles_, cloud_,
                         {.Tmux = tmux_, .TmuxSubmitDelay = kSubmitDelay});
    tmux_->literalFails = c.literalFails;
    tmux_->enterFails = c.enterFails;
    ExpectAnswer(sendTmuxStartupInstruction(sessions, Context::Background(), kSession, kPane, kBase,
                                            "team.alpha", bot_),
                 c.code, c.message, c.retryable);
    EXPECT_EQ(tmux_->kinds(), c.calls);
    if (c.code.empty()) {
      std::vector<RecordingTmux::Call> calls = tmux_->calls();
      // The instruction fits in one piece, so calls[0] holds all of it; it names the sync root
      // because the fixture configured library sync.
      EXPECT_EQ(calls[0].text, GenericWithSyncRoot(syncRoot_));
      EXPECT_GE(calls[1].at - calls[0].at, kSubmitDelay) << "Enter after the submit delay";
    }
  }
}

TEST_F(PaneTypingTest, OrientationAnswers) {
  {
    // The bot's agent profile supplies the base URL that the orientation points to, so the pasted
    // text must name that URL and not kBase.
    WriterMutexLock lock(profiles_.mu());
    profiles_.mutableState().AgentProfiles["team.alpha"] =
        AgentProfile{.Handle = "team.alpha", .BaseURL = "https://svc.example"};
  }
  struct Case {
    std::string name;
    std::optional<Error> enterFails;
    bool cancelAfterPaste;
    std::string code, message;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {"pasted and entered", std::nullopt, false, "", "", false},
      {"gone before Enter", errTmuxSessionNotRunning(), false, "CONFLICT", "session is not running", false},
      {"Enter failed", Error("exit status 1"), false, "UPSTREAM_ERROR", "could not submit kestrune orientation", true},
      {"canceled in the delay", std::nullopt, true, "CANCELED", "kestrune orientation canceled before submit", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmux_ = std::make_shared<RecordingTmux>();
    SessionPart sessions(paths_, clock_, diagnostics_, messages_, profiles_, cloud_,
                         {.Tmux = tmux_, .TmuxSubmitDelay = kSubmitDelay});
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancelling right after the paste ends the submit wait early, so the answer is CANCELED and
    // only the paste is recorded.
    if (c.cancelAfterPaste) tmux_->afterTyping = cancel;
    tmux_->enterFails = c.enterFails;
    ExpectAnswer(sendTmuxStartupInstruction(sessions, ctx, kSession, kPane, kBase, "team.alpha", bot_),
                 c.code, c.message, c.retryable);
    std::vector<RecordingTmux::Call> calls = tmux_->calls();
    ASSERT_GE(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "paste");
    EXPECT_EQ(calls.size(), c.code.empty() ? 2u : 1u);
    const std::string& pasted = calls[0].text;
    EXPECT_TRUE(pasted.starts_with("# Kestrune Setup Orientation\n\nYou are Alpha (@team.alpha)"));
    // Trailing CR and LF characters are stripped from the built text before pasting, so the pasted
    // text ends on its last words.
    EXPECT_TRUE(pasted.ends_with("wait for the owner's next message.")) << "no trailing line break";
    EXPECT_NE(pasted.find("Brain root: `" + brain_ + "`"), std::string::npos);
    EXPECT_NE(pasted.find("read `https://svc.example/llms.txt`"), std::string::npos)
        << "the base URL of the bot's agent profile";
    if (c.code.empty()) {
      EXPECT_GE(calls[1].at - calls[0].at, kSubmitDelay);
    }
  }
  // No case here makes the paste fail, so no paste warning is logged; every failure in these cases
  // comes after the paste.
  EXPECT_TRUE(log_.Events("runtime.startup_instruction.kestrune_multiline_paste_failed").empty());
}

TEST_F(PaneTypingTest, OrientationSwitchAndBrainChoice) {
  struct Case {
    std::string name;
    std::optional<std::string> env;
    bool brainRef;
    BrainState brain;
    std::string want;  // what is sent, by its start
  };
  // With the switch set to "0", the Kestrune one-line instruction is typed instead; it opens with
  // the bot's display name, its handle and its brain folder.
  const std::string kestruneLine = "You are Alpha (@team.alpha), a Kestrune bot. Your brain is at " + brain_;
  // Only an exact "0" turns the paste off, so "false" and "00" still paste. A brain that is placed
  // but not yet mirrored is still pasted through the hint, with the bootstrap check reporting why
  // the folder cannot be read.
  const std::vector<Case> cases = {
      {"unset", std::nullopt, true, BrainState::kMirrored, "paste"},
      {"false", "false", true, BrainState::kMirrored, "paste"},
      {"00", "00", true, BrainState::kMirrored, "paste"},
      {"0", "0", true, BrainState::kMirrored, "literal:" + kestruneLine},
      {"no brain reference", std::nullopt, false, BrainState::kMirrored,
       "literal:" + GenericWithSyncRoot(syncRoot_)},
      {"brain not mirrored yet", std::nullopt, true, BrainState::kNotMirrored, "paste"},
      {"no brain folder at all", std::nullopt, true, BrainState::kUnknown, "literal:" + kGeneric},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(kKestruneMultilineOrientationEnv, c.env);
    tmux_ = std::make_shared<RecordingTmux>();
    // Each case mirrors the brain again before changing its state, and the folder path must stay
    // the same across states.
    EXPECT_EQ(SetBrain(c.brain), brain_);
    SessionPart sessions(paths_, clock_, diagnostics_, messages_, profiles_, cloud_,
                         {.Tmux = tmux_, .TmuxSubmitDelay = kSubmitDelay});
    BotRegistryEntry bot = bot_;
    if (!c.brainRef) bot.BrainRef.reset();
    ExpectAnswer(sendTmuxStartupInstruction(sessions, Context::Background(), kSession, kPane, kBase,
                                            "team.alpha", bot),
                 "", "", false);
    std::vector<RecordingTmux::Call> calls = tmux_->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].what, "enter");
    EXPECT_TRUE((calls[0].what + ":" + calls[0].text).starts_with(c.want)) << calls[0].what << ":" << calls[0].text;
    // The message from the failed full check is carried into the orientation as the bootstrap
    // error.
    if (c.brain == BrainState::kNotMirrored) {
      EXPECT_NE(calls[0].text.find("Could not inspect `BOOTSTRAP.md` because the local brain projection "
                                   "is not currently readable: brain projection path must exist."),
                std::string::npos);
    }
  }
}

TEST_F(PaneTypingTest, WarningsAndFallbacks) {
  // A display name no text may show: the orientation and the Kestrune line
  // both fail, each warned, and the generic line is typed.
  bot_.DisplayName = "ntf_abcdef";
  ExpectAnswer(Send(), "", "", false);
  ASSERT_EQ(tmux_->calls().size(), 2u);
  EXPECT_EQ(tmux_->calls()[0].text, GenericWithSyncRoot(syncRoot_));
  // One warning comes from building the orientation and one from the Kestrune line, both with the
  // same refusal, before the plain line is typed.
  std::vector<SortedJSON> built = log_.Events("runtime.startup_instruction.kestrune_multiline_build_failed");
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0]["level"], "warn");
  EXPECT_EQ(built[0]["data"], SortedJSON::parse(R"({"handle":"team.alpha","bot_name":"alpha",
      "error":"invalid kestrune bot display name"})"));
  std::vector<SortedJSON> fallback = log_.Events("runtime.startup_instruction.kestrune_fallback");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0]["data"]["error"], "invalid kestrune bot display name");

  // The paste into a session that is gone is warned; the one-line
  // instruction is tried and meets the same session.
  bot_.DisplayName = "Alpha";
  // Both the paste and the literal fail as if the session were gone. The paste failure is only
  // warned and falls through, while the literal failure becomes the answer.
  tmux_->pasteFails = errTmuxSessionNotRunning();
  tmux_->literalFails = errTmuxSessionNotRunning();
  ExpectAnswer(Send(), "CONFLICT", "session is not running", false);
  std::vector<SortedJSON> paste = log_.Events("runtime.startup_instruction.kestrune_multiline_paste_failed");
  ASSERT_EQ(paste.size(), 1u);
  EXPECT_EQ(paste[0]["data"], SortedJSON::parse(R"({"handle":"team.alpha","bot_name":"alpha",
      "error":"tmux session is not running"})"));

  // No instruction can be built: nothing typed, warned, VALIDATION_ERROR.
  tmux_->pasteFails.reset();
  tmux_->literalFails.reset();
  const size_t before = tmux_->calls().size();
  bot_.BrainRef.reset();
  // With no brain reference and this base URL, the instruction formatter refuses to build the
  // line, so nothing reaches the pane.
  ExpectAnswer(sendTmuxStartupInstruction(sessions_, Context::Background(), kSession, kPane,
                                          "http://example.com", "team.alpha", bot_),
               "VALIDATION_ERROR", "invalid startup instruction", false);
  EXPECT_EQ(tmux_->calls().size(), before);
  std::vector<SortedJSON> skipped = log_.Events("runtime.startup_instruction.skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["level"], "warn");
  EXPECT_EQ(skipped[0]["data"], SortedJSON::parse(R"({"session_name":")" + kSession +
                                                  R"(","handle":"team.alpha","bot_name":"alpha",
      "error":"invalid notification base url"})"));
}

TEST_F(PaneTypingTest, ControlCharactersInNamesAndPathsAreNeverTyped) {
  // ESC, Ctrl-C, CSI as a C1 control and the end of a bracketed paste, in
  // the display name or the brain path of a bot (both may come from the
  // service; the path here through the library root): neither the
  // orientation nor the Kestrune line is made, each is warned, and the
  // generic line is typed instead (leaving out a sync root it cannot show).
  for (const std::string control : {"\x1b", "\x03", "\xc2\x9b", "\x1b[201~"}) {
    for (const bool inBrainPath : {false, true}) {
      SCOPED_TRACE(::testing::PrintToString(control) +
                   (inBrainPath ? " in the brain path" : " in the name"));
      tmux_ = std::make_shared<RecordingTmux>();
      CaptureLogWriter log;
      DiagnosticsPart diagnostics;
      diagnostics.setLogger(*newStructuredLogger(&log, &clock_, paths_));
      // Putting the control character in the library root carries it into the brain path. The
      // projection itself still validates, so the refusal must come from the text builders.
      const std::string root = inBrainPath ? tmp_.Join("lib" + control) : syncRoot_;
      const std::string brain = testing::MirrorKestruneBrain(paths_, root, bot_);
      EXPECT_EQ(ValidateKestruneBrainProjection(paths_, bot_).value_or(""), brain)
          << "the projection itself is sound";
      SessionPart sessions(paths_, clock_, diagnostics, messages_, profiles_, cloud_,
                           {.Tmux = tmux_, .TmuxSubmitDelay = kSubmitDelay});
      BotRegistryEntry bot = bot_;
      if (!inBrainPath) bot.DisplayName = "Alpha" + control + "Bot";
      ExpectAnswer(sendTmuxStartupInstruction(sessions, Context::Background(), kSession, kPane,
                                              kBase, "team.alpha", bot),
                   "", "", false);
      EXPECT_EQ(tmux_->kinds(), (std::vector<std::string>{"literal", "enter"}));
      ASSERT_FALSE(tmux_->calls().empty());
      // A control character in the path also makes the sync root unusable, so the plain line
      // leaves the root out; a control character in the name leaves the root usable.
      EXPECT_EQ(tmux_->calls()[0].text, inBrainPath ? kGeneric : GenericWithSyncRoot(syncRoot_));
      const std::string refusal =
          inBrainPath ? "invalid kestrune brain root" : "invalid kestrune bot display name";
      std::vector<SortedJSON> built =
          log.Events("runtime.startup_instruction.kestrune_multiline_build_failed");
      ASSERT_EQ(built.size(), 1u);
      EXPECT_EQ(built[0]["data"]["error"], refusal);
      std::vector<SortedJSON> fallback =
          log.Events("runtime.startup_instruction.kestrune_fallback");
      ASSERT_EQ(fallback.size(), 1u);
      // For a control character in the path, the Kestrune line fails the check on the whole tmux
      // instruction, not the brain-root check, so its warning differs from the orientation's
      // warning.
      EXPECT_EQ(fallback[0]["data"]["error"], inBrainPath ? "invalid tmux startup instruction"
                                                          : "invalid kestrune bot display name");
    }
  }
}

TEST_F(PaneTypingTest, HoldsTheNudgeLock) {
  bot_.BrainRef.reset();
  // The test takes the session's nudge lock first, so Send must block before it types anything.
  std::function<void()> release = sessions_.nudgeLocks().lock(kSession);
  std::future<std::optional<SocketError>> sending = std::async(std::launch::async, [&] { return Send(); });
  // Not finishing within 200 ms, with no calls recorded, shows that Send is waiting on the lock.
  EXPECT_EQ(sending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_TRUE(tmux_->calls().empty()) << "nothing typed while another holds the lock";
  release();
  ASSERT_EQ(sending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ExpectAnswer(sending.get(), "", "", false);
  // Released on the way out.
  std::future<void> again = std::async(std::launch::async, [&] { sessions_.nudgeLocks().lock(kSession)(); });
  EXPECT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Drives a real tmux server whose pane runs a runtime that writes into the log folder; the test
// expects that runtime's lines file to hold exactly the submitted text.
TEST(PaneTypingTmuxTest, LongPromptArrivesWhole) {
  testing::TempDir tmp;
  testing::TmuxTestServer server(tmp.Join("home"));
  ASSERT_EQ(::mkdir(tmp.Join("log").c_str(), 0700), 0);
  const std::string runtime = tmp.Join("runtime");
  testing::WriteStandInRuntime(runtime, tmp.Join("log"));
  ASSERT_TRUE(server.Run({"new-session", "-d", "-s", server.name(), "-x", "200", "-y", "50", runtime}));

  // Multi-byte characters across both cuts (bytes 511-512 and 1023-1025).
  std::string text = std::string(511, 'a') + "\xc3\xa9" + std::string(510, 'b') + "\xe2\x82\xac";
  // Padding with 'c' brings the text to 1300 bytes, three pieces as in PromptPieces.
  text += std::string(1300 - text.size(), 'c');
  ASSERT_EQ(text.size(), 1300u);
  ExecTmuxController tmux;
  const std::string pane = server.name() + ":0.0";
  TmuxPromptSend sent = sendTmuxPrompt(tmux, Context::Background(), pane, text);
  ASSERT_TRUE(sent.status) << sent.status.error().message();
  ASSERT_TRUE(tmux.SendEnter(Context::Background(), pane));
  const std::string lines = tmp.Join("log/lines");
  ASSERT_TRUE(testing::WaitUntil([&] { return !testing::FileLines(lines).empty(); }));
  // A single line equal to the text shows that the pieces, including the characters cut between
  // them, were joined before Enter submitted them.
  EXPECT_EQ(testing::FileLines(lines), std::vector<std::string>{text});
}

}  // namespace pane_typing_test
}  // namespace vantle::bus
