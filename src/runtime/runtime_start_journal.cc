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
  Result<int> swept = RemoveLeftoverTempFiles(dir, isEntryName);
  if (!swept) return Fail(swept.error());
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

  for (const std::string& name : names) {
    if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
    const std::string path = JoinPath(dir, name);
    Result<startEntry> entry = readEntry(part.paths(), name);
    if (!entry) {
      if (Status removed = RemoveFileIfPresent(path); !removed) return removed;
      SortedJSON data = SortedJSON::object();
      data["entry"] = name;
      data["error"] = entry.error().message();
      logTransientRuntimeEvent(part.diagnostics(), "warn", "runtime.unfinished_start_invalid",
                               data);
      continue;
    }
    if (stored->contains(entry->runID)) {
      if (Status removed = RemoveFileIfPresent(path); !removed) return removed;
      continue;
    }
    SortedJSON data = entryLogData(*entry);
    Status killed = part.tmux().KillSession(ctx, entry->sessionName);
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
    if (Status removed = RemoveFileIfPresent(path); !removed) return removed;
    data["killed"] = static_cast<bool>(killed);
    logTransientRuntimeEvent(part.diagnostics(), "warn", "runtime.unfinished_start_ended", data);
  }
  return Ok();
}

}  // namespace vantle::bus
