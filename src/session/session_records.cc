/*
 * Keeps session records as private JSON files, one per session id under paths.Sessions, each
 * paired with a capability token file named by profile, session id and generation under
 * paths.Capabilities. RegisterSession fills in defaults and validates its input. It then writes
 * the capability and the record, both create-only, and removes the capability again if the record
 * cannot be written. ReadSessionRecord checks the file's type, owner and mode, opens it without
 * following a link, decodes it and validates every field; ListSessionRecords does this for each
 * .json name in id order. verifySessionCapabilityForStates ties a socket's auth to a stored record
 * in one of the allowed states and compares the stored token with the one offered.
 */
#include "session/session_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "base/dir_list.h"
#include "base/filepath.h"
#include "base/patterns.h"
#include "base/private_file.h"
#include "base/read_file.h"
#include "base/secret.h"
#include "base/timefmt.h"
#include "base/trusted_path.h"
#include "base/unique_fd.h"
#include "home/bot_name.h"
#include "home/capability.h"
#include "home/profiles.h"
#include "proto/params.h"
#include "session/tmux_names.h"
#include "store/ids.h"

namespace vantle::bus {
namespace {

// Defined below.
Status validateSessionRecord(const Paths& paths, const SessionRecord& record);
Status WriteNewSessionRecord(const Paths& paths, const SessionRecord& record);

// Used for both records and capability files. Readers reject any group or other bit (0077).
constexpr mode_t kSessionFileMode = 0600;

bool isSessionID(std::string_view id) { return MatchesWhole(Patterns().sessionIDPattern, id); }
bool isGeneration(std::string_view id) { return MatchesWhole(Patterns().generationIDPattern, id); }
bool isSessionState(std::string_view state) {
  return state == "dead" || state == "starting" || state == "alive" || state == "stale";
}
// The view is built with length 3 so the NUL byte is part of the set. A bare literal would end at
// the NUL and search only for the line breaks.
bool recordTextHasLineOrNUL(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The id is not checked here. ReadSessionRecord checks it before building the path.
std::string sessionRecordPath(const Paths& paths, std::string_view sessionID) {
  return JoinPath(paths.Sessions, std::string(sessionID) + ".json");
}

// The longer command form of a runtime, as registration writes it.
std::vector<std::string> registeredRuntimeCommand(std::string_view runtime,
                                                  std::string_view botName) {
  // Any runtime other than the one with the short form gets the agent form, which carries the bot
  // name. managedSessionRuntimeCommandMatches also accepts both forms without their last argument.
  if (runtime == "codex") return {"codex", "--yolo"};
  return {"claude", "--agent", std::string(botName), "--dangerously-skip-permissions"};
}

// YYYY-MM-DD naming a real calendar day.
bool isCalendarDate(std::string_view text) {
  // The digits are read by hand. number returns -1 on any non-digit, so a sign or a space fails
  // before chrono sees it. chrono then rejects month 13, or day 31 of a 30-day month, and accepts
  // day 29 of month 02 only in a leap year.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  auto number = [&](size_t from, size_t count) {
    int value = 0;
    for (size_t i = from; i < from + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  int y = number(0, 4), m = number(5, 2), d = number(8, 2);
  if (y < 0 || m < 0 || d < 0) return false;
  std::chrono::year_month_day day{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  return day.ok();
}

bool isRFC3339(std::string_view text) { return ParseRFC3339(text).has_value(); }

// Compares every byte when the lengths agree, so the time taken does not
// tell how much of a guess was right.
bool tokensEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// An absent field and an empty one both count as missing.
bool presentAuthField(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

// Built once and never freed, so the returned reference stays valid even during static
// destruction.
const Error& errSessionAlreadyExists() {
  static const Error* e = new Error("session already exists");
  return *e;
}

// Requires the ".json" suffix with a valid session id before it, e.g. "sess_" plus the id
// characters plus ".json".
bool isSessionRecordFileName(std::string_view name) {
  return name.ends_with(".json") && isSessionID(name.substr(0, name.size() - 5));
}

bool isSessionCapabilityFileName(std::string_view name) {
  return name.ends_with(".cap") && isGeneration(name.substr(0, name.size() - 4));
}

// Builds Capabilities/<profile>/<session id>/<generation>.cap and cleans it. The parts are not
// checked here: RegisterSession and RemoveSessionRecord validate them first.
std::string sessionCapabilityPath(const Paths& paths, std::string_view profile,
                                  std::string_view sessionID, std::string_view generation) {
  return CleanPath(JoinPath(JoinPath(JoinPath(paths.Capabilities, profile), sessionID),
                            std::string(generation) + ".cap"));
}

// Given ids are validated as well as generated ones. Only a profile scope whose id equals the
// profile is accepted here, which is narrower than what validateSessionRecord allows on read. A
// zero CreatedAt takes the system clock.
Result<SessionRecord> RegisterSession(const Paths& paths, const SessionRegistration& registration) {
  SessionRegistration r = registration;
  if (r.SessionID.empty()) {
    Result<std::string> id = GenerateLocalID("sess", 0);
    if (!id) return Fail(Error::Wrap("generate session id", id.error()));
    r.SessionID = *id;
  }
  if (r.Generation.empty()) {
    Result<std::string> gen = GenerateLocalID("gen", 0);
    if (!gen) return Fail(Error::Wrap("generate session generation", gen.error()));
    r.Generation = *gen;
  }
  if (Status ok = ValidateLocalID("sess", r.SessionID); !ok) {
    return Fail(Error::Pair(errInvalidSession(), ok.error()));
  }
  if (Status ok = ValidateLocalID("gen", r.Generation); !ok) {
    return Fail(Error::Pair(errInvalidSession(), ok.error()));
  }
  if (r.Runtime.empty()) r.Runtime = "claude";
  if (r.State.empty()) r.State = "alive";
  const bool valid = isProfileHandle(std::string_view(r.Profile)) && isBotName(r.BotName) &&
                     r.ScopeType == "profile" && r.ScopeID == r.Profile &&
                     (r.Runtime == "claude" || r.Runtime == "codex") &&
                     (r.SessionName.empty() || validateTmuxSessionName(r.SessionName)) &&
                     (r.PaneTarget.empty() || validateTmuxPaneTarget(r.PaneTarget)) &&
                     isSessionState(r.State);
  if (!valid) return Fail(errInvalidSession());
  Time created = r.CreatedAt == Time{} ? SystemClock().Now() : r.CreatedAt;

  const std::string capabilityPath =
      sessionCapabilityPath(paths, r.Profile, r.SessionID, r.Generation);
  // The capability is written before the record and is never replaced. An existing file for the
  // same profile, session and generation maps to errSessionAlreadyExists.
  Result<std::string> token = generateCapabilityToken();
  if (!token) return Fail(token.error());
  if (Status written = WritePrivateFileAtomicNoReplace(capabilityPath, *token + "\n",
                                                       kSessionFileMode);
      !written) {
    if (written.error().IsErrno(EEXIST)) return Fail(errSessionAlreadyExists());
    return Fail(written.error());
  }

  SessionRecord record;
  record.SessionID = r.SessionID;
  record.Profile = r.Profile;
  record.BotName = r.BotName;
  record.ScopeType = r.ScopeType;
  record.ScopeID = r.ScopeID;
  record.KestruneHome = r.KestruneHome;
  record.SessionName = r.SessionName;
  record.PaneTarget = r.PaneTarget;
  record.Generation = r.Generation;
  record.CapabilityFile = capabilityPath;
  record.Runtime = r.Runtime;
  record.RuntimeCommand = registeredRuntimeCommand(r.Runtime, r.BotName);
  // Stored at whole seconds, so any fraction of the creation time is dropped.
  record.CreatedAt = FormatRFC3339Seconds(created);
  record.State = r.State;
  if (Status written = WriteNewSessionRecord(paths, record); !written) {
    (void)::unlink(capabilityPath.c_str());
    if (written.error().IsErrno(EEXIST)) return Fail(errSessionAlreadyExists());
    return Fail(written.error());
  }
  return record;
}

// Replaces any existing file atomically, for updates. RegisterSession uses the create-only form
// instead.
Status WriteSessionRecord(const Paths& paths, const SessionRecord& record) {
  return WritePrivateFileAtomic(sessionRecordPath(paths, record.SessionID),
                                encodeSessionRecord(record), kSessionFileMode);
}

namespace {

// WriteSessionRecord, create-only: an existing file is an error carrying EEXIST and is
// left unchanged.
Status WriteNewSessionRecord(const Paths& paths, const SessionRecord& record) {
  return WritePrivateFileAtomicNoReplace(sessionRecordPath(paths, record.SessionID),
                                         encodeSessionRecord(record), kSessionFileMode);
}

// The file checks of reading, on path itself (a final link is not followed).
Status validateSessionRecordFileTrust(const std::string& path) {
  // lstat inspects the final link itself, so a symlink is refused instead of being checked through
  // its target.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail("could not inspect session");
  if (S_ISLNK(st.st_mode)) return Fail("session file must not be a symlink");
  if (!S_ISREG(st.st_mode)) return Fail("session path is not a regular file");
  if (Status owned = validateCurrentUserOwner(st, "session file"); !owned) return owned;
  if ((st.st_mode & 0077) != 0) return Fail("session file must be private");
  return Ok();
}

}  // namespace

Result<SessionRecord> ReadSessionRecord(const Paths& paths, std::string_view sessionID) {
  if (!isSessionID(sessionID)) return Fail("invalid session id");
  const std::string path = sessionRecordPath(paths, sessionID);
  if (Status trusted = validateSessionRecordFileTrust(path); !trusted) return Fail(trusted.error());
  // Opened without following a link, so a file swapped for one after the
  // checks is not read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return Fail("could not read session");
  Result<std::string> bytes = ReadAll(fd.get(), path);
  if (!bytes) return Fail("could not read session");
  Result<SessionRecord> record = decodeSessionRecord(*bytes);
  if (!record) return Fail(record.error());
  // The decoded id must equal the name the file was found under, so a record copied to another
  // name is refused.
  if (record->SessionID != sessionID) return Fail("invalid session record");
  if (Status valid = validateSessionRecord(paths, *record); !valid) return Fail(valid.error());
  return record;
}

// Takes every name whose last extension is .json, and a missing directory gives an empty list. Any
// unreadable or invalid record fails the whole listing. For example, "x.json" gives the id "x",
// which ReadSessionRecord rejects, and the listing fails. The one exception is a file that
// vanished after the directory was read.
Result<std::vector<SessionRecord>> ListSessionRecords(const Paths& paths) {
  Result<std::vector<std::string>> names =
      ReadDirectoryNames(paths.Sessions, {.skipFolders = true, .missingIsEmpty = true});
  if (!names) return Fail("could not read sessions");
  std::vector<std::string> ids;
  for (std::string_view name : *names) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || name.substr(dot) != ".json") continue;
    ids.emplace_back(name.substr(0, dot));
  }
  std::sort(ids.begin(), ids.end());
  std::vector<SessionRecord> records;
  records.reserve(ids.size());
  for (const std::string& id : ids) {
    Result<SessionRecord> record = ReadSessionRecord(paths, id);
    if (!record) {
      // Removed since the directory was read: no longer one of the records.
      struct stat st;
      // The file counts as vanished only when lstat fails with ENOENT. Any other outcome reports
      // the read error.
      if (::lstat(sessionRecordPath(paths, id).c_str(), &st) != 0 && errno == ENOENT) continue;
      return Fail(record.error());
    }
    records.push_back(std::move(*record));
  }
  std::sort(records.begin(), records.end(),
            [](const SessionRecord& a, const SessionRecord& b) { return a.SessionID < b.SessionID; });
  return records;
}

// The fields are checked because they make up the paths to delete. The capability goes first, then
// its session directory if now empty, then the record. A missing file is no error, so removing a
// record twice succeeds.
Status RemoveSessionRecord(const Paths& paths, const SessionRecord& record) {
  if (!isSessionID(record.SessionID) || !isGeneration(record.Generation) ||
      !isProfileHandle(std::string_view(record.Profile))) {
    return Fail("invalid session record");
  }
  auto unlinkIfPresent = [](const std::string& path) -> Status {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return Fail(Error::Errno(errno, "remove", path));
    return Ok();
  };
  const std::string capability =
      sessionCapabilityPath(paths, record.Profile, record.SessionID, record.Generation);
  if (Status removed = unlinkIfPresent(capability); !removed) return removed;
  // Only an empty directory goes; one that still holds something stays.
  (void)::rmdir(DirName(capability).c_str());
  return unlinkIfPresent(sessionRecordPath(paths, record.SessionID));
}

namespace {

// The runtime command forms: codex with "--yolo" or alone; claude, "--agent",
// the bot and "--dangerously-skip-permissions", or the first three.
bool managedSessionRuntimeCommandMatches(const SessionRecord& record) {
  const std::vector<std::string>& c = record.RuntimeCommand;
  if (record.Runtime == "codex") {
    return (c.size() == 2 && c[0] == "codex" && c[1] == "--yolo") ||
           (c.size() == 1 && c[0] == "codex");
  }
  if (record.Runtime == "claude") {
    // A runtime that is neither of the two supported ones falls through to false.
    if (c.size() != 3 && c.size() != 4) return false;
    if (c[0] != "claude" || c[1] != "--agent" || c[2] != record.BotName) return false;
    return c.size() == 3 || c[3] == "--dangerously-skip-permissions";
  }
  return false;
}

}  // namespace

// Pinned paths are optional, but if either is set, both must be safe absolute paths.
// RuntimeCommandPath must also end in the runtime's name, e.g. /x/bin/<runtime>.
Status validateRuntimeCommand(const SessionRecord& record) {
  if (record.Runtime != "claude" && record.Runtime != "codex") return Fail("unsupported runtime");
  if (!managedSessionRuntimeCommandMatches(record)) return Fail("invalid runtime command");
  if (!isBotName(record.BotName)) return Fail("invalid runtime bot");
  if (record.RuntimePath.empty() && record.RuntimeCommandPath.empty()) return Ok();
  if (!isSafeAbsoluteLocalPath(record.RuntimePath) ||
      !isSafeAbsoluteLocalPath(record.RuntimeCommandPath) ||
      BaseName(record.RuntimeCommandPath) != record.Runtime) {
    return Fail("invalid runtime command");
  }
  return Ok();
}

namespace {

// The rules of a daily reset sub-record: "invalid daily reset record".
Status validateDailyResetRecord(const DailyResetRecord& reset) {
  // The reason must be 1 to 128 bytes on one line and hold no secret value. The requested and
  // deadline times are required, while the prompted and completed times may be empty. The
  // replacement id, when present, must be a session id.
  auto optionalTime = [](const std::string& text) { return text.empty() || isRFC3339(text); };
  const bool valid =
      isCalendarDate(reset.Date) &&
      (reset.State == "requested" || reset.State == "replacing" || reset.State == "completed") &&
      !reset.Reason.empty() && reset.Reason.size() <= 128 && !recordTextHasLineOrNUL(reset.Reason) &&
      !containsSecretValue(reset.Reason) && isRFC3339(reset.RequestedAt) &&
      optionalTime(reset.PromptedAt) && isRFC3339(reset.DeadlineAt) &&
      isSafeAbsoluteLocalPath(reset.LogPath) && optionalTime(reset.CompletedAt) &&
      (reset.ReplacementSessionID.empty() || isSessionID(reset.ReplacementSessionID));
  if (!valid) return Fail("invalid daily reset record");
  return Ok();
}

// The validity rules of a stored record of the home paths belongs to (its
// capability_file must name the expected capability file): "invalid session
// record" for any failure.
Status validateSessionRecord(const Paths& paths, const SessionRecord& record) {
  // The scope type here may also be "doc" or "message". The capability_file must resolve to the
  // expected path, as sessionCapabilityPathForRecord checks.
  const bool valid =
      isSessionID(record.SessionID) && isProfileHandle(std::string_view(record.Profile)) &&
      isBotName(record.BotName) &&
      (record.ScopeType == "doc" || record.ScopeType == "message" ||
       record.ScopeType == "profile") &&
      isSafeScopeID(record.ScopeType, record.ScopeID) && isGeneration(record.Generation) &&
      sessionCapabilityPathForRecord(paths, record).has_value() &&
      (record.Runtime == "claude" || record.Runtime == "codex") && isSessionState(record.State) &&
      (record.SessionName.empty() || validateTmuxSessionName(record.SessionName)) &&
      (record.PaneTarget.empty() || validateTmuxPaneTarget(record.PaneTarget)) &&
      validateRuntimeCommand(record) &&
      (!record.DailyReset || validateDailyResetRecord(*record.DailyReset));
  if (!valid) return Fail("invalid session record");
  return Ok();
}

}  // namespace

// Returns the computed path rather than the recorded one, so callers always read the token from
// its expected location.
Result<std::string> sessionCapabilityPathForRecord(const Paths& paths, const SessionRecord& record) {
  std::string expected =
      sessionCapabilityPath(paths, record.Profile, record.SessionID, record.Generation);
  if (!sessionCapabilityPathMatches(record.CapabilityFile, expected)) {
    return Fail("invalid session capability path");
  }
  return expected;
}

// Equal after cleaning is a match. Otherwise both paths must be absolute and reach the same device
// and inode, with neither final entry a link. A missing file gives false.
bool sessionCapabilityPathMatches(std::string_view recorded, std::string_view expected) {
  const std::string a = CleanPath(recorded);
  const std::string b = CleanPath(expected);
  if (a == b) return true;
  if (!IsAbsPath(a) || !IsAbsPath(b)) return false;
  struct stat sa, sb;
  if (::lstat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) return false;
  if (S_ISLNK(sa.st_mode) || S_ISLNK(sb.st_mode)) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Result<SessionRecord> verifySessionCapabilityForStates(const Paths& paths,
                                                       std::initializer_list<std::string_view> states,
                                                       const SocketAuth& auth) {
  // Each of the three fields must be present and non-empty before any file is read.
  if (!presentAuthField(auth.Profile) || !presentAuthField(auth.SessionID) || !presentAuthField(auth.SessionGeneration)) {
    return Fail("invalid session auth");
  }
  // Every failure after the field check gives this one message, so the caller cannot tell which
  // check failed.
  auto refused = [] { return Fail("invalid session capability"); };
  Result<SessionRecord> record = ReadSessionRecord(paths, *auth.SessionID);
  if (!record) return refused();
  if (record->SessionID != *auth.SessionID || record->Profile != *auth.Profile ||
      record->Generation != *auth.SessionGeneration) {
    return refused();
  }
  // The record's state must be one of those passed in. The two entry points below differ only in
  // this list.
  if (std::find(states.begin(), states.end(), std::string_view(record->State)) == states.end()) {
    return refused();
  }
  Result<std::string> capabilityPath = sessionCapabilityPathForRecord(paths, *record);
  if (!capabilityPath) return refused();
  Result<std::string> token = ReadPrivateCapability(paths.Home, *capabilityPath, "capability file");
  if (!token) return refused();
  // The stored token must match the token pattern and equal the offered one in full. tokensEqual
  // compares every byte when the lengths agree.
  if (!MatchesWhole(Patterns().capabilityTokenPattern, *token) ||
      !tokensEqual(*token, auth.Capability)) {
    return refused();
  }
  return record;
}

Result<SessionRecord> VerifySessionCapability(const Paths& paths, const SocketAuth& auth) {
  // Accepts records that are alive or starting.
  return verifySessionCapabilityForStates(paths, {"alive", "starting"}, auth);
}

Result<SessionRecord> VerifySessionCapabilityForResetComplete(const Paths& paths,
                                                              const SocketAuth& auth) {
  // Also accepts dead records, unlike VerifySessionCapability.
  return verifySessionCapabilityForStates(paths, {"alive", "starting", "dead"}, auth);
}

}  // namespace vantle::bus
