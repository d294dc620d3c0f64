#include "session/session_nudge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "cloud/cloud_metadata.h"
#include "core/message_spool.h"
#include "session/runtime_command.h"
#include "session/session_records.h"
#include "session/tmux_names.h"
#include "store/inbox.h"
#include "store/store.h"
#include "testing/brain_mirror.h"
#include "testing/capture_log_writer.h"
#include "testing/cli_process.h"
#include "testing/message_rows.h"
#include "testing/session_fixture.h"
#include "testing/stub_notification_client.h"
#include "testing/temp_dir.h"
#include "testing/tmux_server.h"
#include "testing/kestrune_task_refs.h"

namespace vantle::bus {
namespace session_nudge_test {

using ::vantle::testing::At;
using ::vantle::testing::CaptureLogWriter;
using ::vantle::testing::FileLines;
using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::TempDir;
using ::vantle::testing::TmuxTestServer;
using ::vantle::testing::WaitUntil;

// Renders an optional error as text: an empty string when there is none, otherwise the code, then
// the message, then "(retryable)" for retryable errors, as the expectations in Refusals show.
std::string Answer(const std::optional<SocketError>& e) { return testing::SocketErrorText(e); }

// The real controller; a hook runs after each typed piece.
class HookedTmux : public ExecTmuxController {
 public:
  // Called after every SendLiteral, whether or not it succeeded. CancelAfterTheAttempt sets it to
  // cancel, so the context ends once the line is typed and before Enter is sent.
  std::function<void()> afterLiteral;
  Status SendLiteral(const Context& ctx, const std::string& target, const std::string& text) override {
    // The real send runs first, so the hook only fires after the text has gone to the pane; the
    // real result is returned unchanged.
    Status sent = ExecTmuxController::SendLiteral(ctx, target, text);
    if (afterLiteral) afterLiteral();
    return sent;
  }
};

const std::string kProfile = "team.alpha";
const std::string kBot = "alpha";
const std::string kBaseURL = "https://svc.example";
const std::string kLease = "2200-01-01T00:00:00.000000000Z";
// Passed to SessionPart as TmuxSubmitDelay. LocalNudgeArrivesAndIsRecorded checks that the
// recorded success comes at least this long after the attempt.
constexpr auto kSubmitDelay = std::chrono::milliseconds(150);

// MsgID('a') gives "msg_" followed by 28 'a' characters; Claim('b') gives "clm_bbbbbbbb", and its
// substr(4) suffix "bbbbbbbb" becomes the notification id "ntf_bbbbbbbb".
std::string MsgID(char c) { return "msg_" + std::string(28, c); }
std::string Claim(char c) { return "clm_" + std::string(8, c); }

// The registry bot alpha of team.alpha, its brain set up three times.
BotRegistryEntry Alpha() {
  // SetupGeneration 3 is the value that task refs are matched against. In Refusals, case f carries
  // TaskRefs(2) and is refused as stale, while case g carries TaskRefs(3) and is nudged.
  BotRegistryEntry bot;
  bot.Name = kBot;
  bot.Handle = kProfile;
  bot.BrainRef = BotBrainRef{.WorkspaceID = "ws_1", .OwnerAgentID = "agt_owner",
                             .BotAgentID = "agt_alpha", .ContainerID = "ctr_1",
                             .RootFolderID = "fld_1", .RelativePath = "Kestrune/team/alpha/brain",
                             .SetupGeneration = 3};
  return bot;
}

// The refs of a bot task for alpha made at its setup generation setup.
std::string TaskRefs(int setup) {
  return testing::KestruneTaskRefs({.slug = std::string(kBot), .name = "Alpha",
                                    .handle = std::string(kProfile), .agentID = "agt_alpha",
                                    .setupGeneration = std::to_string(setup)});
}

// The stub notification client, also answering handling publishes (each
// recorded as "<claim id> <action>") and releasing the claims of the
// metadata this test writes; a hook runs as each release reaches it.
class NudgeClient : public testing::StubNotificationClient {
 public:
  // Runs before the base release, so it sees the lock state at the moment the cloud release
  // starts.
  std::function<void()> onRelease;

  // Returns a copy taken under the mutex, because handling publishes arrive from background work
  // while the test reads.
  std::vector<std::string> Published() const {
    std::lock_guard<std::mutex> lock(publishMu_);
    return published_;
  }

  Result<CloudNotificationClaimMutation> ReleaseNotification(const Context& ctx,
                                                             const AgentProfile& profile,
                                                             const std::string& claimID,
                                                             const std::string& opID) override {
    if (onRelease) onRelease();
    Result<CloudNotificationClaimMutation> out =
        StubNotificationClient::ReleaseNotification(ctx, profile, claimID, opID);
    // Builds the notification id from the claim id the same way WriteMetadata does, e.g.
    // "clm_ffffffff" gives "ntf_ffffffff".
    if (out) out->NotificationID = "ntf_" + claimID.substr(4);
    return out;
  }
  Result<CloudNotificationHandlingResult> PublishNotificationHandlingActivity(
      const Context&, const AgentProfile&, const std::string& claimID,
      const CloudNotificationHandlingRequest& request, const std::string&) override {
    std::lock_guard<std::mutex> lock(publishMu_);
    // Records entries such as Claim('b') + " start". It always answers OK, so a publish never
    // fails here.
    published_.push_back(claimID + " " + request.Action);
    return CloudNotificationHandlingResult{.OK = true};
  }

 private:
  mutable std::mutex publishMu_;
  std::vector<std::string> published_;
};

// An alive session of alpha whose pane runs the stand-in runtime in a
// private tmux server, a message store, a captured log, and the cloud work
// with alpha's profile and registry entry loaded, its brain mirrored, and a
// stub notification client.
class SessionNudgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(tmp_.Join("vantle").c_str(), 0700), 0);
    standIn_ = testing::MakeStandInHome(tmp_, "log");
    ASSERT_FALSE(standIn_.empty());
    paths_ = *ResolvePaths(tmp_.Join("vantle"));
    ASSERT_TRUE(EnsureBaseDirs(paths_));
    testing::AttachMessageStore(messages_, paths_);
    // AttachMessageStore reports its failures from inside a helper, which only ends the helper;
    // this check stops SetUp too.
    if (HasFatalFailure()) return;
    diagnostics_.setLogger(*newStructuredLogger(&log_, &clock_, paths_));

    {
      WriterMutexLock lock(profiles_.mu());
      profiles_.mutableState().AgentProfiles[kProfile] =
          AgentProfile{.Handle = kProfile, .BaseURL = kBaseURL};
      profiles_.mutableState().BotRegistry[kBot] = Alpha();
    }
    testing::MirrorKestruneBrain(paths_, tmp_.Join("lib"), Alpha());
    // Each background publish holds a copy of background_, which raises its use_count until that
    // publish ends.
    cloud_.setKeepAlive([this] { return std::shared_ptr<const void>(background_); });
    // This runs only on the quarantine path that gives a claim back (case f in Refusals). Both
    // try_locks succeeding shows the nudge had released the session and bus locks before calling
    // the service.
    client_->onRelease = [this] {
      // Both locks were let go for the cloud release.
      EXPECT_TRUE(sessions_.mu().try_lock());
      // Unlocked at once so that the nudge code can take the session lock again after the release.
      sessions_.mu().unlock();
      EXPECT_TRUE(messages_.mu().try_lock());
      messages_.mu().unlock();
    };

    ASSERT_TRUE(server_.Run({"new-session", "-d", "-s", server_.name(), standIn_}));
    // SessionID and Generation feed sessionClaimHolder, which gives the "own" holder that the
    // claim cases use.
    SessionRegistration input{.Profile = kProfile, .BotName = kBot, .ScopeType = "profile",
                              .ScopeID = kProfile, .SessionID = "sess_" + std::string(26, 's'),
                              .Generation = "gen_" + std::string(20, 'g'),
                              .SessionName = server_.name(), .PaneTarget = server_.name() + ":0.0",
                              .State = "alive"};
    Result<SessionRecord> record = RegisterSession(paths_, input);
    ASSERT_TRUE(record) << record.error().message();
    Result<ResolvedRuntimeCommand> pinned = resolveRuntimeCommandReference(*record);
    ASSERT_TRUE(pinned) << pinned.error().message();
    ASSERT_EQ(pinned->commandPath, standIn_) << "another claude is found before the stand-in";
    record->RuntimeCommandPath = pinned->commandPath;
    record->RuntimePath = pinned->executable;
    ASSERT_TRUE(WriteSessionRecord(paths_, *record));
    record_ = *record;
    ASSERT_TRUE(WaitUntil([&] {
      Result<std::string> c = tmux_->PaneCurrentCommand(Context::Background(), record_.PaneTarget);
      return c && *c != "tmux";
    }));
  }

  // Publishes of handling run in the background, holding the keep-alive
  // handle: none may outlive the test.
  void TearDown() override { EXPECT_TRUE(BackgroundDone()); }

  // True once every background publish has ended.
  bool BackgroundDone() {
    // A use_count of 1 means only the fixture's own pointer is left, so no background publish is
    // still running.
    return WaitUntil([&] { return background_.use_count() == 1; });
  }

  // The private cloud metadata of message c, claimed as Claim(c) through alpha's profile.
  void WriteMetadata(char c) {
    // Source "vantle" marks the metadata as cloud; it is claimed as Claim(c) with lease kLease.
    PrivateCloudMessageMetadata metadata{
        .LocalMessageID = MsgID(c), .Source = "vantle", .Profile = kProfile, .BaseURL = kBaseURL,
        .NotificationID = "ntf_" + Claim(c).substr(4), .ClaimID = Claim(c),
        .ClaimedAt = "2026-03-01T09:00:00.000000000Z", .LeaseExpiresAt = kLease};
    // Written under the bus lock, the lock the nudge code takes for its metadata reads.
    MutexLock bus(messages_.mu());
    ASSERT_TRUE(WritePrivateCloudMessageMetadata(paths_, metadata));
  }

  // The state of message c and the reason of its last release ("" for none).
  std::string StateAndReleaseReason(char c) {
    // Gives results such as "released private_metadata_unavailable". When there is no release the
    // reason is empty, which leaves a trailing space.
    MutexLock bus(messages_.mu());
    Result<MessageEnvelope> m = GetInboxMessage(*messages_.store(), kProfile, MsgID(c));
    EXPECT_TRUE(m) << m.error().message();
    const std::string reason = testing::LastReleaseReason(messages_.store()->db(), MsgID(c));
    return (m ? m->Delivery.State : "") + " " + reason;
  }

  void Insert(testing::MessageRow row) {
    if (row.profile.empty()) row.profile = kProfile;
    MutexLock bus(messages_.mu());
    testing::InsertMessageRow(messages_.store()->db(), row);
  }

  MessageEnvelope Message(char c) {
    MutexLock bus(messages_.mu());
    Result<MessageEnvelope> m = GetInboxMessage(*messages_.store(), kProfile, MsgID(c));
    EXPECT_TRUE(m) << m.error().message();
    // If the read fails, a failure is already recorded, and the returned envelope still carries
    // the requested id.
    return m.value_or(MessageEnvelope{.ID = MsgID(c)});
  }

  SessionNudgeSend Send(char c, const Context& ctx = Context::Background()) {
    return SendRecord(record_, Message(c), ctx);
  }
  SessionNudgeSend SendRecord(const SessionRecord& record, const MessageEnvelope& message,
                              const Context& ctx = Context::Background()) {
    std::unique_lock<Mutex> lock(sessions_.mu());
    SessionNudgeSend sent = sendSessionNudgeLockedWithContext(sessions_, ctx, record, message, lock);
    EXPECT_TRUE(lock.owns_lock()) << "the session lock is held again on return";
    return sent;
  }

  SessionRecord Stored() {
    // Read from disk, so comparing it with the returned record proves the record writes actually
    // happened.
    Result<SessionRecord> r = ReadSessionRecord(paths_, record_.SessionID);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(SessionRecord{});
  }

  // Arrived polls until the exact formatted line shows up. Typed checks without waiting, in both
  // the log and the pane's screen, for any trace of the id, so text that was typed but not
  // submitted also counts.
  std::string NudgeLine(char c) { return *formatTmuxNudge(kBot, MsgID(c)); }
  bool Arrived(char c) {
    return WaitUntil([&] {
      for (const std::string& l : FileLines(tmp_.Join("log/lines"))) {
        if (l == NudgeLine(c)) return true;
      }
      return false;
    });
  }
  bool Typed(char c) {
    for (const std::string& l : FileLines(tmp_.Join("log/lines"))) {
      if (l.find(MsgID(c)) != std::string::npos) return true;
    }
    Result<std::string> pane = server_.Run({"capture-pane", "-p", "-t", record_.PaneTarget});
    return pane && pane->find(MsgID(c)) != std::string::npos;
  }

  TempDir tmp_;
  TmuxTestServer server_{tmp_.Join("home")};
  std::string standIn_;
  Paths paths_;
  SessionRecord record_;
  // Feeds the logger and SessionPart. Nudge times come from the system clock instead, which is why
  // the tests check timestamps by length and by difference, not by exact value.
  FakeClock clock_{Time(std::chrono::seconds(1767225600))};
  CaptureLogWriter log_;
  DiagnosticsPart diagnostics_;
  MessagePart messages_{diagnostics_};
  ProfilePart profiles_{"", ""};
  // Shared with SessionPart so that the test can set afterLiteral and ask the same controller for
  // pane commands and session presence.
  std::shared_ptr<HookedTmux> tmux_ = std::make_shared<HookedTmux>();
  // sessions_ names cloud_, and cloud_ names sessions_; members are constructed in declaration
  // order, and cloud_ is declared after sessions_.
  SessionPart sessions_{paths_, clock_, diagnostics_, messages_, profiles_, cloud_,
                        {.Tmux = tmux_, .TmuxSubmitDelay = kSubmitDelay}};
  std::shared_ptr<NudgeClient> client_ = std::make_shared<NudgeClient>();
  CloudPart cloud_{paths_, clock_, diagnostics_, messages_, profiles_, sessions_, client_, false};
  std::shared_ptr<int> background_ = std::make_shared<int>(0);  // the keep-alive handle
};

// Unlocked, unclaimed messages and messages with another holder's expired claim can only pass
// through the spool-visibility branch, because the other branch needs state "claimed" and the
// session's own holder. A cloud message claimed by the session fails, because that branch excludes
// cloud messages.
TEST_F(SessionNudgeTest, ReceivabilityRule) {
  const Time now = At("2026-03-01T10:00:00Z");
  const std::string own = sessionClaimHolder(record_.SessionID, record_.Generation);
  struct Case {
    std::string name, source, state;
    std::optional<std::string> holder, lease;
    bool heldOther, want;
  };
  // The two times are one hour either side of now.
  const std::string future = "2026-03-01T11:00:00.000000000Z", past = "2026-03-01T09:00:00.000000000Z";
  const std::vector<Case> cases = {
      {"local unclaimed", "local", "unclaimed", {}, {}, false, true},
      {"local unclaimed, another message held", "local", "unclaimed", {}, {}, true, false},
      {"local, own unexpired claim", "local", "claimed", own, future, false, true},
      {"local, another holder's unexpired claim", "local", "claimed", "owner:team.alpha", future, false, false},
      {"local, another holder's expired claim", "local", "claimed", "owner:team.alpha", past, false, true},
      {"local, own claim without a lease", "local", "claimed", own, {}, false, true},
      {"local acked", "local", "acked", own, future, false, false},
      {"cloud unclaimed, lease ahead", "vantle", "unclaimed", {}, future, false, true},
      {"cloud unclaimed, lease over", "vantle", "unclaimed", {}, past, false, false},
      {"cloud, own claim", "vantle", "claimed", own, future, false, false},
  };
  for (const Case& c : cases) {
    MessageEnvelope m{.ID = MsgID('a'), .Source = c.source, .Profile = kProfile, .BotName = kBot};
    m.Delivery.State = c.state;
    m.Delivery.ClaimHolder = c.holder;
    m.Delivery.LeaseExpiresAt = c.lease;
    EXPECT_EQ(messageReceivableForSessionNudge(c.heldOther, now, m, record_), c.want) << c.name;
  }
}

TEST_F(SessionNudgeTest, LocalNudgeArrivesAndIsRecorded) {
  // The spool file is written first, so the refresh after sending has a file to update; the file
  // is later checked for the session id and the success time.
  Insert({.id = MsgID('a'), .profile = kProfile, .bot = kBot});
  {
    const MessageEnvelope message = Message('a');
    MutexLock bus(messages_.mu());
    ASSERT_TRUE(WriteMessageSpool(paths_, message));
  }
  // Metadata even for this local message, so that a wrong publish would
  // reach the client.
  WriteMetadata('a');
  SessionNudgeSend sent = Send('a');
  ASSERT_EQ(Answer(sent.error), "");
  EXPECT_TRUE(Arrived('a'));

  const LastNudgeRecord& last = sent.session.LastNudge;
  EXPECT_EQ(last.MessageID, MsgID('a'));
  EXPECT_EQ(last.PaneTarget, record_.PaneTarget);
  ASSERT_TRUE(last.AttemptedAt && last.SucceededAt);
  for (const std::string& t : {*last.AttemptedAt, *last.SucceededAt}) {
    // The attempt and success times must have the length of a UTC timestamp with a nine-digit
    // fraction.
    EXPECT_EQ(t.size(), std::string("2026-01-01T00:00:00.000000000Z").size()) << t;
  }
  Result<Time> attempted = ParseRFC3339(*last.AttemptedAt), succeeded = ParseRFC3339(*last.SucceededAt);
  ASSERT_TRUE(attempted && succeeded);
  // The gap comes from waitForTmuxSubmitSettle, which sits between writing the attempt and sending
  // Enter.
  EXPECT_GE(*succeeded - *attempted, kSubmitDelay);
  EXPECT_EQ(sessionRecordJSON(Stored()).dump(), sessionRecordJSON(sent.session).dump());

  const std::string spool = ReadFileOrEmpty(*messageSpoolPath(paths_, kProfile, MsgID('a')));
  EXPECT_NE(spool.find(record_.SessionID), std::string::npos) << spool;
  EXPECT_NE(spool.find(*last.SucceededAt), std::string::npos) << spool;
  EXPECT_EQ(log_.Events("tmux.nudge_attempted").size(), 1u);
  ASSERT_EQ(log_.Events("tmux.nudge_succeeded").size(), 1u);
  EXPECT_EQ(log_.Events("tmux.nudge_succeeded")[0]["data"]["message_id"], MsgID('a'));
  EXPECT_TRUE(log_.Events("tmux.nudge_failed").empty());
  // Waiting first ensures that a late background publish cannot slip past the empty check.
  EXPECT_TRUE(BackgroundDone());
  EXPECT_TRUE(client_->Published().empty()) << "a local message is not published";

  // A cloud message: one publish of its handling.
  Insert({.id = MsgID('b'), .source = "vantle", .profile = kProfile, .bot = kBot, .lease = kLease});
  WriteMetadata('b');
  sent = Send('b');
  ASSERT_EQ(Answer(sent.error), "");
  EXPECT_TRUE(Arrived('b'));
  EXPECT_TRUE(BackgroundDone());
  EXPECT_EQ(client_->Published(), std::vector<std::string>{Claim('b') + " start"});
  // A successful nudge gives no claim back at the service.
  EXPECT_TRUE(client_->Releases().empty());
}

TEST_F(SessionNudgeTest, Refusals) {
  const std::string own = sessionClaimHolder(record_.SessionID, record_.Generation);
  struct Case {
    char id;
    testing::MessageRow row;
    std::string answer, stage;
    std::function<void()> before;
  };
  // Case a is nudged under its own unexpired claim. Cases b and c are claimed in ways the rule
  // refuses. Case d belongs to another bot. Case e has no metadata. Case f is a task from setup 2.
  // Case g is a current task and is nudged.
  const std::vector<Case> cases = {
      {'a', {.bot = kBot, .state = "claimed", .holder = own, .lease = kLease}, "", ""},
      {'b', {.bot = kBot, .state = "claimed", .holder = "session:sess_other_other_other_other:gen_x", .lease = kLease},
       "CONFLICT message is not receivable by session", "preflight"},
      {'c', {.source = "vantle", .bot = kBot, .state = "claimed", .holder = own, .lease = kLease},
       "CONFLICT message is not receivable by session", "preflight"},
      {'d', {.bot = "beta"}, "FORBIDDEN message bot does not match session", "preflight"},
      // No metadata written.
      {'e', {.source = "vantle", .bot = kBot, .lease = kLease},
       "UPSTREAM_ERROR could not read notification metadata (retryable)", "preflight"},
      // A task from before alpha's last setup.
      {'f', {.source = "vantle", .kind = "kestrune.task", .bot = kBot, .refs = TaskRefs(2), .lease = kLease},
       "CONFLICT kestrune task target is stale", "preflight", [this] { WriteMetadata('f'); }},
      {'g', {.source = "vantle", .kind = "kestrune.task", .bot = kBot, .refs = TaskRefs(3), .lease = kLease},
       "", "", [this] { WriteMetadata('g'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.id));
    testing::MessageRow row = c.row;
    row.id = MsgID(c.id);
    row.profile = kProfile;
    Insert(row);
    // The metadata is written after the row exists.
    if (c.before) c.before();
    const SessionRecord before = Stored();
    const size_t failedBefore = log_.Events("tmux.nudge_failed").size();
    SessionNudgeSend sent = Send(c.id);
    EXPECT_EQ(Answer(sent.error), c.answer);
    if (c.answer.empty()) {
      EXPECT_TRUE(Arrived(c.id));
      continue;
    }
    // Every refusal here happens at preflight, before the attempt is written, so nothing is typed
    // and the stored record is unchanged.
    EXPECT_FALSE(Typed(c.id));
    EXPECT_EQ(sessionRecordJSON(Stored()).dump(), sessionRecordJSON(before).dump());
    std::vector<SortedJSON> failed = log_.Events("tmux.nudge_failed");
    ASSERT_EQ(failed.size(), failedBefore + 1);
    EXPECT_EQ(failed.back()["data"]["stage"], c.stage);
    // The error code is the answer up to its first space, e.g. "CONFLICT".
    EXPECT_EQ(failed.back()["data"]["error_code"], c.answer.substr(0, c.answer.find(' ')));
    EXPECT_EQ(failed.back()["data"]["message_id"], MsgID(c.id));
  }
  // Both quarantined; only the stale task's claim is given back at the service.
  EXPECT_EQ(StateAndReleaseReason('e'), "released private_metadata_unavailable");
  EXPECT_EQ(StateAndReleaseReason('f'), "released kestrune_task_target_stale");
  std::vector<std::string> released;
  for (const auto& r : client_->Releases()) released.push_back(r.claimID);
  EXPECT_EQ(released, std::vector<std::string>{Claim('f')});

  // Preflight of the record itself; an empty id is not logged.
  const size_t failedBefore = log_.Events("tmux.nudge_failed").size();
  SessionRecord dead = record_;
  dead.State = "stale";
  EXPECT_EQ(Answer(SendRecord(dead, Message('a')).error), "CONFLICT session is not alive");
  SessionRecord resetting = record_;
  resetting.DailyReset = DailyResetRecord{.State = "requested"};
  EXPECT_EQ(Answer(SendRecord(resetting, Message('a')).error), "CONFLICT session is resetting");
  EXPECT_EQ(Answer(SendRecord(record_, MessageEnvelope{}).error), "VALIDATION_ERROR invalid message id");
  // NOT_FOUND comes from classifying the store error that the current-message read returns for an
  // unknown id.
  EXPECT_EQ(Answer(SendRecord(record_, MessageEnvelope{.ID = MsgID('z')}).error),
            "NOT_FOUND message not found");
  EXPECT_EQ(log_.Events("tmux.nudge_failed").size(), failedBefore + 3);
  EXPECT_TRUE(BackgroundDone());
  // Case a is local, and cases e and f were refused, so only g is published.
  EXPECT_EQ(client_->Published(), std::vector<std::string>{Claim('g') + " start"})
      << "only the nudged cloud message is published";
}

TEST_F(SessionNudgeTest, GoneServerAndBusyPane) {
  Insert({.id = MsgID('a'), .profile = kProfile, .bot = kBot});
  // A shell in the pane: busy, and the session stays alive.
  ASSERT_TRUE(server_.Run({"respawn-pane", "-k", "-t", record_.PaneTarget, "/bin/bash --norc"}));
  ASSERT_TRUE(WaitUntil([&] {
    Result<std::string> c = tmux_->PaneCurrentCommand(Context::Background(), record_.PaneTarget);
    return c && *c == "bash";
  }));
  EXPECT_EQ(Answer(Send('a').error), "CONFLICT session pane is busy");
  EXPECT_EQ(Stored().State, "alive");
  EXPECT_EQ(log_.Events("tmux.nudge_failed").back()["data"]["stage"], "runtime");

  // With the server gone, the liveness step finds no tmux session, marks the record stale with the
  // missing-session reason and answers CONFLICT.
  ASSERT_TRUE(server_.Run({"kill-server"}));
  ASSERT_TRUE(WaitUntil([&] {
    Result<bool> has = tmux_->HasSession(Context::Background(), record_.SessionName);
    return has && !*has;
  }));
  EXPECT_EQ(Answer(Send('a').error), "CONFLICT session is not running");
  EXPECT_EQ(Stored().State, "stale");
  EXPECT_EQ(log_.Events("tmux.nudge_failed").back()["data"]["stage"], "liveness");
  ASSERT_EQ(log_.Events("session.stale").size(), 1u);
  EXPECT_EQ(log_.Events("session.stale")[0]["data"]["reason"], "tmux_session_missing");
}

TEST_F(SessionNudgeTest, CancelAfterTheAttempt) {
  Insert({.id = MsgID('a'), .profile = kProfile, .bot = kBot});
  // Cancelling after the literal means the Done check that follows sendTmuxPrompt returns the
  // record with only the attempt recorded, and no error.
  auto [ctx, cancel] = WithCancel(Context::Background());
  tmux_->afterLiteral = cancel;
  SessionNudgeSend sent = Send('a', ctx);
  EXPECT_EQ(Answer(sent.error), "");
  EXPECT_EQ(sent.session.LastNudge.MessageID, MsgID('a'));
  EXPECT_TRUE(sent.session.LastNudge.AttemptedAt);
  EXPECT_FALSE(sent.session.LastNudge.SucceededAt);
  EXPECT_EQ(sessionRecordJSON(Stored()).dump(), sessionRecordJSON(sent.session).dump());
  EXPECT_TRUE(log_.Events("tmux.nudge_succeeded").empty());
  EXPECT_TRUE(log_.Events("tmux.nudge_failed").empty());

  // Already ended: nothing is done or logged.
  const size_t lines = log_.Lines().size();
  sent = Send('a', ctx);
  EXPECT_EQ(Answer(sent.error), "");
  EXPECT_EQ(log_.Lines().size(), lines);
}

}  // namespace session_nudge_test
}  // namespace vantle::bus
