/*
 * Tests how the command line settles who is calling: which home is used, when the environment
 * counts as a managed session, whether the socket auth is a session or the owner, and how a bot or
 * profile is resolved through a Kestrune registry. The fixture builds a temporary home with an
 * owner capability and one session capability file at Capabilities/profile/session/generation.cap.
 * SessionVars gives the complete session environment that names that file. Most tests change one
 * variable, one file's contents or one option, then check the mode or the exact error text.
 * ResolveCLIProfileTest adds a Kestrune home and a registry on top of the same fixture.
 */
#include "cmd/identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/private_file.h"
#include "home/capability.h"
#include "testing/profile_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::cmd {
namespace identity_test {

using ::vantle::testing::TempDir;
using ::vantle::testing::WriteFileOrDie;

// The session's profile handle and bot name. The broken-environment cases below make invalid
// values from them by upper-casing the first letter or adding a leading hyphen.
constexpr char kProfile[] = "acme.w1x";
constexpr char kBot[] = "w1x";
// A session id of "sess_" plus 24 characters, 29 in all, which validation accepts. The shortened
// "sess_short" below is rejected.
const std::string kSessionID = "sess_" + std::string(24, 'a');
// "gen_" plus 20 characters passes as a generation, while "gen_x" below does not. The value also
// names the capability file.
const std::string kGeneration = "gen_" + std::string(20, 'b');
// The token stored in the session capability file: "cap_" plus 43 characters. The owner test shows
// that "cap_short" is rejected.
const std::string kSessionCap = "cap_" + std::string(43, 's');

// Gives "" when there is no error, so EXPECT_EQ can compare an absent error and an expected
// message the same way.
std::string Message(const std::optional<Error>& err) { return err ? err->message() : ""; }

// A home with owner.cap and one managed session's capability file.
class CallerIdentityTest : public ::testing::Test {
 protected:
  // Order matters: the paths must resolve before the owner capability is created, and the owner
  // capability is read back so tests can compare the owner auth against it.
  void SetUp() override {
    Result<bus::Paths> p = bus::ResolvePaths(tmp_.Join("home"));
    ASSERT_TRUE(p);
    paths_ = *p;
    Result<bus::OwnerCapabilityFile> owner = bus::EnsureOwnerCapability(paths_);
    ASSERT_TRUE(owner);
    Result<std::string> cap =
        ReadPrivateCapability(paths_.Home, paths_.OwnerCapability, "owner capability file");
    ASSERT_TRUE(cap);
    ownerCap_ = *cap;
    // create_directories makes the profile and session directories with the default mode, so the
    // loop below narrows them afterwards.
    std::filesystem::create_directories(SessionDir());
    // Walks up from the session directory with parent_path and sets each level to 0700, stopping
    // before Capabilities itself. The loop ends only when the string equals paths_.Capabilities,
    // so SessionDir must stay textually beneath it.
    for (std::string dir = SessionDir(); dir != paths_.Capabilities;
         dir = std::filesystem::path(dir).parent_path().string()) {
      ::chmod(dir.c_str(), 0700);
    }
    // Written with a trailing line feed, yet CompleteSessionEnvironment expects exactly
    // kSessionCap, so the reader must drop the line feed.
    WriteFileOrDie(CapFile(), kSessionCap + "\n");
  }

  // For example: <Capabilities>/acme.w1x/sess_aaaa… (24 a's).
  std::string SessionDir() const {
    return paths_.Capabilities + "/" + kProfile + "/" + kSessionID;
  }
  // The file name is the generation plus ".cap". The "dot step" and "trailing slash" cases depend
  // on this exact spelling.
  std::string CapFile() const { return SessionDir() + "/" + kGeneration + ".cap"; }

  // The five variables that make a complete managed session. BrokenSessionEnvironments starts from
  // this map and overrides one entry per case.
  std::map<std::string, std::string> SessionVars() const {
    return {{kEnvProfile, kProfile},
            {kEnvBotName, kBot},
            {kEnvSessionID, kSessionID},
            {kEnvSessionGeneration, kGeneration},
            {kEnvSessionCapFile, CapFile()}};
  }

  TempDir tmp_;
  bus::Paths paths_;
  std::string ownerCap_;
};

// A non-empty flag home wins over VANTLE_HOME. An empty flag falls back to the variable, and the
// socket lies at daemon.sock under that home.
TEST_F(CallerIdentityTest, ResolveHomeFlagThenEnvironment) {
  Environment env = Environment::Fixed({{"VANTLE_HOME", tmp_.Join("env-home")}});
  Result<bus::Paths> fromFlag = resolveCLIPaths(env, tmp_.Join("flag-home"));
  ASSERT_TRUE(fromFlag);
  EXPECT_EQ(fromFlag->Home, tmp_.Join("flag-home"));
  Result<bus::Paths> fromEnv = resolveCLIPaths(env, "");
  ASSERT_TRUE(fromEnv);
  EXPECT_EQ(fromEnv->Socket, tmp_.Join("env-home") + "/daemon.sock");
}

// The cases are: nothing set; the runtime-run marker together with a profile; the marker alone;
// and profile and bot set to empty strings. Unlike the profile-only environment tested at the end
// of BrokenSessionEnvironments, none of these counts as managed. The owner-only path then gives
// the owner capability with no profile.
TEST_F(CallerIdentityTest, NoSessionVariablesOrATransientRuntimeAreNotManaged) {
  const std::vector<std::map<std::string, std::string>> envs = {
      {},
      {{kEnvRuntimeRun, "1"}, {kEnvProfile, kProfile}},
      {{kEnvRuntimeRun, "1"}},
      {{kEnvProfile, ""}, {kEnvBotName, ""}},
  };
  for (const auto& vars : envs) {
    SessionEnvAuth got = sessionAuthFromEnv(Environment::Fixed(vars), paths_);
    EXPECT_FALSE(got.managed);
    EXPECT_FALSE(got.error) << Message(got.error);
    EXPECT_FALSE(got.auth);
    Result<bus::SocketAuth> owner = ownerOnlyAuth(Environment::Fixed(vars), "", paths_);
    ASSERT_TRUE(owner) << owner.error().message();
    EXPECT_EQ(owner->Mode, "owner");
    EXPECT_EQ(owner->Capability, ownerCap_);
    EXPECT_FALSE(owner->Profile);
  }
}

// With every variable present, the session auth carries the file's token and the ids from the
// environment. The owner-only path is refused, and the test checks the specific error value, not
// just its text.
TEST_F(CallerIdentityTest, CompleteSessionEnvironment) {
  SessionEnvAuth got = sessionAuthFromEnv(Environment::Fixed(SessionVars()), paths_);
  ASSERT_FALSE(got.error) << Message(got.error);
  EXPECT_TRUE(got.managed);
  EXPECT_EQ(got.bot, kBot);
  ASSERT_TRUE(got.auth);
  EXPECT_EQ(got.auth->Mode, "session");
  EXPECT_EQ(got.auth->Capability, kSessionCap);
  EXPECT_EQ(got.auth->Profile, kProfile);
  EXPECT_EQ(got.auth->SessionID, kSessionID);
  EXPECT_EQ(got.auth->SessionGeneration, kGeneration);

  Result<bus::SocketAuth> owner = ownerOnlyAuth(Environment::Fixed(SessionVars()), "", paths_);
  ASSERT_FALSE(owner);
  EXPECT_TRUE(owner.error().Is(errOwnerOnlyFromManagedSession()));
  EXPECT_EQ(owner.error().message(), "owner-only command is not allowed from a managed session");
}

// An empty value counts as missing ("incomplete"), a badly formed value as "invalid", and any
// capability path other than CapFile's exact text as a mismatch. That includes the "/./" spelling
// of the same file, so the comparison is textual.
TEST_F(CallerIdentityTest, BrokenSessionEnvironments) {
  struct Case {
    std::string label;
    std::map<std::string, std::string> change;
    std::string message;
  };
  const std::string kIncomplete = "incomplete managed-session environment";
  const std::string kInvalid = "invalid managed-session environment";
  const std::string kMismatch = "managed-session capability file does not match selected home";
  const std::vector<Case> cases = {
      {"bot missing", {{kEnvBotName, ""}}, kIncomplete},
      {"capability path missing", {{kEnvSessionCapFile, ""}}, kIncomplete},
      {"bad profile", {{kEnvProfile, "Acme.w1x"}}, kInvalid},
      {"bad bot", {{kEnvBotName, "-w1x"}}, kInvalid},
      {"short session id", {{kEnvSessionID, "sess_short"}}, kInvalid},
      {"bad generation", {{kEnvSessionGeneration, "gen_x"}}, kInvalid},
      {"trailing slash", {{kEnvSessionCapFile, CapFile() + "/"}}, kMismatch},
      {"dot step",
       {{kEnvSessionCapFile, SessionDir() + "/./" + kGeneration + ".cap"}},
       kMismatch},
      {"other home", {{kEnvSessionCapFile, tmp_.Join("x.cap")}}, kMismatch},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars = SessionVars();
    // Overrides are applied on top of a fresh copy of the full map, so each case breaks only the
    // one variable it names.
    for (const auto& [k, v] : c.change) vars[k] = v;
    SessionEnvAuth got = sessionAuthFromEnv(Environment::Fixed(vars), paths_);
    EXPECT_TRUE(got.managed) << c.label;
    EXPECT_FALSE(got.auth) << c.label;
    EXPECT_EQ(Message(got.error), c.message) << c.label;
    // Owner-only commands pass the environment error on unchanged.
    Result<bus::SocketAuth> owner = ownerOnlyAuth(Environment::Fixed(vars), "", paths_);
    ASSERT_FALSE(owner) << c.label;
    EXPECT_EQ(owner.error().message(), c.message) << c.label;
  }
  // A profile with nothing else counts as managed but incomplete. Adding the runtime-run marker,
  // as in the not-managed test, makes the same profile not count as a session.
  SessionEnvAuth onlyProfile =
      sessionAuthFromEnv(Environment::Fixed({{kEnvProfile, kProfile}}), paths_);
  ASSERT_TRUE(onlyProfile.error);
  EXPECT_TRUE(onlyProfile.error->Is(errIncompleteManagedSessionEnv()));
}

// The file is changed in place step by step: removed, rewritten with bad content, rewritten
// oversized, then rewritten with a group-readable mode. Each step relies on the one before it.
TEST_F(CallerIdentityTest, SessionCapabilityFileProblems) {
  // Missing file: the private open's error, unchanged.
  ASSERT_EQ(::unlink(CapFile().c_str()), 0);
  SessionEnvAuth missing = sessionAuthFromEnv(Environment::Fixed(SessionVars()), paths_);
  ASSERT_TRUE(missing.error);
  EXPECT_TRUE(missing.error->IsErrno(ENOENT)) << missing.error->message();

  // Content that does not look like a capability gives a fixed message, with no wrapped cause
  // checked.
  WriteFileOrDie(CapFile(), "not-a-capability");
  SessionEnvAuth malformed = sessionAuthFromEnv(Environment::Fixed(SessionVars()), paths_);
  EXPECT_EQ(Message(malformed.error), "invalid managed-session capability file");

  // 2000 bytes is over the read limit. The error keeps ErrCapabilityFileTooLarge as its cause
  // under a "could not read session capability file: " prefix.
  WriteFileOrDie(CapFile(), std::string(2000, 'c'));
  SessionEnvAuth large = sessionAuthFromEnv(Environment::Fixed(SessionVars()), paths_);
  ASSERT_TRUE(large.error);
  EXPECT_TRUE(large.error->message().starts_with("could not read session capability file: "))
      << large.error->message();
  EXPECT_TRUE(large.error->Is(ErrCapabilityFileTooLarge()));

  // Mode 0640 gives the group read access. The refusal is ErrCapabilityFileUnsafe, and its text
  // names the file as the managed-session capability file.
  WriteFileOrDie(CapFile(), kSessionCap, 0640);
  SessionEnvAuth open = sessionAuthFromEnv(Environment::Fixed(SessionVars()), paths_);
  ASSERT_TRUE(open.error);
  EXPECT_TRUE(open.error->Is(ErrCapabilityFileUnsafe())) << open.error->message();
  EXPECT_NE(open.error->message().find("managed-session capability file"), std::string::npos)
      << open.error->message();
}

// Exercises the owner file the same way: a profile argument is copied into the auth, then the file
// is made malformed, oversized, too open and finally removed.
TEST_F(CallerIdentityTest, OwnerCapabilityProblems) {
  Result<bus::SocketAuth> withProfile = ownerAuth(kProfile, paths_);
  ASSERT_TRUE(withProfile);
  EXPECT_EQ(withProfile->Profile, kProfile);

  WriteFileOrDie(paths_.OwnerCapability, "cap_short");
  Result<bus::SocketAuth> malformed = ownerAuth("", paths_);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message(), "invalid owner capability file");

  // 1025 bytes is refused through the unavailable-capability message that tells the user to run
  // bus init. The test checks only that prefix.
  WriteFileOrDie(paths_.OwnerCapability, std::string(1025, 'c'));
  Result<bus::SocketAuth> large = ownerAuth("", paths_);
  ASSERT_FALSE(large);
  EXPECT_TRUE(large.error().message().starts_with(
      "owner capability unavailable; run vantle bus init first: "))
      << large.error().message();

  WriteFileOrDie(paths_.OwnerCapability, ownerCap_, 0644);
  Result<bus::SocketAuth> open = ownerAuth("", paths_);
  ASSERT_FALSE(open);
  EXPECT_TRUE(open.error().Is(ErrCapabilityFileUnsafe())) << open.error().message();

  // Done last because the file is gone afterwards. The ENOENT from the open comes through
  // unwrapped enough for IsErrno to match.
  ASSERT_EQ(::unlink(paths_.OwnerCapability.c_str()), 0);
  Result<bus::SocketAuth> missing = ownerAuth("", paths_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsErrno(ENOENT)) << missing.error().message();
}

// Only root can chown the file to another user, so the test skips otherwise. The file keeps mode
// 0600, so only its owner, uid and gid 65534, makes it unsafe.
TEST_F(CallerIdentityTest, OwnerCapabilityOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "chown to another user needs root";
  ASSERT_EQ(::chown(paths_.OwnerCapability.c_str(), 65534, 65534), 0);
  Result<bus::SocketAuth> got = ownerAuth("", paths_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrCapabilityFileUnsafe())) << got.error().message();
}

// One options object is changed step by step, so every step depends on the fields left by the
// steps before it. Profile, Bot, allowSession and requireProfile are reset or set just where
// shown.
TEST_F(CallerIdentityTest, SocketAuthChoosesSessionOrOwner) {
  const Context ctx = Context::Background();
  socketAuthOptions options;
  options.Paths = paths_;
  options.allowSession = true;

  // A full session: the session identity, and only its own profile and bot.
  Environment session = Environment::Fixed(SessionVars());
  Result<bus::SocketAuth> got = socketAuth(ctx, session, options);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Mode, "session");
  // A matching profile and bot are both accepted inside the session. A different value for either
  // one is refused with its own message.
  options.Profile = kProfile;
  options.Bot = kBot;
  EXPECT_TRUE(socketAuth(ctx, session, options));
  options.Profile = "acme.other";
  EXPECT_EQ(socketAuth(ctx, session, options).error().message(),
            "selected profile does not match managed session");
  options.Profile = "";
  options.Bot = "other";
  EXPECT_EQ(socketAuth(ctx, session, options).error().message(),
            "selected bot does not match managed session");

  // Only VANTLE_PROFILE: ignored for the same --profile without a bot.
  Environment profileOnly = Environment::Fixed({{kEnvProfile, kProfile}});
  // When the environment holds only VANTLE_PROFILE, it is ignored just when --profile equals it
  // and no bot is given. The result is the owner auth carrying that profile. A different profile,
  // or any bot, turns the stray variable into an "incomplete" error.
  options.Bot = "";
  options.Profile = kProfile;
  got = socketAuth(ctx, profileOnly, options);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Mode, "owner");
  EXPECT_EQ(got->Profile, kProfile);
  options.Profile = "acme.other";
  EXPECT_EQ(socketAuth(ctx, profileOnly, options).error().message(),
            "incomplete managed-session environment");
  options.Profile = kProfile;
  options.Bot = kBot;
  EXPECT_EQ(socketAuth(ctx, profileOnly, options).error().message(),
            "incomplete managed-session environment");

  // Owner with a bot only: no lookup, no profile in the auth.
  options.Profile = "";
  // An empty environment with only --bot gives the owner auth with Profile unset.
  options.Bot = "some-bot";
  got = socketAuth(ctx, Environment::Fixed({}), options);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Mode, "owner");
  EXPECT_FALSE(got->Profile);

  // Sessions not allowed: the owner even inside a session.
  options.allowSession = false;
  options.Bot = "";
  got = socketAuth(ctx, session, options);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Mode, "owner");

  // requireProfile demands a bot or profile when there is none from options or environment.
  // Profile and Bot are both empty at this point.
  options.requireProfile = true;
  EXPECT_EQ(socketAuth(ctx, Environment::Fixed({}), options).error().message(),
            "this command requires --bot or --profile outside a managed session");
}

// A Kestrune home with a registry naming bot "reviewer" for acme.reviewer.
class ResolveCLIProfileTest : public CallerIdentityTest {
 protected:
  // Adds a private Kestrune directory and an agent profile for acme.reviewer under the home. The
  // registry itself is written by each test through WriteRegistry.
  void SetUp() override {
    CallerIdentityTest::SetUp();
    kestrune_ = tmp_.Join("kestrune");
    ASSERT_EQ(::mkdir(kestrune_.c_str(), 0700), 0);
    ::vantle::testing::WriteAgentProfile(paths_.Home, {.handle = "acme.reviewer"});
  }
  // A registry with one bot, "reviewer" with handle acme.reviewer, whose credential_profile is the
  // given path.
  void WriteRegistry(const std::string& credential) {
    WriteFileOrDie(kestrune_ + "/registry.json",
                   R"({"bots":[{"name":"reviewer","handle":"acme.reviewer",)"
                   R"("credential_profile":")" + credential + R"("}]})");
  }
  std::string kestrune_;
};

// A profile alone is returned as given, even acme.given, for which no profile file exists. A bot
// is turned into its handle. When both are given they must agree, an unknown bot is "not loaded",
// and neither at all is refused.
TEST_F(ResolveCLIProfileTest, ProfileOrBotLookup) {
  const Context ctx = Context::Background();
  WriteRegistry(paths_.Home + "/agents/acme.reviewer.json");
  EXPECT_EQ(resolveCLIProfile(ctx, "acme.given", "", kestrune_, paths_).value(), "acme.given");
  Result<std::string> byBot = resolveCLIProfile(ctx, "", "reviewer", kestrune_, paths_);
  ASSERT_TRUE(byBot) << byBot.error().message();
  EXPECT_EQ(*byBot, "acme.reviewer");
  EXPECT_EQ(resolveCLIProfile(ctx, "acme.reviewer", "reviewer", kestrune_, paths_).value(),
            "acme.reviewer");
  EXPECT_EQ(resolveCLIProfile(ctx, "acme.other", "reviewer", kestrune_, paths_).error().message(),
            "bot and profile do not match");
  EXPECT_EQ(resolveCLIProfile(ctx, "", "nobody", kestrune_, paths_).error().message(),
            "bot \"nobody\" is not loaded");
  EXPECT_EQ(resolveCLIProfile(ctx, "", "", kestrune_, paths_).error().message(),
            "this command requires --bot or --profile outside a managed session");
}

TEST_F(ResolveCLIProfileTest, UnknownBotNamesTheFirstLoadError) {
  // A group-readable profile fails to load; the bot it would serve is absent.
  WriteFileOrDie(paths_.Home + "/agents/acme.open.json", "{}", 0644);
  // No registry is written here, so "ghost" cannot be found. The error joins the bot name to the
  // first profile load error instead of saying "not loaded".
  Result<std::string> got =
      resolveCLIProfile(Context::Background(), "", "ghost", kestrune_, paths_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "could not resolve bot \"ghost\": profile file must be private");
}

// A given Kestrune home is returned unchanged. With none given, the bus config's kestrune_home is
// used when the file parses, and "" otherwise. resolveCLIProfile with an empty Kestrune home then
// finds the registry through that config.
TEST_F(ResolveCLIProfileTest, KestruneHomeFromBusConfigWhenNotGiven) {
  EXPECT_EQ(persistedCLIKestruneHome("/given", paths_), "/given");
  EXPECT_EQ(persistedCLIKestruneHome("", paths_), "");
  WriteFileOrDie(paths_.Bus + "/config.json",
                 R"({"version":1,"kestrune_home":")" + kestrune_ + R"("})");
  EXPECT_EQ(persistedCLIKestruneHome("", paths_), kestrune_);
  WriteRegistry(paths_.Home + "/agents/acme.reviewer.json");
  Result<std::string> byBot = resolveCLIProfile(Context::Background(), "", "reviewer", "", paths_);
  ASSERT_TRUE(byBot) << byBot.error().message();
  EXPECT_EQ(*byBot, "acme.reviewer");
  WriteFileOrDie(paths_.Bus + "/config.json", "{not json");
  EXPECT_EQ(persistedCLIKestruneHome("", paths_), "");
}

}  // namespace identity_test
}  // namespace vantle::cmd
