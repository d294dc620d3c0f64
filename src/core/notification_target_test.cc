/*
 * Tests the cloud notification target helpers in three parts. The first checks the bot entry
 * derived from a bare profile handle. The second checks how a handle and an optional bot name
 * resolve to a loaded profile plus a bound registry bot. The third checks which field edits make
 * two profile and bot pairs a different target. The resolution test builds a ProfileState
 * directly, then copies it into a ProfilePart under its writer lock to check the locking form
 * against the same data.
 */
#include "core/notification_target.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <shared_mutex>

namespace vantle::bus {
namespace notification_target_test {

// Every profile shares one secret and base URL and differs only in handle and path, so a resolved
// profile can be checked against a constant secret.
AgentProfile Profile(const std::string& handle) {
  return AgentProfile{handle, "vas_secret", "https://api.test", "/home/u/.vantle/agents/" + handle + ".json"};
}

// A fully populated entry with a credential path and an enabled managed session, so a registry hit
// can be told apart from a profile-only result, whose credential path is empty.
BotRegistryEntry Bot(const std::string& name, const std::string& handle) {
  BotRegistryEntry bot;
  bot.Name = name;
  bot.Handle = handle;
  bot.DisplayName = "Bot " + name;
  bot.CredentialProfile = "creds/" + name;
  bot.CredentialPath = "/k/creds/" + name;
  bot.ManagedSession = {true, "claude", ""};
  return bot;
}

TEST(ProfileOnlyNotificationBotTest, NameIsTheLastLabelWhenItIsABotName) {
  struct Case {
    const char* handle;
    const char* name;
  };
  // In these cases the last dot-separated label becomes the name only when it is lower case and
  // does not start with a hyphen; a hyphen inside it is allowed. A handle with no dot, an empty or
  // two-byte last label, or an upper-case label gives "agent".
  for (const Case& c : std::vector<Case>{{"acme.worker", "worker"},
                                         {"ops.reviewer", "reviewer"},
                                         {"acme.build-bot", "build-bot"},
                                         {"acme", "agent"},
                                         {"worker", "agent"},
                                         {"acme.", "agent"},
                                         {"acme.ab", "agent"},
                                         {"acme.Worker", "agent"},
                                         {"a.b.-x1", "agent"},
                                         {"", "agent"}}) {
    // Whatever name is chosen, the entry carries the handle and nothing else: no display name,
    // credentials, brain reference or managed session.
    BotRegistryEntry bot = profileOnlyNotificationBot(c.handle);
    EXPECT_EQ(bot.Name, c.name) << c.handle;
    EXPECT_EQ(bot.Handle, c.handle);
    EXPECT_TRUE(bot.DisplayName.empty() && bot.CredentialProfile.empty() && bot.CredentialPath.empty());
    EXPECT_FALSE(bot.BrainRef);
    EXPECT_FALSE(bot.ManagedSession.Enabled);
    EXPECT_TRUE(bot.ManagedSession.Runtime.empty() && bot.ManagedSession.Timezone.empty());
  }
}

TEST(CloudNotificationTargetTest, Resolution) {
  ProfileState state;
  // Only these three handles have loaded profiles; "acme.unloaded" below has a registry bot but no
  // profile.
  for (const char* h : {"ops.reviewer", "acme.worker", "acme.pair"}) state.AgentProfiles[h] = Profile(h);
  state.BotRegistry["worker"] = Bot("worker", "acme.worker");
  // zeta is inserted before alpha so that the no-name cases show the pick follows byte order of
  // names, not insertion order.
  state.BotRegistry["zeta"] = Bot("zeta", "acme.pair");
  state.BotRegistry["alpha"] = Bot("alpha", "acme.pair");
  state.BotRegistry["ghost"] = Bot("ghost", "acme.unloaded");
  // Bound to acme.worker, so asking for it under ops.reviewer must fail. With no name, acme.worker
  // resolves to it rather than to "worker", since "r" sorts before "w".
  state.BotRegistry["reviewer-x"] = Bot("reviewer-x", "acme.worker");

  struct Case {
    std::string handle;
    std::string bot;
    bool profileLevel;
    std::string want;  // the bot's name; "" for not ok
    // Set when the expected bot is derived from the handle alone, which shows as an empty
    // credential path.
    bool profileOnly = false;
  };
  // Without profileLevel a handle needs a bound registry bot. With it, a profile with no registry
  // bot resolves to the derived bot, but only when the requested name is empty or equals the
  // derived name, as the "writer" case shows.
  for (const Case& c : std::vector<Case>{
           // ops.reviewer has no registry bot.
           {"ops.reviewer", "", true, "reviewer", true},
           {"ops.reviewer", "reviewer", true, "reviewer", true},
           {"ops.reviewer", "writer", true, ""},
           {"ops.reviewer", "", false, ""},
           {"ops.reviewer", "reviewer", false, ""},
           // A registry bot bound to the handle.
           {"acme.worker", "worker", false, "worker"},
           {"acme.worker", "worker", true, "worker"},
           // A named bot bound to another handle counts as absent.
           {"ops.reviewer", "reviewer-x", true, ""},
           {"ops.reviewer", "worker", true, ""},
           {"acme.worker", "zeta", false, ""},
           // No name: the first bound bot in byte order of names.
           {"acme.pair", "", false, "alpha"},
           {"acme.pair", "", true, "alpha"},
           {"acme.worker", "", false, "reviewer-x"},
           // No loaded profile: never resolvable.
           {"acme.unloaded", "ghost", true, ""},
           {"acme.unloaded", "", true, ""},
       }) {
    CloudNotificationTarget got = cloudNotificationTargetLocked(state, c.handle, c.bot, c.profileLevel);
    SCOPED_TRACE(c.handle + " " + c.bot + (c.profileLevel ? " profile-level" : ""));
    // A failed resolution must also come back with an empty profile handle and an empty bot name
    // and handle.
    EXPECT_EQ(got.ok, !c.want.empty());
    if (!got.ok) {
      EXPECT_TRUE(got.Profile.Handle.empty() && got.Bot.Name.empty() && got.Bot.Handle.empty());
      continue;
    }
    EXPECT_EQ(got.Bot.Name, c.want);
    EXPECT_EQ(got.Bot.Handle, c.handle);
    EXPECT_EQ(got.Profile.Handle, c.handle);
    EXPECT_EQ(got.Profile.AgentSecret, "vas_secret");
    EXPECT_EQ(got.Bot.CredentialPath.empty(), c.profileOnly);
  }

  // The locking form gives the same answer and leaves the lock free.
  ProfilePart part("", "");
  {
    // mutableState needs mu held exclusively; the scope releases the lock before
    // cloudNotificationTarget, which takes the lock itself.
    WriterMutexLock lock(part.mu());
    part.mutableState() = state;
  }
  CloudNotificationTarget locked = cloudNotificationTarget(part, "acme.pair", "", false);
  EXPECT_TRUE(locked.ok);
  EXPECT_EQ(locked.Bot.Name, "alpha");
  // try_lock succeeds only if the call released every hold on mu; the unlock hands the part back
  // unlocked.
  EXPECT_TRUE(part.mu().try_lock());
  part.mu().unlock();
}

TEST(CloudNotificationTargetTest, Sameness) {
  const AgentProfile profile = Profile("acme.worker");
  BotRegistryEntry bot = Bot("worker", "acme.worker");
  // A populated brain reference, so each of its fields can be edited on its own below.
  bot.BrainRef = BotBrainRef{"ws", "own", "bot", "ctr", "root", "Kestrune/o/worker/brain", 2};
  using Edit = std::function<void(AgentProfile&, BotRegistryEntry&)>;
  struct Case {
    std::string name;
    Edit edit;
    bool same;
  };
  // Only display name and credential profile can change without making a different target. Every
  // profile field, bot name and handle, credential path, each brain reference field and each
  // managed-session setting counts.
  for (const Case& c : std::vector<Case>{
           {"unchanged", [](auto&, auto&) {}, true},
           {"display name", [](auto&, BotRegistryEntry& b) { b.DisplayName = "New"; }, true},
           {"credential profile", [](auto&, BotRegistryEntry& b) { b.CredentialProfile = "other"; }, true},
           {"rotated secret", [](AgentProfile& p, auto&) { p.AgentSecret = "vas_rotated"; }, false},
           {"base url", [](AgentProfile& p, auto&) { p.BaseURL = "https://other.test"; }, false},
           {"profile path", [](AgentProfile& p, auto&) { p.Path = "/elsewhere.json"; }, false},
           {"profile handle", [](AgentProfile& p, auto&) { p.Handle = "acme.other"; }, false},
           {"bot name", [](auto&, BotRegistryEntry& b) { b.Name = "worker2"; }, false},
           {"bot handle", [](auto&, BotRegistryEntry& b) { b.Handle = "acme.other"; }, false},
           {"credential path", [](auto&, BotRegistryEntry& b) { b.CredentialPath = "/k/other"; }, false},
           {"brain removed", [](auto&, BotRegistryEntry& b) { b.BrainRef.reset(); }, false},
           {"workspace", [](auto&, BotRegistryEntry& b) { b.BrainRef->WorkspaceID = "x"; }, false},
           {"owner agent", [](auto&, BotRegistryEntry& b) { b.BrainRef->OwnerAgentID = "x"; }, false},
           {"bot agent", [](auto&, BotRegistryEntry& b) { b.BrainRef->BotAgentID = "x"; }, false},
           {"container", [](auto&, BotRegistryEntry& b) { b.BrainRef->ContainerID = "x"; }, false},
           {"root folder", [](auto&, BotRegistryEntry& b) { b.BrainRef->RootFolderID = "x"; }, false},
           {"relative path", [](auto&, BotRegistryEntry& b) { b.BrainRef->RelativePath = "x"; }, false},
           {"setup generation", [](auto&, BotRegistryEntry& b) { b.BrainRef->SetupGeneration = 3; }, false},
           {"managed session off", [](auto&, BotRegistryEntry& b) { b.ManagedSession.Enabled = false; }, false},
           {"runtime", [](auto&, BotRegistryEntry& b) { b.ManagedSession.Runtime = "codex"; }, false},
           {"time zone", [](auto&, BotRegistryEntry& b) { b.ManagedSession.Timezone = "Europe/Berlin"; }, false},
       }) {
    AgentProfile p2 = profile;
    BotRegistryEntry b2 = bot;
    c.edit(p2, b2);
    EXPECT_EQ(sameCloudNotificationTarget(profile, bot, p2, b2), c.same) << c.name;
    // Checked in both argument orders, so the comparison must give the same answer either way.
    EXPECT_EQ(sameCloudNotificationTarget(p2, b2, profile, bot), c.same) << c.name;
  }
  // A brain reference added where there was none.
  BotRegistryEntry bare = Bot("worker", "acme.worker");
  EXPECT_TRUE(sameCloudNotificationTarget(profile, bare, profile, bare));
  // A brain reference present on one side only makes the targets differ.
  EXPECT_FALSE(sameCloudNotificationTarget(profile, bare, profile, bot));
}

}  // namespace notification_target_test
}  // namespace vantle::bus
