/*
 * Writes a shell script named systemctl into a test directory. Each run logs its arguments, takes
 * the first non-flag argument as the verb and the last argument as the unit, then answers from
 * per-verb files under answers/. A .sh file is sourced first, a .code file with its .out file
 * gives the output and exit status, and otherwise the built-in defaults apply. Answer, RunFirst
 * and ClearCalls only write or remove those files, so each change takes effect on the script's
 * next run.
 */
#include "testing/fake_systemctl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "testing/temp_dir.h"

namespace vantle::testing {
namespace {

// value in single quotes for the script.
std::string singleQuoted(const std::string& value) {
  // Each single quote closes the quoting, adds an escaped quote and reopens it, so it's becomes
  // 'it'\''s'.
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

FakeSystemctl::FakeSystemctl(std::string dir) : dir_(std::move(dir)) {
  ::mkdir((dir_ + "/answers").c_str(), 0700);
  // For "--user stop app.service" the script logs that line, takes stop as the verb and
  // app.service as the unit.
  const std::string script =
      "#!/bin/sh\n"
      "# stand-in systemctl of a test\n"
      "dir=" + singleQuoted(dir_) + "\n"
      "printf '%s\\n' \"$*\" >>\"$dir/systemctl.log\"\n"
      "verb=\n"
      "for arg in \"$@\"; do case $arg in -*) ;; *) verb=$arg; break ;; esac; done\n"
      "unit=\n"
      "for arg in \"$@\"; do unit=$arg; done\n"
      "if [ -f \"$dir/answers/$verb.sh\" ]; then . \"$dir/answers/$verb.sh\"; fi\n"
      "if [ -f \"$dir/answers/$verb.code\" ]; then\n"
      "  cat \"$dir/answers/$verb.out\"\n"
      "  exit \"$(cat \"$dir/answers/$verb.code\")\"\n"
      "fi\n"
      "case $verb in\n"
      "  is-active) echo inactive; exit 3 ;;\n"
      "  stop) echo \"Unit $unit not loaded.\" >&2; exit 5 ;;\n"
      "esac\n"
      "exit 0\n";
  WriteFileOrDie(dir_ + "/systemctl", script, 0755);
}

std::string FakeSystemctl::PathValue() const {
  const char* path = std::getenv("PATH");
  return dir_ + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

void FakeSystemctl::Answer(const std::string& verb, const std::string& output,
                           int exitCode) const {
  WriteFileOrDie(dir_ + "/answers/" + verb + ".out", output);
  // The .out file is written before the .code file the script tests for, so a run that sees the
  // code also finds the output.
  WriteFileOrDie(dir_ + "/answers/" + verb + ".code", std::to_string(exitCode));
}

void FakeSystemctl::RunFirst(const std::string& verb, const std::string& shellLines) const {
  WriteFileOrDie(dir_ + "/answers/" + verb + ".sh", shellLines);
}

std::vector<std::string> FakeSystemctl::Calls() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFileOrEmpty(dir_ + "/systemctl.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Removing the log means the next run starts a new one; a failed unlink, as when there is no log
// yet, is ignored.
void FakeSystemctl::ClearCalls() const { ::unlink((dir_ + "/systemctl.log").c_str()); }

}  // namespace vantle::testing
