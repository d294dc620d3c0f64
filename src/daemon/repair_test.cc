// The bus repair on a real daemon with its journal, store and session records,
// a fake notification API, a clock that moves only when a test moves it and
// a scripted tmux controller: the claim abandonment reasons, the replay of
// pending journal operations, the release and requeue of abandoned claims,
// the filters, the dry runs and the start-up reconciliation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cloud/claim_operation.h"
#include "cloud/cloud_metadata.h"
#include "cloud/http_notification_client.h"
#include "core/ready_queue_signals.h"
#include "session/claim_abandonment.h"
#include "daemon/repair.h"
#include "session/runtime_command.h"
#include "session/session_records.h"
#include "store/bus_time.h"
#include "store/inbox.h"
#include "testing/fake_notification_api.h"
#include "testing/cloud_daemon_test.h"
#include "testing/local_bus_daemon.h"

namespace vantle::bus {
namespace repair_test {

using namespace std::chrono_literals;
using ::vantle::testing::Claim;
using ::vantle::testing::ClaimPath;
using ::vantle::testing::FakeNotificationAPI;
using ::vantle::testing::FakeReply;
using ::vantle::testing::Msg;
using ::vantle::testing::Ntf;
using ::vantle::testing::Op;
using ::vantle::testing::RecordedHTTPRequest;

// The owner-form holder that every ClaimRow defaults to and every Pending operation is begun for.
// The acked-by-other case differs from it only in this field.
const std::string kOwnerHolder = "owner:acme.worker";

// A success reply body naming c's claim and notification ids, used to answer a release.
std::string MutationReply(char c) { return ::vantle::testing::MutationReply(Claim(c), Ntf(c)); }

// A tmux controller whose session and pane answers the test sets.
class ScriptedRepairTmux : public TmuxController {
 public:
  // HasSession and PaneCurrentCommand read the scripted fields under this mutex.
  std::mutex mu;
  // A name absent from the map reads as an existing session, so only sessions a test sets to false
  // are gone.
  std::map<std::string, bool> sessions;  // name -> exists; absent: exists
  // Makes every HasSession call fail, which drives the error path of the locked abandonment check.
  bool hasSessionFails = false;
  // The command every pane reports. The default is the file name StandIn gives the runtime; the
  // AbandonmentReasons test switches it to "bash".
  std::string paneCommand = "claude";
  // Counts each HasSession call, failed ones included.
  int hasSessionCalls = 0;

  Result<bool> HasSession(const Context&, const std::string& session) override {
    std::lock_guard<std::mutex> lock(mu);
    ++hasSessionCalls;
    if (hasSessionFails) return Fail("tmux failed");
    auto it = sessions.find(session);
    return it == sessions.end() ? true : it->second;
  }
  Result<std::string> PaneCurrentCommand(const Context&, const std::string&) override {
    std::lock_guard<std::mutex> lock(mu);
    return paneCommand;
  }
  Result<std::string> CapturePane(const Context&, const std::string&, int) override { return refused(); }
  Status KillSession(const Context&, const std::string&) override { return refused(); }
  Status NewSession(const Context&, const TmuxNewSessionOptions&) override { return refused(); }
  Result<bool> PaneBelongsToSession(const Context&, const std::string&, const std::string&) override {
    return refused();
  }
  Result<std::string> PaneTarget(const Context&, const std::string&) override { return refused(); }
  Result<std::optional<std::string>> SessionEnvironment(const Context&, const std::string&,
                                                        const std::string&) override {
    return refused();
  }
  Status PasteText(const Context&, const std::string&, const std::string&) override { return refused(); }
  Status SendEnter(const Context&, const std::string&) override { return refused(); }
  Status SendLiteral(const Context&, const std::string&, const std::string&) override { return refused(); }

 private:
  // Every controller method the repair is not scripted for fails, so an unexpected call surfaces
  // as an error instead of a silent answer.
  static std::unexpected<Error> refused() { return Fail("not scripted"); }
};

// One claimed message as a test writes it.
struct ClaimRow {
  // Defaults give a cloud claim held by the owner with no lease and no session.
  std::string source = "vantle";
  std::string state = "claimed";
  std::string holder = kOwnerHolder;
  std::optional<Time> lease;  // unset: none
  // An empty session id also leaves the session scope columns NULL in InsertRow.
  std::string sessionID;      // "" : none
  std::string generation;     // "" : none
  std::string botName = "worker";
};

class RepairTest : public ::vantle::testing::CloudDaemonTest {
 protected:
  void ConfigureDaemon(DaemonOptions& options) override {
    CloudDaemonTest::ConfigureDaemon(options);
    // Dropping the client is how RepairWithoutClientTest reaches the "notification client is not
    // configured" outcome.
    if (!WithClient()) options.NotificationClient = nullptr;
    options.Tmux = tmux_;
  }
  virtual bool WithClient() const { return true; }

  // The test clock, which only moves when a test moves it, so Now() plus an offset gives
  // predictable leases.
  Time Now() const { return clock_->Now(); }

  // Writes message id of acme.worker with its recipient row.
  void InsertRow(const std::string& id, const ClaimRow& row) {
    // Rows are written straight into the store, bypassing the inbox API, while the bus mutex is
    // held.
    MutexLock bus(daemon_->messages.mu());
    Database& db = daemon_->messages.store()->db();
    // Binds each argument at its 1-based position, with nullopt bound as NULL; a prepare, bind or
    // step failure fails the test.
    auto exec = [&db](const std::string& sql, std::vector<std::optional<std::string>> args) {
      Result<Statement> stmt = db.Prepare(sql);
      ASSERT_TRUE(stmt) << stmt.error().message();
      for (size_t i = 0; i < args.size(); ++i) {
        ASSERT_TRUE(args[i] ? stmt->BindText(static_cast<int>(i + 1), *args[i])
                            : stmt->BindNull(static_cast<int>(i + 1)));
      }
      ASSERT_TRUE(stmt->StepAll());
    };
    // Maps an empty ClaimRow field to SQL NULL.
    auto opt = [](const std::string& s) {
      return s.empty() ? std::nullopt : std::optional<std::string>(s);
    };
    // Creation times follow the order of the calls.
    exec("INSERT INTO messages (id, source, kind, sender, profile, bot_name, body_format, "
         "body_content, refs_json, created_at, retention_bucket) VALUES (?, ?, "
         "'notification.mention', '@acme.bob', 'acme.worker', ?, 'markdown', 'body', '{}', ?, "
         "'default')",
         {id, row.source, row.botName, busTime(Now() + std::chrono::milliseconds(++rows_))});
    // The recipient row carries the delivery state, holder, lease and session columns the
    // abandonment checks read.
    exec("INSERT INTO message_recipients (message_id, profile, handle, delivery_state, "
         "claim_holder, lease_expires_at, session_id, session_scope_type, session_scope_id, "
         "session_generation) VALUES (?, 'acme.worker', 'acme.worker', ?, ?, ?, ?, ?, ?, ?)",
         {id, row.state, opt(row.holder), row.lease ? std::optional(busTime(*row.lease)) : std::nullopt,
          opt(row.sessionID), row.sessionID.empty() ? std::nullopt : std::optional<std::string>("profile"),
          row.sessionID.empty() ? std::nullopt : std::optional<std::string>("acme.worker"),
          opt(row.generation)});
  }

  // Writes the private metadata that ties Msg(c) to Claim(c) and Ntf(c), the link a cloud release
  // or replay needs.
  void WriteMetadata(char c) { CloudDaemonTest::WriteMetadata(Msg(c), Claim(c), Ntf(c)); }

  // A claimed cloud message c with metadata, held by the owner.
  std::string CloudClaim(char c, Time lease, bool metadata = true) {
    // Passing metadata=false leaves the claim without metadata, the case that ends as
    // private_metadata_unavailable.
    ClaimRow row;
    row.lease = lease;
    InsertRow(Msg(c), row);
    if (metadata) WriteMetadata(c);
    return Msg(c);
  }

  // A session of acme.worker's bot "worker" in state, with a pinned
  // stand-in runtime, its tmux session "vantle-repair-<tag>".
  SessionRecord Session(const std::string& tag, const std::string& state = "alive",
                        const std::string& bot = "worker") {
    SessionRegistration r;
    r.Profile = "acme.worker";
    r.BotName = bot;
    r.ScopeType = "profile";
    r.ScopeID = "acme.worker";
    r.SessionName = "vantle-repair-" + tag;
    r.PaneTarget = r.SessionName + ":0.0";
    r.State = state;
    // On a failed registration the test is marked failed and an empty record is returned.
    Result<SessionRecord> record = RegisterSession(paths_, r);
    EXPECT_TRUE(record) << record.error().message();
    if (!record) return {};
    Result<ResolvedRuntimeCommand> pinned = resolveRuntimeCommandPath(StandIn());
    EXPECT_TRUE(pinned) << pinned.error().message();
    if (pinned) {
      record->RuntimeCommandPath = pinned->commandPath;
      record->RuntimePath = pinned->executable;
    }
    // The record is rewritten so it carries the pinned runtime paths.
    EXPECT_TRUE(WriteSessionRecord(paths_, *record));
    return *record;
  }

  std::string StandIn() {
    const std::string dir = tmp_.Join("bin");
    if (!::vantle::testing::PathExists(dir)) {
      EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0);
      EXPECT_EQ(::mkdir(tmp_.Join("runtime-log").c_str(), 0700), 0);
      ::vantle::testing::WriteStandInRuntime(dir + "/claude", tmp_.Join("runtime-log"));
    }
    return dir + "/claude";
  }

  // A claimed cloud message c held by session with a lease 10 minutes ahead.
  std::string SessionClaim(char c, const SessionRecord& session, const std::string& source = "vantle") {
    ClaimRow row;
    row.source = source;
    row.lease = Now() + 10min;
    // The holder takes the form "session:<id>:<generation>" and matches the row's session columns,
    // the shape the session checks compare.
    row.holder = "session:" + session.SessionID + ":" + session.Generation;
    row.sessionID = session.SessionID;
    row.generation = session.Generation;
    InsertRow(Msg(c), row);
    // Only a cloud-source claim gets metadata; a local message has none.
    if (source == "vantle") WriteMetadata(c);
    return Msg(c);
  }

  // The requests to claim c's action path.
  std::vector<RecordedHTTPRequest> Requests(char c, const std::string& action) {
    return RequestsTo(ClaimPath(Claim(c), action));
  }

  // messages.repair over the socket: its actions, or null on an error reply.
  nlohmann::json Repair(bool dryRun, const nlohmann::json& extra = nlohmann::json::object()) {
    // dry_run overrides any value in extra.
    nlohmann::json params = extra;
    params["dry_run"] = dryRun;
    nlohmann::json result = ResultOf(Call("messages.repair", params));
    // An error reply yields null, which never equals the arrays the tests expect.
    if (!result.is_object()) return nullptr;
    EXPECT_EQ(result["dry_run"], dryRun);
    return result["actions"];
  }

  // The action about message id (the first), or null.
  static nlohmann::json ActionFor(const nlohmann::json& actions, const std::string& id) {
    for (const nlohmann::json& a : actions) {
      // An action without a message_id compares as "", so it never matches a real id.
      if (a.value("message_id", "") == id) return a;
    }
    return nullptr;
  }

  // Drops the last five characters, so "x.json" becomes "x".
  std::string OpStem(const std::string& file) { return file.substr(0, file.size() - 5); }

  // Every file under the bus directory's journal, metadata and sessions,
  // with its content, and every delivery row: what a dry run must not change.
  std::map<std::string, std::string> Snapshot() {
    // Files are keyed by path with their content. Each delivery row becomes a key
    // "row:id|state|holder|lease", so any change to those columns changes the map.
    std::map<std::string, std::string> out;
    for (const std::string& dir : {paths_.OpsPending, paths_.OpsDone, paths_.Sessions}) {
      // A missing directory ends its iteration through ec instead of throwing.
      std::error_code ec;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
        if (entry.is_regular_file()) {
          out[entry.path().string()] = ::vantle::testing::ReadFileOrEmpty(entry.path().string());
        }
      }
    }
    MutexLock bus(daemon_->messages.mu());
    Result<Statement> stmt = daemon_->messages.store()->db().Prepare(
        "SELECT message_id || '|' || delivery_state || '|' || IFNULL(claim_holder, '') || '|' || "
        "IFNULL(lease_expires_at, '') FROM message_recipients ORDER BY message_id");
    EXPECT_TRUE(stmt);
    // The loop ends on a step error or after the last row.
    while (stmt) {
      Result<bool> row = stmt->Step();
      if (!row || !*row) break;
      out["row:" + stmt->ColumnText(0).value_or("")] = "";
    }
    return out;
  }

  ClaimOperationSelector Selector(char c, const std::string& operation, Duration ttl = 0ms,
                                  const std::string& reason = "") {
    // The zero ttl default suits operations without a lease, and the empty reason means no release
    // reason.
    return ClaimOperationSelector{operation, "acme.worker", Msg(c), Claim(c), Ntf(c), ttl, reason};
  }
  CloudNotificationClaimOperation Pending(char c, const std::string& operation,
                                          const std::string& holder, Duration ttl = 0ms) {
    // Each operation is begun with id Op(c) at a zero Time. A failure is recorded and a default
    // operation is returned.
    Result<ClaimOperationBegin> begun = BeginCloudNotificationClaimOperationForHolder(
        paths_, Selector(c, operation, ttl), holder, Op(c), Time{});
    EXPECT_TRUE(begun) << begun.error().message();
    return begun.value_or(ClaimOperationBegin{}).Operation;
  }

  // Shared with the daemon through ConfigureDaemon, so the scripted answers a test sets are the
  // ones the repair sees.
  std::shared_ptr<ScriptedRepairTmux> tmux_ = std::make_shared<ScriptedRepairTmux>();
  // Each InsertRow increments this, so creation times are Now()+1ms, +2ms and so on in insertion
  // order.
  int rows_ = 0;
};

TEST_F(RepairTest, AbandonmentReasons) {
  const SessionRecord alive = Session("alive");
  const SessionRecord starting = Session("starting", "starting");
  const SessionRecord dead = Session("dead", "dead");
  const SessionRecord stale = Session("stale", "stale");
  const SessionRecord gone = Session("gone");
  // The basic check never asks tmux, so this case is abandoned only by the locked check.
  tmux_->sessions[gone.SessionName] = false;
  SessionRecord unpinned = Session("unpinned");
  // With the runtime paths cleared and rewritten, only the locked check reports runtime_untrusted.
  unpinned.RuntimePath.clear();
  unpinned.RuntimeCommandPath.clear();
  ASSERT_TRUE(WriteSessionRecord(paths_, unpinned));
  // A record naming another capability path fails the record's own
  // validation, so it reads as no session at all.
  SessionRecord moved = Session("moved");
  moved.CapabilityFile = paths_.Home + "/elsewhere.cap";
  ASSERT_TRUE(WriteSessionRecord(paths_, moved));
  // The capability file is overwritten below with content that is not a token.
  const SessionRecord badToken = Session("badtoken");
  ::vantle::testing::WriteFileOrDie(badToken.CapabilityFile, "not-a-capability\n", 0600);
  const SessionRecord noCapability = Session("nocap");
  // Removing the capability file yields session_capability_unavailable in both checks.
  ASSERT_EQ(::unlink(noCapability.CapabilityFile.c_str()), 0);
  const SessionRecord sharedCapability = Session("sharedcap");
  // Mode 0640 makes the capability group-readable, which both checks reject.
  ASSERT_EQ(::chmod(sharedCapability.CapabilityFile.c_str(), 0640), 0);

  // Builds a claimed cloud message held by the owner with a lease 10 minutes ahead, tied to
  // session s when one is given.
  auto envelope = [&](const SessionRecord* s, const std::string& source = "vantle") {
    MessageEnvelope m;
    m.ID = Msg('z');
    m.Source = source;
    m.Profile = "acme.worker";
    m.BotName = "worker";
    m.Delivery.State = "claimed";
    m.Delivery.ClaimHolder = kOwnerHolder;
    m.Delivery.LeaseExpiresAt = busTime(Now() + 10min);
    if (s != nullptr) {
      m.Delivery.SessionID = s->SessionID;
      m.Delivery.SessionGeneration = s->Generation;
    }
    return m;
  };
  MessageEnvelope expired = envelope(&alive);
  expired.Delivery.LeaseExpiresAt = busTime(Now() - 1s);
  MessageEnvelope ownerExpired = envelope(nullptr);
  // An owner claim with no lease counts as expired, not as healthy.
  ownerExpired.Delivery.LeaseExpiresAt.reset();
  MessageEnvelope noGeneration = envelope(&alive);
  // Removing only the generation yields session_generation_mismatch rather than
  // session_unavailable.
  noGeneration.Delivery.SessionGeneration.reset();
  MessageEnvelope otherBot = envelope(&alive);
  otherBot.BotName = "quill";
  MessageEnvelope missing = envelope(&alive);
  // A well-formed session id that no record carries.
  missing.Delivery.SessionID = "sess_" + std::string(24, 'x');

  struct Case {
    std::string name;
    MessageEnvelope message;
    std::string basic;   // the basic check's reason ("" not abandoned)
    std::string locked;  // the locked check's
  };
  // The columns differ in only a few rows. A stale cloud session, a gone tmux session and an
  // unpinned runtime are judged differently by the locked check; a stale local session is not.
  const std::vector<Case> cases = {
      {"alive and healthy", envelope(&alive), "", ""},
      {"owner claim, running lease", envelope(nullptr), "", ""},
      {"expired lease", expired, "lease_expired", "lease_expired"},
      {"owner claim, no lease", ownerExpired, "lease_expired", "lease_expired"},
      {"missing record", missing, "session_unavailable", "session_unavailable"},
      {"starting", envelope(&starting), "session_not_alive", "session_not_alive"},
      {"dead", envelope(&dead), "session_not_alive", "session_not_alive"},
      {"stale cloud", envelope(&stale), "session_not_alive", "tmux_session_missing"},
      {"stale local", envelope(&stale, "local"), "session_not_alive", "session_not_alive"},
      {"other bot", otherBot, "session_bot_mismatch", "session_bot_mismatch"},
      {"no generation", noGeneration, "session_generation_mismatch", "session_generation_mismatch"},
      {"capability elsewhere", envelope(&moved), "session_unavailable", "session_unavailable"},
      {"capability missing", envelope(&noCapability), "session_capability_unavailable",
       "session_capability_unavailable"},
      {"capability not private", envelope(&sharedCapability), "session_capability_unavailable",
       "session_capability_unavailable"},
      {"capability not a token", envelope(&badToken), "session_capability_unavailable",
       "session_capability_unavailable"},
      {"tmux session gone", envelope(&gone), "", "tmux_session_missing"},
      {"runtime not resolvable", envelope(&unpinned), "", "runtime_untrusted"},
  };
  // The locked check runs with the sessions and bus mutexes held, taken in this order.
  MutexLock session(daemon_->sessions.mu());
  MutexLock bus(daemon_->messages.mu());
  for (const Case& c : cases) {
    // The basic check reads records under paths_ and never calls the tmux controller.
    ClaimAbandonment basic = claimAbandonmentReason(Now(), paths_, c.message);
    EXPECT_EQ(basic.reason, c.basic) << c.name;
    EXPECT_EQ(basic.abandoned, !c.basic.empty()) << c.name;
    // The recover flag changes no expected reason for these cases, so both values must agree.
    for (bool recover : {true, false}) {
      Result<ClaimAbandonment> locked =
          claimAbandonmentReasonLocked(daemon_->sessions, Now(), true, recover, c.message);
      ASSERT_TRUE(locked) << c.name << ": " << locked.error().message();
      EXPECT_EQ(locked->reason, c.locked) << c.name;
      EXPECT_EQ(locked->abandoned, !c.locked.empty()) << c.name;
    }
  }

  // A pane that runs another command is no reason: the check does not wait.
  tmux_->paneCommand = "bash";
  // Run with paneCommand set to "bash", the check still reports the session as not abandoned.
  Result<ClaimAbandonment> busy = claimAbandonmentReasonLocked(daemon_->sessions, Now(), true, true, envelope(&alive));
  ASSERT_TRUE(busy);
  EXPECT_FALSE(busy->abandoned);

  // A failing tmux check: an error with the report flag, else not abandoned.
  tmux_->hasSessionFails = true;
  // With HasSession failing and the report flag true, the check returns an error; with the flag
  // false, the claim is not abandoned. Both hold for each recover value.
  for (bool recover : {true, false}) {
    Result<ClaimAbandonment> reported =
        claimAbandonmentReasonLocked(daemon_->sessions, Now(), true, recover, envelope(&alive));
    ASSERT_FALSE(reported);
    EXPECT_EQ(reported.error().message(), "could not inspect tmux session");
    Result<ClaimAbandonment> quiet =
        claimAbandonmentReasonLocked(daemon_->sessions, Now(), false, recover, envelope(&alive));
    ASSERT_TRUE(quiet);
    EXPECT_FALSE(quiet->abandoned);
  }
}

TEST_F(RepairTest, AbandonedClaimsAreReleasedOrRequeued) {
  // a: expired lease, released at the service.
  const std::string a = CloudClaim('a', Now() - 1min);
  api_.SetReply(ClaimPath(Claim('a'), "release"), FakeReply{.Body = MutationReply('a')});
  // b: expired lease, the release refused.
  const std::string b = CloudClaim('b', Now() - 1min);
  // A refused release still clears b locally, as release_message with a terminal-failure reason.
  api_.SetReply(ClaimPath(Claim('b'), "release"), FakeReply{.Status = 404, .Body = R"({"code":"not_found"})"});
  // c: a dead session.
  const std::string c = SessionClaim('c', Session("dead", "dead"));
  api_.SetReply(ClaimPath(Claim('c'), "release"), FakeReply{.Body = MutationReply('c')});
  // d: an alive session whose tmux session is gone.
  const SessionRecord gone = Session("gone");
  tmux_->sessions[gone.SessionName] = false;
  const std::string d = SessionClaim('d', gone);
  // e: an alive session of another bot.
  const SessionRecord quill = Session("quill", "alive", "quill");
  const std::string e = SessionClaim('e', quill);
  // f: a local message with a running lease and no session record.
  ClaimRow local;
  local.source = "local";
  local.lease = Now() + 10min;
  // A session-form holder whose id has no record, on a local message, so the session_unavailable
  // requeue needs neither service nor metadata.
  local.holder = "session:sess_" + std::string(24, 'm') + ":gen_" + std::string(20, 'n');
  local.sessionID = "sess_" + std::string(24, 'm');
  local.generation = "gen_" + std::string(20, 'n');
  InsertRow(Msg('f'), local);
  // g: an expired cloud claim without metadata.
  const std::string g = CloudClaim('g', Now() - 1min, false);
  // h: a healthy session's claim stays.
  const std::string h = SessionClaim('h', Session("healthy"));

  // A wait on the profile's ready queue (a main runtime's on the wake socket).
  auto waitOnQueue = [&] {
    // The subscription cancels woken when the profile's ready queue is signalled; keeping it alive
    // keeps the wait registered.
    auto [woken, wake] = WithCancel(Context::Background());
    return std::make_pair(
        woken, std::make_unique<ReadyQueueSignals::Subscription>(
                   daemon_->messages.readyQueueSignals(), "acme.worker", "worker", wake));
  };
  auto [woken, waiting] = waitOnQueue();
  nlohmann::json actions = Repair(false);
  ASSERT_TRUE(actions.is_array());
  // Seven actions, one for each of a through g; h's healthy claim produces none.
  ASSERT_EQ(actions.size(), 7u) << actions.dump(2);
  // Among the requeued messages are d, e and f, and their requeue signals the ready queue.
  EXPECT_TRUE(woken.Done()) << "the requeues end it";

  nlohmann::json done = ActionFor(actions, a);
  EXPECT_EQ(done["action"], "complete_op");
  EXPECT_EQ(done["to_state"], "done");
  EXPECT_EQ(done["from_state"], "pending");
  EXPECT_EQ(done["reason"], "lease_expired");
  const std::string opA = done["op_id"];
  // The archived operation keeps the abandonment reason it was begun with.
  EXPECT_EQ(ReadOp(paths_.OpsDone, opA)["release_reason"], "lease_expired");
  EXPECT_EQ(Message(a).Delivery.State, "released");

  nlohmann::json refused = ActionFor(actions, b);
  EXPECT_EQ(refused["action"], "release_message");
  EXPECT_EQ(refused["from_state"], "claimed");
  EXPECT_EQ(refused["to_state"], "released");
  EXPECT_EQ(refused["reason"], "terminal notification operation failed; expired local claim cleared");
  // The refused release still names the operation it tried.
  EXPECT_TRUE(refused.contains("op_id"));
  EXPECT_EQ(Message(b).Delivery.State, "released");

  nlohmann::json deadRelease = ActionFor(actions, c);
  EXPECT_EQ(deadRelease["action"], "complete_op");
  EXPECT_EQ(deadRelease["reason"], "session_not_alive");
  EXPECT_EQ(ReadOp(paths_.OpsDone, deadRelease["op_id"])["release_reason"], "session_not_alive");

  nlohmann::json requeued = ActionFor(actions, d);
  EXPECT_EQ(requeued, (nlohmann::json{{"action", "requeue_message"}, {"message_id", d},
                                      {"from_state", "claimed"}, {"to_state", "unclaimed"},
                                      {"reason", "tmux_session_missing"}}));
  MessageEnvelope dAfter = Message(d);
  EXPECT_EQ(dAfter.Delivery.State, "unclaimed");
  // A requeue for a missing tmux session keeps the lease, whereas the local f loses its lease
  // below. No release is sent for d, and its session record is marked stale.
  EXPECT_TRUE(dAfter.Delivery.LeaseExpiresAt.has_value());
  EXPECT_TRUE(Requests('d', "release").empty());
  EXPECT_EQ(ReadSessionRecord(paths_, gone.SessionID)->State, "stale");

  EXPECT_EQ(ActionFor(actions, e)["reason"], "session_bot_mismatch");
  EXPECT_EQ(ActionFor(actions, e)["action"], "requeue_message");
  EXPECT_EQ(ReadSessionRecord(paths_, quill.SessionID)->State, "stale");
  EXPECT_EQ(Message(e).Delivery.State, "unclaimed");

  nlohmann::json localAction = ActionFor(actions, Msg('f'));
  EXPECT_EQ(localAction["action"], "requeue_message");
  EXPECT_EQ(localAction["reason"], "session_unavailable");
  EXPECT_EQ(Message(Msg('f')).Delivery.State, "unclaimed");
  // Unlike d, the local requeue clears the lease.
  EXPECT_FALSE(Message(Msg('f')).Delivery.LeaseExpiresAt.has_value());

  nlohmann::json quarantined = ActionFor(actions, g);
  EXPECT_EQ(quarantined, (nlohmann::json{{"action", "release_message"}, {"message_id", g},
                                         {"from_state", "claimed"}, {"to_state", "released"},
                                         {"reason", "private_metadata_unavailable"}}));
  // The quarantine of g is purely local: no release request is sent.
  EXPECT_TRUE(Requests('g', "release").empty());

  EXPECT_TRUE(ActionFor(actions, h).is_null());
  EXPECT_EQ(Message(h).Delivery.State, "claimed");
  // No operation is left pending: each release begun this run was completed.
  EXPECT_TRUE(OpFiles(paths_.OpsPending).empty());

  // Nothing is left to do.
  auto [idle, stillWaiting] = waitOnQueue();
  // A second run finds nothing, and the empty run does not signal the queue.
  EXPECT_EQ(Repair(false), nlohmann::json::array());
  EXPECT_FALSE(idle.Done());
}

TEST_F(RepairTest, PendingOperationsReplay) {
  // a: a renew without metadata is dropped.
  ClaimRow claimed;
  claimed.lease = Now() + 10min;
  InsertRow(Msg('a'), claimed);
  // A renew with a 60 s ttl on a claim that has no metadata.
  Pending('a', "renew", kOwnerHolder, 60s);
  // b: an ack already acked by the same holder; c: by another holder.
  ClaimRow acked = claimed;
  acked.state = "acked";
  InsertRow(Msg('b'), acked);
  WriteMetadata('b');
  Pending('b', "ack", kOwnerHolder);
  ClaimRow ackedByOther = acked;
  ackedByOther.holder = "owner:acme.other";
  InsertRow(Msg('c'), ackedByOther);
  WriteMetadata('c');
  // b and c differ only in the row's holder, which decides between done and replay.
  Pending('c', "ack", kOwnerHolder);
  // d: a release of a message requeued locally (unclaimed, lease kept) that
  // is still claimed-looking to nobody: it cannot be replayed safely.
  ClaimRow requeued = claimed;
  requeued.state = "unclaimed";
  requeued.holder = "";
  InsertRow(Msg('d'), requeued);
  WriteMetadata('d');
  // The row is unclaimed with its lease kept and no holder, which the local check refuses to
  // replay.
  Pending('d', "release", kOwnerHolder);
  // e: a declined duplicate release without metadata, for a message whose
  // expired claim the second pass still releases.
  ClaimRow expiredRow = claimed;
  expiredRow.lease = Now() - 1min;
  InsertRow(Msg('e'), expiredRow);
  // The declined duplicate carries claim and notification ids of its own; only the fake reply
  // below knows them.
  Result<ClaimOperationBegin> declined = BeginDeclinedDuplicateCloudNotificationReleaseOperation(
      paths_, "acme.worker", Msg('e'), "clm_dup", "ntf_dup", Time{});
  ASSERT_TRUE(declined);
  api_.SetReply(ClaimPath("clm_dup", "release"),
                FakeReply{.Body = R"({"ok":true,"claim_id":"clm_dup","notification_id":"ntf_dup"})"});
  // f: a renew of a claimed message with metadata is sent and applied.
  InsertRow(Msg('f'), claimed);
  WriteMetadata('f');
  Pending('f', "renew", kOwnerHolder, 60s);
  // After the replay, both the delivery row and the metadata must carry this lease.
  const std::string renewedLease = busTime(Now() + 30min);
  api_.SetReply(ClaimPath(Claim('f'), "renew"),
                FakeReply{.Body = nlohmann::json{{"claim_id", Claim('f')},
                                                 {"notification_id", Ntf('f')},
                                                 {"claimed_at", busTime(Now())},
                                                 {"lease_expires_at", renewedLease}}
                                      .dump()});

  // Two dry runs must agree, leave every journal file, session file and delivery row unchanged,
  // and send nothing.
  const std::map<std::string, std::string> before = Snapshot();
  nlohmann::json dry = Repair(true);
  EXPECT_EQ(Repair(true), dry);
  EXPECT_EQ(Snapshot(), before);
  EXPECT_TRUE(api_.Requests().empty());

  nlohmann::json actions = Repair(false);
  ASSERT_TRUE(actions.is_array()) << actions;
  auto opAction = [&](char c) {
    for (const nlohmann::json& a : actions) {
      if (a.value("op_id", "") == Op(c)) return a;
    }
    return nlohmann::json();
  };
  // Every pending-operation action reports from_state "pending".
  auto expect = [](const nlohmann::json& got, const std::string& action, const std::string& to,
                   const std::string& reason) {
    EXPECT_EQ(got.value("action", ""), action) << got;
    EXPECT_EQ(got.value("to_state", ""), to) << got;
    EXPECT_EQ(got.value("reason", ""), reason) << got;
    EXPECT_EQ(got.value("from_state", ""), "pending") << got;
  };
  expect(opAction('a'), "complete_op", "removed", "pending renew cannot replay without private metadata");
  expect(opAction('b'), "complete_op", "done", "local delivery already reflects operation");
  expect(opAction('c'), "replay_op", "", "local delivery claim holder does not match pending operation");
  expect(opAction('d'), "replay_op", "", "local delivery cannot safely replay operation");
  expect(opAction('f'), "complete_op", "done", "pending notification operation replayed");
  nlohmann::json declinedAction = ActionFor(actions, Msg('e'));
  EXPECT_EQ(declinedAction["op_id"], declined->Operation.OpID);
  expect(declinedAction, "complete_op", "done", "declined duplicate notification lease released");

  // The dry run predicted the sends and matched the rest.
  auto dryFor = [&](const std::string& opID) {
    for (const nlohmann::json& a : dry) {
      if (a.value("op_id", "") == opID) return a;
    }
    return nlohmann::json();
  };
  // Outcomes decided locally match between the dry and real runs. Operations that would be sent
  // differ only in reason: the dry run reports "requires replay" or "requires release", while the
  // real run reports what was done.
  EXPECT_EQ(dryFor(Op('a')), opAction('a'));
  EXPECT_EQ(dryFor(Op('b')), opAction('b'));
  EXPECT_EQ(dryFor(Op('c')), opAction('c'));
  EXPECT_EQ(dryFor(Op('f'))["reason"], "pending notification operation requires replay");
  EXPECT_EQ(dryFor(declined->Operation.OpID)["reason"],
            "declined duplicate notification lease requires release");

  // Operations settled or refused locally never reach the service.
  EXPECT_TRUE(Requests('b', "ack").empty());
  EXPECT_TRUE(Requests('c', "ack").empty());
  EXPECT_TRUE(Requests('d', "release").empty());
  ASSERT_EQ(Requests('f', "renew").size(), 1u);
  // The replayed renew uses its op id as the idempotency key.
  EXPECT_EQ(Requests('f', "renew")[0].Header("Idempotency-Key"), Op('f'));
  EXPECT_EQ(Message(Msg('f')).Delivery.LeaseExpiresAt, renewedLease);
  Result<PrivateCloudMessageMetadata> renewed = ReadPrivateCloudMessageMetadata("acme.worker", Msg('f'), paths_);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->LeaseExpiresAt, renewedLease);

  // The declined release blocked nothing: e's expired claim without
  // metadata was quarantined in the same run.
  bool quarantined = false;
  // e also gets a release_message in the same run, which shows the declined release did not block
  // it.
  for (const nlohmann::json& a : actions) {
    if (a.value("message_id", "") == Msg('e') && a["action"] == "release_message") {
      quarantined = a["reason"] == "private_metadata_unavailable";
    }
  }
  EXPECT_TRUE(quarantined) << actions.dump(2);
  EXPECT_EQ(Message(Msg('e')).Delivery.State, "released");
  EXPECT_EQ(Message(Msg('b')).Delivery.State, "acked");

  // c and d stay pending, untouched (no attempt counted).
  EXPECT_EQ(OpFiles(paths_.OpsPending), (std::vector<std::string>{Op('c') + ".json", Op('d') + ".json"}));
  // Zero attempts: c and d were refused before any send.
  EXPECT_EQ(ReadOp(paths_.OpsPending, Op('c'))["attempts"], 0);
  EXPECT_EQ(ReadOp(paths_.OpsPending, Op('d'))["attempts"], 0);
}

TEST_F(RepairTest, UncertainReleaseStaysPendingAndBlocksItsMessage) {
  const std::string a = CloudClaim('a', Now() - 1min);
  // A 503 leaves the release's outcome unknown to the repair.
  api_.SetReply(ClaimPath(Claim('a'), "release"), FakeReply{.Status = 503});

  nlohmann::json first = Repair(false);
  ASSERT_EQ(first.size(), 1u) << first;
  EXPECT_EQ(first[0]["action"], "replay_op");
  EXPECT_EQ(first[0]["reason"], "notification operation result remains uncertain");
  const std::string opID = first[0]["op_id"];
  // The uncertain release stays pending with one attempt counted and its abandonment reason kept,
  // and the message stays claimed.
  nlohmann::json pending = ReadOp(paths_.OpsPending, opID);
  EXPECT_EQ(pending["attempts"], 1);
  EXPECT_EQ(pending["release_reason"], "lease_expired");
  EXPECT_EQ(Message(a).Delivery.State, "claimed");

  // The next run replays it first and leaves the message out of its second
  // pass: no second release is begun.
  nlohmann::json second = Repair(false);
  // The pending replay blocks a's claimed pass, so the second run begins no new release and only
  // counts a second attempt.
  ASSERT_EQ(second.size(), 1u) << second;
  EXPECT_EQ(second[0]["op_id"], opID);
  EXPECT_EQ(ReadOp(paths_.OpsPending, opID)["attempts"], 2);
  EXPECT_EQ(OpFiles(paths_.OpsPending).size(), 1u);

  // A filter by op id never looks at claimed messages; by another message
  // id it leaves the operation alone.
  api_.SetReply(ClaimPath(Claim('a'), "release"), FakeReply{.Body = MutationReply('a')});
  // b is another expired claim, added so the filters can be shown to leave it alone.
  const std::string b = CloudClaim('b', Now() - 1min);
  // A message filter for z matches neither a's operation nor b.
  EXPECT_EQ(Repair(false, {{"message_id", Msg('z')}}), nlohmann::json::array());
  // The op-id filter replays only a's operation, and b stays claimed.
  nlohmann::json byOp = Repair(false, {{"op_id", opID}});
  ASSERT_EQ(byOp.size(), 1u) << byOp;
  EXPECT_EQ(byOp[0]["action"], "complete_op");
  // Only the release begun for an abandoned claim reports its abandonment
  // reason; a later replay of it reports its own.
  EXPECT_EQ(byOp[0]["reason"], "pending notification operation replayed");
  EXPECT_EQ(Message(b).Delivery.State, "claimed");
  EXPECT_EQ(Message(a).Delivery.State, "released");
}

TEST_F(RepairTest, FailingTmuxCheckStopsOnlyTheRequestedRepair) {
  const std::string a = SessionClaim('a', Session("alive"));
  tmux_->hasSessionFails = true;

  // Start-up reconciliation treats a failing tmux check as not abandoned, so it reports nothing
  // and the claim stays.
  Result<std::vector<RepairAction>> startup = reconcileStartup(*daemon_, Context::Background());
  ASSERT_TRUE(startup) << startup.error().message();
  EXPECT_TRUE(startup->empty());
  EXPECT_EQ(Message(a).Delivery.State, "claimed");

  // The requested real run fails, while the daemon's dry run returns no actions and no error.
  ExpectError(Call("messages.repair", {{"dry_run", false}}), "UPSTREAM_ERROR", "repair failed", true);
  EXPECT_EQ(Repair(true), nlohmann::json::array());
  EXPECT_EQ(Message(a).Delivery.State, "claimed");
}

TEST_F(RepairTest, UnreadableJournalFailsEveryRun) {
  CloudClaim('a', Now() + 10min);
  Pending('a', "ack", kOwnerHolder);
  const std::string pending = paths_.OpsPending + "/" + Op('a') + ".json";
  // With a second hard link to the pending file, every kind of run below fails: start-up, the real
  // and dry socket runs, and the daemonless dry run.
  ASSERT_EQ(::link(pending.c_str(), tmp_.Join("second-link").c_str()), 0);

  EXPECT_FALSE(reconcileStartup(*daemon_, Context::Background()));
  ExpectError(Call("messages.repair", {{"dry_run", false}}), "UPSTREAM_ERROR", "repair failed", true);
  ExpectError(Call("messages.repair", {{"dry_run", true}}), "UPSTREAM_ERROR", "repair failed", true);
  // The daemonless dry run is called with the bus mutex held.
  MutexLock bus(daemon_->messages.mu());
  EXPECT_FALSE(BusRepairDryRunWithFilter(Context::Background(), *daemon_->messages.store(), "", "", paths_));
}

TEST_F(RepairTest, DaemonlessDryRunUsesTheBasicReasons) {
  // a: expired cloud claim with metadata; b: without; c: a local claim of a
  // missing session; d: its ack pending, which blocks it; e: a tmux session
  // gone, which only the daemon sees.
  CloudClaim('a', Now() - 1min);
  CloudClaim('b', Now() - 1min, false);
  ClaimRow local;
  local.source = "local";
  local.lease = Now() + 10min;
  local.sessionID = "sess_" + std::string(24, 'm');
  local.generation = "gen_" + std::string(20, 'n');
  InsertRow(Msg('c'), local);
  CloudClaim('d', Now() - 1min);
  // d's pending ack blocks d, so d appears once, as that operation's replay.
  Pending('d', "ack", kOwnerHolder);
  const SessionRecord gone = Session("gone");
  tmux_->sessions[gone.SessionName] = false;
  SessionClaim('e', gone);

  // Starts as an empty vector so it can be assigned inside the locked block.
  Result<std::vector<RepairAction>> actions = std::vector<RepairAction>{};
  {
    MutexLock bus(daemon_->messages.mu());
    actions = BusRepairDryRunWithFilter(Context::Background(), *daemon_->messages.store(), "", "", paths_);
  }
  ASSERT_TRUE(actions) << actions.error().message();
  // Round-tripping through JSON lets the actions be compared as values.
  const nlohmann::json got = nlohmann::json::parse(repairActionsJSON(*actions).dump());
  // Pending operations come first, then claimed messages in insertion order. e is missing because
  // the basic reasons never ask tmux.
  const nlohmann::json want = nlohmann::json::parse(R"([
    {"action": "replay_op", "message_id": ")" + Msg('d') + R"(", "op_id": ")" + Op('d') +
                                                    R"(", "from_state": "pending",
     "reason": "pending notification operation requires replay"},
    {"action": "replay_op", "message_id": ")" + Msg('a') + R"(", "from_state": "claimed",
     "reason": "cloud claim needs release during startup reconciliation"},
    {"action": "release_message", "message_id": ")" + Msg('b') + R"(", "from_state": "claimed",
     "to_state": "released", "reason": "private_metadata_unavailable"},
    {"action": "requeue_message", "message_id": ")" + Msg('c') + R"(", "from_state": "claimed",
     "to_state": "unclaimed", "reason": "session_unavailable"}])");
  EXPECT_EQ(got, want) << got.dump(2);

  // The daemon's own dry run adds the tmux check.
  nlohmann::json daemonDry = Repair(true);
  // The daemon's dry run appends e's tmux_session_missing requeue last.
  ASSERT_EQ(daemonDry.size(), 5u) << daemonDry.dump(2);
  EXPECT_EQ(daemonDry[4], (nlohmann::json{{"action", "requeue_message"}, {"message_id", Msg('e')},
                                          {"from_state", "claimed"}, {"to_state", "unclaimed"},
                                          {"reason", "tmux_session_missing"}}));
}

// Without a notification client, and for a profile that is not loaded, the
// operation stays pending and no attempt is counted.
class RepairWithoutClientTest : public RepairTest {
 protected:
  // Turns off the notification client through ConfigureDaemon.
  bool WithClient() const override { return false; }
};

TEST_F(RepairWithoutClientTest, PendingOperationsWaitForAClient) {
  CloudClaim('a', Now() + 10min);
  // The ack cannot be sent without a client, so no attempt is counted and the message stays
  // claimed.
  Pending('a', "ack", kOwnerHolder);
  nlohmann::json actions = Repair(false);
  ASSERT_EQ(actions.size(), 1u) << actions;
  EXPECT_EQ(actions[0]["action"], "replay_op");
  EXPECT_EQ(actions[0]["reason"], "notification client is not configured");
  EXPECT_EQ(ReadOp(paths_.OpsPending, Op('a'))["attempts"], 0);
  EXPECT_EQ(Message(Msg('a')).Delivery.State, "claimed");
}

TEST_F(RepairTest, PendingOperationOfAnUnloadedProfileWaits) {
  // acme.ghost is not a loaded profile, so its release waits, counts no attempt and sends no
  // request.
  Result<ClaimOperationBegin> begun = BeginDeclinedDuplicateCloudNotificationReleaseOperation(
      paths_, "acme.ghost", Msg('a'), Claim('a'), Ntf('a'), Time{});
  ASSERT_TRUE(begun);
  nlohmann::json actions = Repair(false);
  ASSERT_EQ(actions.size(), 1u) << actions;
  EXPECT_EQ(actions[0]["reason"], "notification profile is not loaded");
  EXPECT_EQ(ReadOp(paths_.OpsPending, begun->Operation.OpID)["attempts"], 0);
  EXPECT_TRUE(api_.Requests().empty());
}

}  // namespace repair_test
}  // namespace vantle::bus
