/*
 * Builds, for tests, a bot's brain folder as library sync would leave it. SampleBrainRef derives a
 * brain reference from a bot name and handle. MirrorKestruneBrain creates the private folder chain
 * for such a reference under a library root, writes the local sync config naming that root, and
 * records the brain's AGENTS.md placement in the sync state. Problems are reported as gtest
 * expectation failures, not returned.
 */
#include "testing/brain_mirror.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/filepath.h"
#include "base/json.h"
#include "sync/local_sync_env.h"
#include "sync/sync_state.h"
#include "testing/temp_dir.h"

namespace vantle::testing {

namespace {

// Makes dir (no error when it exists) and sets it private.
void MakePrivateDir(const std::string& dir) {
  // An existing directory makes mkdir fail with EEXIST, which is accepted; the chmod that follows
  // forces 0700 on it either way.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    EXPECT_EQ(errno, EEXIST) << dir;
  }
  EXPECT_EQ(::chmod(dir.c_str(), 0700), 0) << dir;
}

}  // namespace

bus::BotBrainRef SampleBrainRef(const std::string& name, const std::string& handle) {
  // The owner is the handle up to its first dot: "acme.worker" gives "acme". A handle with no dot
  // gives the whole handle, since substr(0, npos) takes everything.
  const std::string owner = handle.substr(0, handle.find('.'));
  return bus::BotBrainRef{.WorkspaceID = "ws_1",
                          .OwnerAgentID = "agt_owner",
                          .BotAgentID = "agt_" + name,
                          .ContainerID = "ctr_1",
                          .RootFolderID = "fld_1",
                          .RelativePath = "Kestrune/" + owner + "/" + name + "/brain",
                          .SetupGeneration = 1};
}

std::string MirrorKestruneBrain(const bus::Paths& paths, const std::string& root,
                                const bus::BotRegistryEntry& bot) {
  EXPECT_TRUE(bot.BrainRef.has_value()) << "bot " << bot.Name << " has no brain reference";
  if (!bot.BrainRef) return "";
  const bus::BotBrainRef& ref = *bot.BrainRef;

  MakePrivateDir(paths.Home);
  MakePrivateDir(bus::localSyncDir(paths));
  std::string brain = root;
  MakePrivateDir(brain);
  // mkdir creates one level per call, so each segment is made in turn.
  // "Kestrune/acme/worker/brain" makes four folders below root.
  for (std::string_view part : SplitSlash(ref.RelativePath)) {
    brain = JoinPath(brain, part);
    MakePrivateDir(brain);
  }
  WriteFileOrDie(JoinPath(bus::localSyncDir(paths), "config.json"),
                 EncodeJSON(SortedJSON{{"root", root}}));

  Result<sync::syncState> state = sync::openSyncState(paths);
  EXPECT_TRUE(state) << state.error().message();
  // The brain folder is still returned, so the caller's path checks can run alongside the recorded
  // failure.
  if (!state) return brain;
  const std::string agents = JoinPath(brain, "AGENTS.md");
  // Path and CanonicalPath both name the AGENTS.md inside the mirrored brain folder.
  EXPECT_TRUE(state->upsertPlacement({.VisibleInstanceID = "doc_brain_" + bot.Name,
                                      .Slug = "brain-" + bot.Name,
                                      .Section = "kestrune-brains",
                                      .Path = agents,
                                      .CanonicalPath = agents,
                                      .ContentHash = std::string(64, 'a'),
                                      .Revision = 1,
                                      .KestruneBotSlug = bot.Name,
                                      .KestruneBotLocalName = bot.Name,
                                      .KestruneBotHandle = bot.Handle,
                                      .KestruneBotAgentID = ref.BotAgentID,
                                      .KestruneBrainContainerID = ref.ContainerID,
                                      .KestruneBrainRootFolderID = ref.RootFolderID}));
  EXPECT_TRUE(state->Close());
  return brain;
}

}  // namespace vantle::testing
