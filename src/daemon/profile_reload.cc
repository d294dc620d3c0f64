/*
 * Reloads the agent profiles and the bot registry into the daemon's shared profile state and
 * answers the profile parts of health. reloadProfiles holds the profile writer lock across
 * LoadProfileState, the swap of state and stored errors, and the bus config write. After releasing
 * the lock it brings the notification pollers in line. The readers take the same lock shared, so
 * each one sees a single state. diffProfileHandles and loadedHandles rely on std::map's key order
 * to produce ascending lists.
 */
#include "daemon/profile_reload.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "home/bus_config.h"
#include "cloud/notification_pollers.h"
#include "home/profile_state.h"

namespace vantle::bus {

namespace {

// Starts from an explicit array so that an empty vector still encodes as [], as the empty-result
// test expects.
OrderedJSON stringListJSON(const std::vector<std::string>& values) {
  OrderedJSON out = OrderedJSON::array();
  for (const std::string& value : values) out.push_back(value);
  return out;
}

// Builds a fresh error on each call, because a failed write adds it both to the result and to the
// stored errors.
ProfileReloadError busConfigWriteError() {
  ProfileReloadError err;
  err.Code = std::string(kWriteBusConfigFailedCode);
  err.Message = std::string(kWriteBusConfigFailedMessage);
  return err;
}

// The profile handles of state in ascending byte order (the map's order).
std::vector<std::string> loadedHandles(const ProfileState& state) {
  std::vector<std::string> handles;
  handles.reserve(state.AgentProfiles.size());
  for (const auto& [handle, profile] : state.AgentProfiles) handles.push_back(handle);
  return handles;
}

}  // namespace

// OrderedJSON keeps insertion order, so keys come out in this fixed order, which the tests compare
// byte for byte. Restarted is never filled by reloadProfiles.
OrderedJSON ToJSON(const ProfileReloadResult& result) {
  OrderedJSON out = OrderedJSON::object();
  out["added"] = stringListJSON(result.Added);
  out["removed"] = stringListJSON(result.Removed);
  out["restarted"] = stringListJSON(result.Restarted);
  OrderedJSON errors = OrderedJSON::array();
  for (const ProfileReloadError& err : result.Errors) errors.push_back(ToJSON(err));
  out["errors"] = std::move(errors);
  out["profiles_loaded"] = result.ProfilesLoaded;
  out["bots_loaded"] = result.BotsLoaded;
  return out;
}

ProfileHandleDiff diffProfileHandles(const std::map<std::string, AgentProfile>& previous,
                                     const std::map<std::string, AgentProfile>& next) {
  // std::map orders std::string keys byte by byte, so both lists come out sorted.
  ProfileHandleDiff diff;
  for (const auto& [handle, profile] : next) {
    if (!previous.contains(handle)) diff.Added.push_back(handle);
  }
  for (const auto& [handle, profile] : previous) {
    if (!next.contains(handle)) diff.Removed.push_back(handle);
  }
  return diff;
}

ProfileReloadResult reloadProfiles(Daemon& d, const Context& ctx, std::string_view kestruneHome) {
  ProfileReloadResult result;
  // Records the decision made under the lock, so that the poller sync that runs after release
  // knows which branch to take.
  bool accepted = false;
  {
    WriterMutexLock lock(d.profiles.mu());
    ProfileLoadOptions options;
    options.Paths = d.paths;
    // The empty string falls back to the home in force. A given home takes effect only through the
    // loaded state, and only if the load is accepted.
    options.KestruneHome = kestruneHome.empty() ? d.profiles.kestruneHome() : std::string(kestruneHome);
    options.DefaultBaseURL = d.profiles.defaultBaseURL();
    ProfileLoadResult load = LoadProfileState(options);

    // The result reports this load's errors whether the load is accepted or refused.
    result.Errors = load.Errors;
    if (!HasFatalProfileReloadError(load.Errors)) {
      accepted = true;
      // The diff must run before the assignment below overwrites the old state.
      ProfileHandleDiff diff = diffProfileHandles(d.profiles.state().AgentProfiles, load.State.AgentProfiles);
      result.Added = std::move(diff.Added);
      result.Removed = std::move(diff.Removed);
      d.profiles.mutableState() = std::move(load.State);
      // Stored errors are replaced, not appended, so a clean reload clears earlier errors.
      d.profiles.mutableErrors() = load.Errors;
      d.profiles.mutableKestruneHome() = d.profiles.state().KestruneHome;

      BusConfig config;
      // Written on every accepted reload, even when the home did not change.
      config.kestrune_home = d.profiles.kestruneHome();
      if (!WriteBusConfig(config, d.paths)) {
        // A write failure does not undo the state swap; the error is appended both to the result
        // and to the stored errors.
        result.Errors.push_back(busConfigWriteError());
        d.profiles.mutableErrors().push_back(busConfigWriteError());
      }
    } else {
      // The state in force stays; only the errors describe this load.
      d.profiles.mutableErrors() = load.Errors;
    }
    // Counted after the branch, so a refused reload reports the old state that stays in force.
    result.ProfilesLoaded = static_cast<int>(d.profiles.state().AgentProfiles.size());
    result.BotsLoaded = static_cast<int>(d.profiles.state().BotRegistry.size());
  }

  // Stopping a poller waits for its task, so this runs without the profile lock.
  if (accepted) {
    syncNotificationPollersFromProfileState(d.cloud);
  } else {
    // A refused load syncs to an empty desired set; the tests show no poller runs afterwards while
    // the active flag stays set.
    syncNotificationPollers(d.cloud, {});
  }
  return result;
}

// Every field comes from one read lock, so the counts, handles and errors agree with each other.
ProfileHealth profileHealth(Daemon& d) {
  ReaderMutexLock lock(d.profiles.mu());
  ProfileHealth health;
  health.Profiles = static_cast<int>(d.profiles.state().AgentProfiles.size());
  health.Bots = static_cast<int>(d.profiles.state().BotRegistry.size());
  health.Errors = static_cast<int>(d.profiles.errors().size());
  health.Handles = loadedHandles(d.profiles.state());
  health.LoadErrors = d.profiles.errors();
  return health;
}

std::vector<std::string> agentProfileHandlesLoaded(Daemon& d) {
  ReaderMutexLock lock(d.profiles.mu());
  return loadedHandles(d.profiles.state());
}

std::vector<ProfileReloadError> profileLoadErrorsSnapshot(Daemon& d) {
  ReaderMutexLock lock(d.profiles.mu());
  return d.profiles.errors();
}

}  // namespace vantle::bus
