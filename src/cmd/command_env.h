// What one command run writes to and reads from: its two output streams and
// the environment variables it consults.
#ifndef VANTLE_CMD_COMMAND_ENV_H_
#define VANTLE_CMD_COMMAND_ENV_H_

#include <iostream>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::cmd {

// The environment variables a command reads. The process form reads the real
// environment on every lookup; the fixed form (for in-process tests) answers
// from a map. A variable that is unset reads as "".
class Environment {
 public:
  // The process environment.
  static Environment Process();
  // A fixed set of variables; every other name reads as "".
  static Environment Fixed(std::map<std::string, std::string> vars);

  // The value of name, "" when unset.
  std::string Get(std::string_view name) const;
  // True when name is set to a non-empty value.
  bool Present(std::string_view name) const { return !Get(name).empty(); }
  // Every entry as "NAME=value": the process form in the order the process
  // holds them (malformed entries included, as they are), the fixed form in
  // name order.
  std::vector<std::string> Entries() const;

 private:
  bool process_ = true;
  std::map<std::string, std::string, std::less<>> vars_;
};

// The arguments after the first (none when args is empty).
std::vector<std::string> restArgs(const std::vector<std::string>& args);

// One command run: standard output, standard error, the environment and
// standard input. Streams are borrowed and must outlive the run.
struct CommandEnv {
  std::ostream& out;
  std::ostream& err;
  Environment env = Environment::Process();
  std::istream* in = &std::cin;  // standard input; never null
};

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_COMMAND_ENV_H_
