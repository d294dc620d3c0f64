// Session records and session capability files under the bus directory:
// registration of a new session, writing, reading with trust checks, listing,
// validation, and the verification of a session caller's capability. Nothing
// here takes a lock: inside the daemon every registration and write happens
// under the session lock, and other processes read the files without one
// (every write replaces a whole file atomically).
#ifndef VANTLE_SESSION_SESSION_RECORDS_H_
#define VANTLE_SESSION_SESSION_RECORDS_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "home/paths.h"
#include "home/session_record.h"
#include "proto/protocol.h"

namespace vantle::bus {

// "session already exists": the capability or record file of a new session
// is already there.
const Error& errSessionAlreadyExists();

// The input of RegisterSession. Empty ids are generated, an empty runtime is
// "claude", an empty state "alive", a zero time the current time.
struct SessionRegistration {
  std::string Profile;
  std::string BotName;
  std::string ScopeType;
  std::string ScopeID;
  std::string SessionID;
  std::string Generation;
  std::string KestruneHome;
  std::string SessionName;
  std::string PaneTarget;
  std::string Runtime;
  std::string State;
  Time CreatedAt{};
};

// Registers a new profile-scoped session: checks the input, writes its
// capability file (a new token and a newline, 0600, never replacing a file)
// and then its record (create-only); the capability file is removed again
// when the record cannot be written. Returns the new record.
Result<SessionRecord> RegisterSession(const Paths& paths, const SessionRegistration& registration);

// Writes the record file whole, replacing any previous one (0600; the
// sessions directory is made and set to 0700). The record is not validated.
Status WriteSessionRecord(const Paths& paths, const SessionRecord& record);

// Reads the record of sessionID after the file's trust checks; the decoded id
// must be the one asked for and the record valid.
Result<SessionRecord> ReadSessionRecord(const Paths& paths, std::string_view sessionID);
// Every record of the sessions directory, sorted by session id; a missing
// directory is an empty list; the first file that fails fails the listing,
// save one removed after the directory was read, which is left out.
Result<std::vector<SessionRecord>> ListSessionRecords(const Paths& paths);

// Removes a session for good: its capability file (the expected path of its
// profile, id and generation), its session's capability directory when that
// is left empty, then its record file; a file already gone is no error. The
// record goes last, so a removal cut short can be done again. "invalid
// session record" for ids of the wrong form; else the first failed removal.
Status RemoveSessionRecord(const Paths& paths, const SessionRecord& record);

// True for the name of a session record file: "<session id>.json".
bool isSessionRecordFileName(std::string_view name);
// True for the name of a session capability file: "<generation>.cap".
bool isSessionCapabilityFileName(std::string_view name);

// capabilities/<profile>/<session id>/<generation>.cap, joined and cleaned.
std::string sessionCapabilityPath(const Paths& paths, std::string_view profile,
                                  std::string_view sessionID, std::string_view generation);
// The expected capability path of a record, once its capability_file matches
// it ("invalid session capability path").
Result<std::string> sessionCapabilityPathForRecord(const Paths& paths, const SessionRecord& record);
// True when the cleaned paths are equal, or both are absolute and name the
// same file (neither a symbolic link).
bool sessionCapabilityPathMatches(std::string_view recorded, std::string_view expected);

// The runtime fields' check: "unsupported runtime", "invalid runtime
// command" or "invalid runtime bot".
Status validateRuntimeCommand(const SessionRecord& record);

// Verifies a session caller: the auth must carry profile, session id and
// generation ("invalid session auth"); its record, read with the trust checks,
// must match them and be in one of states, and its capability file must hold
// the auth's token. Every other failure is "invalid session capability".
Result<SessionRecord> verifySessionCapabilityForStates(const Paths& paths,
                                                       std::initializer_list<std::string_view> states,
                                                       const SocketAuth& auth);
// verifySessionCapabilityForStates admitting "alive" and "starting".
Result<SessionRecord> VerifySessionCapability(const Paths& paths, const SocketAuth& auth);
// The same admitting "dead" too; for sessions.reset-complete only.
Result<SessionRecord> VerifySessionCapabilityForResetComplete(const Paths& paths,
                                                              const SocketAuth& auth);

}  // namespace vantle::bus

#endif  // VANTLE_SESSION_SESSION_RECORDS_H_
