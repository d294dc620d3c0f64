/*
 * Builds the registry entry for an approved bot by copying the approval's ids and names, the
 * written profile path, the projection's relative path and the chosen runtime into one
 * bus::BotRegistryEntry, with managed sessions switched on.
 */
#include "cmd/kestrune/kestrune_setup_entry.h"

#include <string>

namespace vantle::cmd {

bus::BotRegistryEntry kestruneSetupRegistryEntry(const bus::kestruneSetupPollResponse& approved,
                                                 std::string_view profilePath,
                                                 const sync::KestruneBrainProjection& projection,
                                                 std::string_view runtime) {
  bus::BotRegistryEntry entry;
  entry.Name = approved.BotSlug;
  // Passed through the normaliser rather than copied, so "  The   Reviewer\t" is stored as "The
  // Reviewer", as the test checks.
  entry.DisplayName = bus::NormalizeBotDisplayNameForRegistry(approved.BotName);
  entry.Handle = approved.BotHandle;
  entry.CredentialProfile = std::string(profilePath);
  // Every id and the generation come from the approval; only RelativePath comes from the
  // projection found in the synced library.
  entry.BrainRef = bus::BotBrainRef{
      .WorkspaceID = approved.Brain.WorkspaceID,
      .OwnerAgentID = approved.OwnerAgentID,
      .BotAgentID = approved.BotAgentID,
      .ContainerID = approved.Brain.ContainerID,
      .RootFolderID = approved.Brain.RootFolderID,
      .RelativePath = projection.RelativePath,
      .SetupGeneration = approved.SetupGeneration,
  };
  // Enabled is fixed at true; an empty ScheduleTimezone is kept as is, and the encoded entry then
  // has no timezone key.
  entry.ManagedSession = bus::ManagedSessionSetting{
      .Enabled = true, .Runtime = std::string(runtime), .Timezone = approved.ScheduleTimezone};
  return entry;
}

}  // namespace vantle::cmd
