// A stand-in tmux for the commands that run tmux from PATH (the attach and
// the session probe of `vantle run`): a /bin/sh script alone in a directory of
// its own that records every call and answers each tmux verb as the test
// says, so that exit statuses, signals and texts tmux gives only on rare
// occasions come on cue.
#ifndef VANTLE_TESTING_STAND_IN_TMUX_H_
#define VANTLE_TESTING_STAND_IN_TMUX_H_

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace vantle::testing {

class StandInTmux {
 public:
  // Writes the script to tmp/tmux-bin/tmux (directories 0755) with its
  // records in tmp/tmux-log. Unanswered verbs exit 0 printing nothing.
  explicit StandInTmux(const TempDir& tmp);

  // The directory to put on PATH; it holds nothing but tmux.
  const std::string& binDir() const { return binDir_; }

  // A call whose verb (the argument after "-L <socket>") is verb prints
  // output and exits with status.
  void Answer(const std::string& verb, int status, const std::string& output = "");
  // A call with that verb ends itself with signal (a number).
  void KillOn(const std::string& verb, int signal);

  // The arguments of every call so far, oldest first.
  std::vector<std::vector<std::string>> Calls() const;
  // The environment of the latest call, one "NAME=value" a line.
  std::vector<std::string> LastEnv() const;

 private:
  std::string binDir_;
  std::string logDir_;
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_STAND_IN_TMUX_H_
