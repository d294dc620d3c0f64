// The refs a cloud bot task carries, for tests that store such messages.
#ifndef VANTLE_TESTING_KESTRUNE_TASK_REFS_H_
#define VANTLE_TESTING_KESTRUNE_TASK_REFS_H_

#include <string>

namespace vantle::testing {

// The bot a task names and the setup generation it was scheduled under.
struct KestruneTaskBot {
  std::string slug;    // "bot_slug": the registry bot's name
  std::string name;    // "bot_name": its display name
  std::string handle;  // "bot_handle"
  std::string agentID = "agt_bot";
  std::string setupGeneration = "3";  // a JSON number text
};

// A whole scheduled task's refs (run and task id "ktr_" + 32 'b', owner
// "agt_owner", schedule 2, execution 5, cron "0 9 * * *" in Europe/Berlin).
inline std::string KestruneTaskRefs(const KestruneTaskBot& bot) {
  const std::string run = "ktr_" + std::string(32, 'b');
  return R"({"notification_type":"kestrune_task","task_id":")" + run + R"(","run_id":")" + run +
         R"(","task_kind":"scheduled","owner_agent_id":"agt_owner","bot_agent_id":")" +
         bot.agentID + R"(","bot_slug":")" + bot.slug + R"(","bot_name":")" + bot.name +
         R"(","bot_handle":")" + bot.handle +
         R"(","scheduled_for":"2026-03-01T09:00:00Z","enqueued_at":"2026-03-01T09:00:01Z",)"
         R"("schedule_version":2,"execution_generation":5,"setup_generation":)" +
         bot.setupGeneration + R"(,"cron":"0 9 * * *","timezone":"Europe/Berlin"})";
}

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_KESTRUNE_TASK_REFS_H_
