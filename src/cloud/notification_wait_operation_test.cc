/*
 * Tests the lease-wait journal against a temporary home. Operations start through a helper with a
 * fixed bot, lease time and holder, and the tests then inspect the pending and done directories
 * directly. The cases cover file naming and kind canonicalisation, reuse versus retirement by age
 * and by a changed request, and recovery from a pending file left beside its done twin. They also
 * cover validation of hand-edited records, racing creators, and the start-up sweep of hidden
 * links.
 */
#include "cloud/notification_wait_operation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "store/bus_time.h"
#include "testing/home_paths_test.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace notification_wait_operation_test {

using namespace std::chrono_literals;
using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::WriteFileOrDie;

const std::string kProfile = "team.alpha";
const std::string kBot = "scribe";
const std::string kHolder = "vantle-bus:team.alpha";

class NotificationWaitJournalTest : public ::vantle::testing::HomePathsTest {
 protected:
  void SetUp() override {
    HomePathsTest::SetUp();
    // A fixed clock makes ages and completed_at values exact; only the offsets each test adds to
    // it matter.
    now_ = *ParseRFC3339("2025-03-01T10:00:00Z");
  }

  Result<CloudNotificationWaitOperation> Begin(const std::vector<std::string>& kinds,
                                               Duration timeout, Time at) {
    // The lease time is always 600 s, inside the range validation allows, so only kinds, timeout
    // and time vary between calls.
    return BeginCloudNotificationWaitOperationForBotAndKinds(paths_, kProfile, kBot, kinds, timeout,
                                                             600s, kHolder, at);
  }

  std::string PendingDir() const { return paths_.OpsPending + "/notification-wait"; }
  std::string DoneFile(const std::string& opID) const {
    return paths_.OpsDone + "/notification-wait/" + opID + ".json";
  }
  // Lists every entry, hidden ones included, so a leftover temporary file would also show up in
  // the counts.
  std::vector<std::string> PendingNames() const {
    std::vector<std::string> names;
    // A missing directory, as after remove_all, counts as no files.
    if (!std::filesystem::exists(PendingDir())) return names;
    for (const auto& e : std::filesystem::directory_iterator(PendingDir())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  Time now_;
};

TEST_F(NotificationWaitJournalTest, FileNamesAndCanonicalKinds) {
  struct Case {
    std::string bot;
    std::vector<std::string> kinds;
    std::string namePrefix;
    bool hasKey;
  };
  // The third case passes duplicate, unsorted kinds; only the prefix is compared because the rest
  // of the name is the kinds key.
  const std::vector<Case> cases = {
      {"", {}, "team.alpha.json", false},
      {"scribe", {}, "team.alpha__scribe.json", false},
      {"scribe", {"message", "doc.mention", "message"}, "team.alpha__scribe__k_", true},
  };
  for (const Case& c : cases) {
    const std::string path = pendingCloudNotificationWaitOperationPath(paths_, kProfile, c.bot, c.kinds);
    const std::string name = std::filesystem::path(path).filename().string();
    EXPECT_TRUE(name.starts_with(c.namePrefix)) << name;
    if (c.hasKey) {
      // 40 hex digits of the SHA-1 key plus the 5 characters of ".json".
      EXPECT_EQ(name.size(), c.namePrefix.size() + 40 + 5) << name;
    }
  }
  // Two spellings of one kind set share one file, stored in canonical form.
  Result<CloudNotificationWaitOperation> a = Begin({"message", "doc.mention", "message"}, 0ms, now_);
  ASSERT_TRUE(a) << a.error().message();
  Result<CloudNotificationWaitOperation> b = Begin({"doc.mention", "message"}, 0ms, now_);
  ASSERT_TRUE(b) << b.error().message();
  // Both spellings reduce to the same canonical set and request, so the second Begin reuses the
  // first op id.
  EXPECT_EQ(a->OpID, b->OpID);
  ASSERT_EQ(PendingNames().size(), 1u);
  SortedJSON stored = ParseJSON(ReadFileOrEmpty(
      pendingCloudNotificationWaitOperationPath(paths_, kProfile, kBot, {"doc.mention", "message"})));
  // The stored kinds are sorted and duplicate-free even though the first call spelled them
  // otherwise.
  EXPECT_EQ(stored["kinds"], SortedJSON::parse(R"(["doc.mention","message"])"));
  EXPECT_EQ(cloudNotificationWaitKindsPathKey({"message"}),
            "6f9b9af3cd6e8b8a73c2cdced37fe9f59226e27d");  // SHA-1 of "message"
  // No kinds: no kinds key and no key in the name.
  Result<CloudNotificationWaitOperation> none = Begin({}, 0ms, now_);
  ASSERT_TRUE(none) << none.error().message();
  // The empty kind set has its own file with no __k_ part, apart from the kinded one.
  const std::string raw = ReadFileOrEmpty(PendingDir() + "/team.alpha__scribe.json");
  EXPECT_EQ(raw.find("\"kinds\""), std::string::npos);
  // The raw text pins ToJSON's key order: op_id first, last_attempt_at last and empty before any
  // attempt.
  EXPECT_TRUE(raw.starts_with("{\n  \"op_id\": ")) << raw;
  EXPECT_TRUE(raw.ends_with("\"last_attempt_at\": \"\"\n}\n")) << raw;
}

TEST_F(NotificationWaitJournalTest, ReuseRetirementAndRequestChange) {
  struct Case {
    std::string name;
    Duration age;
    Duration secondTimeout;
    bool reused;
  };
  // Exactly one hour is still reused because retirement needs an age strictly over an hour; a
  // changed wait timeout retires even a one-minute-old operation.
  const std::vector<Case> cases = {
      {"59 minutes old", 59min, 0ms, true},
      {"exactly one hour", 60min, 0ms, true},
      {"61 minutes old", 61min, 0ms, false},
      {"another wait timeout", 1min, 30000ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty pending directory, so cases never share an operation.
    std::filesystem::remove_all(paths_.OpsPending);
    Result<CloudNotificationWaitOperation> first = Begin({}, 0ms, now_);
    ASSERT_TRUE(first) << first.error().message();
    // One recorded attempt shows whether the second Begin kept the stored count (1) or started
    // over (0).
    Result<CloudNotificationWaitOperation> attempted =
        RecordCloudNotificationWaitOperationAttempt(paths_, *first, now_ + 1s);
    ASSERT_TRUE(attempted) << attempted.error().message();
    EXPECT_EQ(attempted->Attempts, 1);
    const Time later = now_ + c.age;
    Result<CloudNotificationWaitOperation> second = Begin({}, c.secondTimeout, later);
    ASSERT_TRUE(second) << second.error().message();
    if (c.reused) {
      EXPECT_EQ(second->OpID, first->OpID);
      EXPECT_EQ(second->Attempts, 1);
      EXPECT_FALSE(std::filesystem::exists(DoneFile(first->OpID)));
    } else {
      EXPECT_NE(second->OpID, first->OpID);
      EXPECT_EQ(second->Attempts, 0);
      // A retired operation's done file carries the second Begin's time as completed_at and keeps
      // its attempt count.
      SortedJSON done = ParseJSON(ReadFileOrEmpty(DoneFile(first->OpID)));
      EXPECT_EQ(done.value("completed_at", ""), busTime(later));
      EXPECT_EQ(done.value("attempts", 0), 1);
    }
    // Either way one pending file remains: the reused operation or its replacement.
    EXPECT_EQ(PendingNames().size(), 1u);
  }
}

TEST_F(NotificationWaitJournalTest, DoneTwinIsRemovedAndAttemptRefused) {
  Result<CloudNotificationWaitOperation> op = Begin({"message"}, 0ms, now_);
  ASSERT_TRUE(op) << op.error().message();
  const std::string pending = pendingCloudNotificationWaitOperationPath(paths_, kProfile, kBot, {"message"});
  const std::string saved = ReadFileOrEmpty(pending);
  ASSERT_TRUE(CompleteCloudNotificationWaitOperation(paths_, *op, now_));
  EXPECT_FALSE(std::filesystem::exists(pending));
  // A crash inside complete: the pending file came back beside its done twin.
  WriteFileOrDie(pending, saved, 0600);
  // With the done twin present the attempt is refused and the restored pending file is deleted.
  Result<CloudNotificationWaitOperation> attempt =
      RecordCloudNotificationWaitOperationAttempt(paths_, *op, now_);
  ASSERT_FALSE(attempt);
  EXPECT_EQ(attempt.error().message(), "notification wait operation already completed");
  EXPECT_FALSE(std::filesystem::exists(pending));
  // Restored a second time, the file is cleared by Begin, which then creates a new operation.
  WriteFileOrDie(pending, saved, 0600);
  Result<CloudNotificationWaitOperation> next = Begin({"message"}, 0ms, now_);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_NE(next->OpID, op->OpID);
  // An attempt on an operation that is no longer pending.
  Result<CloudNotificationWaitOperation> stale =
      RecordCloudNotificationWaitOperationAttempt(paths_, *op, now_);
  // The pending file now holds next's op id, so op no longer matches it.
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "notification wait operation mismatch");
}

TEST_F(NotificationWaitJournalTest, ValidationOfStoredRecords) {
  // The test expects 1900 µs to be stored as 1 ms, and a negative timeout below as 0.
  Result<CloudNotificationWaitOperation> op = Begin({"doc.mention", "message"}, 1900us, now_);
  ASSERT_TRUE(op) << op.error().message();
  EXPECT_EQ(op->TimeoutMS, 1);
  Result<CloudNotificationWaitOperation> negative =
      BeginCloudNotificationWaitOperationForBotAndKinds(paths_, kProfile, "", {}, -5s, 600s, kHolder, now_);
  ASSERT_TRUE(negative) << negative.error().message();
  EXPECT_EQ(negative->TimeoutMS, 0);

  const std::string path =
      pendingCloudNotificationWaitOperationPath(paths_, kProfile, kBot, {"doc.mention", "message"});
  const SortedJSON good = ParseJSON(ReadFileOrEmpty(path));
  struct Case {
    std::string name;
    std::string key;
    SortedJSON value;
    std::string want;
  };
  // Each case corrupts one key of a valid file; all but the last break validation, while another
  // bot passes validation but no longer matches the file it is in.
  const std::vector<Case> cases = {
      {"attempts 0 with a last attempt", "last_attempt_at", "2025-03-01T10:00:00Z",
       "invalid notification wait operation"},
      {"attempts 2 without one", "attempts", 2, "invalid notification wait operation"},
      {"unsorted kinds", "kinds", SortedJSON::parse(R"(["message","doc.mention"])"),
       "invalid notification wait operation"},
      {"unknown kind", "kinds", SortedJSON::parse(R"(["doc.mention","zz"])"),
       "invalid notification wait operation"},
      {"lease under a second", "lease_ttl_ms", 999, "invalid notification wait operation"},
      {"timeout over 65 s", "timeout_ms", 65001, "invalid notification wait operation"},
      {"another bot", "bot_name", "other", "notification wait operation mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SortedJSON bad = good;
    bad[c.key] = c.value;
    WriteFileOrDie(path, EncodeJSON(bad, 2) + "\n", 0600);
    // The kinds are passed unsorted on purpose: the read canonicalises its argument and finds the
    // same file.
    Result<CloudNotificationWaitLookup> read =
        ReadPendingCloudNotificationWaitOperationForBotAndKinds(paths_, kProfile, kBot,
                                                                {"message", "doc.mention"});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.want);
    // Begin fails the same way and deletes nothing.
    EXPECT_FALSE(Begin({"doc.mention", "message"}, 0ms, now_));
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  // A done file with an empty completed_at is accepted; another op id is not.
  SortedJSON done = good;
  done["completed_at"] = "";
  // Both done directories are created owner-only before a done file is written by hand.
  for (const std::string& dir : {paths_.OpsDone, paths_.OpsDone + "/notification-wait"}) {
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
  }
  WriteFileOrDie(DoneFile(op->OpID), EncodeJSON(done, 2) + "\n", 0600);
  Result<CloudNotificationWaitLookup> read = ReadDoneCloudNotificationWaitOperation(paths_, op->OpID);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(read->Found);
  // The file content still names op's id, so reading it under another id is a mismatch.
  const std::string otherID = "op_bbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  WriteFileOrDie(DoneFile(otherID), EncodeJSON(done, 2) + "\n", 0600);
  Result<CloudNotificationWaitLookup> mismatch = ReadDoneCloudNotificationWaitOperation(paths_, otherID);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "notification wait operation mismatch");
}

TEST_F(NotificationWaitJournalTest, RacingCreatorsShareOneOperation) {
  // Twenty rounds give the two threads repeated chances to interleave; the loser of the
  // create-only write reads and returns the winner's operation.
  for (int round = 0; round < 20; ++round) {
    std::filesystem::remove_all(paths_.OpsPending);
    Result<CloudNotificationWaitOperation> a = Fail("unset");
    Result<CloudNotificationWaitOperation> b = Fail("unset");
    std::thread ta([&] { a = Begin({"message"}, 0ms, now_); });
    std::thread tb([&] { b = Begin({"message"}, 0ms, now_); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(a->OpID, b->OpID);
    EXPECT_EQ(PendingNames().size(), 1u);
  }
}

TEST_F(NotificationWaitJournalTest, SweepRemovesOnlyTheSecondLinkOfAPendingFile) {
  Result<CloudNotificationWaitOperation> op = Begin({}, 0ms, now_);
  ASSERT_TRUE(op) << op.error().message();
  const std::string pending = PendingDir() + "/team.alpha__scribe.json";
  // A second hard link to the pending file, named like the hidden temporary entry of a create-only
  // write.
  const std::string link = PendingDir() + "/.team.alpha__scribe.json.7.tmp";
  // A hidden entry of the same shape that is a separate file, so the sweep must keep it.
  const std::string stray = PendingDir() + "/.team.alpha.json.3.tmp";
  ASSERT_EQ(::link(pending.c_str(), link.c_str()), 0);
  WriteFileOrDie(stray, "{}", 0600);
  // The test expects the read to be refused while the pending file has a second link.
  Result<CloudNotificationWaitLookup> refused =
      ReadPendingCloudNotificationWaitOperationForBotAndKinds(paths_, kProfile, kBot, {});
  ASSERT_FALSE(refused);
  ASSERT_TRUE(SweepPendingCloudNotificationWaitOperationLinks(paths_));
  EXPECT_FALSE(std::filesystem::exists(link));
  EXPECT_TRUE(std::filesystem::exists(stray));
  // After the sweep the original pending file reads again and is reused.
  Result<CloudNotificationWaitOperation> again = Begin({}, 0ms, now_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->OpID, op->OpID);
}

}  // namespace notification_wait_operation_test
}  // namespace vantle::bus
