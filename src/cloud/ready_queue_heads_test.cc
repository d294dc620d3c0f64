#include "cloud/ready_queue_heads.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "cloud/cloud_metadata.h"
#include "store/bus_time.h"
#include "core/diagnostics.h"
#include "home/log.h"
#include "home/paths.h"
#include "store/store.h"
#include "testing/brain_mirror.h"
#include "testing/capture_log_writer.h"
#include "testing/forwarding_cloud_sessions.h"
#include "testing/temp_dir.h"
#include "testing/message_rows.h"
#include "testing/kestrune_task_refs.h"

namespace vantle::bus {
namespace ready_queue_heads_test {

using std::chrono::minutes;
using ::vantle::testing::TempDir;

constexpr char kProfile[] = "acme.worker";
constexpr char kBot[] = "worker";

std::string MsgID(char c) { return "msg_" + std::string(28, c); }

// The refs of a bot task for the bot "worker" of acme.worker (setup generation 3).
const std::string kTaskRefs =
    testing::KestruneTaskRefs({.slug = "worker", .name = "Worker", .handle = "acme.worker"});

using CaptureWriter = ::vantle::testing::CaptureLogWriter;

// A cloud part on its own diagnostics, message and profile parts: an open
// store on a temporary home, a standing clock, a captured log, no profiles
// loaded and no notification client.
class ReadyQueueHeadsTest : public ::testing::Test {
 protected:
  ReadyQueueHeadsTest()
      : paths_(*ResolvePaths(dir_.Join("home"))),
        profiles_("", ""),
        cloud_(paths_, *clock_, diagnostics_, messages_, profiles_, sessions_, nullptr, false) {}

  void SetUp() override {
    ASSERT_TRUE(EnsureBaseDirs(paths_));
    Result<std::unique_ptr<structuredLogger>> logger =
        newStructuredLogger(&writer_, clock_.get(), paths_);
    ASSERT_TRUE(logger) << logger.error().message();
    diagnostics_.setLogger(std::move(*logger));
    Result<std::unique_ptr<Store>> store = OpenStore(paths_);
    ASSERT_TRUE(store) << store.error().message();
    MutexLock bus(messages_.mu());
    messages_.setStore(std::move(*store));
  }

  Database& db() { return messages_.store()->db(); }
  Time Now() { return clock_->Now(); }

  // One ready message: a local one unclaimed, a cloud one unclaimed under a
  // cloud lease that runs for another ten minutes.
  void Insert(const std::string& id, const std::string& source, const std::string& kind,
              const std::string& created, const std::string& refs = R"({"doc":"d1"})") {
    Result<Statement> m = db().Prepare(
        "INSERT INTO messages (id, source, kind, thread_id, sender, profile, bot_name, "
        "body_format, body_content, refs_json, created_at, retention_bucket) "
        "VALUES (?, ?, ?, NULL, '@acme.boss', ?, ?, 'markdown', 'hi', ?, ?, 'default')");
    ASSERT_TRUE(m) << m.error().message();
    for (int i = 0; const std::string& v : {id, source, kind, std::string(kProfile),
                                             std::string(kBot), refs, created}) {
      ASSERT_TRUE(m->BindText(++i, v));
    }
    ASSERT_TRUE(m->StepAll());
    Result<Statement> r = db().Prepare(
        "INSERT INTO message_recipients (message_id, profile, handle, delivery_state, "
        "lease_expires_at) VALUES (?, ?, ?, 'unclaimed', ?)");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->BindText(1, id));
    ASSERT_TRUE(r->BindText(2, kProfile));
    ASSERT_TRUE(r->BindText(3, kProfile));
    ASSERT_TRUE(source == "vantle" ? r->BindText(4, busTime(Now() + minutes(10)))
                                   : r->BindNull(4));
    ASSERT_TRUE(r->StepAll());
  }

  // The private metadata of cloud message id, as the intake writes it.
  void WriteMetadata(const std::string& id) {
    PrivateCloudMessageMetadata metadata;
    metadata.LocalMessageID = id;
    metadata.Source = "vantle";
    metadata.Profile = kProfile;
    metadata.BaseURL = "https://api.example.test";
    metadata.NotificationID = "ntf_" + id.substr(4, 1);
    metadata.ClaimID = "clm_" + id.substr(4, 1);
    metadata.ClaimedAt = busTime(Now());
    metadata.LeaseExpiresAt = busTime(Now() + minutes(10));
    ASSERT_TRUE(WritePrivateCloudMessageMetadata(paths_, metadata));
  }
  void RemoveMetadata(const std::string& id) {
    ASSERT_TRUE(std::filesystem::remove(privateCloudMessageMetadataPath(paths_, kProfile, id)));
  }

  // The delivery state of id and the reason of its latest release ("" when none).
  std::string State(const std::string& id) {
    Result<MessageEnvelope> m = queryMessageEnvelope(db(), id, kProfile);
    EXPECT_TRUE(m) << m.error().message();
    return m ? m->Delivery.State : "";
  }
  std::string ReleaseReason(const std::string& id) { return testing::LastReleaseReason(db(), id); }
  int Releases(const std::string& id) {
    return static_cast<int>(testing::ReleaseReasons(db(), id).size());
  }

  // The stages of the captured log that failed, in order.
  std::vector<std::string> FailedStages() {
    std::vector<std::string> out;
    for (const SortedJSON& line : writer_.Lines()) {
      if (line["msg"] != "socket.stage_slow" || line["data"]["ok"] != false) continue;
      out.push_back(line["data"]["stage"].get<std::string>() + " " +
                    line["data"]["message_id"].get<std::string>());
    }
    return out;
  }

  // The registry bot "worker" of acme.worker whose brain reference the task
  // refs name, its brain folder mirrored: every task for it is current.
  void LoadCurrentWorker() {
    BotRegistryEntry bot;
    bot.Name = kBot;
    bot.Handle = kProfile;
    bot.BrainRef = BotBrainRef{"ws_1", "agt_owner", "agt_bot", "ctr_1", "fld_1",
                               "Kestrune/acme/worker/brain", 3};
    {
      WriterMutexLock lock(profiles_.mu());
      profiles_.mutableState().AgentProfiles[kProfile] = AgentProfile{
          .Handle = kProfile, .AgentSecret = "", .BaseURL = "https://api.example.test", .Path = ""};
      profiles_.mutableState().BotRegistry[kBot] = bot;
    }
    ::vantle::testing::MirrorKestruneBrain(paths_, dir_.Join("library"), bot);
  }

  MessageListFilter Filter() {
    MessageListFilter f;
    f.Profile = kProfile;
    f.BotName = kBot;
    return f;
  }

  Result<std::optional<MessageWaitSummary>> Wait(const Context& ctx = Context::Background()) {
    MutexLock bus(messages_.mu());
    return waitCurrentReadyMessageSummaryLocked(cloud_, ctx, Now(), Filter());
  }
  Result<std::optional<MessageWaitSummary>> ForDispatch(
      const Context& ctx = Context::Background()) {
    MutexLock bus(messages_.mu());
    return waitReadyMessageSummaryForDispatchLocked(cloud_, ctx, Filter());
  }

  // A diagnosed request: its failed stages are logged, each naming the head
  // it read.
  static Context DiagnosedContext() {
    SocketRequest request;
    request.ID = "req_heads-1";
    request.Op = "messages.cloud_ingest_ready_check";
    request.Auth = SocketAuth{.Mode = "owner"};
    request.Params = SortedJSON::object();
    return contextWithSocketRequest(Context::Background(), request);
  }

  TempDir dir_;
  Paths paths_;
  CaptureWriter writer_;
  std::shared_ptr<FakeClock> clock_ =
      std::make_shared<FakeClock>(ParseRFC3339("2026-03-01T09:15:00Z").value());
  DiagnosticsPart diagnostics_;
  MessagePart messages_{diagnostics_};
  ProfilePart profiles_;
  ::vantle::testing::ForwardingCloudSessions sessions_;
  CloudPart cloud_;
};

TEST_F(ReadyQueueHeadsTest, LocalHeadComesBackWithoutMetadataRead) {
  // A local head of the task kind, behind it a cloud message without
  // metadata: neither metadata nor task target is looked at.
  Insert(MsgID('A'), "local", "kestrune.task", "2026-03-01T09:00:00.000000000Z");
  Insert(MsgID('B'), "vantle", "doc.mention", "2026-03-01T09:01:00.000000000Z");
  for (bool dispatch : {false, true}) {
    SCOPED_TRACE(dispatch ? "dispatch" : "wait");
    Result<std::optional<MessageWaitSummary>> got =
        dispatch ? ForDispatch(DiagnosedContext()) : Wait(DiagnosedContext());
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->MessageID, MsgID('A'));
    EXPECT_EQ((*got)->Source, "local");
  }
  EXPECT_TRUE(FailedStages().empty());
  EXPECT_EQ(State(MsgID('A')), "unclaimed");
  EXPECT_EQ(State(MsgID('B')), "unclaimed");
}

TEST_F(ReadyQueueHeadsTest, EmptyQueueGivesNothing) {
  Result<std::optional<MessageWaitSummary>> wait = Wait();
  ASSERT_TRUE(wait) << wait.error().message();
  EXPECT_FALSE(*wait);
  Result<std::optional<MessageWaitSummary>> dispatch = ForDispatch();
  ASSERT_TRUE(dispatch) << dispatch.error().message();
  EXPECT_FALSE(*dispatch);
}

TEST_F(ReadyQueueHeadsTest, CloudHeadWithoutMetadataIsQuarantinedAndTheNextOneRead) {
  Insert(MsgID('A'), "vantle", "doc.mention", "2026-03-01T09:00:00.000000000Z");
  Insert(MsgID('B'), "vantle", "doc.mention", "2026-03-01T09:01:00.000000000Z");
  Insert(MsgID('C'), "vantle", "system", "2026-03-01T09:02:00.000000000Z");
  WriteMetadata(MsgID('C'));
  if (HasFatalFailure()) return;

  // The failed metadata stages are logged, each naming the head it read.
  Result<std::optional<MessageWaitSummary>> got = Wait(DiagnosedContext());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->MessageID, MsgID('C'));
  EXPECT_FALSE((*got)->LeaseExpiresAt);  // the cloud lease is the daemon's
  EXPECT_EQ(FailedStages(), (std::vector<std::string>{"ready.metadata_read " + MsgID('A'),
                                                      "ready.metadata_read " + MsgID('B')}));
  for (char c : {'A', 'B'}) {
    EXPECT_EQ(State(MsgID(c)), "released") << c;
    EXPECT_EQ(ReleaseReason(MsgID(c)), "private_metadata_unavailable") << c;
  }
  EXPECT_EQ(State(MsgID('C')), "unclaimed");

  // Once every cloud head is gone the queue is empty.
  RemoveMetadata(MsgID('C'));
  got = Wait();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(*got);
  EXPECT_EQ(State(MsgID('C')), "released");
}

TEST_F(ReadyQueueHeadsTest, QuarantineFailuresStopTheRead) {
  Insert(MsgID('A'), "vantle", "doc.mention", "2026-03-01T09:00:00.000000000Z");

  // The row refuses the quarantine's change: the store's conflict is the answer.
  ASSERT_TRUE(db().Exec(
      "CREATE TEMP TRIGGER skip_release BEFORE UPDATE ON message_recipients "
      "WHEN NEW.delivery_state = 'released' BEGIN SELECT RAISE(IGNORE); END"));
  Result<std::optional<MessageWaitSummary>> got = Wait();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(errMessageConflict())) << got.error().message();
  EXPECT_EQ(State(MsgID('A')), "unclaimed");
  ASSERT_TRUE(db().Exec("DROP TRIGGER skip_release"));

  // A quarantine that succeeds but leaves the head ready (the row is put back
  // right after) must not make the reader spin under the bus lock.
  ASSERT_TRUE(db().Exec(
      "CREATE TEMP TRIGGER undo_release AFTER UPDATE ON message_recipients "
      "WHEN NEW.delivery_state = 'released' BEGIN UPDATE message_recipients SET "
      "delivery_state = 'unclaimed', lease_expires_at = OLD.lease_expires_at "
      "WHERE message_id = NEW.message_id AND profile = NEW.profile; END"));
  got = Wait();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "quarantined cloud message is still ready");
  EXPECT_EQ(Releases(MsgID('A')), 1);
  EXPECT_EQ(State(MsgID('A')), "unclaimed");
}

TEST_F(ReadyQueueHeadsTest, StaleKestruneTaskHeadIsReportedByBothReaders) {
  // No profile is loaded: the task's bot has no current target.
  Insert(MsgID('A'), "vantle", "kestrune.task", "2026-03-01T09:00:00.000000000Z", kTaskRefs);

  // The dispatch reader reads no metadata: a head without any is reported
  // all the same, not quarantined.
  for (bool dispatch : {true, false}) {
    SCOPED_TRACE(dispatch ? "dispatch" : "wait");
    if (!dispatch) WriteMetadata(MsgID('A'));
    Result<std::optional<MessageWaitSummary>> got =
        dispatch ? ForDispatch(DiagnosedContext()) : Wait(DiagnosedContext());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "stale kestrune task target");
    const staleKestruneTaskTargetError* stale = got.error().As<staleKestruneTaskTargetError>();
    ASSERT_NE(stale, nullptr);
    EXPECT_EQ(stale->Profile, kProfile);
    EXPECT_EQ(stale->MessageID, MsgID('A'));
  }
  // Reported, never quarantined by a reader.
  EXPECT_TRUE(FailedStages().empty());
  EXPECT_EQ(State(MsgID('A')), "unclaimed");
  EXPECT_EQ(Releases(MsgID('A')), 0);

  // A wrapped error still yields the record.
  Error wrapped = Error::Wrap("dispatch", newStaleKestruneTaskTargetError("p", MsgID('B')));
  ASSERT_NE(wrapped.As<staleKestruneTaskTargetError>(), nullptr);
  EXPECT_EQ(wrapped.As<staleKestruneTaskTargetError>()->MessageID, MsgID('B'));
}

TEST_F(ReadyQueueHeadsTest, TaskHeadOfTheCurrentTargetComesBack) {
  LoadCurrentWorker();
  Insert(MsgID('A'), "vantle", "kestrune.task", "2026-03-01T09:00:00.000000000Z", kTaskRefs);
  WriteMetadata(MsgID('A'));
  if (HasFatalFailure()) return;
  for (bool dispatch : {false, true}) {
    SCOPED_TRACE(dispatch ? "dispatch" : "wait");
    Result<std::optional<MessageWaitSummary>> got = dispatch ? ForDispatch() : Wait();
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->MessageID, MsgID('A'));
    EXPECT_EQ((*got)->Kind, "kestrune.task");
  }
}

}  // namespace ready_queue_heads_test
}  // namespace vantle::bus
