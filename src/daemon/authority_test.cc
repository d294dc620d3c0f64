/*
 * Checks the authority rules against a real temporary home: three agent profiles, a registry
 * serving two of them with bots, and the daemon's profiles reloaded from these files, with a
 * capability verifier set on the daemon that accepts one capability and counts its calls. The
 * wrappers at the top rebuild the typed selector and parameters from a request's JSON params, so
 * the table-driven tests build only requests. Owner and session cases run through both the
 * mutation and the list authority, the lock tests prove through SessionLockFree that no path
 * leaves sessionMu held, and one test drives a receive through a real store.
 */
#include "daemon/authority.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/authorize.h"
#include "store/local_insert.h"
#include "session/managed_sessions.h"
#include "daemon/message_handlers.h"
#include "daemon/operations.h"
#include "proto/params.h"
#include "home/paths.h"
#include "daemon/profile_reload.h"
#include "store/store.h"
#include "testing/profile_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace authority_test {

// The typed selector of a request built with JSON params, as the decoders
// read it: each key when it holds a string.
std::optional<std::string> JSONText(const SocketRequest& request, const char* key) {
  // Missing params, non-object params, a missing key or a non-string value all read as absent, so
  // a numeric "limit" is never taken as text.
  if (!request.Params || !request.Params->is_object()) return std::nullopt;
  auto it = request.Params->find(key);
  if (it == request.Params->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
BotProfileSelector SelectorOf(const SocketRequest& request) {
  return BotProfileSelector{JSONText(request, "bot"), JSONText(request, "profile")};
}
// The authority rules and handlers called with a request alone: the typed
// parameters come from the request's JSON params.
auto messageMutationAuthority(Daemon& d, const SocketRequest& request) {
  // These shadow the bus functions inside this namespace, so the tests call each rule with a
  // request alone; the explicit bus:: prefix reaches the real one.
  return bus::messageMutationAuthority(d, request, SelectorOf(request));
}
auto messageListAuthority(Daemon& d, const SocketRequest& request) {
  return bus::messageListAuthority(d, request, SelectorOf(request));
}
auto ownerSelectedAuthority(Daemon& d, const std::optional<SocketAuth>& auth,
                            const SortedJSON& params) {
  SocketRequest request;
  request.Params = params;
  return bus::ownerSelectedAuthority(d, auth, SelectorOf(request));
}
auto resolveSenderAuthority(Daemon& d, const SocketRequest& request) {
  return bus::resolveSenderAuthority(d, request, JSONText(request, "from_bot"));
}
// Missing params are read as an empty object so limitFromParams applies its default; the
// ListFilter cases show 50 as that default and 7.9 read as 7.
auto messageListFilter(Daemon& d, const SocketRequest& request) {
  return bus::messageListFilter(d, request, SelectorOf(request),
                                limitFromParams(request.Params.value_or(SortedJSON::object())),
                                JSONText(request, "cursor").value_or(""));
}
// Decodes the params as the server does before the typed MessageMutationParams are taken from the
// decoded request.
auto receiveMessage(Daemon& d, const SocketRequest& request) {
  Result<SocketRequest> decoded = decodeRequestParams(request);
  EXPECT_TRUE(decoded) << decoded.error().message();
  return bus::receiveMessage(d, *decoded, socketParams<MessageMutationParams>(*decoded));
}

constexpr char kSessionID[] = "sess_AAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr char kGeneration[] = "gen_BBBBBBBBBBBBBBBBBBBBBBBB";
// The only capability the verifier set in SetUp accepts; any other, such as "forged", is refused.
constexpr char kGoodSessionCap[] = "good-session-capability";

// A Vantle home with agent profiles acme.reviewer, other.helper and
// acme.worker, and a Kestrune registry serving the first two with the bots
// "reviewer" and "helper"; acme.worker has no registry bot. The daemon record
// has the profiles loaded and a session verifier that accepts one capability
// for a reviewer session.
class AuthorityTest : public ::testing::Test {
 protected:
  // The directories and profile files must exist before the registry refers to them and before
  // reloadProfiles runs; the counts asserted below fix that acme.worker has a profile but no
  // registry bot.
  void SetUp() override {
    vantle_ = tmp_.Join("vantle");
    kestrune_ = tmp_.Join("kestrune");
    const std::string& vantle = vantle_;
    const std::string& kestrune = kestrune_;
    Result<Paths> paths = ResolvePaths(vantle);
    ASSERT_TRUE(paths) << paths.error().message();
    ASSERT_TRUE(EnsureBaseDirs(*paths));
    ASSERT_EQ(::mkdir((vantle + "/agents").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(kestrune.c_str(), 0700), 0);
    for (const char* handle : {"acme.reviewer", "other.helper", "acme.worker"}) {
      testing::WriteAgentProfile(vantle, {.handle = handle, .baseURL = "https://api.example.test"});
    }
    // Each bot's credential_profile points at its agent profile file, and managed sessions are
    // disabled for both.
    testing::WriteFileOrDie(
        kestrune + "/registry.json",
        R"({"bots":[)" + Bot("reviewer", "acme.reviewer", ProfilePath(vantle, "acme.reviewer")) +
            "," + Bot("helper", "other.helper", ProfilePath(vantle, "other.helper")) + "]}\n");

    DaemonOptions options;
    options.Paths = *paths;
    options.KestruneHome = kestrune;
    daemon_ = newDaemonRecord(std::move(options));
    ProfileReloadResult loaded = reloadProfiles(*daemon_, Context::Background(), "");
    ASSERT_TRUE(loaded.Errors.empty()) << loaded.Errors.front().Code << " "
                                       << loaded.Errors.front().Message;
    ASSERT_EQ(loaded.BotsLoaded, 2);
    ASSERT_EQ(loaded.ProfilesLoaded, 3);

    // The record the verifier returns: a live reviewer session scoped to its profile. The lambda
    // returns session_ by value at call time, so a test changing session_.State changes later
    // verifications.
    session_.SessionID = kSessionID;
    session_.Profile = "acme.reviewer";
    session_.BotName = "reviewer";
    session_.ScopeType = "profile";
    session_.ScopeID = "acme.reviewer";
    session_.Generation = kGeneration;
    session_.State = "alive";
    // Counts every call, so tests can prove that owner requests never reach the verifier.
    daemon_->sessions.setCapabilityVerifier([this](const Paths&, const SocketAuth& auth)
        -> Result<SessionRecord> {
      ++verifyCalls_;
      if (auth.Capability != kGoodSessionCap) return Fail("invalid session capability");
      return session_;
    });
  }

  static std::string ProfilePath(const std::string& vantle, const std::string& handle) {
    return vantle + "/agents/" + handle + ".json";
  }
  static std::string Bot(const std::string& name, const std::string& handle,
                         const std::string& credential) {
    return R"({"name":")" + name + R"(","handle":")" + handle + R"(","credential_profile":")" +
           credential + R"(","managed_session":{"enabled":false}})";
  }

  static SocketRequest OwnerRequest(std::optional<std::string> authProfile, SortedJSON params,
                                    std::string op = "messages.list") {
    SocketAuth auth;
    auth.Mode = "owner";
    auth.Capability = "owner-capability";
    auth.Profile = std::move(authProfile);
    // The presence flag follows the optional, so an owner auth without a profile is sent as one
    // with no profile at all.
    auth.profilePresent = auth.Profile.has_value();
    SocketRequest request;
    request.ID = "req_test";
    request.Op = std::move(op);
    request.Auth = auth;
    request.Params = std::move(params);
    return request;
  }

  static SocketRequest SessionRequest(SortedJSON params, std::string op = "messages.list",
                                      std::string capability = kGoodSessionCap) {
    SocketAuth auth;
    auth.Mode = "session";
    auth.Capability = std::move(capability);
    // The auth claims acme.reviewer, but the authority rules take bot and profile from the
    // verified record, not from this field.
    auth.Profile = "acme.reviewer";
    auth.SessionID = kSessionID;
    auth.SessionGeneration = kGeneration;
    auth.profilePresent = auth.sessionIDPresent = auth.sessionGenerationPresent = true;
    SocketRequest request;
    request.ID = "req_test";
    request.Op = std::move(op);
    request.Auth = auth;
    request.Params = std::move(params);
    return request;
  }

  // sessionMu is free: no path of the authority rules may leave it held.
  bool SessionLockFree() {
    // True only when sessionMu can be taken at once; the lock is released again when this local
    // goes out of scope.
    std::unique_lock<Mutex> lock(daemon_->sessions.mu(), std::try_to_lock);
    return lock.owns_lock();
  }

  testing::TempDir tmp_;
  std::string vantle_;
  std::string kestrune_;
  std::shared_ptr<Daemon> daemon_;
  SessionRecord session_;
  int verifyCalls_ = 0;
};

// "code: message" of an answer, or the chosen "profile/bot holder".
std::string Describe(const std::expected<messageAuthority, SocketError>& result) {
  // Folds a result into one string so each table case compares a single expected value, error or
  // "profile/bot holder".
  if (!result) return result.error().Code + ": " + result.error().Message;
  return result->Profile + "/" + result->BotName + " " + result->ClaimHolder;
}

// Each owner case must give the same answer from the mutation and the list rule. "unknown bot
// before the profile check" shows the bot lookup runs before bot and profile are compared, and
// "profile without a registry bot" resolves to the profile-only bot "worker".
TEST_F(AuthorityTest, OwnerSelectionRules) {
  struct Case {
    const char* name;
    std::optional<std::string> authProfile;
    SortedJSON params;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bot alone", std::nullopt, {{"bot", "reviewer"}}, "acme.reviewer/reviewer owner:acme.reviewer"},
      {"bot and its profile", std::nullopt, {{"bot", "reviewer"}, {"profile", "acme.reviewer"}},
       "acme.reviewer/reviewer owner:acme.reviewer"},
      {"bot and another profile", std::nullopt, {{"bot", "reviewer"}, {"profile", "other.helper"}},
       "VALIDATION_ERROR: bot and profile do not match"},
      {"nothing named, no auth profile", std::nullopt, SortedJSON::object(),
       "VALIDATION_ERROR: message operation requires a profile or bot"},
      {"auth profile only", "acme.reviewer", SortedJSON::object(),
       "acme.reviewer/reviewer owner:acme.reviewer"},
      {"auth profile, bot of another profile", "acme.reviewer", {{"bot", "helper"}},
       "FORBIDDEN: owner profile does not match operation profile"},
      {"auth profile, another profile", "acme.reviewer", {{"profile", "other.helper"}},
       "FORBIDDEN: owner profile does not match operation profile"},
      {"auth profile, its own bot", "other.helper", {{"bot", "helper"}},
       "other.helper/helper owner:other.helper"},
      {"unknown bot", std::nullopt, {{"bot", "ghost"}}, "NOT_FOUND: bot profile is not loaded"},
      {"unknown bot before the profile check", std::nullopt,
       {{"bot", "ghost"}, {"profile", "acme.reviewer"}}, "NOT_FOUND: bot profile is not loaded"},
      {"unknown profile", std::nullopt, {{"profile", "acme.absent"}},
       "NOT_FOUND: bot profile is not loaded"},
      {"profile without a registry bot", std::nullopt, {{"profile", "acme.worker"}},
       "acme.worker/worker owner:acme.worker"},
  };
  for (const Case& c : cases) {
    SocketRequest request = OwnerRequest(c.authProfile, c.params);
    EXPECT_EQ(Describe(messageMutationAuthority(*daemon_, request)), c.want) << c.name;
    EXPECT_EQ(Describe(messageListAuthority(*daemon_, request)), c.want) << c.name;
  }
}

// An owner authority carries an empty SessionHolder and none of the session's id, scope or
// generation.
TEST_F(AuthorityTest, OwnerAuthorityCarriesNoSessionFields) {
  auto authority = messageMutationAuthority(*daemon_, OwnerRequest(std::nullopt, {{"bot", "helper"}}));
  ASSERT_TRUE(authority) << Describe(authority);
  EXPECT_FALSE(authority->isSession());
  EXPECT_EQ(authority->SessionHolder, "");
  EXPECT_FALSE(authority->SessionID || authority->ScopeType || authority->ScopeID ||
               authority->Generation);
}

// No auth, an "internal" auth carrying a profile, and a session auth are all refused the same way,
// even with a valid bot named.
TEST_F(AuthorityTest, OwnerSelectionNeedsAnOwnerAuth) {
  SocketAuth internal;
  internal.Mode = "internal";
  internal.Profile = "acme.reviewer";
  for (const std::optional<SocketAuth>& auth :
       {std::optional<SocketAuth>(), std::optional<SocketAuth>(internal),
        SessionRequest(SortedJSON::object()).Auth}) {
    EXPECT_EQ(Describe(ownerSelectedAuthority(*daemon_, auth, SortedJSON{{"bot", "reviewer"}})),
              "FORBIDDEN: owner auth required");
  }
}

// The sender rule reads only from_bot and the auth's profile; the "to" entries play no part here.
// An unconfined owner may send as any loaded bot, and with neither a from_bot nor an auth profile
// there is no sender.
TEST_F(AuthorityTest, OwnerSenderRules) {
  struct Case {
    const char* name;
    std::optional<std::string> authProfile;
    SortedJSON params;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"from_bot of the auth profile", "acme.reviewer", {{"from_bot", "reviewer"}},
       "acme.reviewer/reviewer owner:acme.reviewer"},
      {"from_bot of another profile", "acme.reviewer", {{"from_bot", "helper"}},
       "FORBIDDEN: owner profile does not match sender"},
      {"from_bot without an auth profile", std::nullopt, {{"from_bot", "helper"}},
       "other.helper/helper owner:other.helper"},
      {"unknown from_bot", std::nullopt, {{"from_bot", "ghost"}}, "NOT_FOUND: bot profile is not loaded"},
      {"the auth profile's bot", "other.helper", {{"to", {"reviewer"}}},
       "other.helper/helper owner:other.helper"},
      {"a profile-only sender", "acme.worker", {{"to", {"reviewer"}}},
       "acme.worker/worker owner:acme.worker"},
      {"neither", std::nullopt, {{"to", {"reviewer"}}},
       "VALIDATION_ERROR: message operation requires a profile or bot"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(resolveSenderAuthority(*daemon_, OwnerRequest(c.authProfile, c.params,
                                                                    "messages.send"))),
              c.want)
        << c.name;
  }
}

TEST_F(AuthorityTest, SessionCallerActsOnlyAsItsOwnBot) {
  struct Case {
    const char* name;
    SortedJSON params;
    std::string want;
  };
  // A session's claim holder is "session:" followed by the session id and generation, joined by a
  // colon.
  const std::string own = std::string("acme.reviewer/reviewer session:") + kSessionID + ":" + kGeneration;
  const std::vector<Case> cases = {
      {"names its own bot and profile", {{"bot", "reviewer"}, {"profile", "acme.reviewer"}}, own},
      {"names nothing", SortedJSON::object(), own},
      {"names another bot", {{"bot", "helper"}}, "FORBIDDEN: session profile mismatch"},
      {"names its bot and another profile", {{"bot", "reviewer"}, {"profile", "other.helper"}},
       "FORBIDDEN: session profile mismatch"},
      {"names another profile", {{"profile", "acme.worker"}}, "FORBIDDEN: session profile mismatch"},
  };
  for (const Case& c : cases) {
    SocketRequest request = SessionRequest(c.params);
    EXPECT_EQ(Describe(messageMutationAuthority(*daemon_, request)), c.want) << c.name;
    EXPECT_EQ(Describe(messageListAuthority(*daemon_, request)), c.want) << c.name;
  }

  // Naming nothing, the session still gets an authority filled entirely from the verified record,
  // with its session holder equal to its claim holder.
  auto authority = messageMutationAuthority(*daemon_, SessionRequest(SortedJSON::object()));
  ASSERT_TRUE(authority);
  EXPECT_TRUE(authority->isSession());
  EXPECT_EQ(authority->SessionHolder, authority->ClaimHolder);
  EXPECT_EQ(authority->SessionID, std::optional<std::string>(kSessionID));
  EXPECT_EQ(authority->ScopeType, std::optional<std::string>("profile"));
  EXPECT_EQ(authority->ScopeID, std::optional<std::string>("acme.reviewer"));
  EXPECT_EQ(authority->Generation, std::optional<std::string>(kGeneration));
  EXPECT_EQ(authority->Session->SessionID, kSessionID);

  // A forged capability is refused by the authority rule itself, which verifies again without
  // relying on an earlier lock step.
  EXPECT_EQ(Describe(messageMutationAuthority(*daemon_, SessionRequest(SortedJSON::object(),
                                                                       "messages.ack", "forged"))),
            "FORBIDDEN: invalid session capability");
}

// A session may send only as its own bot: from_bot may name it or be left out, and the "to" list
// does not matter.
TEST_F(AuthorityTest, SessionSenderRules) {
  const std::string own = std::string("acme.reviewer/reviewer session:") + kSessionID + ":" + kGeneration;
  EXPECT_EQ(Describe(resolveSenderAuthority(*daemon_, SessionRequest({{"from_bot", "reviewer"}},
                                                                     "messages.send"))),
            own);
  EXPECT_EQ(Describe(resolveSenderAuthority(*daemon_, SessionRequest({{"to", {"helper"}}},
                                                                     "messages.send"))),
            own);
  EXPECT_EQ(Describe(resolveSenderAuthority(*daemon_, SessionRequest({{"from_bot", "helper"}},
                                                                     "messages.send"))),
            "FORBIDDEN: sender bot does not match session");
  EXPECT_EQ(Describe(resolveSenderAuthority(
                *daemon_, SessionRequest({{"from_bot", "reviewer"}}, "messages.send", "forged"))),
            "FORBIDDEN: invalid session capability");
}

// Owner with a profile only lists any bot (empty BotName); owner with a bot lists that bot; a
// session always lists its own bot. The limit defaults to 50 and 7.9 is read as 7.
TEST_F(AuthorityTest, ListFilter) {
  struct Case {
    const char* name;
    SocketRequest request;
    std::string profile;
    std::string bot;
    int64_t limit;
    std::string cursor;
  };
  const std::vector<Case> cases = {
      {"owner, profile only", OwnerRequest(std::nullopt, {{"profile", "acme.reviewer"}}),
       "acme.reviewer", "", 50, ""},
      {"owner, bot and limit", OwnerRequest(std::nullopt, {{"bot", "helper"}, {"limit", 7}}),
       "other.helper", "helper", 7, ""},
      {"owner, fractional limit and cursor",
       OwnerRequest("acme.reviewer", {{"limit", 7.9}, {"cursor", "msg_x"}}), "acme.reviewer", "", 7,
       "msg_x"},
      {"session without a bot", SessionRequest(SortedJSON::object()), "acme.reviewer", "reviewer",
       50, ""},
  };
  for (const Case& c : cases) {
    std::expected<MessageListFilter, SocketError> filter = messageListFilter(*daemon_, c.request);
    ASSERT_TRUE(filter) << c.name << ": " << filter.error().Message;
    EXPECT_EQ(filter->Profile, c.profile) << c.name;
    EXPECT_EQ(filter->BotName, c.bot) << c.name;
    EXPECT_EQ(filter->Limit, c.limit) << c.name;
    EXPECT_EQ(filter->Cursor, c.cursor) << c.name;
    // Every other field of the filter stays empty or false.
    EXPECT_TRUE(filter->State.empty() && filter->ClaimHolder.empty() && !filter->ActiveLeaseOnly &&
                filter->Kinds.empty())
        << c.name;
  }
  // A session naming another bot is refused before any filter is built.
  std::expected<MessageListFilter, SocketError> refused =
      messageListFilter(*daemon_, SessionRequest({{"bot", "helper"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message, "session profile mismatch");
}

// Five entries give three recipients: "helper" and "@other.helper" share a handle, as do
// "@reviewer" and "acme.reviewer", and "@acme.worker" resolves to the profile-only bot "worker",
// kept in order of first appearance.
TEST_F(AuthorityTest, RecipientsResolveOncePerHandleInOrder) {
  auto recipients = resolveRecipients(
      *daemon_, SortedJSON{"helper", "@reviewer", "acme.reviewer", "@other.helper", "@acme.worker"});
  ASSERT_TRUE(recipients) << recipients.error().Message;
  ASSERT_EQ(recipients->size(), 3u);
  EXPECT_EQ((*recipients)[0].Profile, "other.helper");
  EXPECT_EQ((*recipients)[0].BotName, "helper");
  EXPECT_EQ((*recipients)[1].Profile, "acme.reviewer");
  EXPECT_EQ((*recipients)[1].BotName, "reviewer");
  EXPECT_EQ((*recipients)[2].Profile, "acme.worker");
  EXPECT_EQ((*recipients)[2].BotName, "worker");

  // An unknown entry anywhere fails the whole list; a bare bot name is looked
  // up only as a registry bot, so a profile-only bot cannot be named that way.
  for (const SortedJSON& to : {SortedJSON{"helper", "ghost"}, SortedJSON{"@acme.absent", "helper"},
                               SortedJSON{"worker"}, SortedJSON{"helper", 7}}) {
    auto failed = resolveRecipients(*daemon_, to);
    ASSERT_FALSE(failed) << EncodeJSON(to);
    EXPECT_EQ(failed.error().Code, "NOT_FOUND");
    EXPECT_EQ(failed.error().Message, "bot profile is not loaded");
    EXPECT_FALSE(failed.error().Retryable);
  }
}

TEST_F(AuthorityTest, BotLookupsReturnCopies) {
  auto bot = botByProfile(*daemon_, "acme.reviewer");
  ASSERT_TRUE(bot);
  EXPECT_EQ(bot->Name, "reviewer");
  // Changing the returned entry leaves the registry's own entry untouched, as the lookup by name
  // then shows.
  bot->Handle = "changed";
  EXPECT_EQ(botByName(*daemon_, "reviewer")->Handle, "acme.reviewer");

  auto profileOnly = botByProfile(*daemon_, "acme.worker");
  ASSERT_TRUE(profileOnly);
  EXPECT_EQ(profileOnly->Name, "worker");
  // The profile-only bot has managed sessions disabled and no BrainRef.
  EXPECT_FALSE(profileOnly->ManagedSession.Enabled);
  EXPECT_FALSE(profileOnly->BrainRef);
  // A registry bot is found only under its own name.
  EXPECT_FALSE(botByName(*daemon_, "worker"));
}

// An owner request gets an unlock holding nothing, sessionMu stays free, calling the unlock is
// harmless, and the verifier is never called.
TEST_F(AuthorityTest, OwnerRequestTakesNoSessionLock) {
  auto unlock = lockSessionAuthIfNeeded(*daemon_, OwnerRequest("acme.reviewer", SortedJSON::object()));
  ASSERT_TRUE(unlock);
  EXPECT_FALSE(unlock->holdsLock());
  EXPECT_TRUE(SessionLockFree());
  (*unlock)();
  EXPECT_EQ(verifyCalls_, 0);
}

TEST_F(AuthorityTest, SessionLockIsReleasedOnEveryRefusal) {
  // A capability that does not verify.
  auto forged = lockSessionAuthIfNeeded(*daemon_, SessionRequest(SortedJSON::object(),
                                                                 "messages.list", "forged"));
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().Code, "FORBIDDEN");
  EXPECT_EQ(forged.error().Message, "invalid session capability");
  EXPECT_TRUE(SessionLockFree());

  // A verified alive session without a tmux session: the liveness sync marks
  // it stale and releases its claims, which fails here (no store is open);
  // that answer is passed on unchanged.
  auto live = lockSessionAuthIfNeeded(*daemon_, SessionRequest(SortedJSON::object()));
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().Code, "UPSTREAM_ERROR");
  EXPECT_EQ(live.error().Message, "message operation failed");
  EXPECT_TRUE(SessionLockFree());

  // A record the liveness check leaves alone but that is not alive.
  session_.State = "stale";
  auto stale = lockSessionAuthIfNeeded(*daemon_, SessionRequest(SortedJSON::object()));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Code, "FORBIDDEN");
  EXPECT_EQ(stale.error().Message, "invalid session capability");
  EXPECT_TRUE(SessionLockFree());
}

TEST_F(AuthorityTest, SessionAuthUnlockReleasesExactlyOnce) {
  {
    sessionAuthUnlock unlock(std::unique_lock<Mutex>(daemon_->sessions.mu()));
    EXPECT_TRUE(unlock.holdsLock());
    EXPECT_FALSE(SessionLockFree());
    // The moved-from guard holds nothing, so only the moved-to guard can release the lock.
    sessionAuthUnlock moved = std::move(unlock);
    EXPECT_FALSE(unlock.holdsLock());
    moved();
    EXPECT_TRUE(SessionLockFree());
    moved();  // a second call does nothing
    // Another holder takes the lock; the two guards going out of scope must
    // not release it.
    std::unique_lock<Mutex> other(daemon_->sessions.mu());
    {
      // This guard received an already released, reset lock, so its destructor must not unlock the
      // mutex that other now holds.
      sessionAuthUnlock spent = std::move(moved);
    }
    EXPECT_TRUE(other.owns_lock());
    other.unlock();
  }
  EXPECT_TRUE(SessionLockFree());
}

TEST_F(AuthorityTest, AuthorizeUsesTheDaemonsSessionVerifier) {
  // Every peer reports the daemon's expected uid, so only the capability decides the outcome.
  daemon_->peerCredentialFunc = [this](int) -> Result<PeerCredential> {
    return PeerCredential{daemon_->expectedUID, 0, 1};
  };
  // An empty optional means authorize accepted the request; the count proves it called the
  // daemon's verifier exactly once.
  EXPECT_FALSE(authorize(*daemon_, -1, SessionRequest(SortedJSON::object())));
  EXPECT_EQ(verifyCalls_, 1);
  std::optional<SocketError> refused =
      authorize(*daemon_, -1, SessionRequest(SortedJSON::object(), "messages.list", "forged"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Message, "invalid session capability");
}

// The owner's bot selection also bounds what a receive may touch: a message of
// another bot of the selected profile is refused when the request names a bot.
TEST_F(AuthorityTest, ReceiveNamingAnotherLoadedBotIsRefused) {
  // A store is opened so the receive reaches the message records.
  Result<std::unique_ptr<Store>> store = OpenStore(daemon_->paths);
  ASSERT_TRUE(store) << store.error().message();
  daemon_->messages.setStore(std::move(*store));

  // Sent while acme.worker had no registry bot: addressed to "worker".
  auto recipients = resolveRecipients(*daemon_, std::vector<std::string>{"acme.worker"});
  ASSERT_TRUE(recipients);
  LocalMessageSendRequest send;
  send.SenderProfile = "other.helper";
  send.SenderBot = "helper";
  send.Recipients = *recipients;
  send.BodyContent = "please look";
  send.Refs = SortedJSON::object();
  Result<LocalMessageSendResult> sent = InsertLocalMessages(*daemon_->messages.store(), send);
  ASSERT_TRUE(sent) << sent.error().message();
  const std::string id = sent->Messages.at(0).ID;
  ASSERT_EQ(sent->Messages.at(0).BotName, "worker");

  // Then the registry gains the bot "builder" for acme.worker.
  testing::WriteFileOrDie(
      kestrune_ + "/registry.json",
      R"({"bots":[)" + Bot("reviewer", "acme.reviewer", ProfilePath(vantle_, "acme.reviewer")) +
          "," + Bot("helper", "other.helper", ProfilePath(vantle_, "other.helper")) + "," +
          Bot("builder", "acme.worker", ProfilePath(vantle_, "acme.worker")) + "]}\n");
  // The reload must now load three bots, giving acme.worker the registry bot "builder".
  ASSERT_EQ(reloadProfiles(*daemon_, Context::Background(), "").BotsLoaded, 3);

  // "builder" selects the profile acme.worker, but the stored message belongs to "worker", so the
  // named bot bounds the receive and it is refused.
  auto otherBot = receiveMessage(
      *daemon_, OwnerRequest(std::nullopt, {{"message_id", id}, {"bot", "builder"}},
                             "messages.receive"));
  ASSERT_FALSE(otherBot);
  EXPECT_EQ(otherBot.error().Code, "FORBIDDEN");
  EXPECT_EQ(otherBot.error().Message, "message bot does not match selected bot");
  EXPECT_FALSE(otherBot.error().Retryable);

  // A bot of another profile selects that profile's inbox instead.
  auto crossProfile = receiveMessage(
      *daemon_, OwnerRequest(std::nullopt, {{"message_id", id}, {"bot", "helper"}},
                             "messages.receive"));
  ASSERT_FALSE(crossProfile);
  EXPECT_EQ(crossProfile.error().Code, "NOT_FOUND");
  EXPECT_EQ(crossProfile.error().Message, "message not found");

  // Without a bot the owner acts for the profile and may receive it.
  auto any = receiveMessage(*daemon_, OwnerRequest(std::nullopt, {{"message_id", id},
                                                                  {"profile", "acme.worker"}},
                                                   "messages.receive"));
  ASSERT_TRUE(any) << any.error().Message;
  EXPECT_EQ(any->Delivery.ClaimHolder, std::optional<std::string>("owner:acme.worker"));
}

}  // namespace authority_test
}  // namespace vantle::bus
