// A process runner for tests that records the programs it is asked to start
// and starts none of them.
#ifndef VANTLE_TESTING_FAKE_PROCESS_RUNNER_H_
#define VANTLE_TESTING_FAKE_PROCESS_RUNNER_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace vantle::testing {

// One call seen by FakeProcessRunner.
struct ProcessCall {
  std::string program;
  std::vector<std::string> args;
  std::string workingDir;
  std::vector<std::string> env;
};

// Records every call and answers with result (a detached start with
// startResult), starting nothing. Not thread-safe.
class FakeProcessRunner : public ProcessRunner {
 public:
  Result<int> RunForeground(const std::string& program, const std::vector<std::string>& args,
                            const std::string& workingDir,
                            const std::vector<std::string>& envEntries) override;
  Status StartDetached(const std::string& program, const std::vector<std::string>& args,
                       const std::string& workingDir,
                       const std::vector<std::string>& envEntries) override;

  std::vector<ProcessCall> calls;  // foreground runs and detached starts, in order
  Result<int> result = 0;
  Status startResult = Ok();
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_FAKE_PROCESS_RUNNER_H_
