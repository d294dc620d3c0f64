/*
 * Table-driven tests pin the exact error message each registry check returns, so a change in
 * wording or in the order of checks shows up here as a failed case. The in-memory validators
 * (brain reference, bot shape, display name, path resolution, JSON decoding) run on values built
 * from GoodBrainRef and GoodEntry, and each case changes one field. RegistryLoadTest writes
 * registry.json under a private temp home and calls LoadKestruneRegistry with an in-memory profile
 * map, then checks both the loaded bots and the ordered error list. The last two tests make real
 * directories, symlinks and modes to check the home and write-target trust rules, and cases that
 * need another owner run only as root.
 */
#include "home/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/secret.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace registry_test {

// A uid other than the test runner's, passed to chown only in branches guarded by a geteuid()
// check or needs_root.
constexpr uid_t kOtherUser = 65534;

// Turns a Status into its error message, or into an empty string on success, so each case compares
// one string and an empty expectation means success.
std::string Message(const Status& s) { return s ? "" : s.error().message(); }

// A value shaped like an agent secret, built from the current prefix table; every field that holds
// it is expected to be rejected by the secret-value checks.
std::string Secret() { return BuildSecretPrefixes().agent_secret + "Zq3xP0aLk9Vb2Nm5Rt8Wy1Cd"; }

// Passes validateBotBrainRef for handle acme.reviewer and bot reviewer: the path is root, owner,
// bot and leaf, its middle parts match the identity, and the generation is positive.
BotBrainRef GoodBrainRef() {
  BotBrainRef ref;
  ref.WorkspaceID = "ws_1";
  ref.OwnerAgentID = "agent_owner";
  ref.BotAgentID = "agent_bot";
  ref.ContainerID = "ctr_1";
  ref.RootFolderID = "fld_1";
  ref.RelativePath = "Kestrune/acme/reviewer/brain";
  ref.SetupGeneration = 1;
  return ref;
}

// Passes validateRegistryBotShape; each RegistryBotShapeTest case changes one field of it, and the
// managed session is enabled so the runtime and zone checks run.
BotRegistryEntry GoodEntry() {
  BotRegistryEntry e;
  e.Name = "reviewer";
  e.DisplayName = "Code Reviewer";
  e.Handle = "acme.reviewer";
  e.CredentialProfile = "/nowhere/agents/acme.reviewer.json";
  e.BrainRef = GoodBrainRef();
  e.ManagedSession.Enabled = true;
  e.ManagedSession.Runtime = "codex";
  e.ManagedSession.Timezone = "Europe/Berlin";
  return e;
}

// The cases follow the order in which the checks fire: bad ids and generation give the generic
// message, then the path's syntax is checked, then whether its middle parts match the identity.
TEST(BotBrainRefTest, RulesInOrder) {
  struct Case {
    std::string label;
    std::function<void(BotBrainRef&)> change;
    std::string message;  // "" for success
  };
  // The three messages separate failures of the reference's own fields, of the path's form, and of
  // the path's identity parts.
  const std::string kRef = "invalid brain reference";
  const std::string kPath = "invalid brain reference path";
  const std::string kIdentity = "brain reference path does not match bot identity";
  // Boundaries pinned here: ids of up to 128 bytes pass and 129 fail; U+3000 counts as blank; the
  // generation must be at least 1; the path is trimmed first, five parts fail, the root is matched
  // case-sensitively and the leaf must be exactly brain.
  const std::vector<Case> cases = {
      {"good", [](BotBrainRef&) {}, ""},
      {"surrounding space is ignored",
       [](BotBrainRef& r) { r.RelativePath = " Kestrune/acme/reviewer/brain\t"; }, ""},
      {"blank workspace", [](BotBrainRef& r) { r.WorkspaceID = " \t"; }, kRef},
      {"blank container", [](BotBrainRef& r) { r.ContainerID = ""; }, kRef},
      {"blank root folder", [](BotBrainRef& r) { r.RootFolderID = "\u3000"; }, kRef},
      {"blank owner agent", [](BotBrainRef& r) { r.OwnerAgentID = ""; }, kRef},
      {"bot agent of 129 bytes", [](BotBrainRef& r) { r.BotAgentID = std::string(129, 'a'); },
       kRef},
      {"bot agent of 128 bytes", [](BotBrainRef& r) { r.BotAgentID = std::string(128, 'a'); }, ""},
      {"owner agent with newline", [](BotBrainRef& r) { r.OwnerAgentID = "a\nb"; }, kRef},
      {"owner agent secret-like", [](BotBrainRef& r) { r.OwnerAgentID = Secret(); }, kRef},
      {"generation 0", [](BotBrainRef& r) { r.SetupGeneration = 0; }, kRef},
      {"generation negative", [](BotBrainRef& r) { r.SetupGeneration = -3; }, kRef},
      {"trailing slash", [](BotBrainRef& r) { r.RelativePath = "Kestrune/acme/reviewer/brain/"; },
       kPath},
      {"dot inside", [](BotBrainRef& r) { r.RelativePath = "Kestrune/./acme/reviewer/brain"; },
       kPath},
      {"double slash", [](BotBrainRef& r) { r.RelativePath = "Kestrune//acme/reviewer/brain"; },
       kPath},
      {"absolute", [](BotBrainRef& r) { r.RelativePath = "/Kestrune/acme/reviewer/brain"; }, kPath},
      {"dot", [](BotBrainRef& r) { r.RelativePath = "."; }, kPath},
      {"empty", [](BotBrainRef& r) { r.RelativePath = ""; }, kPath},
      {"dot dot", [](BotBrainRef& r) { r.RelativePath = "../Kestrune/acme/reviewer/brain"; },
       kPath},
      {"url", [](BotBrainRef& r) { r.RelativePath = "https://x/acme/reviewer/brain"; }, kPath},
      {"five parts", [](BotBrainRef& r) { r.RelativePath = "Kestrune/acme/reviewer/brain/x"; },
       kPath},
      {"wrong root", [](BotBrainRef& r) { r.RelativePath = "kestrune/acme/reviewer/brain"; },
       kPath},
      {"wrong leaf", [](BotBrainRef& r) { r.RelativePath = "Kestrune/acme/reviewer/brains"; },
       kPath},
      {"other bot", [](BotBrainRef& r) { r.RelativePath = "Kestrune/acme/other/brain"; },
       kIdentity},
      {"other owner", [](BotBrainRef& r) { r.RelativePath = "Kestrune/umbrella/reviewer/brain"; },
       kIdentity},
      {"agent label instead of owner",
       [](BotBrainRef& r) { r.RelativePath = "Kestrune/reviewer/reviewer/brain"; }, kIdentity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case starts from a fresh good reference, so only its own change is under test.
    BotBrainRef ref = GoodBrainRef();
    c.change(ref);
    // With these arguments the path's middle parts must be acme and reviewer, so
    // Kestrune/reviewer/reviewer/brain fails with kIdentity even though each of its parts is well
    // formed.
    EXPECT_EQ(Message(validateBotBrainRef("acme.reviewer", "reviewer", ref)), c.message);
  }
}

// Only the first failing check is reported, and a brain reference error is passed through
// unchanged rather than wrapped in a bot message.
TEST(RegistryBotShapeTest, RulesInOrder) {
  struct Case {
    std::string label;
    std::function<void(BotRegistryEntry&)> change;
    std::string message;
  };
  // Accepted here: a blank display name, no brain reference at all, and an empty runtime or a
  // blank zone; a zone must be a known name, so a path-like or newline-bearing value fails.
  const std::vector<Case> cases = {
      {"good", [](BotRegistryEntry&) {}, ""},
      {"bad name", [](BotRegistryEntry& e) { e.Name = "Reviewer"; }, "invalid bot name"},
      {"short name", [](BotRegistryEntry& e) { e.Name = "ab"; }, "invalid bot name"},
      {"name checked first",
       [](BotRegistryEntry& e) {
         // Both fields are invalid, yet only the name message is expected, which fixes the name
         // check ahead of the handle check.
         e.Name = "";
         e.Handle = "bad";
       },
       "invalid bot name"},
      {"display name of 101 characters",
       [](BotRegistryEntry& e) { e.DisplayName = std::string(101, 'x'); },
       "invalid bot display name"},
      {"display name of 100 two-byte characters",
       [](BotRegistryEntry& e) {
         // 100 copies of é take 200 bytes but are 100 characters, and they pass, so the display
         // name limit counts characters, not bytes.
         e.DisplayName.clear();
         for (int i = 0; i < 100; ++i) e.DisplayName += "\u00e9";
       },
       ""},
      {"display name with newline", [](BotRegistryEntry& e) { e.DisplayName = "a\nb"; },
       "invalid bot display name"},
      {"display name with secret", [](BotRegistryEntry& e) { e.DisplayName = "key " + Secret(); },
       "invalid bot display name"},
      {"blank display name", [](BotRegistryEntry& e) { e.DisplayName = "   "; }, ""},
      {"bad handle", [](BotRegistryEntry& e) { e.Handle = "acme"; }, "invalid bot handle"},
      {"brain ref failure passes through",
       [](BotRegistryEntry& e) { e.BrainRef->RelativePath = "Kestrune/acme/other/brain"; },
       "brain reference path does not match bot identity"},
      {"no brain ref", [](BotRegistryEntry& e) { e.BrainRef.reset(); }, ""},
      {"unknown runtime", [](BotRegistryEntry& e) { e.ManagedSession.Runtime = "gpt"; },
       "invalid managed session runtime"},
      {"empty runtime", [](BotRegistryEntry& e) { e.ManagedSession.Runtime = ""; }, ""},
      {"unknown zone", [](BotRegistryEntry& e) { e.ManagedSession.Timezone = "Mars/Base"; },
       "invalid managed session timezone"},
      {"zone with newline", [](BotRegistryEntry& e) { e.ManagedSession.Timezone = "UTC\n"; },
       "invalid managed session timezone"},
      {"zone path", [](BotRegistryEntry& e) { e.ManagedSession.Timezone = "../../etc/passwd"; },
       "invalid managed session timezone"},
      {"UTC", [](BotRegistryEntry& e) { e.ManagedSession.Timezone = "UTC"; }, ""},
      {"blank zone", [](BotRegistryEntry& e) { e.ManagedSession.Timezone = " "; }, ""},
      {"disabled session is not tested",
       [](BotRegistryEntry& e) {
         // With Enabled false, the runtime and zone that fail in the cases above are accepted,
         // because a disabled session's settings are not checked.
         e.ManagedSession.Enabled = false;
         e.ManagedSession.Runtime = "gpt";
         e.ManagedSession.Timezone = "Mars/Base";
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from a fresh good entry.
    BotRegistryEntry entry = GoodEntry();
    c.change(entry);
    EXPECT_EQ(Message(validateRegistryBotShape(entry)), c.message);
  }
}

// Runs of whitespace, U+00A0 included, collapse to one space and the ends are trimmed; input over
// 100 characters, with a NUL byte or holding a secret-like value yields an empty string rather
// than an error.
TEST(DisplayNameTest, Normalize) {
  EXPECT_EQ(NormalizeBotDisplayNameForRegistry("  Code \t\n Reviewer\u00a0 "), "Code Reviewer");
  EXPECT_EQ(NormalizeBotDisplayNameForRegistry(" \n "), "");
  EXPECT_EQ(NormalizeBotDisplayNameForRegistry(std::string(100, 'x')), std::string(100, 'x'));
  EXPECT_EQ(NormalizeBotDisplayNameForRegistry(std::string(101, 'x')), "");
  // The explicit length keeps the embedded NUL, which the constructor that takes only a C string
  // would stop at.
  EXPECT_EQ(NormalizeBotDisplayNameForRegistry(std::string("a\0b", 3)), "");
  EXPECT_EQ(NormalizeBotDisplayNameForRegistry("bot " + Secret()), "");
}

// Relative values are joined to the first argument, ~ and ~/ expand against HOME, and the result
// is normalized lexically; empty, '.', anything that climbs above the base, a scheme, a newline or
// a secret-like part fails.
TEST(ResolveRegistryPathTest, Forms) {
  const char* home = std::getenv("HOME");
  // HOME must be set because the ~ cases build their expected values from it.
  ASSERT_NE(home, nullptr);
  struct Case {
    std::string value;
    std::string want;  // "" for "invalid path"
  };
  // ~user/x.json is not treated as a home form, so it stays a relative name under /kh;
  // a/../../x.json fails because it ends one level above the base.
  const std::vector<Case> cases = {
      {"/a//b/../c.json", "/a/c.json"},
      {"agents/x.y.json", "/kh/agents/x.y.json"},
      {"./a/../agents/x.y.json", "/kh/agents/x.y.json"},
      {"~", std::string(home)},
      {"~/p/x.json", std::string(home) + "/p/x.json"},
      {"~user/x.json", "/kh/~user/x.json"},
      {".", ""},
      {"..", ""},
      {"../x.json", ""},
      {"a/../../x.json", ""},
      {"", ""},
      {"file:///x.json", ""},
      {"/a\nb", ""},
      {"/p/" + Secret(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Result<std::string> got = resolveRegistryPath("/kh", c.value);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "invalid path");
    } else {
      // The streamed message shows the unexpected error when a valid form is rejected.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Decoding checks JSON types, not values: unknown keys, null entries and null sub-objects pass, a
// missing or null bots (or a null root) gives the array message, and every other wrong type gives
// the generic JSON message.
TEST(DecodeKestruneRegistryTest, TypesAreChecked) {
  const std::string kJSON = "invalid kestrune registry json";
  const std::string kArray = "kestrune registry bots must be an array";
  struct Case {
    std::string doc;
    std::string message;  // "" for success
  };
  // bots as an object fails with the generic message, not the array one; setup_generation must be
  // a JSON integer, so a string, true, 1.5 and 1.0 fail, and 9223372036854775807 (the int64
  // maximum) passes while one more fails.
  const std::vector<Case> cases = {
      {R"({"bots":[]})", ""},
      {R"({"bots":[{"name":"a","extra":{"x":[1,2]}}],"version":"any"})", ""},
      {R"({"bots":[null]})", ""},
      {R"({"bots":[{"brain_ref":null,"managed_session":null}]})", ""},
      {R"({"bots":null})", kArray},
      {R"({})", kArray},
      {R"(null)", kArray},
      {R"({"bots":{}})", kJSON},
      {R"({"bots":"x"})", kJSON},
      {R"([])", kJSON},
      {R"({"bots":[)", kJSON},
      {R"({"bots":[5]})", kJSON},
      {R"({"bots":[{"name":5}]})", kJSON},
      {R"({"bots":[{"display_name":false}]})", kJSON},
      {R"({"bots":[{"credential_profile":["x"]}]})", kJSON},
      {R"({"bots":[{"brain_ref":"x"}]})", kJSON},
      {R"({"bots":[{"brain_ref":{"setup_generation":"1"}}]})", kJSON},
      {R"({"bots":[{"brain_ref":{"setup_generation":1.5}}]})", kJSON},
      {R"({"bots":[{"brain_ref":{"setup_generation":1.0}}]})", kJSON},
      {R"({"bots":[{"brain_ref":{"setup_generation":true}}]})", kJSON},
      {R"({"bots":[{"brain_ref":{"setup_generation":9223372036854775808}}]})", kJSON},
      {R"({"bots":[{"brain_ref":{"setup_generation":9223372036854775807}}]})", ""},
      {R"({"bots":[{"managed_session":[]}]})", kJSON},
      {R"({"bots":[{"managed_session":{"enabled":"true"}}]})", kJSON},
      {R"({"bots":[{"managed_session":{"enabled":1}}]})", kJSON},
      {R"({"bots":[{"managed_session":{"timezone":3}}]})", kJSON},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    Result<std::vector<BotRegistryEntry>> got = DecodeKestruneRegistry(c.doc);
    EXPECT_EQ(got ? "" : got.error().message(), c.message);
  }
}

// ToJSON leaves out an empty display name, timezone and agent ids and a zero generation, writes
// the runtime even when empty, and never writes CredentialPath; decoding that form gives back an
// equal entry.
TEST(DecodeKestruneRegistryTest, RoundTripsTheWrittenForm) {
  BotRegistryEntry full = GoodEntry();
  // Set only to show that it does not survive the round trip; it is cleared before comparing.
  full.CredentialPath = "/never/written";
  BotRegistryEntry bare;
  bare.Name = "plain";
  bare.Handle = "acme.plain";
  bare.CredentialProfile = "agents/acme.plain.json";
  bare.BrainRef = GoodBrainRef();
  bare.BrainRef->OwnerAgentID.clear();
  bare.BrainRef->BotAgentID.clear();
  bare.BrainRef->SetupGeneration = 0;

  // Pins the exact key order and the omissions of the written form.
  EXPECT_EQ(
      EncodeJSON(ToJSON(bare)),
      R"({"name":"plain","handle":"acme.plain","credential_profile":"agents/acme.plain.json",)"
      R"("brain_ref":{"workspace_id":"ws_1","container_id":"ctr_1","root_folder_id":"fld_1",)"
      R"("relative_path":"Kestrune/acme/reviewer/brain"},)"
      R"("managed_session":{"enabled":false,"runtime":""}})");

  OrderedJSON doc = {{"bots", OrderedJSON::array({ToJSON(full), ToJSON(bare)})}};
  // Indented by two spaces, like the file WriteRegistry puts on disk.
  Result<std::vector<BotRegistryEntry>> got = DecodeKestruneRegistry(EncodeJSON(doc, 2));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  full.CredentialPath.clear();
  EXPECT_EQ(EncodeJSON(ToJSON((*got)[0])), EncodeJSON(ToJSON(full)));
  EXPECT_EQ((*got)[0].CredentialPath, "");
  // The generation comes back as the integer 1, not as a float.
  EXPECT_EQ((*got)[0].BrainRef->SetupGeneration, 1);
  EXPECT_EQ(EncodeJSON(ToJSON((*got)[1])), EncodeJSON(ToJSON(bare)));
}

// A Kestrune home in a private temp dir and a set of loaded profiles.
class RegistryLoadTest : public ::testing::Test {
 public:
  // The home gets mode 0700, the form validateKestruneHomeTrust accepts; most entries below point
  // at the two profiles added here.
  void SetUp() override {
    kestrune_ = tmp_.Join("kestrune");
    ASSERT_EQ(::mkdir(kestrune_.c_str(), 0700), 0);
    AddProfile("acme.reviewer", "/v/agents/acme.reviewer.json");
    AddProfile("acme.writer", "/v/agents/acme.writer.json");
  }

  // Profiles are keyed by handle, so a later call with the same handle replaces the earlier
  // profile.
  void AddProfile(const std::string& handle, const std::string& path) {
    AgentProfile p;
    p.Handle = handle;
    p.AgentSecret = Secret();
    p.Path = path;
    profiles_[handle] = p;
  }

  // One registry entry as JSON.
  static OrderedJSON Entry(const std::string& name, const std::string& handle,
                           const std::string& credential, bool enabled = false) {
    // Only managed_session.enabled is set, so runtime and timezone stay absent unless a test adds
    // them.
    return {{"name", name},
            {"handle", handle},
            {"credential_profile", credential},
            {"managed_session", {{"enabled", enabled}}}};
  }

  // The default mode 0600 is accepted by the load; tests pass other modes to reach the permission
  // checks.
  void WriteRegistry(const std::vector<OrderedJSON>& entries, int mode = 0600) {
    OrderedJSON doc = {{"bots", entries}};
    testing::WriteFileOrDie(kestrune_ + "/registry.json", EncodeJSON(doc, 2) + "\n", mode);
  }

  // Reads the registry from the temp home against the current profile map, so profiles must be
  // added before calling it.
  KestruneRegistryLoad Load() { return LoadKestruneRegistry(kestrune_, profiles_); }

  testing::TempDir tmp_;
  std::string kestrune_;
  std::map<std::string, AgentProfile> profiles_;
};

// An absent registry.json is not an error, just no bots.
TEST_F(RegistryLoadTest, MissingRegistryIsEmpty) {
  KestruneRegistryLoad load = Load();
  EXPECT_TRUE(load.Bots.empty());
  EXPECT_TRUE(load.Errors.empty());
}

// An enabled entry with no runtime gets claude, while a disabled one keeps its runtime and zone
// unchecked and unchanged. CredentialPath is the resolved credential_profile, so
// /v//agents/../agents/acme.writer.json becomes /v/agents/acme.writer.json.
TEST_F(RegistryLoadTest, LoadsEntriesAndDefaultsTheRuntime) {
  OrderedJSON enabled = Entry("reviewer", "acme.reviewer", "/v/agents/acme.reviewer.json", true);
  OrderedJSON disabled = Entry("writer", "acme.writer", "/v//agents/../agents/acme.writer.json");
  disabled["managed_session"]["runtime"] = "gpt";
  disabled["managed_session"]["timezone"] = "Mars/Base";
  WriteRegistry({enabled, disabled}, 0644);  // readable by others is fine for the registry

  KestruneRegistryLoad load = Load();
  EXPECT_TRUE(load.Errors.empty());
  ASSERT_EQ(load.Bots.size(), 2u);
  const BotRegistryEntry& reviewer = load.Bots.at("reviewer");
  EXPECT_EQ(reviewer.ManagedSession.Runtime, "claude");
  EXPECT_EQ(reviewer.CredentialPath, "/v/agents/acme.reviewer.json");
  const BotRegistryEntry& writer = load.Bots.at("writer");
  EXPECT_EQ(writer.ManagedSession.Runtime, "gpt");
  EXPECT_EQ(writer.ManagedSession.Timezone, "Mars/Base");
  EXPECT_EQ(writer.CredentialPath, "/v/agents/acme.writer.json");
}

// Each bad entry gives one error in file order and is dropped. The first error has no bot or
// profile because that entry's name and handle are invalid, while the zoned entry's error does. An
// accepted name or handle cannot be reused, and the resolved credential path must belong to a
// loaded profile with the entry's handle.
TEST_F(RegistryLoadTest, EntryErrorsAreCollectedInOrder) {
  AddProfile("acme.dup", "/v/agents/acme.dup.json");
  OrderedJSON bad_zone = Entry("zoned", "acme.zoned", "/v/agents/acme.zoned.json", true);
  bad_zone["managed_session"]["timezone"] = "Mars/Base";
  WriteRegistry({
      Entry("Bad_Name", "Bad.Handle", "/v/agents/acme.reviewer.json"),  // INVALID_BOT, no fields
      bad_zone,
      Entry("reviewer", "acme.reviewer", "/v/agents/acme.reviewer.json"),
      Entry("reviewer", "acme.dup", "/v/agents/acme.dup.json"),  // name taken
      Entry("second", "acme.reviewer", "/v/agents/acme.reviewer.json"),
      Entry("relative", "acme.writer", "agents/acme.writer.json"),  // against the Kestrune home
      Entry("badpath", "acme.writer", "../acme.writer.json"),
      Entry("mismatch", "acme.writer", "/v/agents/acme.dup.json"),
      Entry("writer", "acme.writer", "/v/agents/acme.writer.json"),
  });

  KestruneRegistryLoad load = Load();
  struct Want {
    std::string code, message, bot, profile;
  };
  const std::vector<Want> want = {
      {"INVALID_BOT", "invalid bot name", "", ""},
      {"INVALID_BOT", "invalid managed session timezone", "zoned", "acme.zoned"},
      {"DUPLICATE_BOT_NAME", "duplicate bot name", "reviewer", "acme.dup"},
      {"DUPLICATE_BOT_HANDLE", "duplicate bot handle", "second", "acme.reviewer"},
      {"MISSING_CREDENTIAL_PROFILE", "credential profile not loaded", "relative", "acme.writer"},
      {"INVALID_CREDENTIAL_PROFILE", "invalid credential profile", "badpath", "acme.writer"},
      {"HANDLE_MISMATCH", "credential profile handle mismatch", "mismatch", "acme.writer"},
  };
  // The size is asserted first so the indexed loop below cannot read past either vector.
  ASSERT_EQ(load.Errors.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(load.Errors[i].Code, want[i].code);
    EXPECT_EQ(load.Errors[i].Message, want[i].message);
    EXPECT_EQ(load.Errors[i].Bot, want[i].bot);
    EXPECT_EQ(load.Errors[i].Profile, want[i].profile);
  }
  // Only the first reviewer and the final writer survive; every other entry failed.
  ASSERT_EQ(load.Bots.size(), 2u);
  EXPECT_TRUE(load.Bots.contains("reviewer"));
  EXPECT_TRUE(load.Bots.contains("writer"));
}

// An entry that fails validation reserves neither its name nor its handle, so the next entry, with
// the same name and handle, loads without a duplicate error.
TEST_F(RegistryLoadTest, FailedEntryTakesNoName) {
  OrderedJSON broken = Entry("reviewer", "acme.reviewer", "/v/agents/acme.reviewer.json", true);
  broken["managed_session"]["runtime"] = "gpt";
  WriteRegistry({broken, Entry("reviewer", "acme.reviewer", "/v/agents/acme.reviewer.json")});
  KestruneRegistryLoad load = Load();
  ASSERT_EQ(load.Errors.size(), 1u);
  EXPECT_EQ(load.Errors[0].Message, "invalid managed session runtime");
  EXPECT_TRUE(load.Bots.contains("reviewer"));
}

// A relative credential_profile is joined to the Kestrune home, so the profile must be loaded at
// that joined path.
TEST_F(RegistryLoadTest, RelativeCredentialResolvesAgainstKestruneHome) {
  AddProfile("acme.local", kestrune_ + "/agents/acme.local.json");
  WriteRegistry({Entry("local", "acme.local", "agents/acme.local.json")});
  KestruneRegistryLoad load = Load();
  EXPECT_TRUE(load.Errors.empty());
  ASSERT_TRUE(load.Bots.contains("local"));
  EXPECT_EQ(load.Bots.at("local").CredentialPath, kestrune_ + "/agents/acme.local.json");
}

// Problems with the file as a whole drop every entry, even valid ones before the bad part, and
// give a single error with no bot or profile. For example, the generation case has a good first
// bot, but the second bot's string generation fails the decode, so no bots load.
TEST_F(RegistryLoadTest, WholeFileProblemsGiveOneErrorAndNoBots) {
  struct Case {
    std::string label;
    std::function<void(RegistryLoadTest&, const std::string& path)> make;
    std::string code;
    std::string message;
    bool needs_root = false;
  };
  // Builds a case maker that writes the given bytes with the given mode.
  auto registry = [](std::string bytes, int mode = 0600) {
    return [bytes, mode](RegistryLoadTest&, const std::string& path) {
      testing::WriteFileOrDie(path, bytes, mode);
    };
  };
  // Left without its closing brace so each case can close it or add fields.
  const std::string good_bot =
      R"({"name":"reviewer","handle":"acme.reviewer","credential_profile":"/v/agents/acme.reviewer.json")";
  const std::vector<Case> cases = {
      {"bots null", registry(R"({"bots":null})"), "INVALID_KESTRUNE_REGISTRY",
       "kestrune registry bots must be an array"},
      {"generation a string",
       registry(R"({"bots":[)" + good_bot + R"(},)" + good_bot +
                R"(,"brain_ref":{"setup_generation":"1"}}]})"),
       "INVALID_KESTRUNE_REGISTRY", "invalid kestrune registry json"},
      {"not json", registry("{"), "INVALID_KESTRUNE_REGISTRY", "invalid kestrune registry json"},
      {"group writable", registry(R"({"bots":[]})", 0664), "UNTRUSTED_KESTRUNE_REGISTRY",
       "kestrune registry must not be group- or world-writable"},
      {"symlink",
       [](RegistryLoadTest& t, const std::string& path) {
         std::string real = t.tmp_.Join("real.json");
         testing::WriteFileOrDie(real, R"({"bots":[]})");
         // The target is well formed, so only the link itself can cause the error.
         ASSERT_EQ(::symlink(real.c_str(), path.c_str()), 0);
       },
       "UNTRUSTED_KESTRUNE_REGISTRY", "kestrune registry must not be a symlink"},
      {"fifo",
       [](RegistryLoadTest&, const std::string& path) {
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       },
       "UNTRUSTED_KESTRUNE_REGISTRY", "kestrune registry is not a regular file"},
      {"directory",
       [](RegistryLoadTest&, const std::string& path) {
         ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
       },
       "UNTRUSTED_KESTRUNE_REGISTRY", "kestrune registry is not a regular file"},
      {"another owner",
       [](RegistryLoadTest&, const std::string& path) {
         testing::WriteFileOrDie(path, R"({"bots":[]})");
         // A gid of -1 leaves the group unchanged; chown to another user needs root, which is why
         // this case sets needs_root.
         ASSERT_EQ(::chown(path.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
       },
       "UNTRUSTED_KESTRUNE_REGISTRY", "kestrune registry must be owned by the current user", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Root-only cases are skipped, not failed, when not run as root.
    if (c.needs_root && ::geteuid() != 0) continue;
    // Clears whatever the previous case made; remove_all handles the directory and the fifo as
    // well as files.
    std::filesystem::remove_all(kestrune_ + "/registry.json");
    // Removes the symlink case's target so it cannot carry over.
    std::filesystem::remove_all(tmp_.Join("real.json"));
    c.make(*this, kestrune_ + "/registry.json");
    KestruneRegistryLoad load = Load();
    EXPECT_TRUE(load.Bots.empty());
    ASSERT_EQ(load.Errors.size(), 1u);
    EXPECT_EQ(load.Errors[0].Code, c.code);
    EXPECT_EQ(load.Errors[0].Message, c.message);
    EXPECT_EQ(load.Errors[0].Bot, "");
    EXPECT_EQ(load.Errors[0].Profile, "");
  }
}

TEST_F(RegistryLoadTest, UnreadableRegistry) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a mode-0000 file regardless";
  // Mode 0000 has no writable bits, so the trust checks pass and the failure comes from reading,
  // with its own code.
  WriteRegistry({}, 0000);
  KestruneRegistryLoad load = Load();
  ASSERT_EQ(load.Errors.size(), 1u);
  EXPECT_EQ(load.Errors[0].Code, "READ_KESTRUNE_REGISTRY_FAILED");
  EXPECT_EQ(load.Errors[0].Message, "could not read kestrune registry");
}

// A missing home is accepted; an existing one must be a real directory, not a symlink, with no
// group or world write bit, and owned by the current user.
TEST(KestruneHomeTrustTest, Checks) {
  testing::TempDir tmp;
  std::string home = tmp.Join("k");
  EXPECT_EQ(Message(validateKestruneHomeTrust(home)), "");  // absent is accepted
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  EXPECT_EQ(Message(validateKestruneHomeTrust(home)), "");
  // 0775 sets the group write bit.
  ASSERT_EQ(::chmod(home.c_str(), 0775), 0);
  EXPECT_EQ(Message(validateKestruneHomeTrust(home)),
            "kestrune home must not be group- or world-writable");
  if (::geteuid() == 0) {
    // Writable bits are tested before the owner.
    ASSERT_EQ(::chown(home.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(Message(validateKestruneHomeTrust(home)),
              "kestrune home must not be group- or world-writable");
    // 0755 clears the write bits, so the owner is now the only check that fails.
    ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
    EXPECT_EQ(Message(validateKestruneHomeTrust(home)),
              "kestrune home must be owned by the current user");
  }
  std::string link = tmp.Join("link");
  // When not run as root, the target is still 0775, yet the symlink message is reported, so the
  // link is judged before its target's mode.
  ASSERT_EQ(::symlink(home.c_str(), link.c_str()), 0);
  EXPECT_EQ(Message(validateKestruneHomeTrust(link)), "kestrune home must not be a symlink");
  std::string file = tmp.Join("file");
  testing::WriteFileOrDie(file, "x");
  // A regular file fails with its own message, distinct from the symlink one.
  EXPECT_EQ(Message(validateKestruneHomeTrust(file)), "kestrune home is not a directory");
}

// A trailing slash is stripped and a home that does not exist yet is accepted, returning the
// cleaned path; an existing home must pass the home trust rules, registry.json must not be a
// symlink, the home's parent must not be group- or world-writable, and a relative home fails.
TEST(RegistryWriteTargetTest, ResolvesAndChecks) {
  testing::TempDir tmp;
  std::string home = tmp.Join("k");
  Result<std::string> absent = ValidateKestruneRegistryWriteTarget(home + "/");
  ASSERT_TRUE(absent.has_value()) << absent.error().message();
  EXPECT_EQ(*absent, home);

  struct Case {
    std::string label;
    std::function<void()> make;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"existing private home", [&] { ::mkdir(home.c_str(), 0700); }, ""},
      {"registry present",
       [&] {
         ::mkdir(home.c_str(), 0700);
         // A registry readable by others does not block writing.
         testing::WriteFileOrDie(home + "/registry.json", "{}", 0644);
       },
       ""},
      {"home writable",
       [&] {
         ::mkdir(home.c_str(), 0700);
         ::chmod(home.c_str(), 0770);
       },
       "kestrune home must not be group- or world-writable"},
      {"home a symlink", [&] { ::symlink(tmp.path().c_str(), home.c_str()); },
       "kestrune home must not be a symlink"},
      {"home a file", [&] { testing::WriteFileOrDie(home, "x"); },
       "kestrune home is not a directory"},
      {"registry a symlink",
       [&] {
         ::mkdir(home.c_str(), 0700);
         ::symlink("/etc/hostname", (home + "/registry.json").c_str());
       },
       "kestrune registry must not be a symlink"},
      {"parent world writable", [&] { ::chmod(tmp.path().c_str(), 0777); },
       "kestrune home parent must not be group- or world-writable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case rebuilds the home from nothing and resets the parent to 0700, since the last case
    // makes it 0777.
    std::filesystem::remove_all(home);
    ::chmod(tmp.path().c_str(), 0700);
    c.make();
    Result<std::string> got = ValidateKestruneRegistryWriteTarget(home);
    EXPECT_EQ(got ? "" : got.error().message(), c.message);
  }
  ::chmod(tmp.path().c_str(), 0700);
  // The relative check is reached with the parent restored to 0700, so only the relative form can
  // cause this error.
  Result<std::string> relative = ValidateKestruneRegistryWriteTarget("relative/k");
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().message(), "invalid kestrune home");
}

}  // namespace registry_test
}  // namespace vantle::bus
