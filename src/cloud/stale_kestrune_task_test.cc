/*
 * Checks how kestruneTaskFromMessageRefs turns a parsed JSON value into an optional
 * CloudKestruneTaskNotification. It yields nothing unless the value is an object whose
 * notification_type is the text "kestrune_task". It then copies the text fields and the
 * whole-number fields, and any value of another kind reads as empty or zero.
 */
#include "cloud/stale_kestrune_task.h"

#include <gtest/gtest.h>

#include <string>

namespace vantle::bus {
namespace stale_kestrune_task_test {

TEST(KestruneTaskFromRefsTest, ReadsTextsAndWholeNumbers) {
  // An empty object, another notification type, a non-text type and an array each yield no task.
  EXPECT_FALSE(kestruneTaskFromMessageRefs(SortedJSON::parse(R"({})")));
  EXPECT_FALSE(kestruneTaskFromMessageRefs(SortedJSON::parse(R"({"notification_type":"comment"})")));
  EXPECT_FALSE(kestruneTaskFromMessageRefs(SortedJSON::parse(R"({"notification_type":7})")));
  EXPECT_FALSE(kestruneTaskFromMessageRefs(SortedJSON::parse(R"([1])")));

  // bot_name holds a number and execution_generation is written as 5.0, so one case shows a
  // mistyped text field and the other a float with no fraction.
  std::optional<CloudKestruneTaskNotification> task = kestruneTaskFromMessageRefs(SortedJSON::parse(
      R"({"notification_type":"kestrune_task","run_id":"ktr_x","task_kind":"manual",)"
      R"("owner_agent_id":"agt_o","bot_agent_id":"agt_b","bot_slug":"worker","bot_name":7,)"
      R"("bot_handle":"acme.worker","scheduled_for":"s","enqueued_at":"e","cron":"c",)"
      R"("timezone":"UTC","schedule_version":2,"execution_generation":5.0,"setup_generation":3})"));
  ASSERT_TRUE(task);
  EXPECT_EQ(task->RunID, "ktr_x");
  EXPECT_EQ(task->Kind, "manual");
  EXPECT_EQ(task->OwnerAgentID, "agt_o");
  EXPECT_EQ(task->BotAgentID, "agt_b");
  EXPECT_EQ(task->BotSlug, "worker");
  EXPECT_EQ(task->BotName, "") << "a key that holds no text reads as empty";
  EXPECT_EQ(task->BotHandle, "acme.worker");
  EXPECT_EQ(task->ScheduledFor, "s");
  EXPECT_EQ(task->EnqueuedAt, "e");
  EXPECT_EQ(task->Cron, "c");
  EXPECT_EQ(task->Timezone, "UTC");
  EXPECT_EQ(task->ScheduleVersion, 2);
  // 5.0 has no fractional part, so it is read as the whole number 5.
  EXPECT_EQ(task->ExecutionGeneration, 5);
  EXPECT_EQ(task->SetupGeneration, 3);

  struct Case {
    const char* value;
    int64_t want;
  };
  // Each case sets only setup_generation. The field reads its value only for a JSON number with no
  // fraction that fits int64_t, so 3.5 (a fraction), the quoted "3" (text), and 1e300 and
  // 18446744073709551615 (both beyond int64_t) each read 0.
  const Case cases[] = {{"3", 3}, {"3.0", 3}, {"3.5", 0}, {"-2", -2}, {"\"3\"", 0},
                        {"true", 0}, {"null", 0}, {"1e300", 0}, {"18446744073709551615", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::optional<CloudKestruneTaskNotification> t = kestruneTaskFromMessageRefs(SortedJSON::parse(
        std::string(R"({"notification_type":"kestrune_task","setup_generation":)") + c.value + "}"));
    // A task still parses when every field except the notification type is missing.
    ASSERT_TRUE(t);
    EXPECT_EQ(t->SetupGeneration, c.want);
  }
}

}  // namespace stale_kestrune_task_test
}  // namespace vantle::bus
