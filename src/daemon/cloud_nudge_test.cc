// One nudge through a real daemon, a real tmux pane running the stand-in
// runtime and a fake notification API: a cloud message's nudge tells the
// service that handling has started, exactly once; a local one tells it
// nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cloud/cloud_metadata.h"
#include "cloud/http_notification_client.h"
#include "session/runtime_command.h"
#include "session/session_nudge.h"
#include "session/session_records.h"
#include "session/tmux_names.h"
#include "store/bus_time.h"
#include "store/inbox.h"
#include "testing/cli_process.h"
#include "testing/fake_notification_api.h"
#include "testing/local_bus_daemon.h"
#include "testing/session_fixture.h"
#include "testing/tmux_server.h"

namespace vantle::bus {
namespace cloud_nudge_test {

using namespace std::chrono_literals;
using ::vantle::testing::FakeNotificationAPI;
using ::vantle::testing::FileLines;
using ::vantle::testing::RecordedHTTPRequest;
using ::vantle::testing::WaitUntil;

class CloudNudgeTest : public ::vantle::testing::LocalBusDaemonTest {
 protected:
  std::string ProfileBaseURL() const override { return api_.BaseURL(); }
  // Installs an HTTP notification client, and nullptr is passed as its second argument. Without a
  // client the daemon reports "notification client is not configured" instead of publishing
  // handling activity, as MissingClientIsReportedFirst checks.
  void ConfigureDaemon(DaemonOptions& options) override {
    options.NotificationClient = NewVersionedHTTPNotificationClient("test", nullptr);
  }

  void SetUp() override {
    LocalBusDaemonTest::SetUp();
    // If the base fixture's SetUp already failed fatally, building the tmux pane on top of it
    // would only add noise.
    if (HasFatalFailure()) return;
    // MakeStandInHome prepares a runtime under tmp_ that writes each line it reads to
    // runtime-log/lines. An empty path means it could not be made.
    const std::string standIn = ::vantle::testing::MakeStandInHome(tmp_, "runtime-log");
    ASSERT_FALSE(standIn.empty());
    // The runtime runs in a detached tmux session named after the test server, so the session's
    // pane 0.0 is the nudge target.
    ASSERT_TRUE(server_.Run({"new-session", "-d", "-s", server_.name(), standIn}));

    // The IDs are fixed lengths: "sess_" plus 26 characters and "gen_" plus 20 characters. The
    // pane target is window 0, pane 0 of that session.
    SessionRegistration input{.Profile = "acme.worker", .BotName = "worker",
                              .ScopeType = "profile", .ScopeID = "acme.worker",
                              .SessionID = "sess_" + std::string(26, 's'),
                              .Generation = "gen_" + std::string(20, 'g'),
                              .SessionName = server_.name(),
                              .PaneTarget = server_.name() + ":0.0", .State = "alive"};
    Result<SessionRecord> record = RegisterSession(paths_, input);
    ASSERT_TRUE(record) << record.error().message();
    Result<ResolvedRuntimeCommand> pinned = resolveRuntimeCommandReference(*record);
    ASSERT_TRUE(pinned) << pinned.error().message();
    // If command resolution finds a different program first, nudges would go to something that
    // never writes runtime-log/lines. So the test stops here rather than timing out later.
    ASSERT_EQ(pinned->commandPath, standIn) << "another claude is found before the stand-in";
    // The resolved command path and executable are pinned into the record and written back, so the
    // daemon's nudge path sees the same runtime.
    record->RuntimeCommandPath = pinned->commandPath;
    record->RuntimePath = pinned->executable;
    ASSERT_TRUE(WriteSessionRecord(paths_, *record));
    record_ = *record;
    // Waits until the pane's current command is non-empty and no longer tmux, meaning the runtime
    // has started. A nudge typed earlier could be lost before anything reads it.
    ASSERT_TRUE(WaitUntil([&] {
      Result<std::string> c = server_.Run(
          {"display-message", "-p", "-t", record_.PaneTarget, "#{pane_current_command}"});
      return c && c->find("tmux") == std::string::npos && !c->empty();
    }));
  }

  // Reads the envelope under the daemon's message-store lock. On failure it records a non-fatal
  // failure and returns an envelope carrying only the ID, so the nudge still runs and the test
  // reports both problems.
  MessageEnvelope Message(const std::string& id) {
    MutexLock bus(daemon_->messages.mu());
    Result<MessageEnvelope> m = GetInboxMessage(*daemon_->messages.store(), "acme.worker", id);
    EXPECT_TRUE(m) << m.error().message();
    return m.value_or(MessageEnvelope{.ID = id});
  }

  // Nudges id into the session's pane and waits for the line to arrive.
  void Nudge(const std::string& id) {
    SessionNudgeSend sent;
    {
      // The send takes the held sessions lock as an argument. The block scope releases the lock
      // before waiting on the pane, so the daemon is not blocked during the wait.
      std::unique_lock<Mutex> lock(daemon_->sessions.mu());
      sent = sendSessionNudgeLockedWithContext(daemon_->sessions, Context::Background(), record_,
                                               Message(id), lock);
    }
    ASSERT_FALSE(sent.error) << sent.error->Message;
    // The send returns the updated session record, and the next nudge must start from it rather
    // than the stale copy.
    record_ = sent.session;
    // The expected line is what formatTmuxNudge builds for bot "worker" and this message ID. The
    // nudge counts as arrived only once the runtime has logged exactly that line.
    const std::string line = *formatTmuxNudge("worker", id);
    EXPECT_TRUE(WaitUntil([&] {
      for (const std::string& l : FileLines(tmp_.Join("runtime-log/lines"))) {
        if (l == line) return true;
      }
      return false;
    })) << "the stand-in never read " << line;
  }

  // Every request the fake received for a handling activity.
  std::vector<RecordedHTTPRequest> HandlingRequests() {
    std::vector<RecordedHTTPRequest> out;
    for (const RecordedHTTPRequest& r : api_.Requests()) {
      // Matches on a path substring, so any claim's handling-activity requests are counted,
      // whatever the claim ID.
      if (r.Path.find("/activity/handling") != std::string::npos) out.push_back(r);
    }
    return out;
  }

  // The fake API accepts the test agent secret, and its base URL doubles as the profile's base URL
  // through ProfileBaseURL.
  FakeNotificationAPI api_{{.AgentSecret = ::vantle::testing::TestAgentSecret()}};
  ::vantle::testing::TmuxTestServer server_{tmp_.Join("home")};
  SessionRecord record_;
};

TEST_F(CloudNudgeTest, OnlyACloudNudgePublishesTheHandlingStartOnce) {
  // A local message first: nothing is published for it.
  const std::string local = SendToWorker();
  ASSERT_FALSE(local.empty());
  // The local nudge goes first, so the single handling request counted later can only have come
  // from the cloud nudge.
  Nudge(local);
  if (HasFatalFailure()) return;

  // A 32-character ID: "msg_" followed by 28 'c' characters.
  const std::string cloud = "msg_" + std::string(28, 'c');
  // The message is inserted unclaimed with no holder and a lease ten minutes ahead of the daemon
  // clock.
  InsertCloudMessage("doc.mention", cloud, "unclaimed", "", daemon_->Now() + 10min);
  PrivateCloudMessageMetadata metadata;
  metadata.LocalMessageID = cloud;
  metadata.Source = "vantle";
  metadata.Profile = "acme.worker";
  metadata.BaseURL = api_.BaseURL();
  metadata.NotificationID = "ntf_c";
  // The claim ID decides the request path, so the handling publication is expected under
  // claim/clm_c.
  metadata.ClaimID = "clm_c";
  metadata.ClaimedAt = busTime(daemon_->Now());
  metadata.LeaseExpiresAt = busTime(daemon_->Now() + 10min);
  ASSERT_TRUE(WritePrivateCloudMessageMetadata(paths_, metadata));
  Nudge(cloud);
  if (HasFatalFailure()) return;

  // The publish runs in the background; its end line says it is over.
  ASSERT_TRUE(WaitUntil([&] { return !LogEvents("notification.handling_activity.end").empty(); }));
  std::vector<RecordedHTTPRequest> sent = HandlingRequests();
  // Exactly one request: none for the local message and a single one for the cloud nudge.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Method, "POST");
  EXPECT_EQ(sent[0].Path, "/agents/me/notifications/claim/clm_c/activity/handling");
  // The body carries only the start action.
  EXPECT_EQ(nlohmann::json::parse(sent[0].Body), nlohmann::json({{"action", "start"}}));
  EXPECT_FALSE(sent[0].Header("Idempotency-Key").empty());
  EXPECT_EQ(LogEvents("notification.handling_activity.start").size(), 1u);
  // Both nudges succeeded, the local and the cloud one, so the missing local publication is not a
  // failed nudge.
  EXPECT_EQ(LogEvents("tmux.nudge_succeeded").size(), 2u);
}

}  // namespace cloud_nudge_test
}  // namespace vantle::bus
