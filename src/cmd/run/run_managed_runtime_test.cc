/*
 * Tests of the managed-runtime helpers: reducing a --runtime value to a name, matching it against
 * a configured runtime with its exact error text, and the registry lookup. The lookup runs against
 * real files written under a temporary Vantle home whose bus configuration names a separate
 * Kestrune home.
 */
#include "cmd/run/run_managed_runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/registry_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::cmd {
namespace run_managed_runtime_test {

using ::vantle::testing::RegistryBot;

// This handle also appears inside every expected mismatch message, so changing it means changing
// mismatch as well.
constexpr char kProfile[] = "yourhandle.reviewer";

TEST(RunManagedRuntimeTest, RequestedNameIsTheLastPathElement) {
  // Each pair is input, then expected name. "Claude" shows the match is case-sensitive,
  // "bin/claude-code" that only whole path elements count, and "/" that a path reduced to nothing
  // gives "".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"claude", "claude"},
      {"codex", "codex"},
      {"  claude\t", "claude"},
      {"/usr/local/bin/codex", "codex"},
      {"~/bin/claude", "claude"},
      {"/opt/claude/", "claude"},
      {"bin/claude-code", ""},
      {"Claude", ""},
      {"/opt/claude/bin/node", ""},
      {"", ""},
      {"/", ""},
  };
  for (const auto& [runtime, want] : cases) {
    EXPECT_EQ(requestedManagedRuntimeName(runtime), want) << "[" << runtime << "]";
  }
}

TEST(RunManagedRuntimeTest, ValidationAgainstTheConfiguredRuntime) {
  struct Case {
    std::string configured;
    std::string requested;
    std::string want;  // the runtime, or the error
  };
  const std::string mismatch = "managed session for yourhandle.reviewer uses runtime ";
  // A want of claude or codex means success; any other text is the error message, compared through
  // got.error().message().
  const std::vector<Case> cases = {
      {"", "claude", "claude"},
      {"", "/usr/bin/codex", "codex"},
      {"codex", "codex", "codex"},
      {"claude", " /home/u/.local/bin/claude ", "claude"},
      {"codex", "claude", mismatch + "\"codex\"; cannot attach with --runtime claude"},
      // The name as typed, not trimmed, in the message.
      {"claude", "/usr/bin/codex",
       mismatch + "\"claude\"; cannot attach with --runtime /usr/bin/codex"},
      // Neither claude nor codex never passes, not even without a configured runtime.
      {"", "/opt/stand-in", mismatch + "\"\"; cannot attach with --runtime /opt/stand-in"},
      {"claude", "node", mismatch + "\"claude\"; cannot attach with --runtime node"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = validateRequestedManagedRuntime(kProfile, c.configured, c.requested);
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.configured << " " << c.requested;
  }
}

TEST(RunManagedRuntimeTest, ConfiguredRuntimeComesFromTheEnabledBotOfTheHandle) {
  ::vantle::testing::TempDir tmp;
  const std::string home = tmp.Join("vantle");
  const std::string kestrune = tmp.Join("kestrune");
  // The Vantle home is made before paths are resolved and before the bus configuration is written
  // under it.
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  const bus::Paths paths = *bus::ResolvePaths(home);
  ::vantle::testing::WriteBusConfigKestruneHome(home, kestrune);
  // No registry file exists yet, so the lookup finds no bot.
  EXPECT_EQ(configuredManagedSessionRuntime(kProfile, paths), std::nullopt) << "no registry";

  ::vantle::testing::WriteBotRegistry(home, kestrune,
                                      {RegistryBot("a-other", "yourhandle.other", true, "claude"),
                                       RegistryBot("b-reviewer", kProfile, true, "codex"),
                                       RegistryBot("c-off", "yourhandle.off", false),
                                       RegistryBot("d-blank", "yourhandle.blank", true, "")});
  // Each handle here belongs to one bot, so these checks do not depend on name order; c-off shows
  // that a disabled bot is skipped.
  EXPECT_EQ(configuredManagedSessionRuntime(kProfile, paths), "codex");
  EXPECT_EQ(configuredManagedSessionRuntime("yourhandle.other", paths), "claude");
  EXPECT_EQ(configuredManagedSessionRuntime("yourhandle.off", paths), std::nullopt);
  // An enabled bot that names no runtime runs the loader's default.
  EXPECT_EQ(configuredManagedSessionRuntime("yourhandle.blank", paths), "claude");
  EXPECT_EQ(configuredManagedSessionRuntime("yourhandle.nobody", paths), std::nullopt);

  // Managed sessions off for every bot of the handle: none configured.
  ::vantle::testing::WriteBotRegistry(home, kestrune, {RegistryBot("a-off", kProfile, false)});
  EXPECT_EQ(configuredManagedSessionRuntime(kProfile, paths), std::nullopt);
}

}  // namespace run_managed_runtime_test
}  // namespace vantle::cmd
