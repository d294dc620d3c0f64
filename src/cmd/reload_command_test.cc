/*
 * Checks the reload-profiles command against the daemon that CommandTestBase starts, reading back
 * the requests it received: their op, owner auth and params, and that a managed session or an
 * unknown flag is refused with exit code 1 before any request is sent.
 */
#include "cmd/reload_command.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/fake_daemon.h"

namespace vantle::cmd {
namespace reload_command_test {

using testing::CommandTestBase;
using testing::RunResult;

class ReloadProfilesCommandTest : public CommandTestBase {};

TEST_F(ReloadProfilesCommandTest, SendsTheKestruneHomeAsOwner) {
  StartDaemon();
  // The trailing "ignored" positional does not fail the parse; only the flag's value reaches the
  // params.
  ASSERT_EQ(Run({"bus", "reload-profiles", "--kestrune-home", "/srv/kestrune", "ignored"}).code, 0);
  // A transient runtime acts as the owner.
  ASSERT_EQ(Run({"bus", "reload-profiles"}, {{kEnvRuntimeRun, "1"}, {kEnvProfile, kProfile}}).code,
            0);
  std::vector<SortedJSON> requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["op"], "reload-profiles");
  EXPECT_EQ(requests[0]["auth"], OwnerAuth());
  EXPECT_EQ(requests[0]["params"], SortedJSON({{"kestrune_home", "/srv/kestrune"}}));
  EXPECT_EQ(requests[1]["auth"], OwnerAuth());
  // Without --kestrune-home the params are an empty object, not a kestrune_home key with an empty
  // value.
  EXPECT_EQ(requests[1]["params"], SortedJSON::object());
}

TEST_F(ReloadProfilesCommandTest, RefusedFromAManagedSession) {
  StartDaemon();
  RunResult r = Run({"bus", "reload-profiles"}, SessionVars());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "owner-only command is not allowed from a managed session\n");
  RunResult flag = Run({"bus", "reload-profiles", "--profile", kProfile});
  EXPECT_EQ(flag.code, 1);
  EXPECT_TRUE(flag.err.starts_with("flag provided but not defined: -profile\n"
                                   "Usage of vantle bus reload-profiles:\n"))
      << flag.err;
  EXPECT_TRUE(Requests().empty());
}

}  // namespace reload_command_test
}  // namespace vantle::cmd
