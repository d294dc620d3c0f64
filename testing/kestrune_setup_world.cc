/*
 * Builds a test world for the Kestrune setup flow on top of a logged-in sync home. The fake
 * library API gets two sections, a plain document and a brain document row, plus canned replies
 * for the device-code, poll, complete and telemetry paths. Approved returns the poll body as a
 * value a test can change and hand to ServeApproval. Bodies and Events read back, from the fake
 * API's recorded requests, what the code under test posted.
 */
#include "testing/kestrune_setup_world.h"

#include <gtest/gtest.h>

#include "base/secret.h"

namespace vantle::testing {
namespace {

constexpr char kKestruneWorldSyncKey[] = "world-sync-key";

// A brain document row of yourhandle.reviewer.
SortedJSON kestruneWorldBrainRow(const std::string& visible, const std::string& name) {
  // Starts from a plain document row and adds the fields that tie it to the yourhandle.reviewer
  // bot; the node id follows visible, so "vis_agents" gives "node_vis_agents".
  SortedJSON row =
      FakeLibrarySync::DocumentRow(visible, "kestrune-brains", name, "brain-" + visible, 1);
  row["kestruneOwnerHandle"] = "yourhandle";
  row["kestruneBotSlug"] = "reviewer";
  row["kestruneBotLocalName"] = "reviewer";
  row["kestruneBotHandle"] = "yourhandle.reviewer";
  row["kestruneBotAgentId"] = "agt_reviewer";
  row["kestruneBrainContainerId"] = "ctr_reviewer";
  row["kestruneBrainRootFolderId"] = "fld_reviewer";
  row["kestruneBrainNodeId"] = "node_" + visible;
  return row;
}

FakeReply kestruneWorldAnswer(int status, const SortedJSON& body) {
  return FakeReply{.Status = status, .Body = EncodeJSON(body)};
}

}  // namespace

KestruneSetupWorld::KestruneSetupWorld()
    : SyncHomeScratch(kKestruneWorldSyncKey), SyncHome(tmp.path(), fake), kestrune(tmp.Join("k")) {
  api.SetSections({{.ID = "my-files", .Label = "My Files"},
                   {.ID = "kestrune-brains", .Label = "Kestrune brains"}});
  api.SetRows({FakeLibrarySync::DocumentRow("vis_plan", "my-files", "Plan", "plan", 1),
               kestruneWorldBrainRow("vis_agents", "AGENTS")});
  api.PutDocument({.Slug = "plan", .Markdown = "# Plan\n"});
  // The slug matches the one the brain row built from "vis_agents" points at, so that row has
  // content.
  api.PutDocument({.Slug = "brain-vis_agents", .Markdown = "# Reviewer brain\n"});
  LogIn(kKestruneWorldSyncKey, ScopedConfig());

  api.SetReply("POST", kKestruneDeviceCodesPath,
               kestruneWorldAnswer(201, {{"userCode", "ABCD-1234"},
                                         {"deviceCode", "dc_reviewer"},
                                         {"verificationUri", "/activate"},
                                         {"expiresAt", "2030-01-01T00:00:00Z"},
                                         {"interval", 1},
                                         {"botSlug", "reviewer"},
                                         {"ownerHandle", "yourhandle"}}));
  // The poll path answers approved from the start; a test replaces that answer through
  // ServeApproval.
  ServeApproval(Approved());
  api.SetReply("POST", kKestruneCompletePath,
               kestruneWorldAnswer(200, {{"ok", true}, {"bot_slug", "reviewer"}, {"ready", true}}));
  api.SetReply("POST", kKestruneTelemetryPath, FakeReply{.Status = 202, .Body = "{}"});
}

// Built fresh on each call, so a test can edit a copy before serving it.
SortedJSON KestruneSetupWorld::Approved() {
  return {
      {"status", "approved"},
      {"user_code", "ABCD-1234"},
      {"agent_secret", std::string(BuildSecretPrefixes().agent_secret) + "reviewer0secret0value"},
      {"completion_token", "ct_reviewer"},
      {"owner_agent_id", "agt_owner"},
      {"bot_agent_id", "agt_reviewer"},
      {"bot_slug", "reviewer"},
      {"bot_handle", "yourhandle.reviewer"},
      {"bot_name", "Reviewer"},
      {"setup_generation", 3},
      {"setup_attempt_id", "kta_fromtheservice01"},
      {"schedule_timezone", "Europe/Berlin"},
      {"brain",
       {{"workspaceId", "ws_reviewer"},
        {"containerId", "ctr_reviewer"},
        {"rootFolderId", "fld_reviewer"}}}};
}

void KestruneSetupWorld::ServeApproval(const SortedJSON& answer) {
  // Replaces the earlier reply for the poll path, so later polls get this answer.
  api.SetReply("POST", kKestrunePollPath, kestruneWorldAnswer(200, answer));
}

std::vector<SortedJSON> KestruneSetupWorld::Bodies(const std::string& path) const {
  std::vector<SortedJSON> bodies;
  for (const RecordedSyncRequest& request : api.Requests()) {
    // Keeps every recorded request for path, in the order the fake API recorded them.
    if (request.Path == path) bodies.push_back(ParseJSON(request.Body));
  }
  return bodies;
}

std::vector<SortedJSON> KestruneSetupWorld::Events() const {
  std::vector<SortedJSON> events;
  for (const SortedJSON& body : Bodies(kKestruneTelemetryPath)) {
    // Each telemetry post must be a JSON array holding exactly one record; any other shape fails
    // the test without stopping it and is left out.
    if (!body.is_array() || body.size() != 1) {
      ADD_FAILURE() << "telemetry body is not one record: " << EncodeJSON(body);
      continue;
    }
    // Only msg and data are kept, defaulting to an empty string and a null JSON value, so
    // comparisons ignore any other fields.
    events.push_back(
        {{"msg", body[0].value("msg", "")}, {"data", body[0].value("data", SortedJSON())}});
  }
  return events;
}

}  // namespace vantle::testing
