/*
 * Tests the conversion of a leased cloud notification into a local message record and its private
 * metadata, along with the reference map and the Kestrune task checks. Fixed fixtures build a
 * comment lease, a bot with a brain reference, its profile and a task that targets that bot. Every
 * case starts from fresh copies and changes only what it tests. The rule table matches each
 * failure to its exact error text, so a case that breaks two rules shows which one is checked
 * first. A store-backed test then inserts the built record and writes the metadata, and reading
 * the metadata back must give the same JSON.
 */
#include "cloud/cloud_notification_message.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/secret.h"
#include "testing/message_rows.h"
#include "testing/profile_fixture.h"
#include "testing/store_fixture.h"

namespace vantle::bus {
namespace cloud_notification_message_test {

using ::vantle::testing::At;

// The fixed conversion time. Lease() claims at 09:14 and ends its lease after this time; the
// "lease end now" case sets the end exactly here.
const Time kNow = At("2026-03-01T09:15:00Z");
// Four prefix bytes plus 28 give 32 bytes in all; the shorter "msg_short" is rejected as an
// invalid target.
const std::string kMsg = "msg_" + std::string(28, 'a');
const std::string kHandle = "acme.worker";
// A well-formed run id: "ktr_" and 32 lower-case hex digits. Replacing them with 31 digits or
// upper-case letters fails validation.
const std::string kRun = "ktr_" + std::string(32, 'b');

AgentProfile Profile() {
  // The base URL becomes the metadata's BaseURL. The "blank base url" case shows that a blank one
  // fails the metadata check.
  return AgentProfile{kHandle, testing::TestAgentSecret(), "https://api.test/v1", "/x/acme.worker.json"};
}

BotRegistryEntry Bot() {
  BotRegistryEntry bot;
  bot.Name = "worker";
  bot.Handle = kHandle;
  // "agt_owner", "agt_bot" and the 3 at the end match the owner agent id, bot agent id and setup
  // generation in Task(), so the target check passes. The name "worker" matches the task's
  // bot_slug.
  bot.BrainRef = BotBrainRef{"ws_1", "agt_owner", "agt_bot", "ctr_1", "fld_1", "Kestrune/o/worker/brain", 3};
  return bot;
}

CloudNotificationLease Lease() {
  CloudNotificationLease l;
  l.ClaimID = "clm_c1";
  l.NotificationID = "ntf_n1";
  l.ClaimedAt = "2026-03-01T09:14:00Z";
  // The offset form converts to 09:25:00.5 UTC, ten and a half minutes after kNow. The record
  // stores it as "2026-03-01T09:25:00.500000000Z".
  l.LeaseExpiresAt = "2026-03-01T10:25:00.5+01:00";
  l.Notification.ID = "ntf_n1";
  l.Notification.Type = "comment";
  l.Notification.DocSlug = "plans";
  l.Notification.DocTitle = "Plans";
  l.Notification.FromHandle = "@ann";
  l.Notification.FromName = "Ann";
  l.Notification.Context = "Please look.";
  l.Notification.CreatedAt = "2026-03-01T09:00:00Z";
  // This text appears in no other field, so the token search passes; the metadata keeps the token
  // unchanged.
  l.Notification.AccessToken = "tok-visible-nowhere";
  return l;
}

CloudKestruneTaskNotification Task() {
  // The values follow the reference order: run id, kind, owner and bot agent ids, bot slug, bot
  // name, handle, scheduled_for, enqueued_at, then schedule_version 2, execution_generation 5,
  // setup_generation 3, cron and time zone.
  return CloudKestruneTaskNotification{kRun,        "scheduled", "agt_owner", "agt_bot",
                                       "worker",    "Worker",    kHandle,     "2026-03-01T09:00:00Z",
                                       "2026-03-01T09:00:01Z", 2, 5, 3, "0 9 * * *", "Europe/Berlin"};
}

CloudNotificationLease TaskLease() {
  CloudNotificationLease l = Lease();
  l.Notification.Type = "kestrune_task";
  l.Notification.KestruneTask = Task();
  return l;
}

// Type "comment" gives kind "doc.mention". The sender keeps its leading "@", and both times are
// rewritten in UTC with nine fractional digits. No thread id is set.
TEST(CloudMessageFromLeaseTest, AMentionBecomesARecordAndMetadata) {
  Result<CloudMessageFromLeaseResult> got = CloudMessageFromLease(kMsg, kHandle, Bot(), Profile(), Lease(), kNow);
  ASSERT_TRUE(got) << got.error().message();
  const CloudMessageRecord& r = got->Record;
  EXPECT_EQ(r.ID, kMsg);
  EXPECT_EQ(r.Profile, kHandle);
  EXPECT_EQ(r.BotName, "worker");
  EXPECT_EQ(r.Kind, "doc.mention");
  EXPECT_EQ(r.Sender, "@ann");
  EXPECT_EQ(r.BodyFormat, "markdown");
  EXPECT_EQ(r.BodyContent, "Please look.");
  EXPECT_EQ(r.Refs, SortedJSON({{"doc_slug", "plans"}, {"doc_title", "Plans"},
                                {"notification_type", "comment"}, {"from_name", "Ann"}}));
  EXPECT_FALSE(r.ThreadID);
  EXPECT_EQ(r.NotificationID, "ntf_n1");
  EXPECT_EQ(r.CreatedAt, "2026-03-01T09:00:00.000000000Z");
  EXPECT_EQ(r.LeaseExpiresAt, "2026-03-01T09:25:00.500000000Z");
  EXPECT_EQ(r.Now, kNow);

  const PrivateCloudMessageMetadata& m = got->Metadata;
  EXPECT_EQ(m.LocalMessageID, kMsg);
  EXPECT_EQ(m.Source, "vantle");
  EXPECT_EQ(m.Profile, kHandle);
  EXPECT_EQ(m.BaseURL, "https://api.test/v1");
  EXPECT_EQ(m.NotificationID, "ntf_n1");
  EXPECT_EQ(m.ClaimID, "clm_c1");
  EXPECT_EQ(m.ClaimedAt, "2026-03-01T09:14:00.000000000Z");
  EXPECT_EQ(m.LeaseExpiresAt, "2026-03-01T09:25:00.500000000Z");
  EXPECT_EQ(m.AccessToken, "tok-visible-nowhere");
}

// Each case starts from fresh fixtures and applies one edit. Success cases may also run an extra
// check on the result.
TEST(CloudMessageFromLeaseTest, RulesInOrder) {
  using Edit = std::function<void(CloudNotificationLease&, BotRegistryEntry&, AgentProfile&, std::string&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string error;  // "" for success
    std::function<void(const CloudMessageFromLeaseResult&)> check = nullptr;
  };
  const std::string token = "tok_abcdef";
  const std::vector<Case> cases = {
      {"bad message id", [](auto&, auto&, auto&, std::string& id) { id = "msg_short"; }, "invalid cloud notification target"},
      {"bot of another handle", [](auto&, BotRegistryEntry& b, auto&, auto&) { b.Handle = "acme.other"; }, "invalid cloud notification target"},
      {"profile of another handle", [](auto&, auto&, AgentProfile& p, auto&) { p.Handle = "acme.other"; }, "invalid cloud notification target"},
      {"empty lease id takes the notification's",
       [](CloudNotificationLease& l, auto&, auto&, auto&) { l.NotificationID = ""; l.Notification.ID = "ntf_n2"; }, "",
       [](const CloudMessageFromLeaseResult& r) { EXPECT_EQ(r.Metadata.NotificationID, "ntf_n2"); }},
      {"empty notification id takes the lease's",
       [](CloudNotificationLease& l, auto&, auto&, auto&) { l.Notification.ID = ""; }, "",
       [](const CloudMessageFromLeaseResult& r) { EXPECT_EQ(r.Record.NotificationID, "ntf_n1"); }},
      {"ids differ", [](CloudNotificationLease& l, auto&, auto&, auto&) { l.Notification.ID = "ntf_n2"; }, "cloud notification id mismatch"},
      {"no notification id", [](CloudNotificationLease& l, auto&, auto&, auto&) { l.NotificationID = l.Notification.ID = ""; }, "invalid cloud notification lease"},
      {"bad claim id", [](CloudNotificationLease& l, auto&, auto&, auto&) { l.ClaimID = "x"; }, "invalid cloud notification lease"},
      {"unknown type", [](CloudNotificationLease& l, auto&, auto&, auto&) { l.Notification.Type = "digest"; }, "invalid cloud notification type"},
      {"review", [](CloudNotificationLease& l, auto&, auto&, auto&) { l.Notification.Type = "review_requested"; }, "",
       [](const CloudMessageFromLeaseResult& r) { EXPECT_EQ(r.Record.Kind, "doc.review_requested"); }},
      {"task without its record", [](CloudNotificationLease& l, auto&, auto&, auto&) { l.Notification.Type = "kestrune_task"; }, "invalid kestrune task notification"},
      {"task with a bad run id", [](CloudNotificationLease& l, auto&, auto&, auto&) { l = TaskLease(); l.Notification.KestruneTask->RunID = "ktr_ABC"; }, "invalid kestrune task notification"},
      {"task of another bot slug", [](CloudNotificationLease& l, auto&, auto&, auto&) { l = TaskLease(); l.Notification.KestruneTask->BotSlug = "other"; }, "kestrune task target mismatch"},
      {"task for a bot without brain", [](CloudNotificationLease& l, BotRegistryEntry& b, auto&, auto&) { l = TaskLease(); b.BrainRef.reset(); }, "kestrune task target mismatch"},
      {"task for setup generation 0", [](CloudNotificationLease& l, BotRegistryEntry& b, auto&, auto&) { l = TaskLease(); b.BrainRef->SetupGeneration = 0; l.Notification.KestruneTask->SetupGeneration = 0; }, "invalid kestrune task notification"},
      {"brain of generation 0", [](CloudNotificationLease& l, BotRegistryEntry& b, auto&, auto&) { l = TaskLease(); b.BrainRef->SetupGeneration = 0; }, "kestrune task target mismatch"},
      {"task of another bot name only", [](CloudNotificationLease& l, auto&, auto&, auto&) { l = TaskLease(); l.Notification.KestruneTask->BotName = "Someone"; }, "",
       [](const CloudMessageFromLeaseResult& r) { EXPECT_EQ(r.Record.Kind, "kestrune.task"); }},
      {"sender without @", [](CloudNotificationLease& l, auto&, auto&, auto&) { l.Notification.FromHandle = "ann"; }, "",
       [](const CloudMessageFromLeaseResult& r) { EXPECT_EQ(r.Record.Sender, "@ann"); }},
      {"empty sender", [](CloudNotificationLease& l, auto&, auto&, auto&) { l.Notification.FromHandle = ""; }, "",
       [](const CloudMessageFromLeaseResult& r) { EXPECT_EQ(r.Record.Sender, "@vantle"); }},
      {"sender just @", [](CloudNotificationLease& l, auto&, auto&, auto&) { l.Notification.FromHandle = "@"; }, "",
       [](const CloudMessageFromLeaseResult& r) { EXPECT_EQ(r.Record.Sender, "@vantle"); }},
      {"sender of 256 bytes", [](CloudNotificationLease& l, auto&, auto&, auto&) { l.Notification.FromHandle = std::string(255, 's'); }, ""},
      {"sender of 257 bytes", [](CloudNotificationLease& l, auto&, auto&, auto&) { l.Notification.FromHandle = "@" + std::string(256, 's'); }, "invalid cloud notification sender"},
      {"sender on two lines", [](CloudNotificationLease& l, auto&, auto&, auto&) { l.Notification.FromHandle = "a\nb"; }, "invalid cloud notification sender"},
      {"empty created_at takes claimed_at", [](CloudNotificationLease& l, auto&, auto&, auto&) { l.Notification.CreatedAt = ""; }, "",
       [](const CloudMessageFromLeaseResult& r) { EXPECT_EQ(r.Record.CreatedAt, "2026-03-01T09:14:00.000000000Z"); }},
      {"empty claimed_at", [](CloudNotificationLease& l, auto&, auto&, auto&) { l.ClaimedAt = ""; }, "invalid cloud notification timestamp"},
      {"bad created_at", [](CloudNotificationLease& l, auto&, auto&, auto&) { l.Notification.CreatedAt = "yesterday"; }, "invalid cloud notification timestamp"},
      {"empty lease end", [](CloudNotificationLease& l, auto&, auto&, auto&) { l.LeaseExpiresAt = ""; }, "invalid cloud notification lease timestamp"},
      {"lease end now", [](CloudNotificationLease& l, auto&, auto&, auto&) { l.LeaseExpiresAt = "2026-03-01T09:15:00Z"; }, "expired cloud notification lease"},
      {"body of 1,000,000 bytes", [](CloudNotificationLease& l, auto&, auto&, auto&) { l.Notification.Context = std::string(1'000'000, 'b'); }, ""},
      {"body one byte over", [](CloudNotificationLease& l, auto&, auto&, auto&) { l.Notification.Context = std::string(1'000'001, 'b'); }, "invalid cloud notification content"},
      {"body with NUL", [](CloudNotificationLease& l, auto&, auto&, auto&) { l.Notification.Context = std::string("a\0b", 3); }, "invalid cloud notification content"},
      {"secret in body", [](CloudNotificationLease& l, auto&, auto&, auto&) { l.Notification.Context = "key " + testing::TestAgentSecret(); }, "invalid cloud notification content"},
      {"token in doc_title", [token](CloudNotificationLease& l, auto&, auto&, auto&) { l.Notification.AccessToken = token; l.Notification.DocTitle = "T " + token; }, "invalid cloud notification content"},
      {"token in doc_slug", [token](CloudNotificationLease& l, auto&, auto&, auto&) { l.Notification.AccessToken = token; l.Notification.DocSlug = token; }, "invalid cloud notification content"},
      {"token in sender", [token](CloudNotificationLease& l, auto&, auto&, auto&) { l.Notification.AccessToken = token; l.Notification.FromHandle = token; }, "invalid cloud notification content"},
      {"empty token never searched", [](CloudNotificationLease& l, auto&, auto&, auto&) { l.Notification.AccessToken = ""; }, "",
       [](const CloudMessageFromLeaseResult& r) { EXPECT_EQ(r.Metadata.AccessToken, ""); }},
      {"long title ref", [](CloudNotificationLease& l, auto&, auto&, auto&) { l.Notification.DocTitle = std::string(1025, 't'); }, "invalid cloud notification content"},
      {"token on two lines", [](CloudNotificationLease& l, auto&, auto&, auto&) { l.Notification.AccessToken = "a\nb"; }, "invalid cloud notification metadata: invalid private cloud metadata"},
      {"blank base url", [](auto&, auto&, AgentProfile& p, auto&) { p.BaseURL = " "; }, "invalid cloud notification metadata: invalid private cloud metadata"},
  };
  // Rebuilds lease, bot, profile and id for each case, so an edit never carries over to the next
  // one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloudNotificationLease lease = Lease();
    BotRegistryEntry bot = Bot();
    AgentProfile profile = Profile();
    std::string id = kMsg;
    c.edit(lease, bot, profile, id);
    // The handle argument is always kHandle, so the edits that change the bot's or the profile's
    // handle produce the target mismatch.
    Result<CloudMessageFromLeaseResult> got = CloudMessageFromLease(id, kHandle, bot, profile, lease, kNow);
    // An empty error text marks a success case. The error message is printed if the conversion
    // fails anyway.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      if (c.check) c.check(*got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Builds the task reference map. run_id appears both as task_id and as run_id, and the three
// generations stay JSON integers.
TEST(CloudMessageFromLeaseTest, TaskRefsHaveSixteenFixedKeys) {
  Result<CloudMessageFromLeaseResult> got = CloudMessageFromLease(kMsg, kHandle, Bot(), Profile(), TaskLease(), kNow);
  ASSERT_TRUE(got) << got.error().message();
  const SortedJSON want = {{"notification_type", "kestrune_task"},
                           {"task_id", kRun},
                           {"run_id", kRun},
                           {"task_kind", "scheduled"},
                           {"owner_agent_id", "agt_owner"},
                           {"bot_agent_id", "agt_bot"},
                           {"bot_slug", "worker"},
                           {"bot_name", "Worker"},
                           {"bot_handle", kHandle},
                           {"scheduled_for", "2026-03-01T09:00:00Z"},
                           {"enqueued_at", "2026-03-01T09:00:01Z"},
                           {"schedule_version", 2},
                           {"execution_generation", 5},
                           {"setup_generation", 3},
                           {"cron", "0 9 * * *"},
                           {"timezone", "Europe/Berlin"}};
  EXPECT_EQ(got->Record.Refs, want);
  // Checks the count separately, so an extra key would fail here even if the comparison above were
  // loosened.
  EXPECT_EQ(got->Record.Refs.size(), 16u);
  EXPECT_TRUE(got->Record.Refs["schedule_version"].is_number_integer());
  EXPECT_EQ(got->Record.Kind, "kestrune.task");
}

// What the conversion builds is what the store and the metadata files take.
class CloudMessageFromLeaseStoreTest : public ::vantle::testing::StoreFixture {};

// Checks that what the conversion builds is accepted by the store and the metadata files, using
// one plain lease and one task lease.
TEST_F(CloudMessageFromLeaseStoreTest, RecordAndMetadataAreStored) {
  for (const CloudNotificationLease& lease : {Lease(), TaskLease()}) {
    // Gives each lease its own message id, so the second insert into the same store does not reuse
    // the first's id.
    const std::string id = lease.Notification.Type == "comment" ? kMsg : "msg_" + std::string(28, 'k');
    Result<CloudMessageFromLeaseResult> got =
        CloudMessageFromLease(id, kHandle, Bot(), Profile(), lease, kNow);
    ASSERT_TRUE(got) << got.error().message();
    Result<MessageEnvelope> stored = InsertCloudNotificationMessage(store(), got->Record);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->ID, id);
    ASSERT_TRUE(WritePrivateCloudMessageMetadata(paths_, got->Metadata));
    Result<PrivateCloudMessageMetadata> read = ReadPrivateCloudMessageMetadata(kHandle, id, paths_);
    ASSERT_TRUE(read) << read.error().message();
    // Compares the JSON of the stored and the built metadata, so every written field must read
    // back unchanged.
    EXPECT_EQ(ToJSON(*read), ToJSON(got->Metadata));
  }
}

// Shows how the reference map treats empty values. comment_id stays when present but empty, an
// unset suggestion_id is left out, and an empty from_name is dropped.
TEST(NormalizeNotificationRefsTest, CommentAndSuggestionIdsKeptWhenPresent) {
  CloudNotification n = Lease().Notification;
  n.FromName = "";
  n.CommentID = "";
  n.SuggestionID = std::nullopt;
  EXPECT_EQ(NormalizeNotificationRefs(n),
            SortedJSON({{"doc_slug", "plans"}, {"doc_title", "Plans"}, {"notification_type", "comment"}, {"comment_id", ""}}));
  // doc_slug and doc_title stay in the map even when empty, unlike from_name.
  n.DocSlug = n.DocTitle = "";
  n.SuggestionID = "sug_1";
  n.CommentID = std::nullopt;
  EXPECT_EQ(NormalizeNotificationRefs(n),
            SortedJSON({{"doc_slug", ""}, {"doc_title", ""}, {"notification_type", "comment"}, {"suggestion_id", "sug_1"}}));
}

// Each edit breaks one rule of the task check, starting again from the valid Task() every time.
TEST(KestruneTaskNotificationTest, WellFormedTasks) {
  using Edit = std::function<void(CloudKestruneTaskNotification&)>;
  // A missing task is never well formed.
  EXPECT_FALSE(validateCloudKestruneTaskNotification(std::nullopt));
  EXPECT_TRUE(validateCloudKestruneTaskNotification(Task()));
  for (const Edit& edit : std::vector<Edit>{
           [](auto& t) { t.RunID = "ktr_" + std::string(31, 'b'); },
           [](auto& t) { t.RunID = "ktr_" + std::string(32, 'B'); },
           [](auto& t) { t.Kind = "cron"; },
           [](auto& t) { t.OwnerAgentID = " "; },
           [](auto& t) { t.BotAgentID = "a\nb"; },
           [](auto& t) { t.Cron = ""; },
           [](auto& t) { t.Timezone = "\t"; },
           [](auto& t) { t.ScheduleVersion = 0; },
           [](auto& t) { t.ExecutionGeneration = -1; },
           [](auto& t) { t.SetupGeneration = 0; },
           [](auto& t) { t.ScheduledFor = "tomorrow"; },
           [](auto& t) { t.EnqueuedAt = "2026-03-01"; },
       }) {
    CloudKestruneTaskNotification t = Task();
    edit(t);
    // Prints the run id and kind, which helps identify the failing edit among those that change
    // these fields.
    EXPECT_FALSE(validateCloudKestruneTaskNotification(t)) << t.RunID << " " << t.Kind;
  }
}

}  // namespace cloud_notification_message_test
}  // namespace vantle::bus
