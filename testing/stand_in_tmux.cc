/*
 * Writes a shell script that stands in for tmux, plus a log directory that the script and the test
 * share. The test drops per-verb answer files there, and each run of the script appends its
 * arguments and snapshots its environment there. The script takes its verb from its third
 * argument, so the verb must come after two leading arguments.
 */
#include "testing/stand_in_tmux.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/tmux_server.h"

namespace vantle::testing {

StandInTmux::StandInTmux(const TempDir& tmp)
    : binDir_(tmp.Join("tmux-bin")), logDir_(tmp.Join("tmux-log")) {
  for (const std::string& dir : {binDir_, logDir_}) {
    if (::mkdir(dir.c_str(), 0755) != 0 || ::chmod(dir.c_str(), 0755) != 0) {
      ADD_FAILURE() << "mkdir " << dir;
    }
  }
  // The log path is embedded inside single quotes in the script.
  const std::string head = "#!/bin/sh\nlog='" + logDir_ + "'\n";
  // Each call writes its arguments one per line, then a --end-- line that Calls() splits on.
  // Answer files are the verb plus .signal, .out or .status, and a missing status file means exit
  // 0.
  WriteFileOrDie(
      binDir_ + "/tmux",
      head +
          "printf '%s\\n' \"$@\" --end-- >>\"$log/calls\"\n"
          "/usr/bin/tr '\\0' '\\n' </proc/$$/environ >\"$log/env\"\n"
          "answer=\"$log/$3\"\n"
          "if [ -f \"$answer.signal\" ]; then kill -$(/bin/cat \"$answer.signal\") $$; fi\n"
          "/bin/cat \"$answer.out\" 2>/dev/null\n"
          "exit $(/bin/cat \"$answer.status\" 2>/dev/null || echo 0)\n",
      0755);
}

void StandInTmux::Answer(const std::string& verb, int status, const std::string& output) {
  WriteFileOrDie(logDir_ + "/" + verb + ".out", output);
  WriteFileOrDie(logDir_ + "/" + verb + ".status", std::to_string(status));
}

void StandInTmux::KillOn(const std::string& verb, int signal) {
  WriteFileOrDie(logDir_ + "/" + verb + ".signal", std::to_string(signal));
}

std::vector<std::vector<std::string>> StandInTmux::Calls() const {
  // Starts with one open call so that lines before the first --end-- have somewhere to go.
  std::vector<std::vector<std::string>> calls(1);
  for (const std::string& line : FileLines(logDir_ + "/calls")) {
    if (line == "--end--") {
      calls.emplace_back();
    } else {
      calls.back().push_back(line);
    }
  }
  // The element after the last marker is always empty and is dropped. With no log file, the single
  // starting element is dropped, leaving no calls.
  calls.pop_back();
  return calls;
}

std::vector<std::string> StandInTmux::LastEnv() const { return FileLines(logDir_ + "/env"); }

}  // namespace vantle::testing
