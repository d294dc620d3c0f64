// A transient runtime whose Vantle home and working directory lie under
// folders named with what tmux would otherwise expand ("#S" as a format, "%d"
// with strftime), through a real daemon, real tmux and the stand-in runtime:
// the runtime starts in its folder and its output reaches its log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/runtime_daemon_test.h"

namespace vantle::bus {
namespace runtime_format_home_e2e_test {

using ::vantle::testing::FileLines;
using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::StandInRuntime;
using ::vantle::testing::WaitUntil;

constexpr char kOddFolder[] = "a#S%dq";

class RuntimeFormatHomeTest : public ::vantle::testing::RuntimeDaemonTest {
 protected:
  RuntimeFormatHomeTest() { ::mkdir(tmp_.Join(kOddFolder).c_str(), 0700); }
  std::string HomeDirName() const override { return std::string(kOddFolder) + "/h"; }
};

TEST_F(RuntimeFormatHomeTest, TheOutputLogIsWrittenAndTheRuntimeRunsInItsFolder) {
  const std::string cwd = tmp_.Join(std::string(kOddFolder) + "/w#{session_name}#(true)%%");
  ASSERT_EQ(::mkdir(cwd.c_str(), 0700), 0);
  nlohmann::json runtime = StartOK(kReviewer, {{"cwd", cwd}})["runtime"];
  ASSERT_EQ(runtime["state"], "alive") << runtime;
  const std::string log = runtime["output_log_path"];
  ASSERT_EQ(log, paths_.Bus + "/runtime-logs/" + runtime["run_id"].get<std::string>() + ".log");
  ASSERT_NE(log.find(kOddFolder), std::string::npos);

  // The banner the runtime prints, and the startup instruction typed into
  // its pane (echoed by the terminal), pass through the pipe into the log.
  EXPECT_TRUE(WaitUntil([&] {
    const std::string text = ReadFileOrEmpty(log);
    return text.find("stand-in runtime") != std::string::npos &&
           text.find(kReviewer) != std::string::npos;
  })) << ReadFileOrEmpty(log);
  const std::vector<std::string> env = FileLines(StandInLog(StandInRuntime::kReadsLines) + "/env");
  EXPECT_NE(std::find(env.begin(), env.end(), "PWD=" + cwd), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "VANTLE_HOME=" + paths_.Home), env.end());
}

}  // namespace runtime_format_home_e2e_test
}  // namespace vantle::bus
