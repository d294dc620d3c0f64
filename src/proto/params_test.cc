/*
 * Table-driven tests that feed JSON params to each socket operation's decoder and check the
 * outcome, which is either success or one exact first error message, plus direct checks of the
 * shared value predicates. Each TEST builds Case rows from a base object edited by With and
 * Without and passes them to RunCases. RunCases sends every row through DecodeFor to the decoder
 * paired with its operation and compares only the resulting Status, never the decoded record. Many
 * rows carry two faults at once to pin down check order: the expected text belongs to the check
 * that must fire first.
 */
#include "proto/params.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/secret.h"

namespace vantle::bus {
namespace params_test {

// A profile handle of two dot-joined parts; the rows expect a single part such as "acme" to be
// refused as a profile, a scope id or a lookup key.
const std::string kProfile = "acme.helper";
// Ids of the forms the checks accept, sized so they pass; short variants such as "msg_short",
// "sess_x" and "gen_x" are expected to fail. kMessageID doubles as a wrong-prefix op_id and
// kSessionID as an accepted run_id.
const std::string kMessageID = "msg_" + std::string(20, 'c');
const std::string kOpID = "op_" + std::string(20, 'd');
const std::string kSessionID = "sess_" + std::string(20, 'a');
const std::string kGeneration = "gen_" + std::string(16, 'b');
// Keys of the operation id form that carry a credential-like token: an agent
// secret right after "op_", and a capability and a claim id further in.
const std::vector<std::string> kSecretOpIDs = {
    "op_" + BuildSecretPrefixes().agent_secret + std::string(20, 's'),
    "op_" + std::string(10, 'd') + "-cap_" + std::string(10, 'x'),
    "op_" + std::string(10, 'd') + "_clm_" + std::string(10, 'x'),
};

// Parses a raw JSON literal, so most params read as they would on the socket.
SortedJSON J(const std::string& text) { return SortedJSON::parse(text); }
// base is taken by value, so every call returns an edited copy and the shared base objects stay
// the same from row to row. Nesting calls adds several keys, and an existing key gets its value
// replaced.
SortedJSON With(SortedJSON base, const std::string& key, SortedJSON value) {
  base[key] = std::move(value);
  return base;
}
// A copy of base with key removed, used to make a required key absent while every other key stays
// valid.
SortedJSON Without(SortedJSON base, const std::string& key) {
  base.erase(key);
  return base;
}
// An array of n copies of each, used to land on count limits such as 50 against 51 recipients or
// 128 against 129 command elements.
SortedJSON Strings(size_t n, const std::string& each) {
  SortedJSON out = SortedJSON::array();
  for (size_t i = 0; i < n; ++i) out.push_back(each);
  return out;
}

// One table row: name and op label failures through SCOPED_TRACE, params reaches the decoder
// unchanged, and want is the exact message expected.
struct Case {
  std::string name;
  std::string op;
  SortedJSON params;
  std::string want;  // empty: valid
};

// The decoder of op (as the daemon's operation table pairs them), run for
// its outcome only.
Status DecodeFor(std::string_view op, const SortedJSON& params) {
  // A generic lambda, so one body serves every decoder's Result type. It keeps only the failure
  // and its error and drops the decoded record.
  auto run = [&](auto decoded) -> Status {
    if (!decoded) return Fail(decoded.error());
    return Ok();
  };
  // Each decoder runs with its default ParamCheck::kFull, so every row goes through the validation
  // path rather than the lenient read.
  if (op == "health") return run(decodeHealthParams(params));
  if (op == "reload-profiles") return run(decodeReloadProfilesParams(params));
  if (op == "messages.send") return run(decodeSendParams(params));
  if (op == "messages.wait") return run(decodeWaitParams(params));
  if (op == "messages.receive") return run(decodeReceiveParams(params));
  if (op == "messages.renew") return run(decodeRenewParams(params));
  if (op == "messages.ack") return run(decodeAckParams(params));
  if (op == "messages.release") return run(decodeReleaseParams(params));
  if (op == "activity.complete") return run(decodeActivityCompleteParams(params));
  if (op == "messages.list") return run(decodeListParams(params));
  if (op == "messages.sent") return run(decodeSentParams(params));
  if (op == "messages.repair") return run(decodeRepairParams(params));
  if (op == "sessions.register") return run(decodeSessionRegisterParams(params));
  if (op == "sessions.start") return run(decodeSessionStartParams(params));
  if (op == "sessions.stop") return run(decodeSessionStopParams(params));
  if (op == "sessions.reset-complete") return run(decodeSessionResetCompleteParams(params));
  if (op == "sessions.status") return run(decodeSessionLookupParams(params));
  if (op == "sessions.nudge") return run(decodeSessionNudgeParams(params));
  if (op == "runtime.start") return run(decodeRuntimeStartParams(params));
  if (op == "runtime.stop") return run(decodeRuntimeStopParams(params));
  // Both lookup operations share one decoder, so their rows must give identical outcomes.
  if (op == "runtime.status" || op == "runtime.list") return run(decodeRuntimeLookupParams(params));
  // Unknown operation names stop here in the helper and never reach a decoder; the "unknown
  // operation" row expects exactly this text.
  return Fail("invalid operation");
}

// Runs rows in order. A valid row that fails prints the decoder's message. An invalid row must
// fail, and then its message must match exactly.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Tags every expectation in this iteration with op and row name, since all rows share one code
    // path.
    SCOPED_TRACE(c.op + ": " + c.name);
    Status s = DecodeFor(c.op, c.params);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      // ASSERT returns from RunCases itself, so a wrongly accepted row skips the rest of this
      // table. That keeps s.error() from being read on a success.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.want);
    }
  }
}

TEST(ParamsTest, HealthAndReloadProfiles) {
  // Health refuses any key. reload-profiles takes only a "~", "~/..." or absolute path, refusing
  // null, empty, "~bob" forms and newlines. The length limit counts the leading slash: "/" plus
  // 4095 bytes is 4096 and passes, while "/" plus 4096 is 4097 and fails. A non-object params
  // fails as "invalid params".
  RunCases({
      {"empty", "health", J("{}"), ""},
      {"any key", "health", J(R"({"x":1})"), "unexpected param"},
      {"empty", "reload-profiles", J("{}"), ""},
      {"tilde", "reload-profiles", J(R"({"kestrune_home":"~"})"), ""},
      {"under tilde", "reload-profiles", J(R"({"kestrune_home":"~/k"})"), ""},
      {"absolute", "reload-profiles", J(R"({"kestrune_home":"/srv/k"})"), ""},
      {"relative", "reload-profiles", J(R"({"kestrune_home":"k"})"), "invalid kestrune_home"},
      {"other user", "reload-profiles", J(R"({"kestrune_home":"~bob/k"})"), "invalid kestrune_home"},
      {"empty path", "reload-profiles", J(R"({"kestrune_home":""})"), "invalid kestrune_home"},
      {"null", "reload-profiles", J(R"({"kestrune_home":null})"), "invalid kestrune_home"},
      {"newline", "reload-profiles", J(R"({"kestrune_home":"/a\nb"})"), "invalid kestrune_home"},
      {"4096 bytes", "reload-profiles",
       With(J("{}"), "kestrune_home", std::string("/").append(4095, 'a')), ""},
      {"4097 bytes", "reload-profiles",
       With(J("{}"), "kestrune_home", std::string("/").append(4096, 'a')), "invalid kestrune_home"},
      {"other key", "reload-profiles", J(R"({"kestrune_home":"~","home":"~"})"), "unexpected param"},
      {"not an object", "health", J("[]"), "invalid params"},
      {"unknown operation", "messages.delete", J("{}"), "invalid operation"},
  });
}

TEST(ParamsTest, Send) {
  // The smallest accepted send, with one recipient and a markdown body; each row edits a copy, so
  // each row shows the effect of one change.
  const SortedJSON base = J(R"({"to":["helper"],"body":{"format":"markdown","content":"hi"}})");
  // Builds a body with the format fixed to "markdown", so content rows vary only the content
  // value, including non-string values.
  auto body = [](SortedJSON content) {
    return SortedJSON{{"format", "markdown"}, {"content", std::move(content)}};
  };
  // Replaces refs on a copy of base with the parsed text.
  auto refs = [&base](const std::string& text) { return With(base, "refs", J(text)); };
  const std::string op = "messages.send";
  // The unknown-key check beats every value fault, and key names compare case-sensitively. Values
  // are then checked in order from_bot, to, body, refs. from_bot is 3 to 63 lowercase characters.
  // to takes 1 to 50 targets, each with at most one leading "@". Content may be empty or hold CR,
  // LF and NUL up to 1,000,000 bytes but no credential-like text. refs must be a flat object of
  // scalars with values up to 1024 bytes. thread_id may be null.
  RunCases({
      {"minimal", op, base, ""},
      {"everything", op,
       With(With(With(With(base, "from_bot", "sender"), "refs", J(R"({"doc":"abc"})")),
                 "idempotency_key", kOpID),
            "thread_id", "t-1"),
       ""},
      {"extra key wins over every fault", op, J(R"({"to":[],"bcc":["x"]})"), "unexpected param"},
      {"key case", op, With(base, "To", J(R"(["helper"])")), "unexpected param"},
      {"from_bot of two", op, With(base, "from_bot", "ab"), "invalid from_bot"},
      {"from_bot of three", op, With(base, "from_bot", "abc"), ""},
      {"from_bot of 63", op, With(base, "from_bot", std::string(63, 'a')), ""},
      {"from_bot of 64", op, With(base, "from_bot", std::string(64, 'a')), "invalid from_bot"},
      {"from_bot upper", op, With(base, "from_bot", "Sender"), "invalid from_bot"},
      {"from_bot null", op, With(base, "from_bot", nullptr), "invalid from_bot"},
      {"from_bot before to", op, With(Without(base, "to"), "from_bot", "x"), "invalid from_bot"},
      {"no to", op, Without(base, "to"), "invalid to"},
      {"to empty", op, With(base, "to", SortedJSON::array()), "invalid to"},
      {"to string", op, With(base, "to", "helper"), "invalid to"},
      {"to 50", op, With(base, "to", Strings(50, "helper")), ""},
      {"to 51", op, With(base, "to", Strings(51, "helper")), "invalid to"},
      {"to at bot", op, With(base, "to", J(R"(["@helper"])")), ""},
      {"to two ats", op, With(base, "to", J(R"(["@@helper"])")), "invalid to"},
      {"to profile", op, With(base, "to", J(R"(["@acme.helper","acme.helper"])")), ""},
      {"to short bot", op, With(base, "to", J(R"(["@ab"])")), "invalid to"},
      {"to number", op, With(base, "to", J(R"([5])")), "invalid to"},
      {"to before body", op, Without(With(base, "to", J("[]")), "body"), "invalid to"},
      {"no body", op, Without(base, "body"), "invalid body"},
      {"body string", op, With(base, "body", "hi"), "invalid body"},
      {"format case", op, With(base, "body", J(R"({"format":"Markdown","content":"hi"})")),
       "invalid body"},
      {"no format", op, With(base, "body", J(R"({"content":"hi"})")), "invalid body"},
      {"content empty", op, With(base, "body", body("")), ""},
      {"content controls", op, With(base, "body", body(std::string("a\r\nb\0c", 7))), ""},
      {"content 1000000", op, With(base, "body", body(std::string(1000000, 'x'))), ""},
      {"content 1000001", op, With(base, "body", body(std::string(1000001, 'x'))), "invalid body"},
      {"content secret", op, With(base, "body", body("use cap_abcdef please")), "invalid body"},
      {"content number", op, With(base, "body", body(5)), "invalid body"},
      {"body extra keys ignored", op,
       With(base, "body", J(R"({"format":"markdown","content":"hi","x":[1]})")), ""},
      {"refs empty", op, refs("{}"), ""},
      {"refs scalars", op, refs(R"({"a":null,"b":3.5,"c":true,"d":"x","e":7})"), ""},
      {"refs nested object", op, refs(R"({"a":{}})"), "invalid refs"},
      {"refs array value", op, refs(R"({"a":[]})"), "invalid refs"},
      {"refs array", op, refs("[]"), "invalid refs"},
      {"refs token", op, refs(R"({"token":"x"})"), "invalid refs"},
      {"refs ends in _token", op, refs(R"({"doc_token":"x"})"), "invalid refs"},
      {"refs token_ prefix", op, refs(R"({"token_id":"x"})"), "invalid refs"},
      {"refs tokenx", op, refs(R"({"tokenx":"x"})"), ""},
      {"refs xtoken", op, refs(R"({"xtoken":"x"})"), ""},
      {"refs credential key", op, refs(R"({"vlk_key":"x"})"), "invalid refs"},
      {"refs claim id", op, refs(R"({"claim_id":"x"})"), "invalid refs"},
      {"refs key form", op, refs(R"({"Doc":"x"})"), "invalid refs"},
      {"refs key digit first", op, refs(R"({"1doc":"x"})"), "invalid refs"},
      {"refs 1024", op, With(base, "refs", SortedJSON{{"a", std::string(1024, 'x')}}), ""},
      {"refs 1025", op, With(base, "refs", SortedJSON{{"a", std::string(1025, 'x')}}),
       "invalid refs"},
      {"refs nul", op, With(base, "refs", SortedJSON{{"a", std::string("a\0b", 3)}}),
       "invalid refs"},
      {"refs secret value", op, refs(R"({"a":"ntf_123"})"), "invalid refs"},
      {"idempotency_key bad", op, With(base, "idempotency_key", "op_short"),
       "invalid idempotency_key"},
      {"idempotency_key null", op, With(base, "idempotency_key", nullptr), "invalid idempotency_key"},
      {"idempotency_key secret", op, With(base, "idempotency_key", kSecretOpIDs[0]),
       "invalid idempotency_key"},
      {"idempotency_key capability", op, With(base, "idempotency_key", kSecretOpIDs[1]),
       "invalid idempotency_key"},
      {"idempotency_key claim id", op, With(base, "idempotency_key", kSecretOpIDs[2]),
       "invalid idempotency_key"},
      {"thread_id null", op, With(base, "thread_id", nullptr), ""},
      {"thread_id 256", op, With(base, "thread_id", std::string(256, 't')), ""},
      {"thread_id 257", op, With(base, "thread_id", std::string(257, 't')), "invalid thread_id"},
      {"thread_id newline", op, With(base, "thread_id", "a\nb"), "invalid thread_id"},
      {"thread_id secret", op, With(base, "thread_id", "cap_x"), "invalid thread_id"},
      {"thread_id number", op, With(base, "thread_id", 5), "invalid thread_id"},
  });
}

// messages.wait takes every key as optional; rows cover the selectors, timeout bounds, number
// types and kinds forms.
TEST(ParamsTest, Wait) {
  const std::string op = "messages.wait";
  // bot is checked before profile and timeout. timeout_ms is a whole number in [0, 86400000]:
  // 5000.0 passes as whole, while 1.5, true, "5" and null fail. kinds, when present, must be a
  // non-empty array of lowercase dotted names, never a bare string.
  RunCases({
      {"empty", op, J("{}"), ""},
      {"all", op,
       J(R"({"bot":"helper","profile":"acme.helper","timeout_ms":5000,"kinds":["message"]})"), ""},
      {"bad bot first", op, J(R"({"bot":"X","profile":"x","timeout_ms":-1})"), "invalid bot"},
      {"bad profile", op, J(R"({"profile":"acme"})"), "invalid profile"},
      {"timeout 0", op, J(R"({"timeout_ms":0})"), ""},
      {"timeout -1", op, J(R"({"timeout_ms":-1})"), "invalid timeout_ms"},
      {"timeout max", op, J(R"({"timeout_ms":86400000})"), ""},
      {"timeout over", op, J(R"({"timeout_ms":86400001})"), "invalid timeout_ms"},
      {"timeout fraction", op, J(R"({"timeout_ms":1.5})"), "invalid timeout_ms"},
      {"timeout whole double", op, With(J("{}"), "timeout_ms", 5000.0), ""},
      {"timeout bool", op, J(R"({"timeout_ms":true})"), "invalid timeout_ms"},
      {"timeout string", op, J(R"({"timeout_ms":"5"})"), "invalid timeout_ms"},
      {"timeout null", op, J(R"({"timeout_ms":null})"), "invalid timeout_ms"},
      {"kinds empty", op, J(R"({"kinds":[]})"), "invalid kinds"},
      {"kinds mention", op, J(R"({"kinds":["doc.mention","kestrune.task"]})"), ""},
      {"kinds case", op, J(R"({"kinds":["Doc.mention"]})"), "invalid kinds"},
      {"kinds string", op, J(R"({"kinds":"message"})"), "invalid kinds"},
      {"other key", op, J(R"({"limit":1})"), "unexpected param"},
  });
}

TEST(ParamsTest, MessageMutations) {
  // Only message_id, of the accepted id form; each operation adds its own extras on copies.
  const SortedJSON base = SortedJSON{{"message_id", kMessageID}};
  std::vector<Case> cases;
  // Rules shared by all five mutations: message_id is required, bot is checked before message_id
  // (a short bot with no id reports "invalid bot"), and key names compare case-sensitively.
  for (const char* op :
       {"messages.receive", "messages.renew", "messages.ack", "messages.release",
        "activity.complete"}) {
    cases.push_back({"minimal", op, base, ""});
    cases.push_back({"bot and profile", op,
                     With(With(base, "bot", "helper"), "profile", kProfile), ""});
    cases.push_back({"no message_id", op, J("{}"), "invalid message_id"});
    cases.push_back({"bad message_id", op, With(base, "message_id", "msg_short"),
                     "invalid message_id"});
    cases.push_back({"bot before message_id", op, J(R"({"bot":"ab"})"), "invalid bot"});
    cases.push_back({"key case", op, J(R"({"Message_id":"x"})"), "unexpected param"});
  }
  // Extras per operation: receive allows none, so op_id is an unexpected param. renew allows
  // lease_ttl_ms in [1000, 3600000], with whole doubles passing, and op_id, checking the lease
  // first. ack and activity.complete allow op_id only, and a message id there fails the op_id
  // form. release allows a reason of up to 512 bytes, not null and without CR.
  const std::vector<Case> specific = {
      {"op_id", "messages.receive", With(base, "op_id", kOpID), "unexpected param"},
      {"lease 999", "messages.renew", With(base, "lease_ttl_ms", 999), "invalid lease_ttl_ms"},
      {"lease 1000", "messages.renew", With(base, "lease_ttl_ms", 1000), ""},
      {"lease 1000.0", "messages.renew", With(base, "lease_ttl_ms", 1000.0), ""},
      {"lease 3600000", "messages.renew", With(base, "lease_ttl_ms", 3600000), ""},
      {"lease 3600001", "messages.renew", With(base, "lease_ttl_ms", 3600001),
       "invalid lease_ttl_ms"},
      {"lease null", "messages.renew", With(base, "lease_ttl_ms", nullptr), "invalid lease_ttl_ms"},
      {"lease before op_id", "messages.renew",
       With(With(base, "lease_ttl_ms", 1), "op_id", "bad"), "invalid lease_ttl_ms"},
      {"renew op_id", "messages.renew", With(base, "op_id", kOpID), ""},
      {"ack lease", "messages.ack", With(base, "lease_ttl_ms", 1000), "unexpected param"},
      {"ack op_id", "messages.ack", With(base, "op_id", kOpID), ""},
      {"ack bad op_id", "messages.ack", With(base, "op_id", kMessageID), "invalid op_id"},
      {"release reason", "messages.release", With(base, "reason", "done"), ""},
      {"release reason null", "messages.release", With(base, "reason", nullptr), "invalid reason"},
      {"release reason 512", "messages.release", With(base, "reason", std::string(512, 'r')), ""},
      {"release reason 513", "messages.release", With(base, "reason", std::string(513, 'r')),
       "invalid reason"},
      {"release reason CR", "messages.release", With(base, "reason", "a\rb"), "invalid reason"},
      {"activity op_id", "activity.complete", With(base, "op_id", kOpID), ""},
      {"activity reason", "activity.complete", With(base, "reason", "x"), "unexpected param"},
  };
  // The specific rows run after the shared ones, in one table.
  cases.insert(cases.end(), specific.begin(), specific.end());
  // receive is left out because it refuses op_id as an unexpected key before any value check. The
  // four operations that accept op_id must all refuse each credential-bearing id.
  for (const char* op : {"messages.renew", "messages.ack", "messages.release", "activity.complete"}) {
    for (const std::string& secret : kSecretOpIDs) {
      // The row name carries the id, so a failure shows which of the three forms got through.
      cases.push_back({"secret op_id " + secret, op, With(base, "op_id", secret), "invalid op_id"});
    }
  }
  RunCases(cases);
}

TEST(ParamsTest, ListAndSent) {
  // Both list operations share bot, limit and cursor rules, so the same rows run for each.
  std::vector<Case> cases;
  for (const char* op : {"messages.list", "messages.sent"}) {
    cases.push_back({"empty", op, J("{}"), ""});
    cases.push_back({"bot", op, J(R"({"bot":"helper","profile":"acme.helper"})"), ""});
    cases.push_back({"bad bot", op, J(R"({"bot":"-x"})"), "invalid bot"});
    // limit must be a whole number in [1, 200]. 0 and 201 fail; 2.5 also fails, although
    // limitFromParams alone would cut it to 2.
    cases.push_back({"limit 0", op, J(R"({"limit":0})"), "invalid limit"});
    cases.push_back({"limit 1", op, J(R"({"limit":1})"), ""});
    cases.push_back({"limit 200", op, J(R"({"limit":200})"), ""});
    cases.push_back({"limit 201", op, J(R"({"limit":201})"), "invalid limit"});
    cases.push_back({"limit 2.5", op, J(R"({"limit":2.5})"), "invalid limit"});
    cases.push_back({"cursor", op, J(R"({"cursor":"msg_abc:1.2-x"})"), ""});
    // cursor must be a non-empty run of 1 to 256 characters without spaces; letters, digits, "_",
    // ":", "." and "-" pass in the sample.
    cases.push_back({"cursor empty", op, J(R"({"cursor":""})"), "invalid cursor"});
    cases.push_back({"cursor space", op, J(R"({"cursor":"a b"})"), "invalid cursor"});
    cases.push_back({"cursor 256", op, With(J("{}"), "cursor", std::string(256, 'c')), ""});
    cases.push_back(
        {"cursor 257", op, With(J("{}"), "cursor", std::string(257, 'c')), "invalid cursor"});
    // With both limit and cursor bad, the limit is reported, so limit is checked first.
    cases.push_back({"limit before cursor", op, J(R"({"limit":0,"cursor":""})"), "invalid limit"});
  }
  // state is lowercase and list-only: on sent the key itself is unexpected. It is checked before
  // limit.
  const std::vector<Case> specific = {
      {"state", "messages.list", J(R"({"state":"acked"})"), ""},
      {"state unclaimed", "messages.list", J(R"({"state":"unclaimed"})"), ""},
      {"state case", "messages.list", J(R"({"state":"ACKED"})"), "invalid state"},
      {"state before limit", "messages.list", J(R"({"state":"x","limit":0})"), "invalid state"},
      {"sent state", "messages.sent", J(R"({"state":"acked"})"), "unexpected param"},
  };
  cases.insert(cases.end(), specific.begin(), specific.end());
  RunCases(cases);
}

TEST(ParamsTest, Repair) {
  const std::string op = "messages.repair";
  // dry_run is required and must be a boolean, so a string or null gets the same required-message
  // as absence, while false passes. With both ids bad, message_id is reported first, and op_id
  // refuses the credential-bearing form.
  RunCases({
      {"no dry_run", op, J("{}"), "repair requires dry_run"},
      {"dry_run string", op, J(R"({"dry_run":"true"})"), "repair requires dry_run"},
      {"dry_run null", op, J(R"({"dry_run":null})"), "repair requires dry_run"},
      {"dry_run false", op, J(R"({"dry_run":false})"), ""},
      {"with ids", op, With(With(J(R"({"dry_run":true})"), "message_id", kMessageID), "op_id", kOpID),
       ""},
      {"bad message_id", op, J(R"({"dry_run":true,"message_id":"m","op_id":"o"})"),
       "invalid message_id"},
      {"bad op_id", op, J(R"({"dry_run":true,"op_id":"o"})"), "invalid op_id"},
      {"secret op_id", op, With(J(R"({"dry_run":true})"), "op_id", kSecretOpIDs[0]),
       "invalid op_id"},
      {"other key", op, J(R"({"dry_run":true,"force":true})"), "unexpected param"},
  });
}

TEST(ParamsTest, SessionRegisterAndStart) {
  // The complete register request: a profile-scoped session whose scope_id equals its profile.
  const SortedJSON reg = SortedJSON{{"profile", kProfile},
                                    {"bot_name", "helper"},
                                    {"scope_type", "profile"},
                                    {"scope_id", kProfile}};
  const std::string r = "sessions.register";
  const std::string s = "sessions.start";
  const SortedJSON start = SortedJSON{{"profile", kProfile}};
  // Register requires profile, bot_name, scope_type and scope_id, accepts only the "profile" scope
  // (doc fails too), and requires scope_id to equal profile. For start, scope_type and scope_id
  // must come as a pair, each missing half reported under its own name. A profile scope also needs
  // a matching profile. The message scope is refused, profile is checked first, expected_runtime
  // is lowercase, and session_id is not a start key.
  RunCases({
      {"full", r, With(With(reg, "session_id", kSessionID), "generation", kGeneration), ""},
      {"no profile", r, Without(reg, "profile"), "invalid profile"},
      {"bad bot_name", r, With(reg, "bot_name", "x"), "invalid bot_name"},
      {"no scope_type", r, Without(reg, "scope_type"), "invalid scope_type"},
      {"scope doc", r, With(reg, "scope_type", "doc"), "invalid scope_type"},
      {"scope unknown", r, With(reg, "scope_type", "team"), "invalid scope_type"},
      {"no scope_id", r, Without(reg, "scope_id"), "invalid scope_id"},
      {"other scope_id", r, With(reg, "scope_id", "other.profile"), "invalid scope_id"},
      {"bad session_id", r, With(reg, "session_id", "sess_x"), "invalid session_id"},
      {"bad generation", r, With(reg, "generation", "gen_x"), "invalid generation"},
      {"bot key", r, With(reg, "bot", "helper"), "unexpected param"},

      {"empty", s, J("{}"), ""},
      {"bot and runtime", s, J(R"({"bot":"helper","expected_runtime":"codex"})"), ""},
      {"runtime case", s, J(R"({"expected_runtime":"Claude"})"), "invalid expected_runtime"},
      {"scope pair", s, With(With(start, "scope_type", "profile"), "scope_id", kProfile), ""},
      {"scope_type alone", s, With(start, "scope_type", "profile"), "invalid scope_id"},
      {"scope_id alone", s, With(start, "scope_id", kProfile), "invalid scope_type"},
      {"scope_id unequal", s,
       With(With(start, "scope_type", "profile"), "scope_id", "other.profile"), "invalid scope_id"},
      {"scope without profile", s,
       With(With(J("{}"), "scope_type", "profile"), "scope_id", kProfile), "invalid scope_id"},
      {"scope message", s, With(With(start, "scope_type", "message"), "scope_id", kMessageID),
       "invalid scope_type"},
      {"bad profile first", s,
       With(With(J(R"({"profile":"x"})"), "scope_type", "doc"), "scope_id", 1), "invalid profile"},
      {"session_id key", s, With(start, "session_id", kSessionID), "unexpected param"},
  });
}

TEST(ParamsTest, SessionStopResetStatusNudge) {
  // A valid session id shared by stop, reset-complete and status rows; nudge rows use a message id
  // instead.
  const SortedJSON sid = SortedJSON{{"session_id", kSessionID}};
  const SortedJSON nudge = SortedJSON{{"message_id", kMessageID}};
  // reason may be absent but not null or credential-like. session_id is checked before reason.
  // log_path must be absolute: unlike kestrune_home and cwd, "~/" is refused. Nudge requires
  // message_id but checks session_id first.
  RunCases({
      {"empty", "sessions.stop", J("{}"), ""},
      {"reason", "sessions.stop", With(sid, "reason", "bye"), ""},
      {"reason null", "sessions.stop", With(sid, "reason", nullptr), "invalid reason"},
      {"reason secret", "sessions.stop", With(sid, "reason", "clm_1"), "invalid reason"},
      {"bad session_id", "sessions.stop", J(R"({"session_id":"x","reason":null})"),
       "invalid session_id"},
      {"bad bot", "sessions.stop", J(R"({"bot":"b_c"})"), "invalid bot"},

      {"log_path", "sessions.reset-complete", With(sid, "log_path", "/var/log/x.log"), ""},
      {"log_path relative", "sessions.reset-complete", With(sid, "log_path", "x.log"),
       "invalid log_path"},
      {"log_path tilde", "sessions.reset-complete", With(sid, "log_path", "~/x.log"),
       "invalid log_path"},
      {"log_path null", "sessions.reset-complete", With(sid, "log_path", nullptr),
       "invalid log_path"},
      {"reason key", "sessions.reset-complete", With(sid, "reason", "x"), "unexpected param"},

      {"empty", "sessions.status", J("{}"), ""},
      {"session", "sessions.status", With(sid, "profile", kProfile), ""},
      {"bad session_id", "sessions.status", J(R"({"session_id":5})"), "invalid session_id"},
      {"message_id key", "sessions.status", nudge, "unexpected param"},

      {"message only", "sessions.nudge", nudge, ""},
      {"no message_id", "sessions.nudge", J(R"({"bot":"helper"})"), "invalid message_id"},
      {"session_id before message_id", "sessions.nudge", J(R"({"session_id":"x"})"),
       "invalid session_id"},
      {"reason key", "sessions.nudge", With(nudge, "reason", "x"), "unexpected param"},
  });
}

TEST(ParamsTest, Runtime) {
  // A minimal runtime.start: profile, a cwd under "~" and a two-element command.
  const SortedJSON base = SortedJSON{
      {"profile", kProfile}, {"cwd", "~/work"}, {"runtime_command", {"claude", "--resume"}}};
  const std::string op = "runtime.start";
  // cwd takes "~/" or absolute paths, while runtime_command_path refuses relative and empty
  // values. runtime_command is 1 to 128 non-empty strings of at most 4096 bytes, each free of
  // newlines and credential-like text. role is lowercase "main" or "task". runtime.stop requires a
  // run_id of the session id form, so "run_1" fails, and refuses profile.
  RunCases({
      {"minimal", op, base, ""},
      {"full", op, With(With(base, "runtime_command_path", "/usr/bin/claude"), "role", "task"), ""},
      {"no profile", op, Without(base, "profile"), "invalid profile"},
      {"no cwd", op, Without(base, "cwd"), "invalid cwd"},
      {"cwd relative", op, With(base, "cwd", "work"), "invalid cwd"},
      {"cwd absolute", op, With(base, "cwd", "/srv/work"), ""},
      {"no command", op, Without(base, "runtime_command"), "invalid runtime_command"},
      {"command empty", op, With(base, "runtime_command", SortedJSON::array()),
       "invalid runtime_command"},
      {"empty element", op, With(base, "runtime_command", {"claude", ""}),
       "invalid runtime_command"},
      {"command 128", op, With(base, "runtime_command", Strings(128, "x")), ""},
      {"command 129", op, With(base, "runtime_command", Strings(129, "x")),
       "invalid runtime_command"},
      {"element 4096", op, With(base, "runtime_command", Strings(1, std::string(4096, 'x'))), ""},
      {"element 4097", op, With(base, "runtime_command", Strings(1, std::string(4097, 'x'))),
       "invalid runtime_command"},
      {"element newline", op, With(base, "runtime_command", {"a\nb"}), "invalid runtime_command"},
      {"element secret", op, With(base, "runtime_command", {"--key=vas_abc"}),
       "invalid runtime_command"},
      {"element number", op, With(base, "runtime_command", {1}), "invalid runtime_command"},
      {"command path relative", op, With(base, "runtime_command_path", "bin/claude"),
       "invalid runtime_command_path"},
      {"command path empty", op, With(base, "runtime_command_path", ""),
       "invalid runtime_command_path"},
      {"role case", op, With(base, "role", "Main"), "invalid role"},
      {"role main", op, With(base, "role", "main"), ""},
      {"other key", op, With(base, "env", J("{}")), "unexpected param"},

      {"run_id", "runtime.stop", SortedJSON{{"run_id", kSessionID}}, ""},
      {"no run_id", "runtime.stop", J("{}"), "invalid run_id"},
      {"bad run_id", "runtime.stop", J(R"({"run_id":"run_1"})"), "invalid run_id"},
      {"profile key", "runtime.stop", SortedJSON{{"run_id", kSessionID}, {"profile", kProfile}},
       "unexpected param"},
  });
  // status and list take the same single required profile and refuse any other key.
  for (const char* lookup : {"runtime.status", "runtime.list"}) {
    RunCases({
        {"profile", lookup, SortedJSON{{"profile", kProfile}}, ""},
        {"no profile", lookup, J("{}"), "invalid profile"},
        {"bad profile", lookup, J(R"({"profile":"acme"})"), "invalid profile"},
        {"bot key", lookup, J(R"({"profile":"acme.helper","bot":"helper"})"), "unexpected param"},
    });
  }
}

TEST(ParamsTest, NumberInRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct NumberCase {
    const char* name;
    SortedJSON value;
    bool want;
  };
  // Checked against the range [0, 10]. -0.0 counts as whole and within range. NaN, infinity and
  // 1e19, which is past the int64 maximum of about 9.22e18, fail, and so does the largest uint64.
  // Booleans, strings and null fail whatever their meaning.
  const NumberCase cases[] = {
      {"integer", SortedJSON(5), true},
      {"unsigned", SortedJSON(5u), true},
      {"whole double", SortedJSON(5.0), true},
      {"negative zero", SortedJSON(-0.0), true},
      {"fraction", SortedJSON(5.5), false},
      {"below", SortedJSON(-1), false},
      {"above", SortedJSON(11.0), false},
      {"nan", SortedJSON(nan), false},
      {"infinity", SortedJSON(inf), false},
      {"beyond int64", SortedJSON(1e19), false},
      {"huge unsigned", SortedJSON(std::numeric_limits<uint64_t>::max()), false},
      {"bool", SortedJSON(true), false},
      {"string", SortedJSON("5"), false},
      {"null", SortedJSON(nullptr), false},
  };
  for (const NumberCase& c : cases) {
    EXPECT_EQ(isNumberInRange(c.value, 0, 10), c.want) << c.name;
  }
  // -2^63 is exact as a double and equals INT64_MIN, so it is whole and in range.
  EXPECT_TRUE(isNumberInRange(SortedJSON(-9223372036854775808.0), INT64_MIN, 0));
  // 2^63 is one past INT64_MAX and must fail even against the widest range, although INT64_MAX
  // converted to double also gives 2^63.
  EXPECT_FALSE(isNumberInRange(SortedJSON(9223372036854775808.0), 0, INT64_MAX));
}

TEST(ParamsTest, ScopeIDs) {
  struct ScopeCase {
    std::string type;
    std::string id;
    bool want;
  };
  // doc ids are lowercase and longer than two characters. message and profile ids follow their own
  // forms. An unknown or empty scope type fails for any id.
  const ScopeCase cases[] = {
      {"doc", "abc123", true},        {"doc", "ab", false},
      {"doc", "Abc123", false},       {"message", kMessageID, true},
      {"message", "msg_x", false},    {"profile", kProfile, true},
      {"profile", "acme", false},     {"team", "abc123", false},
      {"", "", false},
  };
  for (const ScopeCase& c : cases) {
    EXPECT_EQ(isSafeScopeID(c.type, c.id), c.want) << c.type << " " << c.id;
  }
}

TEST(ParamsTest, RecipientTargetsAndRefs) {
  // A bare "@", an empty string, a trailing newline and a non-string are all refused as targets.
  EXPECT_TRUE(isSafeRecipientTarget(SortedJSON("helper")));
  EXPECT_TRUE(isSafeRecipientTarget(SortedJSON("@acme.helper")));
  EXPECT_FALSE(isSafeRecipientTarget(SortedJSON("@")));
  EXPECT_FALSE(isSafeRecipientTarget(SortedJSON("")));
  EXPECT_FALSE(isSafeRecipientTarget(SortedJSON("helper\n")));
  EXPECT_FALSE(isSafeRecipientTarget(SortedJSON(nullptr)));

  // refs must be an object, and null is not one. Keys of up to 64 characters pass and 65 fail. A
  // credential word as an underscore-separated part, as in "my_secret_ref", fails, while the same
  // letters inside one longer word, as in "secretary", pass.
  EXPECT_TRUE(isSafeRefs(SortedJSON::object()));
  EXPECT_FALSE(isSafeRefs(SortedJSON(nullptr)));
  EXPECT_FALSE(isSafeRefs(SortedJSON{{"TOKEN_x", 1}}));  // upper case fails the key form
  EXPECT_FALSE(isSafeRefs(SortedJSON{{"my_secret_ref", 1}}));
  EXPECT_TRUE(isSafeRefs(SortedJSON{{"secretary", 1}}));
  EXPECT_TRUE(isSafeRefs(SortedJSON{{std::string(64, 'a'), 1}}));
  EXPECT_FALSE(isSafeRefs(SortedJSON{{std::string(65, 'a'), 1}}));
}

}  // namespace params_test
}  // namespace vantle::bus
