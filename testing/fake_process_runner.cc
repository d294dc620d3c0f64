/*
 * Records each foreground run and detached start as a ProcessCall and returns the test's result or
 * startResult, without starting anything.
 */
#include "testing/fake_process_runner.h"

namespace vantle::testing {

Result<int> FakeProcessRunner::RunForeground(const std::string& program,
                                             const std::vector<std::string>& args,
                                             const std::string& workingDir,
                                             const std::vector<std::string>& envEntries) {
  // Both methods append to the same calls list, so it holds both kinds interleaved in call order.
  calls.push_back(ProcessCall{program, args, workingDir, envEntries});
  return result;
}

Status FakeProcessRunner::StartDetached(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const std::string& workingDir,
                                        const std::vector<std::string>& envEntries) {
  calls.push_back(ProcessCall{program, args, workingDir, envEntries});
  // The same startResult is returned for every start until the test changes it.
  return startResult;
}

}  // namespace vantle::testing
