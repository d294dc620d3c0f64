/*
 * Resolves which loaded agent profile and which bot a cloud notification goes to, and compares two
 * such resolutions. The resolver first requires a profile for the handle, then prefers a registry
 * bot bound to that handle. With profileLevel set, it falls back to a synthesized bot whose name
 * comes from the handle's last label. The unlocked resolver expects its caller to hold the profile
 * lock; the wrapper takes the read lock itself.
 */
#include "core/notification_target.h"

#include <mutex>
#include <shared_mutex>

#include "home/bot_name.h"

namespace vantle::bus {

namespace {

// The bot name of a profile-only bot whose handle's last label is no bot name.
constexpr std::string_view kProfileOnlyDefaultBotName = "agent";

}  // namespace

// For "acme.worker" the dot is at 4 and "worker" is a bot name, so it becomes the name. "acme."
// (dot is the last character) and "acme" (no dot) both get "agent".
BotRegistryEntry profileOnlyNotificationBot(std::string_view handle) {
  BotRegistryEntry bot;
  bot.Handle = std::string(handle);
  bot.Name = std::string(kProfileOnlyDefaultBotName);
  const size_t dot = handle.rfind('.');
  if (dot != std::string_view::npos && dot + 1 < handle.size()) {
    std::string_view label = handle.substr(dot + 1);
    if (isBotName(label)) bot.Name = std::string(label);
  }
  return bot;
}

CloudNotificationTarget cloudNotificationTargetLocked(const ProfileState& state,
                                                      std::string_view handle,
                                                      std::string_view botName, bool profileLevel) {
  // Without a loaded profile for the handle, nothing resolves, whatever the bot name or
  // profileLevel.
  auto profile = state.AgentProfiles.find(std::string(handle));
  if (profile == state.AgentProfiles.end()) return {};
  if (!botName.empty()) {
    auto bot = state.BotRegistry.find(std::string(botName));
    // A registry bot of that name bound to another handle does not count; the fallback below may
    // still apply.
    if (bot != state.BotRegistry.end() && bot->second.Handle == handle) {
      return {profile->second, bot->second, true};
    }
    if (!profileLevel) return {};
    BotRegistryEntry only = profileOnlyNotificationBot(handle);
    // The synthesized bot matches only by name: for handle "acme", only botName "agent" resolves.
    if (only.Name != botName) return {};
    return {profile->second, std::move(only), true};
  }
  // The registry is a map ordered by name in byte order.
  for (const auto& [name, bot] : state.BotRegistry) {
    if (bot.Handle == handle) return {profile->second, bot, true};
  }
  if (!profileLevel) return {};
  return {profile->second, profileOnlyNotificationBot(handle), true};
}

CloudNotificationTarget cloudNotificationTarget(ProfilePart& profiles, std::string_view handle,
                                                std::string_view botName, bool profileLevel) {
  // The read lock is held only while resolving; the target is returned by value and stays usable
  // after the lock is released.
  ReaderMutexLock lock(profiles.mu());
  return cloudNotificationTargetLocked(profiles.state(), handle, botName, profileLevel);
}

bool sameCloudNotificationTarget(const AgentProfile& pa, const BotRegistryEntry& ba,
                                 const AgentProfile& pb, const BotRegistryEntry& bb) {
  // Each group is checked in turn, and the first difference returns false.
  if (pa.Handle != pb.Handle || pa.AgentSecret != pb.AgentSecret || pa.BaseURL != pb.BaseURL ||
      pa.Path != pb.Path) {
    return false;
  }
  if (ba.Name != bb.Name || ba.Handle != bb.Handle || ba.CredentialPath != bb.CredentialPath) {
    return false;
  }
  // A brain reference on only one side already makes the targets differ, before any of its fields
  // are compared.
  if (ba.BrainRef.has_value() != bb.BrainRef.has_value()) return false;
  if (ba.BrainRef) {
    const BotBrainRef& a = *ba.BrainRef;
    const BotBrainRef& b = *bb.BrainRef;
    if (a.WorkspaceID != b.WorkspaceID || a.OwnerAgentID != b.OwnerAgentID ||
        a.BotAgentID != b.BotAgentID || a.ContainerID != b.ContainerID ||
        a.RootFolderID != b.RootFolderID || a.RelativePath != b.RelativePath ||
        a.SetupGeneration != b.SetupGeneration) {
      return false;
    }
  }
  return ba.ManagedSession.Enabled == bb.ManagedSession.Enabled &&
         ba.ManagedSession.Runtime == bb.ManagedSession.Runtime &&
         ba.ManagedSession.Timezone == bb.ManagedSession.Timezone;
}

}  // namespace vantle::bus
