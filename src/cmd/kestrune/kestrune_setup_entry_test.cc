/*
 * Checks that kestruneSetupRegistryEntry turns an approval, profile path, projection and runtime
 * into exactly the expected registry JSON. It also checks that a display name the normaliser
 * empties and an empty time zone both drop out of the encoded entry.
 */
#include "cmd/kestrune/kestrune_setup_entry.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace vantle::cmd {
namespace kestrune_setup_entry_test {

TEST(KestruneSetupEntryTest, FieldsFromTheApprovalTheProfileAndTheProjection) {
  bus::kestruneSetupPollResponse approved;
  approved.BotSlug = "reviewer";
  // Padded, with a run of inner spaces and a tab, so the expected "The Reviewer" shows the name
  // was normalised and not copied.
  approved.BotName = "  The   Reviewer\t";
  approved.BotHandle = "yourhandle.reviewer";
  approved.OwnerAgentID = "agt_owner";
  approved.BotAgentID = "agt_bot";
  approved.SetupGeneration = 3;
  approved.ScheduleTimezone = "Europe/Berlin";
  approved.Brain = {.WorkspaceID = "ws_1", .ContainerID = "ctr_1", .RootFolderID = "fld_1"};
  sync::KestruneBrainProjection projection;
  projection.RelativePath = "Kestrune/yourhandle/reviewer/brain";

  bus::BotRegistryEntry entry = kestruneSetupRegistryEntry(
      approved, "/h/agents/yourhandle.reviewer.json", projection, "codex");
  // The whole encoded string is compared, so key order is fixed as well as values, down to
  // brain_ref's workspace, owner, bot, container, root folder, relative path and generation.
  EXPECT_EQ(EncodeJSON(bus::ToJSON(entry)),
            R"({"name":"reviewer","display_name":"The Reviewer","handle":"yourhandle.reviewer",)"
            R"("credential_profile":"/h/agents/yourhandle.reviewer.json","brain_ref":)"
            R"({"workspace_id":"ws_1","owner_agent_id":"agt_owner","bot_agent_id":"agt_bot",)"
            R"("container_id":"ctr_1","root_folder_id":"fld_1",)"
            R"("relative_path":"Kestrune/yourhandle/reviewer/brain","setup_generation":3},)"
            R"("managed_session":{"enabled":true,"runtime":"codex","timezone":"Europe/Berlin"}})");

  // A display name the registry would not keep, and no time zone, are left out.
  approved.BotName = "   ";
  // Only the name, time zone, profile path and runtime change; the same projection and ids are
  // reused from the first call.
  approved.ScheduleTimezone = "";
  entry = kestruneSetupRegistryEntry(approved, "/p", projection, "claude");
  OrderedJSON doc = bus::ToJSON(entry);
  EXPECT_FALSE(doc.contains("display_name"));
  // The empty time zone leaves managed_session with just enabled and the new runtime.
  EXPECT_EQ(doc["managed_session"], (OrderedJSON{{"enabled", true}, {"runtime", "claude"}}));
}

}  // namespace kestrune_setup_entry_test
}  // namespace vantle::cmd
