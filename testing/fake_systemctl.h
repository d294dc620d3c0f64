// A stand-in `systemctl` for tests: a shell script written into a directory of
// the test that is put first on PATH, so no real user service manager is ever
// asked. Every run appends its arguments, joined by blanks, as one line to a
// log; its answer is scripted per verb (the first argument that is no flag).
// Unscripted, it answers as a user manager that has never seen the unit:
// is-active prints "inactive" and exits 3, stop prints "Unit <unit> not
// loaded." and exits 5, every other verb exits 0 silently. A verb may also be
// given shell lines to run first (to start a daemon, say).
#ifndef VANTLE_TESTING_FAKE_SYSTEMCTL_H_
#define VANTLE_TESTING_FAKE_SYSTEMCTL_H_

#include <string>
#include <vector>

namespace vantle::testing {

class FakeSystemctl {
 public:
  // Writes dir/systemctl (mode 0755); dir must exist.
  explicit FakeSystemctl(std::string dir);

  // The directory to put first on PATH.
  const std::string& dir() const { return dir_; }
  // PATH with dir first, then the test runner's PATH.
  std::string PathValue() const;

  // From now on, verb prints output (as given, no line feed added) and exits
  // with exitCode.
  void Answer(const std::string& verb, const std::string& output, int exitCode) const;
  // From now on, verb first runs shellLines in the stand-in's own shell (with
  // its arguments as $@ and $dir, $verb and $unit, the last argument, set),
  // then answers as before. Whatever the lines start in the background must
  // leave standard output and standard error, which the caller collects.
  void RunFirst(const std::string& verb, const std::string& shellLines) const;
  // The logged runs, one line of arguments each, in order.
  std::vector<std::string> Calls() const;
  // Forgets the logged runs.
  void ClearCalls() const;

 private:
  std::string dir_;
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_FAKE_SYSTEMCTL_H_
