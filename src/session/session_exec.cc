/*
 * Checks the given session id and generation, reads the record, requires the same generation and a
 * runnable state, and re-checks the pinned runtime before handing an argv and environment to an
 * exec function. argv[0] is the resolved executable and the rest are the runtime command's words
 * after the first. The environment is the filtered incoming one followed by the session's keys.
 * Because the exec function is an option, the checks and the built argv and environment can be
 * observed without replacing the process.
 */
#include "session/session_exec.h"

#include <unistd.h>

#include <cerrno>

#include "base/patterns.h"
#include "base/safe_env.h"
#include "base/trusted_executable.h"
#include "session/runtime_command.h"
#include "session/session_records.h"

namespace vantle::bus {
namespace {

// Removed from the incoming environment before the record's values are appended, so no inherited
// copy sits beside them.
constexpr std::string_view kSessionKeys[] = {
    "VANTLE_HOME",       "VANTLE_PROFILE",          "VANTLE_BOT_NAME",
    "VANTLE_SESSION_ID", "VANTLE_SESSION_GENERATION", "VANTLE_SESSION_CAP_FILE",
    "KESTRUNE_HOME"};

bool isSessionKey(std::string_view key) {
  for (std::string_view sessionKey : kSessionKeys) {
    if (key == sessionKey) return true;
  }
  return false;
}

// The system's exec: returns only when it failed.
Status systemExec(const std::string& executable, const std::vector<std::string>& argv,
                  const std::vector<std::string>& env) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow the caller's strings, which outlive the call; the trailing null ends each
  // array.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  ::execve(executable.c_str(), args.data(), envp.data());
  // Reached only when execve returned, which it does only on failure, so errno holds its reason.
  return Fail(Error::Errno(errno, "exec", executable));
}

// The runtime's environment: the entries safeProcessEnv keeps (less any of
// the session keys), then VANTLE_HOME, VANTLE_PROFILE, VANTLE_BOT_NAME,
// VANTLE_SESSION_ID, VANTLE_SESSION_GENERATION, VANTLE_SESSION_CAP_FILE and
// KESTRUNE_HOME, then PATH = trustedRuntimeSearchPath of the record's
// runtime_path when that is not empty.
std::vector<std::string> managedSessionEnv(const std::vector<std::string>& entries,
                                           const Paths& paths, const SessionRecord& record) {
  std::vector<std::string> out;
  for (std::string& entry : safeProcessEnv(entries)) {
    // Matched on the key alone, e.g. "VANTLE_PROFILE=acme.evil" is dropped whatever its value.
    if (!isSessionKey(envKey(entry))) out.push_back(std::move(entry));
  }
  out.push_back("VANTLE_HOME=" + paths.Home);
  out.push_back("VANTLE_PROFILE=" + record.Profile);
  out.push_back("VANTLE_BOT_NAME=" + record.BotName);
  out.push_back("VANTLE_SESSION_ID=" + record.SessionID);
  out.push_back("VANTLE_SESSION_GENERATION=" + record.Generation);
  out.push_back("VANTLE_SESSION_CAP_FILE=" +
                sessionCapabilityPath(paths, record.Profile, record.SessionID, record.Generation));
  out.push_back("KESTRUNE_HOME=" + record.KestruneHome);
  // When no search path is derived, no PATH entry is added at all.
  if (std::string path = trustedRuntimeSearchPath(record.RuntimePath, {}); !path.empty()) {
    out.push_back("PATH=" + path);
  }
  return out;
}

}  // namespace

Status RunSessionExec(const SessionExecOptions& options) {
  // Both ids are checked before the record is read.
  if (!MatchesWhole(Patterns().sessionIDPattern, options.SessionID) ||
      !MatchesWhole(Patterns().generationIDPattern, options.Generation)) {
    return Fail("invalid managed session");
  }
  Result<SessionRecord> record = ReadSessionRecord(options.Paths, options.SessionID);
  if (!record) return Fail(record.error());
  // A record since rewritten under a newer generation refuses the older pane's command.
  if (record->Generation != options.Generation) {
    return Fail("invalid managed session generation");
  }
  if (record->State != "starting" && record->State != "alive") {
    return Fail("managed session is not runnable");
  }
  if (Status valid = validateRuntimeCommand(*record); !valid) return valid;
  Result<std::string> executable = resolveRuntimeCommandExecutable(*record);
  if (!executable) return Fail(executable.error());

  std::vector<std::string> argv = {*executable};
  // begin() + 1 skips the command's first word: {"claude", "--agent", "scribe"} runs as
  // {<executable>, "--agent", "scribe"}.
  argv.insert(argv.end(), record->RuntimeCommand.begin() + 1, record->RuntimeCommand.end());
  SessionRecord resolved = *record;
  // Only the copy given to managedSessionEnv changes; the record file is not written.
  resolved.RuntimePath = *executable;  // the runtime's own directory leads the PATH
  std::vector<std::string> env = managedSessionEnv(options.Environ, options.Paths, resolved);
  // An unset Exec falls back to systemExec, so RunSessionExec alone still replaces the process.
  const SessionExecFunc& exec = options.Exec ? options.Exec : SessionExecFunc(systemExec);
  return exec(*executable, argv, env);
}

Status ExecManagedSession(std::string_view sessionID, std::string_view generation,
                          const Paths& paths) {
  SessionExecOptions options;
  options.Paths = paths;
  options.SessionID = std::string(sessionID);
  options.Generation = std::string(generation);
  options.Environ = ProcessEnviron();
  options.Exec = systemExec;
  return RunSessionExec(options);
}

}  // namespace vantle::bus
