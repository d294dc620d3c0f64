#include "service/doctor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "base/dir_list.h"
#include "base/filepath.h"
#include "base/json.h"
#include "base/private_file.h"
#include "base/process.h"
#include "base/unique_fd.h"
#include "home/profiles.h"
#include "service/bus_service.h"
#include "service/daemon_profile_calls.h"
#include "service/owner_check.h"
#include "service/service_config.h"
#include "service/service_manager.h"

namespace vantle::service {
namespace {

// Status words of a check: "warn" and "error" leave something to do, "ok"
// and "fixed" do not.
constexpr std::string_view kDoctorOK = "ok";
constexpr std::string_view kDoctorWarn = "warn";
constexpr std::string_view kDoctorError = "error";
constexpr std::string_view kDoctorFixed = "fixed";

using namespace std::chrono_literals;

// Where the coding assistant's installation is explained.
constexpr char kClaudeInstallDocs[] = "https://docs.anthropic.com/en/docs/claude-code/setup";

// How often, and how far apart, a reinstalled daemon is probed.
constexpr int kReinstallProbes = 30;
constexpr Duration kReinstallProbePause = 100ms;

doctorCheck makeCheck(std::string_view name, std::string_view status, std::string message) {
  doctorCheck check;
  check.Name = std::string(name);
  check.StatusWord = std::string(status);
  check.Message = std::move(message);
  return check;
}

// A detail object from its members, written in alphabetical key order.
OrderedJSON sortedDetail(std::vector<std::pair<std::string, OrderedJSON>> members) {
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  OrderedJSON out = OrderedJSON::object();
  for (auto& [key, value] : members) out[key] = std::move(value);
  return out;
}

// A list the command built: null when it stayed empty.
OrderedJSON builtList(const std::vector<std::string>& items) {
  if (items.empty()) return nullptr;
  OrderedJSON out = OrderedJSON::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

OrderedJSON findingList(const std::vector<profileFinding>& findings) {
  if (findings.empty()) return nullptr;
  OrderedJSON out = OrderedJSON::array();
  for (const profileFinding& finding : findings) out.push_back(profileFindingJSON(finding));
  return out;
}

// The daemon's load errors as it sent them; null when it sent no list.
OrderedJSON loadErrorList(const std::optional<std::vector<OrderedJSON>>& errors) {
  if (!errors) return nullptr;
  OrderedJSON out = OrderedJSON::array();
  for (const OrderedJSON& error : *errors) out.push_back(error);
  return out;
}

size_t loadErrorCount(const std::optional<std::vector<OrderedJSON>>& errors) {
  return errors ? errors->size() : 0;
}

// The handles of onDisk that are not in loaded (sorted), in onDisk's order.
std::vector<std::string> missingHandles(const std::vector<std::string>& onDisk,
                                        const std::vector<std::string>& loaded) {
  std::vector<std::string> missing;
  for (const std::string& handle : onDisk) {
    if (!std::binary_search(loaded.begin(), loaded.end(), handle)) missing.push_back(handle);
  }
  return missing;
}

// The names of the entries of dir that are no directories (a link counts as
// what it is, whatever it points at), in name order; the listing's failure
// carries its errno.
Result<std::vector<std::string>> listNonDirectories(const std::string& dir) {
  return ReadDirectoryNames(dir,
                            {.sorted = true, .skipFolders = true, .words = {.read = "readdir"}});
}

bool isProfileFileName(std::string_view name) { return name.ends_with(".json"); }

// Sets the mode of the regular file at path, which lstat saw as seen, without
// following a link put in its place meanwhile.
Status chmodSeenFile(const std::string& path, const struct stat& seen, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno != EACCES) return Fail(Error::Errno(errno, "chmod", path));
    // A file its owner may not read: the mode is set by name, which lstat
    // has just shown to be no link.
    if (::chmod(path.c_str(), mode) != 0) return Fail(Error::Errno(errno, "chmod", path));
    return Ok();
  }
  struct stat now;
  if (::fstat(fd.get(), &now) != 0) return Fail(Error::Errno(errno, "chmod", path));
  if (now.st_dev != seen.st_dev || now.st_ino != seen.st_ino) {
    return Fail(Error("chmod " + path + ": file changed while it was examined"));
  }
  if (::fchmod(fd.get(), mode) != 0) return Fail(Error::Errno(errno, "chmod", path));
  return Ok();
}

// The step of check daemon_running after its reinstall: the daemon probed
// until it answers.
doctorCheck probeReinstalledDaemon(ServiceHost& host, DaemonHealthProbe& probe,
                                   const bus::Paths& paths) {
  for (int attempt = 0; attempt < kReinstallProbes; ++attempt) {
    if (probe.Healthy(paths.Socket)) {
      doctorCheck check = makeCheck("daemon_running", kDoctorFixed,
                                    "daemon reinstalled and is responding on " + paths.Socket);
      check.FixApplied = true;
      return check;
    }
    host.Sleep(kReinstallProbePause);
  }
  return makeCheck("daemon_running", kDoctorError,
                   "daemon still not responding after reinstall; check `vantle bus status` and "
                   "~/.vantle/logs/vantled.err.log");
}

// The install-or-suggest step of check name: with fix, busInstall with every
// argument empty (the defaults of a plain `vantle bus install`: the home from
// VANTLE_HOME or ~/.vantle, not the doctor's) and no dry run, giving "fixed"
// or "error" with message and the failure as fix_error; without fix "warn",
// message and "; run with --fix to invoke `vantle bus install`".
doctorCheck doctorDaemonInstallOrSuggest(ServiceHost& host, std::string_view name, bool fix,
                                         std::string_view message) {
  if (!fix) {
    return makeCheck(name, kDoctorWarn,
                     std::string(message) + "; run with --fix to invoke `vantle bus install`");
  }
  if (Result<SortedJSON> installed = busInstall(host, "", "", "", false); !installed) {
    doctorCheck check = makeCheck(name, kDoctorError, std::string(message));
    check.FixError = installed.error().message();
    return check;
  }
  doctorCheck check = makeCheck(name, kDoctorFixed, "ran `vantle bus install`");
  check.FixApplied = true;
  return check;
}

}  // namespace

OrderedJSON doctorCheckJSON(const doctorCheck& check) {
  OrderedJSON out = OrderedJSON::object();
  out["name"] = check.Name;
  out["status"] = check.StatusWord;
  if (!check.Message.empty()) out["message"] = check.Message;
  if (check.FixApplied) out["fix_applied"] = true;
  if (!check.FixError.empty()) out["fix_error"] = check.FixError;
  if (check.Detail) out["detail"] = *check.Detail;
  return out;
}

OrderedJSON doctorResultJSON(const doctorResult& result) {
  OrderedJSON out = OrderedJSON::object();
  out["ok"] = result.OK;
  out["home"] = result.Home;
  OrderedJSON checks = OrderedJSON::array();
  for (const doctorCheck& check : result.Checks) checks.push_back(doctorCheckJSON(check));
  out["checks"] = std::move(checks);
  return out;
}

OrderedJSON profileFindingJSON(const profileFinding& finding) {
  OrderedJSON out = OrderedJSON::object();
  out["path"] = finding.Path;
  out["mode"] = finding.Mode;
  out["action"] = finding.Action;
  return out;
}

std::string octalMode(mode_t mode) {
  unsigned bits = static_cast<unsigned>(mode) & 0777u;
  if (bits == 0) return "0";
  std::string digits;
  for (; bits != 0; bits >>= 3) digits.insert(digits.begin(), static_cast<char>('0' + (bits & 7)));
  return "0" + digits;
}

doctorCheck checkClaudeOnPATH(const ServiceHost& host) {
  Result<std::string> found = LookPath("claude", host.Getenv("PATH"));
  if (!found) {
    return makeCheck("claude_on_path", kDoctorError,
                     std::string("claude binary not found on PATH; install Claude Code from ") +
                         kClaudeInstallDocs);
  }
  doctorCheck check = makeCheck("claude_on_path", kDoctorOK, "claude is on PATH");
  check.Detail = sortedDetail({{"path", *found}});
  return check;
}

doctorCheck checkAgentsDir(bool fix, const bus::Paths& paths) {
  const std::string dir = bus::AgentProfilesDir(paths);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    int err = errno;
    if (err != ENOENT) {
      return makeCheck(
          "agents_dir", kDoctorError,
          "could not inspect agents directory: " + Error::Errno(err, "lstat", dir).message());
    }
    if (!fix) {
      return makeCheck("agents_dir", kDoctorWarn,
                       "agents directory " + dir + " does not exist; run with --fix to create it");
    }
    if (Status made = MkdirAll(dir, 0700); !made) {
      doctorCheck check =
          makeCheck("agents_dir", kDoctorError, "could not create agents directory");
      check.FixError = made.error().message();
      return check;
    }
    doctorCheck check = makeCheck("agents_dir", kDoctorFixed, "created " + dir + " (0700)");
    check.FixApplied = true;
    return check;
  }
  if (S_ISLNK(st.st_mode))
    return makeCheck("agents_dir", kDoctorError, dir + " must not be a symlink");
  if (!S_ISDIR(st.st_mode)) {
    return makeCheck("agents_dir", kDoctorError, dir + " exists but is not a directory");
  }
  if (!validateOwnerIsCurrentUser(&st)) {
    return makeCheck("agents_dir", kDoctorError,
                     "agents directory is not owned by the current user; cannot auto-fix");
  }
  if ((st.st_mode & 022) != 0) {
    if (!fix) {
      return makeCheck("agents_dir", kDoctorWarn,
                       "agents directory " + dir + " is group- or world-writable (mode " +
                           octalMode(st.st_mode) + "); run with --fix to chmod 0700");
    }
    if (Status changed = SetDirModeNoFollow(dir, 0700); !changed) {
      doctorCheck check = makeCheck("agents_dir", kDoctorError, "could not chmod agents directory");
      check.FixError = changed.error().message();
      return check;
    }
    doctorCheck check = makeCheck("agents_dir", kDoctorFixed, "chmod 0700 " + dir);
    check.FixApplied = true;
    return check;
  }
  return makeCheck("agents_dir", kDoctorOK, dir + " mode " + octalMode(st.st_mode));
}

doctorCheck checkAgentProfileFiles(bool fix, const bus::Paths& paths) {
  const std::string dir = bus::AgentProfilesDir(paths);
  Result<std::vector<std::string>> names = listNonDirectories(dir);
  if (!names) {
    if (names.error().IsErrno(ENOENT)) {
      return makeCheck("agent_profile_files", kDoctorOK, "no agent profiles to check");
    }
    return makeCheck("agent_profile_files", kDoctorError,
                     "could not read agents directory: " + names.error().message());
  }
  std::vector<profileFinding> unfixable, bad, fixed;
  for (const std::string& name : *names) {
    if (!isProfileFileName(name)) continue;
    const std::string path = JoinPath(dir, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      unfixable.push_back(
          {path, "", "stat_failed:" + Error::Errno(errno, "lstat", path).message()});
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      unfixable.push_back({path, "", "not_regular_file"});
      continue;
    }
    if (!validateOwnerIsCurrentUser(&st)) {
      unfixable.push_back({path, "", "wrong_owner"});
      continue;
    }
    if ((st.st_mode & 077) == 0) continue;
    profileFinding finding{path, octalMode(st.st_mode), ""};
    if (!fix) {
      finding.Action = "needs_chmod_0600";
      bad.push_back(std::move(finding));
    } else if (Status changed = chmodSeenFile(path, st, 0600); !changed) {
      finding.Action = "chmod_failed:" + changed.error().message();
      unfixable.push_back(std::move(finding));
    } else {
      finding.Action = "chmod_0600";
      fixed.push_back(std::move(finding));
    }
  }
  if (!unfixable.empty()) {
    doctorCheck check =
        makeCheck("agent_profile_files", kDoctorError,
                  std::to_string(unfixable.size()) + " profile file(s) cannot be auto-repaired");
    check.Detail = sortedDetail({{"unfixable", findingList(unfixable)},
                                 {"bad", findingList(bad)},
                                 {"fixed", findingList(fixed)}});
    return check;
  }
  if (!fixed.empty()) {
    doctorCheck check =
        makeCheck("agent_profile_files", kDoctorFixed,
                  "chmod 0600 on " + std::to_string(fixed.size()) + " profile file(s)");
    check.FixApplied = true;
    check.Detail = sortedDetail({{"fixed", findingList(fixed)}});
    return check;
  }
  if (!bad.empty()) {
    doctorCheck check = makeCheck(
        "agent_profile_files", kDoctorWarn,
        std::to_string(bad.size()) +
            " profile file(s) have group/world-readable permissions; run with --fix to chmod 0600");
    check.Detail = sortedDetail({{"bad", findingList(bad)}});
    return check;
  }
  return makeCheck("agent_profile_files", kDoctorOK,
                   "all agent profile files have 0600 permissions");
}

doctorCheck checkDaemonInstalled(ServiceHost& host, bool fix, const bus::Paths& paths) {
  struct stat st;
  switch (chooseServiceManager(host)) {
    case ServiceManager::kLaunchd: {
      Result<launchAgentConfig> cfg = newLaunchAgentConfig(host, paths.Home, "", "");
      if (!cfg) {
        return makeCheck("daemon_installed", kDoctorError,
                         "could not derive launchd config: " + cfg.error().message());
      }
      if (::stat(cfg->PlistPath.c_str(), &st) != 0) {
        return doctorDaemonInstallOrSuggest(host, "daemon_installed", fix, "launchd plist missing");
      }
      return makeCheck("daemon_installed", kDoctorOK,
                       "launchd plist installed at " + cfg->PlistPath);
    }
    case ServiceManager::kSystemd: {
      Result<systemdServiceConfig> cfg = newSystemdServiceConfig(host, paths.Home, "", "");
      if (!cfg) {
        return makeCheck("daemon_installed", kDoctorError,
                         "could not derive systemd config: " + cfg.error().message());
      }
      if (::stat(cfg->UnitPath.c_str(), &st) != 0) {
        return doctorDaemonInstallOrSuggest(host, "daemon_installed", fix,
                                            "systemd user unit missing");
      }
      return makeCheck("daemon_installed", kDoctorOK,
                       "systemd user unit installed at " + cfg->UnitPath);
    }
    case ServiceManager::kUnsupported:
      break;
  }
  return makeCheck("daemon_installed", kDoctorWarn,
                   "no persistent daemon backend on this platform; run `vantle bus run` under "
                   "your own service manager");
}

doctorCheck checkDaemonRunning(ServiceHost& host, DaemonHealthProbe& probe, bool fix,
                               const bus::Paths& paths) {
  if (probe.Healthy(paths.Socket)) {
    return makeCheck("daemon_running", kDoctorOK, "daemon responds to health on " + paths.Socket);
  }
  if (!fix) {
    return makeCheck("daemon_running", kDoctorWarn,
                     "daemon is not responding on " + paths.Socket +
                         "; run with --fix to reinstall and kickstart");
  }
  if (Result<SortedJSON> installed = busInstall(host, "", "", "", false); !installed) {
    doctorCheck check = makeCheck("daemon_running", kDoctorError, "daemon not responding");
    check.FixError = installed.error().message();
    return check;
  }
  return probeReinstalledDaemon(host, probe, paths);
}

doctorCheck checkDaemonProfiles(DaemonHealthProbe& probe, bool fix, const bus::Paths& paths) {
  constexpr std::string_view kName = "daemon_profiles";
  if (!probe.Healthy(paths.Socket)) {
    return makeCheck(kName, kDoctorWarn, "skipped: daemon is not running");
  }
  Result<std::vector<std::string>> onDisk = agentProfileHandlesOnDisk(paths);
  if (!onDisk) {
    return makeCheck(kName, kDoctorError,
                     "could not enumerate profiles on disk: " + onDisk.error().message());
  }
  Result<daemonProfileHandles> daemon = daemonAgentProfileHandles(paths);
  if (!daemon) {
    return makeCheck(kName, kDoctorError,
                     "could not query daemon profile state: " + daemon.error().message());
  }

  if (!daemon->HandlesReported) {
    const int64_t n = daemon->ProfilesLoaded;
    const int64_t onDiskCount = static_cast<int64_t>(onDisk->size());
    if (n < onDiskCount) {
      return makeCheck(kName, kDoctorWarn,
                       "daemon reports only " + std::to_string(n) + " profile(s) loaded but " +
                           std::to_string(onDiskCount) +
                           " exist on disk; reinstall the daemon (`vantle bus install`) and "
                           "rerun doctor");
    }
    doctorCheck check = makeCheck(kName, kDoctorOK,
                                  "daemon reports " + std::to_string(n) +
                                      " profile(s) loaded; reinstall the daemon (`vantle bus "
                                      "install`) for detailed inspection");
    check.Detail = sortedDetail({{"profiles_loaded", n}, {"on_disk", builtList(*onDisk)}});
    return check;
  }

  const std::vector<std::string> missing = missingHandles(*onDisk, daemon->Loaded);
  if (missing.empty() && loadErrorCount(daemon->LoadErrors) == 0) {
    doctorCheck check = makeCheck(
        kName, kDoctorOK,
        "daemon has " + std::to_string(daemon->Loaded.size()) + " agent profile(s) loaded");
    check.Detail = sortedDetail({{"loaded", builtList(daemon->Loaded)}});
    return check;
  }
  OrderedJSON detail = sortedDetail({{"on_disk", builtList(*onDisk)},
                                     {"loaded", builtList(daemon->Loaded)},
                                     {"missing", builtList(missing)},
                                     {"loaded_errors", loadErrorList(daemon->LoadErrors)}});
  if (!fix) {
    doctorCheck check =
        makeCheck(kName, kDoctorWarn,
                  std::to_string(missing.size()) +
                      " profile(s) on disk are not loaded; run with --fix to reload");
    check.Detail = std::move(detail);
    return check;
  }
  if (Status reloaded = callDaemonReloadProfiles(paths); !reloaded) {
    doctorCheck check = makeCheck(kName, kDoctorError, "reload-profiles failed");
    check.FixError = reloaded.error().message();
    check.Detail = std::move(detail);
    return check;
  }
  Result<daemonProfileHandles> after = daemonAgentProfileHandles(paths);
  if (!after) {
    return makeCheck(kName, kDoctorError,
                     "could not re-query daemon after reload: " + after.error().message());
  }
  return classifyPostReloadProfiles(kName, *onDisk, after->Loaded, after->LoadErrors);
}

doctorCheck classifyPostReloadProfiles(std::string_view name,
                                       const std::vector<std::string>& onDisk,
                                       const std::vector<std::string>& loaded,
                                       const std::optional<std::vector<OrderedJSON>>& loadErrors) {
  std::vector<std::string> sortedLoaded = loaded;
  std::sort(sortedLoaded.begin(), sortedLoaded.end());
  const std::vector<std::string> missing = missingHandles(onDisk, sortedLoaded);
  auto detail = [&] {
    return sortedDetail({{"missing", builtList(missing)},
                         {"loaded", builtList(loaded)},
                         {"loaded_errors", loadErrorList(loadErrors)}});
  };
  doctorCheck check;
  if (!missing.empty()) {
    check = makeCheck(name, kDoctorError,
                      std::to_string(missing.size()) + " profile(s) still missing after reload");
    check.Detail = detail();
  } else if (loadErrorCount(loadErrors) > 0) {
    check = makeCheck(name, kDoctorWarn,
                      "reload applied but " + std::to_string(loadErrorCount(loadErrors)) +
                          " profile-load error(s) remain; run `vantle bus reload-profiles` for "
                          "details");
    check.Detail = detail();
  } else {
    check = makeCheck(
        name, kDoctorFixed,
        "reloaded; daemon now has " + std::to_string(loaded.size()) + " agent profile(s)");
  }
  check.FixApplied = true;
  return check;
}

Result<std::vector<std::string>> agentProfileHandlesOnDisk(const bus::Paths& paths) {
  Result<std::vector<std::string>> names = listNonDirectories(bus::AgentProfilesDir(paths));
  if (!names) {
    if (names.error().IsErrno(ENOENT)) return std::vector<std::string>{};
    return Fail(names.error());
  }
  std::vector<std::string> handles;
  for (const std::string& name : *names) {
    if (isProfileFileName(name)) handles.push_back(name.substr(0, name.size() - 5));
  }
  std::sort(handles.begin(), handles.end());
  return handles;
}

doctorResult runDoctorChecks(ServiceHost& host, DaemonHealthProbe& probe, bool fix,
                             const bus::Paths& paths) {
  doctorResult result;
  result.Home = paths.Home;
  result.Checks.push_back(checkClaudeOnPATH(host));
  result.Checks.push_back(checkAgentsDir(fix, paths));
  result.Checks.push_back(checkAgentProfileFiles(fix, paths));
  result.Checks.push_back(checkDaemonInstalled(host, fix, paths));
  result.Checks.push_back(checkDaemonRunning(host, probe, fix, paths));
  result.Checks.push_back(checkDaemonProfiles(probe, fix, paths));
  for (const doctorCheck& check : result.Checks) {
    if (check.StatusWord == kDoctorWarn || check.StatusWord == kDoctorError) result.OK = false;
  }
  return result;
}

}  // namespace vantle::service
