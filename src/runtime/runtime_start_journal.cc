#include "runtime/runtime_start_journal.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/dir_list.h"
#include "base/filepath.h"
#include "base/json.h"
#include "base/private_file.h"
#include "base/read_file.h"
#include "base/temp_file.h"
#include "base/timefmt.h"
#include "runtime/runtime_log.h"
#include "runtime/transient_runtime_launch.h"
#include "runtime/transient_runtime_store.h"

namespace vantle::bus {
namespace {

constexpr std::string_view kEntrySuffix = ".json";
// Far above what an entry holds (a few hundred bytes).
constexpr off_t kMaxEntryBytes = 4096;

// How long after its start an entry whose session does not run is kept: a
// tmux command of the daemon that wrote it may still be making the session
// (its limit is not enforced once that daemon is gone, so twice the limit).
constexpr auto kUnfinishedStartGrace = 2 * ExecTmuxController::kCommandTimeout;

// An entry's name: a visible "<run id>.json".
bool isEntryName(std::string_view name) {
  return name.size() > kEntrySuffix.size() && !name.starts_with('.') &&
         name.ends_with(kEntrySuffix);
}

std::string entryPath(const Paths& paths, std::string_view runID) {
  return JoinPath(transientRuntimeStartsDir(paths), std::string(runID) + std::string(kEntrySuffix));
}

// What an entry names, and when its start began.
struct startEntry {
  std::string runID, profile, role, sessionName;
  Time startedAt;
};

// The entry at name, read without following a link and checked: its run id
// is its name's, and its session is the one its profile and run id name.
Result<startEntry> readEntry(const Paths& paths, const std::string& name) {
  const std::string path = JoinPath(transientRuntimeStartsDir(paths), name);
  Result<UniqueFd> fd = OpenPrivateFile(paths.Home, path, "runtime start entry");
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(Error::Errno(errno, "stat", path));
  if (st.st_size > kMaxEntryBytes) return Fail("runtime start entry is too large");
  Result<std::string> bytes = ReadAll(fd->get(), path);
  if (!bytes) return Fail(bytes.error());
  const SortedJSON object = ParseJSON(*bytes);
  startEntry entry;
  std::string startedAt;
  if (!object.is_object() || !ReadJSONField(object, "run_id", entry.runID) ||
      !ReadJSONField(object, "profile", entry.profile) ||
      !ReadJSONField(object, "role", entry.role) ||
      !ReadJSONField(object, "session_name", entry.sessionName) ||
      !ReadJSONField(object, "started_at", startedAt)) {
    return Fail("undecodable runtime start entry");
  }
  Result<Time> began = ParseRFC3339(startedAt);
  if (!began) return Fail("invalid runtime start entry");
  entry.startedAt = *began;
  if (entry.runID + std::string(kEntrySuffix) != name ||
      (entry.role != kTransientRuntimeRoleMain && entry.role != kTransientRuntimeRoleTask)) {
    return Fail("invalid runtime start entry");
  }
  Result<std::string> session = transientRuntimeSessionName(entry.profile, entry.runID);
  if (!session || *session != entry.sessionName) return Fail("invalid runtime start entry");
  return entry;
}

Result<std::set<std::string>> storedRunIDs(RuntimePart& part) {
  MutexLock bus(part.messages().mu());
  Store* store = part.messages().store();
  if (store == nullptr) return Fail("message store is closed");
  Result<std::vector<transientRuntimeStoreRow>> rows = listTransientRuntimeRows(*store);
  if (!rows) return Fail(rows.error());
  std::set<std::string> out;
  for (const transientRuntimeStoreRow& row : *rows) out.insert(row.RunID);
  return out;
}

// Whose runtime a session is: this home's, another's (or nobody's: a session
// without the home in its environment was made by no start of this
// program), or gone.
struct sessionOwner {
  enum Kind { kThisHome, kOther, kGone } kind;
  std::string home;  // the session's VANTLE_HOME, for kOther ("" without one)
};

// Two paths name the same directory (links followed).
bool sameDirectory(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && S_ISDIR(sa.st_mode) &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The owner of session by the VANTLE_HOME its start gave it; tmux's error
// when it cannot say.
Result<sessionOwner> ownerOfSession(RuntimePart& part, const Context& ctx,
                                    const std::string& session) {
  Result<std::optional<std::string>> home =
      part.tmux().SessionEnvironment(ctx, session, "VANTLE_HOME");
  if (!home) {
    if (home.error().Is(errTmuxSessionNotRunning())) return sessionOwner{sessionOwner::kGone, ""};
    return Fail(home.error());
  }
  if (*home && sameDirectory(**home, part.paths().Home)) {
    return sessionOwner{sessionOwner::kThisHome, ""};
  }
  return sessionOwner{sessionOwner::kOther, home->value_or("")};
}

SortedJSON entryLogData(const startEntry& entry) {
  SortedJSON data = SortedJSON::object();
  data["profile"] = entry.profile;
  data["role"] = entry.role;
  data["run_id"] = entry.runID;
  data["session_name"] = entry.sessionName;
  return data;
}

}  // namespace

std::string transientRuntimeStartsDir(const Paths& paths) {
  return JoinPath(paths.Bus, "runtime-starts");
}

Status recordTransientRuntimeStart(const Paths& paths, const TransientRuntimeRecord& record) {
  SortedJSON entry = SortedJSON::object();
  entry["run_id"] = record.RunID;
  entry["profile"] = record.Profile;
  entry["role"] = record.Role;
  entry["session_name"] = record.SessionName;
  entry["started_at"] = record.StartedAt;
  return WritePrivateFileAtomic(entryPath(paths, record.RunID), EncodeJSON(entry) + "\n", 0600);
}

Status forgetTransientRuntimeStart(const Paths& paths, std::string_view runID) {
  return RemoveFileIfPresent(entryPath(paths, runID));
}

Status endUnfinishedTransientRuntimeStarts(RuntimePart& part, const Context& ctx) {
  const std::string dir = transientRuntimeStartsDir(part.paths());
  // Leftovers that stay are harmless: they are no entries.
  if (Result<int> swept = RemoveLeftoverTempFiles(dir, isEntryName); !swept) {
    SortedJSON data = SortedJSON::object();
    data["error"] = swept.error().message();
    logTransientRuntimeEvent(part.diagnostics(), "warn", "runtime.unfinished_start_sweep_failed",
                             data);
  }
  Result<std::pair<UniqueFd, std::vector<std::string>>> listed = ListDirectoryNoFollow(dir);
  if (!listed) return Fail(listed.error());
  std::vector<std::string> names;
  for (std::string& name : listed->second) {
    if (isEntryName(name)) names.push_back(std::move(name));
  }
  if (names.empty()) return Ok();
  std::sort(names.begin(), names.end());
  Result<std::set<std::string>> stored = storedRunIDs(part);
  if (!stored) return Fail(stored.error());

  // An entry that cannot be removed (a folder of that name, say) stays and is
  // met again at the next start; it never stops this one.
  auto removeEntry = [&](const std::string& name) {
    Status removed = RemoveFileIfPresent(JoinPath(dir, name));
    if (removed) return;
    SortedJSON data = SortedJSON::object();
    data["entry"] = name;
    data["error"] = removed.error().message();
    logTransientRuntimeEvent(part.diagnostics(), "warn", "runtime.unfinished_start_remove_failed",
                             data);
  };

  for (const std::string& name : names) {
    if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
    Result<startEntry> entry = readEntry(part.paths(), name);
    if (!entry) {
      removeEntry(name);
      SortedJSON data = SortedJSON::object();
      data["entry"] = name;
      data["error"] = entry.error().message();
      logTransientRuntimeEvent(part.diagnostics(), "warn", "runtime.unfinished_start_invalid",
                               data);
      continue;
    }
    if (stored->contains(entry->runID)) {
      removeEntry(name);
      continue;
    }
    SortedJSON data = entryLogData(*entry);
    // Session names follow from profile and run id alone and every home of
    // the user shares the runtimes' tmux servers: an entry copied with a home
    // may name another home's runtime, which is left alone.
    Result<sessionOwner> owner = ownerOfSession(part, ctx, entry->sessionName);
    if (!owner) {
      if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
      data["error"] = owner.error().message();
      logTransientRuntimeEvent(part.diagnostics(), "warn", "runtime.unfinished_start_kept", data);
      continue;
    }
    if (owner->kind == sessionOwner::kOther) {
      removeEntry(name);
      data["session_home"] = owner->home;
      logTransientRuntimeEvent(part.diagnostics(), "warn", "runtime.unfinished_start_other_home",
                               data);
      continue;
    }
    Status killed = Fail(errTmuxSessionNotRunning());
    if (owner->kind == sessionOwner::kThisHome) {
      killed = part.tmux().KillSession(ctx, entry->sessionName);
    }
    const bool notRunning = !killed && killed.error().Is(errTmuxSessionNotRunning());
    if (!killed && !notRunning) {
      if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
      data["error"] = killed.error().message();
      logTransientRuntimeEvent(part.diagnostics(), "warn", "runtime.unfinished_start_kept", data);
      continue;
    }
    if (notRunning && part.now() - entry->startedAt < kUnfinishedStartGrace) {
      data["error"] = "session not running yet";
      logTransientRuntimeEvent(part.diagnostics(), "warn", "runtime.unfinished_start_kept", data);
      continue;
    }
    removeEntry(name);
    data["killed"] = static_cast<bool>(killed);
    logTransientRuntimeEvent(part.diagnostics(), "warn", "runtime.unfinished_start_ended", data);
  }
  return Ok();
}

}  // namespace vantle::bus
