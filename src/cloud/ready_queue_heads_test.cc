#include "cloud/ready_queue_heads.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "store/bus_time.h"
#include "core/diagnostics.h"
#include "home/log.h"
#include "home/paths.h"
#include "store/store.h"
#include "testing/temp_dir.h"
#include "testing/capture_log_writer.h"

namespace vantle::bus {
namespace ready_queue_heads_test {

using std::chrono::minutes;
using ::vantle::testing::TempDir;

constexpr char kProfile[] = "acme.worker";
constexpr char kBot[] = "worker";

std::string MsgID(char c) { return "msg_" + std::string(28, c); }

using CaptureWriter = ::vantle::testing::CaptureLogWriter;

// A daemon record with an open store on a temporary home, a standing clock
// and a captured log.
class ReadyQueueHeadsTest : public ::testing::Test {
 public:
  void SetUp() override {
    Result<Paths> paths = ResolvePaths(dir_.Join("home"));
    ASSERT_TRUE(paths) << paths.error().message();
    DaemonOptions options;
    options.Paths = *paths;
    options.Now = clock_;
    daemon_ = newDaemonRecord(std::move(options));
    Result<std::unique_ptr<structuredLogger>> logger =
        newStructuredLogger(&writer_, clock_.get(), daemon_->paths);
    ASSERT_TRUE(logger) << logger.error().message();
    daemon_->diagnostics.setLogger(std::move(*logger));
    Result<std::unique_ptr<Store>> store = OpenStore(daemon_->paths);
    ASSERT_TRUE(store) << store.error().message();
    daemon_->messages.setStore(std::move(*store));
  }

  Daemon& d() { return *daemon_; }
  Database& db() { return daemon_->messages.store()->db(); }
  Time Now() { return clock_->Now(); }

  // One ready message: a local one unclaimed, a cloud one unclaimed under a
  // cloud lease that runs for another ten minutes.
  void Insert(const std::string& id, const std::string& source, const std::string& kind,
              const std::string& created) {
    Result<Statement> m = db().Prepare(
        "INSERT INTO messages (id, source, kind, thread_id, sender, profile, bot_name, "
        "body_format, body_content, refs_json, created_at, retention_bucket) "
        "VALUES (?, ?, ?, NULL, '@acme.boss', ?, ?, 'markdown', 'hi', '{\"doc\":\"d1\"}', ?, "
        "'default')");
    ASSERT_TRUE(m) << m.error().message();
    for (int i = 0; const std::string& v : {id, source, kind, std::string(kProfile),
                                             std::string(kBot), created}) {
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

  // Stands in for the cloud intake's local quarantine: the row becomes
  // "released" with every claim column cleared.
  Result<MessageEnvelope> Quarantine(std::string_view profile, std::string_view id) {
    Result<Statement> st = db().Prepare(
        "UPDATE message_recipients SET delivery_state = 'released', lease_expires_at = NULL "
        "WHERE message_id = ? AND profile = ?");
    if (!st) return Fail(st.error());
    if (Status s = st->BindText(1, id); !s) return Fail(s.error());
    if (Status s = st->BindText(2, profile); !s) return Fail(s.error());
    if (Status s = st->StepAll(); !s) return Fail(s.error());
    return queryMessageEnvelope(db(), id, profile);
  }

  MessageListFilter Filter() {
    MessageListFilter f;
    f.Profile = kProfile;
    f.BotName = kBot;
    return f;
  }

  Result<std::optional<MessageWaitSummary>> Wait(const readyHeadCloudChecks& checks,
                                                 const Context& ctx = Context::Background()) {
    std::lock_guard<std::mutex> bus(d().messages.mu());
    return waitCurrentReadyMessageSummaryLocked(d(), ctx, Now(), Filter(), checks);
  }
  Result<std::optional<MessageWaitSummary>> ForDispatch(const readyHeadCloudChecks& checks) {
    std::lock_guard<std::mutex> bus(d().messages.mu());
    return waitReadyMessageSummaryForDispatchLocked(d(), Context::Background(), Filter(), checks);
  }

  TempDir dir_;
  CaptureWriter writer_;
  std::shared_ptr<FakeClock> clock_ =
      std::make_shared<FakeClock>(ParseRFC3339("2026-03-01T09:15:00Z").value());
  std::shared_ptr<Daemon> daemon_;
};

// Checks that count their calls; metadata of the ids in `missing` is unreadable.
struct CountingChecks {
  int metadataReads = 0;
  int targetChecks = 0;
  std::vector<std::string> quarantined;
  std::vector<std::string> missing;
  std::vector<std::string> staleTargets;

  readyHeadCloudChecks Build(std::function<Result<MessageEnvelope>(std::string_view,
                                                                   std::string_view)>
                                 quarantine) {
    readyHeadCloudChecks checks;
    checks.readMetadata = [this](const Context&, const MessageWaitSummary& head) -> Status {
      ++metadataReads;
      for (const std::string& id : missing) {
        if (id == head.MessageID) return Fail("open private cloud metadata: no such file");
      }
      return Ok();
    };
    checks.quarantineMissingMetadata = [this, quarantine](const Context&, std::string_view profile,
                                                          std::string_view id, Time) {
      quarantined.emplace_back(id);
      return quarantine(profile, id);
    };
    checks.kestruneTaskMatchesCurrentTarget = [this](const MessageWaitSummary& head) {
      ++targetChecks;
      for (const std::string& id : staleTargets) {
        if (id == head.MessageID) return false;
      }
      return true;
    };
    return checks;
  }
};

TEST_F(ReadyQueueHeadsTest, LocalHeadComesBackWithoutMetadataRead) {
  Insert(MsgID('A'), "local", "message", "2026-03-01T09:00:00.000000000Z");
  Insert(MsgID('B'), "vantle", "doc.mention", "2026-03-01T09:01:00.000000000Z");
  CountingChecks counts;
  readyHeadCloudChecks checks = counts.Build([this](auto p, auto id) {
    return Quarantine(p, id);
  });
  for (auto* reader : {+[](ReadyQueueHeadsTest& t, const readyHeadCloudChecks& c) {
                         return t.Wait(c);
                       },
                       +[](ReadyQueueHeadsTest& t, const readyHeadCloudChecks& c) {
                         return t.ForDispatch(c);
                       }}) {
    Result<std::optional<MessageWaitSummary>> got = reader(*this, checks);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->MessageID, MsgID('A'));
    EXPECT_EQ((*got)->Source, "local");
  }
  EXPECT_EQ(counts.metadataReads, 0);
  EXPECT_EQ(counts.targetChecks, 0);
}

TEST_F(ReadyQueueHeadsTest, EmptyQueueGivesNothing) {
  CountingChecks counts;
  readyHeadCloudChecks checks = counts.Build([this](auto p, auto id) {
    return Quarantine(p, id);
  });
  Result<std::optional<MessageWaitSummary>> wait = Wait(checks);
  ASSERT_TRUE(wait) << wait.error().message();
  EXPECT_FALSE(*wait);
  Result<std::optional<MessageWaitSummary>> dispatch = ForDispatch(checks);
  ASSERT_TRUE(dispatch) << dispatch.error().message();
  EXPECT_FALSE(*dispatch);
}

TEST_F(ReadyQueueHeadsTest, CloudHeadWithoutMetadataIsQuarantinedAndTheNextOneRead) {
  Insert(MsgID('A'), "vantle", "doc.mention", "2026-03-01T09:00:00.000000000Z");
  Insert(MsgID('B'), "vantle", "doc.mention", "2026-03-01T09:01:00.000000000Z");
  Insert(MsgID('C'), "vantle", "system", "2026-03-01T09:02:00.000000000Z");
  CountingChecks counts;
  counts.missing = {MsgID('A'), MsgID('B')};
  readyHeadCloudChecks checks = counts.Build([this](auto p, auto id) {
    return Quarantine(p, id);
  });

  // A diagnosed request: the failed metadata stages are logged, each naming
  // the head it read.
  SocketRequest request;
  request.ID = "req_heads-1";
  request.Op = "messages.cloud_ingest_ready_check";
  request.Auth = SocketAuth{.Mode = "owner"};
  request.Params = SortedJSON::object();
  Context ctx = contextWithSocketRequest(Context::Background(), request);

  Result<std::optional<MessageWaitSummary>> got = Wait(checks, ctx);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->MessageID, MsgID('C'));
  EXPECT_FALSE((*got)->LeaseExpiresAt);  // the cloud lease is the daemon's
  EXPECT_EQ(counts.quarantined, (std::vector<std::string>{MsgID('A'), MsgID('B')}));
  EXPECT_EQ(counts.metadataReads, 3);

  std::vector<std::string> failedStages;
  for (const SortedJSON& line : writer_.Lines()) {
    if (line["msg"] != "socket.stage_slow" || line["data"]["ok"] != false) continue;
    EXPECT_EQ(line["data"]["stage"], "ready.metadata_read");
    failedStages.push_back(line["data"]["message_id"].get<std::string>());
  }
  EXPECT_EQ(failedStages, (std::vector<std::string>{MsgID('A'), MsgID('B')}));

  // Once every cloud head is gone the queue is empty.
  counts.missing.push_back(MsgID('C'));
  got = Wait(checks);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(*got);
}

TEST_F(ReadyQueueHeadsTest, QuarantineFailuresStopTheRead) {
  Insert(MsgID('A'), "vantle", "doc.mention", "2026-03-01T09:00:00.000000000Z");
  CountingChecks counts;
  counts.missing = {MsgID('A')};

  readyHeadCloudChecks failing = counts.Build([](auto, auto) -> Result<MessageEnvelope> {
    return Fail(errMessageConflict());
  });
  Result<std::optional<MessageWaitSummary>> got = Wait(failing);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(errMessageConflict()));

  // A quarantine that reports success but leaves the head ready must not make
  // the reader spin under the bus lock.
  readyHeadCloudChecks noop = counts.Build([this](auto p, auto id) {
    return queryMessageEnvelope(db(), id, p);
  });
  got = Wait(noop);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "quarantined cloud message is still ready");

  // Without a quarantine the metadata error itself is the answer.
  readyHeadCloudChecks readOnly = counts.Build(nullptr);
  readOnly.quarantineMissingMetadata = nullptr;
  got = Wait(readOnly);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "open private cloud metadata: no such file");
}

TEST_F(ReadyQueueHeadsTest, StaleKestruneTaskHeadIsReportedByBothReaders) {
  Insert(MsgID('A'), "vantle", "kestrune.task", "2026-03-01T09:00:00.000000000Z");
  CountingChecks counts;
  counts.staleTargets = {MsgID('A')};
  readyHeadCloudChecks checks = counts.Build([this](auto p, auto id) {
    return Quarantine(p, id);
  });

  for (bool dispatch : {false, true}) {
    SCOPED_TRACE(dispatch ? "dispatch" : "wait");
    Result<std::optional<MessageWaitSummary>> got = dispatch ? ForDispatch(checks) : Wait(checks);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "stale kestrune task target");
    const staleKestruneTaskTargetError* stale = got.error().As<staleKestruneTaskTargetError>();
    ASSERT_NE(stale, nullptr);
    EXPECT_EQ(stale->Profile, kProfile);
    EXPECT_EQ(stale->MessageID, MsgID('A'));
  }
  // The dispatch reader never looked at the metadata; the wait reader did once.
  EXPECT_EQ(counts.metadataReads, 1);
  EXPECT_TRUE(counts.quarantined.empty());

  // A wrapped error still yields the record.
  Error wrapped = Error::Wrap("dispatch", newStaleKestruneTaskTargetError("p", MsgID('B')));
  ASSERT_NE(wrapped.As<staleKestruneTaskTargetError>(), nullptr);
  EXPECT_EQ(wrapped.As<staleKestruneTaskTargetError>()->MessageID, MsgID('B'));
}

TEST_F(ReadyQueueHeadsTest, WithoutCloudChecksEveryTaskTargetIsCurrent) {
  Insert(MsgID('A'), "vantle", "kestrune.task", "2026-03-01T09:00:00.000000000Z");
  for (bool dispatch : {false, true}) {
    Result<std::optional<MessageWaitSummary>> got =
        dispatch ? ForDispatch({}) : Wait({});
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->MessageID, MsgID('A'));
    EXPECT_EQ((*got)->Kind, "kestrune.task");
  }
}

}  // namespace ready_queue_heads_test
}  // namespace vantle::bus
