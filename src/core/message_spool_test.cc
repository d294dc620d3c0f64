/*
 * Exercises the message spool from the outside: the visibility rule, the refusal of ids that would
 * not name a spool file, the write, nudge and rewrite cycle, refusals that must leave a file
 * untouched, whole-file replacement under a concurrent reader, a corrupt file blocking rewrites,
 * and the error each validation rule yields. Tests that touch disk resolve their paths under a
 * fresh temporary home, so each starts with an empty spool folder. The fixture's message and
 * session are built to pass every check, and each test changes one thing from that baseline.
 */
#include "core/message_spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "session/session_records.h"
#include "store/bus_time.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace message_spool_test {

using namespace std::chrono_literals;
using vantle::testing::ReadFileOrEmpty;

// The table pins the rule in both directions: a cloud message needs an unclaimed state and a lease
// strictly later than now, while a local message is hidden only by a live claim. Acked and
// released are never visible.
TEST(MessageSpoolTest, SpoolVisibilityFollowsSourceStateAndLease) {
  // A fixed instant keeps the lease strings from busTime deterministic; leases one second either
  // side of it, and exactly at it, probe the boundary.
  const Time now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 9h;
  const std::optional<std::string> live = busTime(now + 1s);
  const std::optional<std::string> expired = busTime(now - 1s);
  const std::optional<std::string> exactlyNow = busTime(now);
  struct Case {
    const char* name;
    std::string_view source;
    std::string_view state;
    std::optional<std::string> lease;
    bool visible;
  };
  // "lease ends now" is false, so a lease equal to now already counts as expired; "soon" cannot be
  // parsed, and a local claim under it stays visible.
  const Case cases[] = {
      {"cloud unclaimed under a live lease", kSourceVantle, kDeliveryUnclaimed, live, true},
      {"cloud unclaimed, lease run out", kSourceVantle, kDeliveryUnclaimed, expired, false},
      {"cloud unclaimed, lease ends now", kSourceVantle, kDeliveryUnclaimed, exactlyNow, false},
      {"cloud unclaimed without lease", kSourceVantle, kDeliveryUnclaimed, std::nullopt, false},
      {"cloud claimed", kSourceVantle, kDeliveryClaimed, live, false},
      {"cloud claimed, lease run out", kSourceVantle, kDeliveryClaimed, expired, false},
      {"local unclaimed", kSourceLocal, kDeliveryUnclaimed, std::nullopt, true},
      {"local claimed under a live lease", kSourceLocal, kDeliveryClaimed, live, false},
      {"local claimed, lease run out", kSourceLocal, kDeliveryClaimed, expired, true},
      {"local claimed without lease", kSourceLocal, kDeliveryClaimed, std::nullopt, true},
      {"local claimed, unreadable lease", kSourceLocal, kDeliveryClaimed, "soon", true},
      {"local acked", kSourceLocal, kDeliveryAcked, expired, false},
      {"local released", kSourceLocal, kDeliveryReleased, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageEnvelope message;
    message.Source = std::string(c.source);
    message.Delivery.State = std::string(c.state);
    message.Delivery.LeaseExpiresAt = c.lease;
    EXPECT_EQ(shouldWriteMessageSpool(message, now), c.visible);
  }
}

// The valid id is "msg_" plus 28 characters; writing and removing it first shows the paths work,
// so the later failures come from the ids alone.
TEST(MessageSpoolTest, WriteAndRemoveRefuseIdsThatNameNoSpoolFile) {
  vantle::testing::TempDir tmp;
  Result<Paths> paths = ResolvePaths(tmp.Join("h"));
  ASSERT_TRUE(paths);
  const std::string id = "msg_" + std::string(28, 'a');

  MessageEnvelope message;
  message.ID = id;
  message.Profile = "acme.worker";
  message.BotName = "worker";
  message.Source = std::string(kSourceLocal);
  message.Delivery.State = std::string(kDeliveryUnclaimed);
  EXPECT_TRUE(WriteMessageSpool(*paths, message));
  EXPECT_TRUE(RemoveMessageSpool("acme.worker", id, *paths));

  // A dotted parent segment in the profile, path segments in the id, and an empty profile or id;
  // the message stays local and unclaimed, so the write fails on the path check and not on
  // visibility.
  for (const auto& [profile, messageID] : {std::pair<std::string, std::string>{"../acme", id},
                                           {"acme.worker", "msg_../../x"},
                                           {"", id},
                                           {"acme.worker", ""}}) {
    SCOPED_TRACE(profile + " " + messageID);
    Status removed = RemoveMessageSpool(profile, messageID, *paths);
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().Is(errMessageConflict()));
    message.Profile = profile;
    message.ID = messageID;
    Status written = WriteMessageSpool(*paths, message);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().Is(errMessageConflict()));
  }
  // Nothing reached the disk beyond the valid message's own folder.
  std::vector<std::string> entries;
  // Only the profile folder of the valid write remains; removing its file leaves the folder in
  // place.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(paths->Spool)) {
    entries.push_back(entry.path().string());
  }
  EXPECT_EQ(entries, std::vector<std::string>{paths->Spool + "/acme.worker"});
}

// The fixture message is local and unclaimed, so it is spool-visible; the session shares its
// profile and bot, and its last nudge names this message and pane, so a nudge update is accepted.
class MessageSpoolFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<Paths> p = ResolvePaths(tmp_.Join("h"));
    ASSERT_TRUE(p);
    paths_ = *p;
    message_.ID = kID;
    message_.Profile = "acme.worker";
    message_.BotName = "worker";
    message_.Source = std::string(kSourceLocal);
    message_.Kind = "message";
    message_.CreatedAt = "2026-03-01T09:00:00.000000000Z";
    message_.Delivery.State = std::string(kDeliveryUnclaimed);
    session_.SessionID = "sess_" + std::string(24, 'b');
    session_.Generation = "gen_" + std::string(20, 'c');
    session_.Profile = "acme.worker";
    session_.BotName = "worker";
    session_.PaneTarget = "vantle-worker:0.0";
    session_.LastNudge.MessageID = kID;
    session_.LastNudge.PaneTarget = "vantle-worker:0.0";
    session_.LastNudge.AttemptedAt = "2026-03-01T09:01:00Z";
  }

  // Built by hand rather than through messageSpoolPath, so the on-disk layout itself is checked.
  std::string File() const { return paths_.Spool + "/acme.worker/" + kID + ".json"; }
  nlohmann::json Read() const { return nlohmann::json::parse(ReadFileOrEmpty(File())); }

  inline static const std::string kID = "msg_" + std::string(28, 'a');
  vantle::testing::TempDir tmp_;
  Paths paths_;
  MessageEnvelope message_;
  SessionRecord session_;
};

// Covers the file's modes, 0600 for the file and 0700 for its folder, a single trailing newline,
// and key order. It then nudges the message and rewrites it after a delivery change, checking the
// session fields survive.
TEST_F(MessageSpoolFileTest, WriteNudgeAndRewriteKeepTheSessionFields) {
  ASSERT_TRUE(WriteMessageSpool(paths_, message_));
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((paths_.Spool + "/acme.worker").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string text = ReadFileOrEmpty(File());
  ASSERT_TRUE(text.ends_with("}\n")) << text;
  EXPECT_FALSE(text.ends_with("\n\n"));
  nlohmann::ordered_json first = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  // ordered_json keeps the file's key order; the lease and session keys are absent because they
  // are unset, while last_nudge always appears.
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "message_id", "profile", "bot_name", "source",
                                            "kind", "delivery_state", "created_at", "updated_at",
                                            "last_nudge"}));
  EXPECT_EQ(first["last_nudge"], nlohmann::ordered_json::parse(
                                     R"({"message_id":null,"pane_target":null,"attempted_at":null,"succeeded_at":null})"));

  ASSERT_TRUE(UpdateMessageSpoolNudge(paths_, session_, message_));
  nlohmann::json nudged = Read();
  EXPECT_EQ(nudged["session_id"], session_.SessionID);
  EXPECT_EQ(nudged["generation"], session_.Generation);
  EXPECT_EQ(nudged["pane_target"], "vantle-worker:0.0");
  EXPECT_EQ(nudged["last_nudge"]["message_id"], kID);

  // A later refresh (a new delivery state, say) carries the session forward.
  message_.Delivery.State = std::string(kDeliveryClaimed);
  // A past lease keeps a local claimed message visible, so this write still happens and must carry
  // the nudged fields forward.
  message_.Delivery.LeaseExpiresAt = "2020-01-01T00:00:00Z";
  ASSERT_TRUE(WriteMessageSpool(paths_, message_));
  nlohmann::json rewritten = Read();
  EXPECT_EQ(rewritten["delivery_state"], "claimed");
  EXPECT_EQ(rewritten["lease_expires_at"], "2020-01-01T00:00:00Z");
  EXPECT_EQ(rewritten["session_id"], session_.SessionID);
  EXPECT_EQ(rewritten["last_nudge"], nudged["last_nudge"]);

  Result<MessageSpoolLookup> read = ReadMessageSpool(paths_, "acme.worker", kID);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(read->Found);
  EXPECT_EQ(read->Entry.PaneTarget, "vantle-worker:0.0");
}

// Three refusals: a last nudge of another message is a conflict, an empty pane target an invalid
// session, and another bot name a conflict. The file keeps its exact bytes after all three.
TEST_F(MessageSpoolFileTest, NudgeUpdateRefusalsLeaveTheFileAlone) {
  ASSERT_TRUE(WriteMessageSpool(paths_, message_));
  const std::string before = ReadFileOrEmpty(File());

  SessionRecord otherNudge = session_;
  otherNudge.LastNudge.MessageID = "msg_" + std::string(28, 'z');
  Status refused = UpdateMessageSpoolNudge(paths_, otherNudge, message_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(errMessageConflict()));

  SessionRecord noPane = session_;
  noPane.PaneTarget.clear();
  refused = UpdateMessageSpoolNudge(paths_, noPane, message_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(errInvalidSession()));

  SessionRecord otherBot = session_;
  otherBot.BotName = "helper";
  refused = UpdateMessageSpoolNudge(paths_, otherBot, message_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(errMessageConflict()));
  EXPECT_EQ(ReadFileOrEmpty(File()), before);

  // A message that is no longer receivable loses its file on the update; a
  // plain write of it neither writes nor removes anything.
  message_.Delivery.State = std::string(kDeliveryAcked);
  ASSERT_TRUE(WriteMessageSpool(paths_, message_));
  EXPECT_EQ(ReadFileOrEmpty(File()), before);
  ASSERT_TRUE(UpdateMessageSpoolNudge(paths_, session_, message_));
  struct stat st {};
  EXPECT_NE(::stat(File().c_str(), &st), 0);
  ASSERT_TRUE(WriteMessageSpool(paths_, message_));
  EXPECT_NE(::stat(File().c_str(), &st), 0);
  EXPECT_TRUE(RemoveMessageSpool("acme.worker", kID, paths_)) << "a missing file is removed";
  Result<MessageSpoolLookup> read = ReadMessageSpool(paths_, "acme.worker", kID);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->Found);
}

// Spool files are not synced, but a rewrite still replaces the file whole: a
// reader meanwhile always finds the old or the new entry, never a torn or
// missing file, and no temporary file stays behind.
TEST_F(MessageSpoolFileTest, ReadersSeeTheOldOrTheNewFileWhole) {
  // The first file has no session fields; the nudges then alternate between a short and a long
  // pane target, so a torn write would show up as some other pane.
  ASSERT_TRUE(WriteMessageSpool(paths_, message_));
  SessionRecord shortPane = session_;
  SessionRecord longPane = session_;
  longPane.PaneTarget = "vantle-worker-with-a-much-longer-session-name:12.3";
  longPane.LastNudge.PaneTarget = longPane.PaneTarget;

  std::atomic<bool> writing{true};
  std::atomic<int> reads{0};
  std::vector<std::string> bad;
  std::thread reader([&] {
    // At least one read after the last write, however the threads are scheduled.
    for (bool last = false; !last;) {
      last = !writing.load();
      Result<MessageSpoolLookup> read = ReadMessageSpool(paths_, "acme.worker", kID);
      ++reads;
      if (!read) {
        bad.push_back(read.error().message());
      } else if (!read->Found) {
        bad.push_back("missing");
      } else if (read->Entry.PaneTarget && *read->Entry.PaneTarget != shortPane.PaneTarget &&
                 *read->Entry.PaneTarget != longPane.PaneTarget) {
        bad.push_back("pane " + *read->Entry.PaneTarget);
      }
    }
  });
  // Even i writes the long pane; the last round, 299, is odd, so the file must end with the short
  // pane.
  for (int i = 0; i < 300; ++i) {
    Status written = UpdateMessageSpoolNudge(paths_, i % 2 == 0 ? longPane : shortPane, message_);
    EXPECT_TRUE(written) << written.error().message();
    if (!written) break;
  }
  writing = false;
  reader.join();
  EXPECT_TRUE(bad.empty()) << bad.size() << " bad reads of " << reads.load() << ", first: "
                           << bad.front();
  EXPECT_EQ(Read()["pane_target"], shortPane.PaneTarget);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(paths_.Spool + "/acme.worker")) {
    names.push_back(entry.path().filename().string());
  }
  // Exactly one name in the folder shows that no temporary file of a rewrite was left behind.
  EXPECT_EQ(names, std::vector<std::string>{kID + ".json"});
}

// A decodable file failing validation (version 2) gives a conflict, and undecodable text also
// fails the write. Neither is overwritten; only removing the file lets a write succeed again.
TEST_F(MessageSpoolFileTest, CorruptFileStopsEveryRewrite) {
  ASSERT_TRUE(WriteMessageSpool(paths_, message_));
  vantle::testing::WriteFileOrDie(File(), "{\"version\": 2}\n", 0600);
  Status written = WriteMessageSpool(paths_, message_);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().Is(errMessageConflict()));
  vantle::testing::WriteFileOrDie(File(), "not json", 0600);
  EXPECT_FALSE(WriteMessageSpool(paths_, message_));
  EXPECT_EQ(ReadFileOrEmpty(File()), "not json");
  ASSERT_TRUE(RemoveMessageSpool("acme.worker", kID, paths_));
  EXPECT_TRUE(WriteMessageSpool(paths_, message_));
}

// Each case breaks one field of an otherwise valid entry; the session flag picks which of the two
// errors that rule must give.
TEST(MessageSpoolValidationTest, EachRuleHasItsError) {
  auto valid = [] {
    MessageSpoolEntry e;
    e.MessageID = "msg_" + std::string(28, 'a');
    e.Profile = "acme.worker";
    e.BotName = "worker";
    e.Source = "vantle";
    e.Kind = "kestrune.task";
    e.DeliveryState = "unclaimed";
    return e;
  };
  ASSERT_TRUE(validateMessageSpoolEntry(valid()));
  struct Case {
    const char* name;
    std::function<void(MessageSpoolEntry&)> change;
    bool session;  // errInvalidSession rather than errMessageConflict
  };
  const Case cases[] = {
      {"version 2", [](MessageSpoolEntry& e) { e.Version = 2; }, false},
      {"message id", [](MessageSpoolEntry& e) { e.MessageID = "msg_short"; }, false},
      {"profile without dot", [](MessageSpoolEntry& e) { e.Profile = "acmeworker"; }, false},
      {"bot name", [](MessageSpoolEntry& e) { e.BotName = "Worker!"; }, false},
      {"kind", [](MessageSpoolEntry& e) { e.Kind = "doc.comment"; }, false},
      {"source", [](MessageSpoolEntry& e) { e.Source = "cloud"; }, false},
      {"delivery state", [](MessageSpoolEntry& e) { e.DeliveryState = "acked"; }, false},
      {"session id", [](MessageSpoolEntry& e) { e.SessionID = ""; }, true},
      {"generation", [](MessageSpoolEntry& e) { e.Generation = "gen_x"; }, true},
      {"pane target", [](MessageSpoolEntry& e) { e.PaneTarget = "main:0"; }, true},
      {"last nudge of another message",
       [](MessageSpoolEntry& e) { e.LastNudge.MessageID = "msg_" + std::string(28, 'b'); }, false},
      {"lease", [](MessageSpoolEntry& e) { e.LeaseExpiresAt = "tomorrow"; }, false},
      {"last nudge pane", [](MessageSpoolEntry& e) { e.LastNudge.PaneTarget = "x"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageSpoolEntry e = valid();
    c.change(e);
    Status s = validateMessageSpoolEntry(e);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(c.session ? errInvalidSession() : errMessageConflict()));
  }
  // Empty source, kind and state pass; times are not checked.
  MessageSpoolEntry loose = valid();
  loose.Source.clear();
  loose.Kind.clear();
  loose.DeliveryState.clear();
  loose.CreatedAt = "whenever";
  loose.LeaseExpiresAt = "2026-03-01T09:00:00Z";
  EXPECT_TRUE(validateMessageSpoolEntry(loose));
}

}  // namespace message_spool_test
}  // namespace vantle::bus
