/*
 * Derives what the daemon needs to start and watch a transient runtime from its record. That
 * covers the output log path, a tmux session name, the shell line that launches the runtime, the
 * command that pipes pane output into the log, and the pane command names that count as the
 * runtime in the foreground. The launch line exports the profile, a run marker, the allowed Env
 * entries and a trusted search path, then execs the trusted runtime path with the remaining
 * command words. Values placed in shell text are passed through shellQuote; Env keys come only
 * from a fixed allow-list.
 */
#include "runtime/transient_runtime_launch.h"

#include <vector>

#include "base/filepath.h"
#include "base/patterns.h"
#include "base/private_file.h"
#include "base/secret.h"
#include "base/sha256.h"
#include "base/trusted_executable.h"
#include "core/notification_target.h"
#include "core/runtime_command_names.h"
#include "session/tmux_names.h"

namespace vantle::bus {
namespace {

// Digits of the digest in a runtime's session name.
constexpr size_t kRuntimeSessionDigestDigits = 12;

// The bytes of the pane's output that the output tail keeps in the log.
constexpr int kTransientRuntimeOutputTailBytes = 65536;

// A name that fails isSafePaneCommandName is dropped, and the rest of the set is kept.
void addExpectedRuntimeName(std::set<std::string>& names, std::string name) {
  if (isSafePaneCommandName(name)) names.insert(std::move(name));
}

// True for the local-sync keys a runtime's environment may carry:
// VANTLE_LOCAL_SYNC, VANTLE_LOCAL_SYNC_ROOT, VANTLE_LOCAL_SYNC_MODE,
// VANTLE_LOCAL_SYNC_FRESHNESS and VANTLE_LOCAL_DOCS_ROOT.
bool isRuntimeEnvKey(std::string_view key) {
  return key == "VANTLE_LOCAL_SYNC" || key == "VANTLE_LOCAL_SYNC_ROOT" ||
         key == "VANTLE_LOCAL_SYNC_MODE" || key == "VANTLE_LOCAL_SYNC_FRESHNESS" ||
         key == "VANTLE_LOCAL_DOCS_ROOT";
}

// The export of one Env entry, or nullopt when it may not reach the runtime.
std::optional<std::string> runtimeEnvExport(std::string_view entry) {
  // An entry without "=" is skipped. The first "=" splits the entry, so "K=a=b" has the value
  // "a=b".
  const size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view key = entry.substr(0, eq);
  const std::string_view value = entry.substr(eq + 1);
  if (!isRuntimeEnvKey(key)) return std::nullopt;
  // The three-character view includes the NUL byte, which a plain string literal would end at.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  // A value that looks like a secret is withheld even under an allowed key.
  if (containsSecretValue(value)) return std::nullopt;
  return "export " + std::string(key) + "=" + shellQuote(value);
}

}  // namespace

Result<std::string> transientRuntimeOutputLogPath(std::string_view runID, const Paths& paths) {
  // The run ID must match the session ID pattern in whole before it becomes a file name, and an
  // empty Bus path is refused.
  if (paths.Bus.empty() || !MatchesWhole(Patterns().sessionIDPattern, runID)) {
    return Fail("invalid runtime output log path");
  }
  const std::string dir = JoinPath(paths.Bus, "runtime-logs");
  // SetDirModeNoFollow sets the mode to 0700 without following links, which also covers a
  // directory that existed before with another mode.
  if (Status made = MkdirAll(dir, 0700); !made) return Fail(made.error());
  if (Status mode = SetDirModeNoFollow(dir, 0700); !mode) return Fail(mode.error());
  return JoinPath(dir, std::string(runID) + ".log");
}

Result<std::string> transientRuntimeSessionName(std::string_view profile, std::string_view runID) {
  if (!MatchesWhole(Patterns().profileHandlePattern, profile) ||
      !MatchesWhole(Patterns().sessionIDPattern, runID)) {
    return Fail("invalid runtime session selector");
  }
  const std::string botWord = profileOnlyNotificationBot(profile).Name;
  // The digest of "profile:runID" is cut to its first 12 hex digits. The name is "vantle-run-",
  // then the bot word, a dash and those digits, and it is still validated as a tmux session name.
  const std::string digest = Sha256Hex(std::string(profile) + ":" + std::string(runID));
  std::string name = "vantle-run-" + botWord + "-" + digest.substr(0, kRuntimeSessionDigestDigits);
  if (Status ok = validateTmuxSessionName(name); !ok) return Fail(ok.error());
  return name;
}

std::string transientRuntimeLaunchCommand(const TransientRuntimeRecord& record) {
  std::vector<std::string> parts;
  // The sleep leads the line only when the record has an output log.
  if (!record.OutputLogPath.empty()) parts.emplace_back("sleep 0.1");
  parts.push_back("export VANTLE_PROFILE=" + shellQuote(record.Profile));
  // Assigned without export here; the later "export VANTLE_RUNTIME_RUN PATH" exports it together
  // with PATH.
  parts.emplace_back("VANTLE_RUNTIME_RUN=1");
  for (const std::string& entry : record.Env) {
    if (std::optional<std::string> exported = runtimeEnvExport(entry)) {
      parts.push_back(std::move(*exported));
    }
  }
  std::vector<std::string> leading;
  // The directories of the vantle command and of the command path lead the trusted search path, in
  // that order, and each is added only if recorded.
  if (!record.VantleCommandPath.empty()) leading.push_back(DirName(record.VantleCommandPath));
  if (!record.RuntimeCommandPath.empty()) leading.push_back(DirName(record.RuntimeCommandPath));
  const std::string searchPath = trustedRuntimeSearchPath(record.RuntimePath, leading);
  // With an empty search path no PATH assignment is made, so the later export carries the
  // inherited PATH.
  if (!searchPath.empty()) parts.push_back("PATH=" + shellQuote(searchPath));
  parts.emplace_back("export VANTLE_RUNTIME_RUN PATH");
  // The trusted runtime path takes the place of the first command word, and exec replaces the
  // shell with it. For a RuntimeCommand of {"x", "--continue"}, only "--continue" follows the
  // quoted runtime path.
  std::string exec = "exec " + shellQuote(record.RuntimePath);
  for (size_t i = 1; i < record.RuntimeCommand.size(); ++i) {
    exec += " " + shellQuote(record.RuntimeCommand[i]);
  }
  parts.push_back(std::move(exec));
  std::string line;
  // Parts are joined with "; ", so the shell runs each in turn even if an earlier one fails.
  for (const std::string& part : parts) {
    if (!line.empty()) line += "; ";
    line += part;
  }
  return line;
}

std::string transientRuntimeOutputPipeCommand(std::string_view outputLogPath,
                                              std::string_view vantleCommandPath) {
  if (outputLogPath.empty()) return "";
  // Without a vantle command path, the bare name "vantle" is quoted and run instead.
  const std::string command =
      vantleCommandPath.empty() ? shellQuote("vantle") : shellQuote(vantleCommandPath);
  return command + " __runtime-tail --log " + shellQuote(outputLogPath) + " --bytes " +
         std::to_string(kTransientRuntimeOutputTailBytes);
}

std::set<std::string> expectedTransientRuntimeCommandNames(const TransientRuntimeRecord& record) {
  std::set<std::string> names;
  // Candidates are the base names of the first command word, the command path and the runtime
  // path, plus the runtime file's script command names. The set drops duplicates, for example when
  // all three base names are the same.
  if (!record.RuntimeCommand.empty() && !record.RuntimeCommand.front().empty()) {
    addExpectedRuntimeName(names, BaseName(record.RuntimeCommand.front()));
  }
  if (!record.RuntimeCommandPath.empty()) {
    addExpectedRuntimeName(names, BaseName(record.RuntimeCommandPath));
  }
  if (!record.RuntimePath.empty()) {
    addExpectedRuntimeName(names, BaseName(record.RuntimePath));
    for (std::string& name : runtimeScriptCommandNames(record.RuntimePath)) {
      addExpectedRuntimeName(names, std::move(name));
    }
  }
  return names;
}

}  // namespace vantle::bus
