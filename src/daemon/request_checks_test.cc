/*
 * Pins down how daemon socket request lines are decoded, checked and encoded, and how answers are
 * encoded and decoded, using table-driven gtest cases. A client line first goes through
 * SocketRequest::UnmarshalJSON, which only rejects malformed or non-object JSON.
 * validateSocketEnvelopeForAuth then checks id, operation and auth fields.
 * validateAndDecodeSocketRequest adds params decoding and per-operation scope rules. The cases fix
 * the order of these checks, since the first failing check decides the reported message. The
 * string constants and builders below keep each line small and let a case change a single field.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "daemon/operations.h"
#include "proto/protocol.h"

namespace vantle::bus {
namespace request_checks_test {

// "cap_" plus 20 characters makes 24, above the 20-character minimum that the owner capability
// cases show is accepted.
const std::string kOwnerCap = "cap_" + std::string(20, 'o');  // 24 bytes
const std::string kSessionCap = "cap_" + std::string(20, 's');
const std::string kProfile = "acme.helper";
const std::string kSessionID = "sess_" + std::string(20, 'a');
const std::string kGeneration = "gen_" + std::string(16, 'b');
const std::string kMessageID = "msg_" + std::string(20, 'c');

// extra is spliced in raw just before the closing brace, so it has to begin with a comma; an empty
// default yields an owner auth with only mode and capability.
std::string OwnerAuth(const std::string& extra = "") {
  return R"({"mode":"owner","capability":")" + kOwnerCap + "\"" + extra + "}";
}
std::string OwnerAuthWithProfile() { return OwnerAuth(R"(,"profile":")" + kProfile + "\""); }
// Carries all four session fields, which the envelope cases show a session auth needs before it
// passes.
std::string SessionAuth() {
  return R"({"mode":"session","capability":")" + kSessionCap + R"(","profile":")" + kProfile +
         R"(","session_id":")" + kSessionID + R"(","session_generation":")" + kGeneration + "\"}";
}
// A request line; auth is raw JSON text or empty for no "auth" key.
std::string Line(const std::string& op, const std::string& auth, const std::string& params,
                 const std::string& id = "\"req_abc\"") {
  // id is inserted as raw JSON text, so a case can pass a number such as "42" to get a non-string
  // id; the default is a quoted string.
  std::string line = R"({"id":)" + id + R"(,"op":")" + op + "\"";
  // An empty argument drops the key altogether, which keeps "no auth key" apart from "auth":null;
  // the two lead to different outcomes for health.
  if (!auth.empty()) line += R"(,"auth":)" + auth;
  if (!params.empty()) line += R"(,"params":)" + params;
  // The newline matches what a client writes, and decoding accepts it as trailing whitespace.
  return line + "}\n";
}

// Collecting names into a set also folds any repeated name, so the count of 22 holds only if every
// table entry has a distinct name.
TEST(SocketOperationsTest, TableAndSessionOperations) {
  std::set<std::string_view> names;
  for (const SocketOperation& entry : socketOperationTable()) names.insert(entry.info.name);
  EXPECT_EQ(names.size(), 22u);
  // Both lambdas go through lookupSocketOperation, so the table and the lookup are checked against
  // each other rather than separately.
  auto isSocketOperation = [](std::string_view op) { return lookupSocketOperation(op) != nullptr; };
  auto sessionAuthAllowedForOperation = [](std::string_view op) {
    const SocketOperationInfo* info = lookupSocketOperation(op);
    return info != nullptr && info->caller == SocketCaller::kOwnerOrSession;
  };
  for (std::string_view op : names) EXPECT_TRUE(isSocketOperation(op)) << op;
  EXPECT_FALSE(isSocketOperation(""));
  EXPECT_FALSE(isSocketOperation("Health"));
  // Lookup is exact: a trailing space, as here, or a capital letter, as in "Health", does not
  // match.
  EXPECT_FALSE(isSocketOperation("messages.send "));

  // Exactly these twelve operations may be called with session auth; every other table entry
  // accepts owner auth only.
  const std::set<std::string_view> session = {
      "messages.send", "messages.wait",           "messages.receive",  "messages.renew",
      "messages.ack",  "messages.release",        "activity.complete", "messages.list",
      "sessions.stop", "sessions.reset-complete", "sessions.status",   "sessions.nudge"};
  // Runs in both directions, so an operation wrongly added to or left out of kOwnerOrSession fails
  // here.
  for (std::string_view op : names) {
    EXPECT_EQ(sessionAuthAllowedForOperation(op), session.count(op) == 1) << op;
  }
  EXPECT_FALSE(sessionAuthAllowedForOperation("bogus"));
}

TEST(SocketRequestTest, DecodeLine) {
  struct Case {
    const char* name;
    std::string line;
    bool ok;
    std::string id = "";
    std::string op = "";
    bool authPresent = false;
    bool hasAuth = false;
    bool hasRawParams = false;
  };
  // Only malformed text or a top-level value that is not an object fails decoding; fields of the
  // wrong type are silently left at their defaults, so "id":42 gives an empty ID, and validation
  // later rejects that.
  const Case cases[] = {
      {"not json", "nope\n", false},
      {"array", "[]\n", false},
      {"string", "\"x\"", false},
      {"trailing data", "{} {}", false},
      {"empty object", "{}\n", true, "", "", false, false, false},
      {"numeric id", R"({"id":42,"op":"health","params":{}})", true, "", "health", false, false,
       true},
      {"numeric op", R"({"id":"req_a","op":7})", true, "req_a", "", false, false, false},
      {"last duplicate wins", R"({"id":"req_a","id":"req_b","op":"x"})", true, "req_b", "x", false,
       false, false},
      {"auth null", R"({"auth":null})", true, "", "", true, false, false},
      {"auth string", R"({"auth":"owner"})", true, "", "", true, false, false},
      {"auth array", R"({"auth":[]})", true, "", "", true, false, false},
      {"auth object", R"({"auth":{}})", true, "", "", true, true, false},
      {"params null", R"({"params":null})", true, "", "", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SocketRequest> req = SocketRequest::UnmarshalJSON(c.line);
    ASSERT_EQ(req.has_value(), c.ok);
    if (!c.ok) {
      // Every decode failure reports the same message, whatever went wrong in the text.
      EXPECT_EQ(req.error().message(), "invalid json");
      continue;
    }
    EXPECT_EQ(req->ID, c.id);
    EXPECT_EQ(req->Op, c.op);
    // authPresent records the key itself, whatever its type, while Auth is filled only for an
    // object; rawParams is kept even for null, so null and absent params remain distinguishable.
    EXPECT_EQ(req->authPresent, c.authPresent);
    EXPECT_EQ(req->Auth.has_value(), c.hasAuth);
    EXPECT_EQ(req->rawParams.has_value(), c.hasRawParams);
    // Decoding never fills Params; only decodeSocketParams does, once rawParams has been checked
    // to be an object.
    EXPECT_FALSE(req->Params.has_value());
  }
}

// The presence flags separate an explicit null from an absent key: profile is present but empty,
// session_id is present with a value, and session_generation is simply absent.
TEST(SocketRequestTest, DecodeAuthFieldsAndPresence) {
  Result<SocketRequest> req = SocketRequest::UnmarshalJSON(
      R"({"auth":{"mode":"owner","capability":"c","profile":null,"session_id":"s","x":[1]}})");
  ASSERT_TRUE(req);
  ASSERT_TRUE(req->Auth);
  EXPECT_EQ(req->Auth->Mode, "owner");
  EXPECT_EQ(req->Auth->Capability, "c");
  EXPECT_TRUE(req->Auth->profilePresent);
  EXPECT_FALSE(req->Auth->Profile);
  EXPECT_TRUE(req->Auth->sessionIDPresent);
  EXPECT_EQ(req->Auth->SessionID, "s");
  EXPECT_FALSE(req->Auth->sessionGenerationPresent);

  // A field of the wrong type empties the whole auth, flags included.
  req = SocketRequest::UnmarshalJSON(
      R"({"auth":{"mode":"owner","capability":"c","profile":null,"session_generation":5}})");
  ASSERT_TRUE(req);
  ASSERT_TRUE(req->Auth);
  // An emptied Mode is what the envelope check later reports as "invalid auth mode", as the "field
  // wrong type" case below shows.
  EXPECT_EQ(req->Auth->Mode, "");
  EXPECT_EQ(req->Auth->Capability, "");
  EXPECT_FALSE(req->Auth->profilePresent);
  EXPECT_FALSE(req->Auth->sessionGenerationPresent);
}

// Every number in request params is turned into a double, including a twenty-digit integer, so
// later code can read all of them the same way.
TEST(SocketRequestTest, NumbersBecomeDoubles) {
  Result<SocketRequest> req =
      SocketRequest::UnmarshalJSON(R"({"params":{"a":5,"b":-3,"c":18446744073709551615,"d":[7]}})");
  ASSERT_TRUE(req);
  ASSERT_TRUE(req->rawParams);
  const SortedJSON& p = *req->rawParams;
  EXPECT_TRUE(p["a"].is_number_float());
  EXPECT_EQ(p["a"].get<double>(), 5.0);
  EXPECT_TRUE(p["b"].is_number_float());
  EXPECT_TRUE(p["c"].is_number_float());
  EXPECT_TRUE(p["d"][0].is_number_float());

  // At any depth, in arrays and objects alike; strings and booleans stay.
  req = SocketRequest::UnmarshalJSON(R"({"params":{"e":{"f":[{"g":1,"h":[2,[-0,"3",true]]}]}}})");
  ASSERT_TRUE(req);
  const SortedJSON& h = (*req->rawParams)["e"]["f"][0]["h"];
  EXPECT_TRUE((*req->rawParams)["e"]["f"][0]["g"].is_number_float());
  EXPECT_TRUE(h[0].is_number_float());
  EXPECT_TRUE(h[1][0].is_number_float());
  // -0 keeps its sign after conversion to double.
  EXPECT_TRUE(std::signbit(h[1][0].get<double>()));
  EXPECT_TRUE(h[1][1].is_string());
  EXPECT_TRUE(h[1][2].is_boolean());

  // Answers keep their integers.
  Result<SocketResponse> answer =
      SocketResponse::UnmarshalJSON(R"({"id":"req_a","ok":true,"result":{"n":[5,{"m":6}]}})");
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->Result);
  EXPECT_TRUE((*answer->Result)["n"][0].is_number_integer());
  EXPECT_TRUE((*answer->Result)["n"][1]["m"].is_number_integer());
}

// Taken together, the cases set the bound at 512 nesting levels, counting the line's own object: 1
// + 1 + 510 = 512 passes, while 1 + 1 + 511 = 513 fails.
TEST(SocketRequestTest, NestingDepthIsBounded) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The line's object is one level, "params" another: 510 arrays fit.
  std::string ok = R"({"id":"req_a","op":"health","params":{"x":)" + nested(510) + "}}";
  Result<SocketRequest> req = SocketRequest::UnmarshalJSON(ok);
  ASSERT_TRUE(req);
  // Copied and judged without trouble at the limit.
  Result<SocketRequest> checked = validateAndDecodeSocketRequest(*req, lookupSocketOperation);
  ASSERT_FALSE(checked);
  // health takes no params, so the nested "x" key is rejected, but only after validation has
  // walked the whole depth without failing.
  EXPECT_EQ(checked.error().message(), "unexpected param");

  Result<SocketRequest> copy = *req;
  // The re-encoded copy matches the input byte for byte in length, because the input has no
  // whitespace and its keys are already in encoding order.
  EXPECT_EQ(EncodeSocketRequest(*copy).size(), ok.size());

  std::string deep = R"({"id":"req_a","op":"health","params":{"x":)" + nested(511) + "}}";
  EXPECT_FALSE(SocketRequest::UnmarshalJSON(deep));
  // Far deeper than any stack could recurse through.
  std::string huge = R"({"params":)" + nested(400000) + "}";
  EXPECT_FALSE(SocketRequest::UnmarshalJSON(huge));

  // Answers read by the command line have the same bound: the line's object
  // and 511 arrays fit, one more does not.
  EXPECT_TRUE(SocketResponse::UnmarshalJSON(R"({"ok":true,"result":)" + nested(511) + "}"));
  EXPECT_FALSE(SocketResponse::UnmarshalJSON(R"({"ok":true,"result":)" + nested(512) + "}"));
  EXPECT_FALSE(SocketResponse::UnmarshalJSON(R"({"ok":true,"result":)" + nested(400000) + "}"));
}

// Each case gives the exact first error, so reordering the checks inside
// validateSocketEnvelopeForAuth changes which message a case produces.
TEST(SocketEnvelopeTest, ChecksAndTexts) {
  struct Case {
    const char* name;
    std::string line;
    std::string want;  // empty: passes
  };
  // Between the quotes, "req_" plus 116 characters is 120, which passes; 121 fails.
  const std::string id116 = "\"req_" + std::string(116, 'x') + "\"";
  const std::string id117 = "\"req_" + std::string(117, 'x') + "\"";
  // The lengths are 4 + 15 = 19, which is rejected, and 4 + 16 = 20, which is accepted, so owner
  // capabilities need at least 20 characters.
  const std::string cap19 = "cap_" + std::string(15, 'o');
  const std::string cap20 = "cap_" + std::string(16, 'o');
  auto owner = [](const std::string& cap, const std::string& extra) {
    return R"({"mode":"owner","capability":")" + cap + "\"" + extra + "}";
  };
  auto session = [](const std::string& fields) {
    return R"({"mode":"session","capability":")" + kSessionCap + "\"" + fields + "}";
  };
  const std::string prof = R"(,"profile":")" + kProfile + "\"";
  const std::string sid = R"(,"session_id":")" + kSessionID + "\"";
  const std::string gen = R"(,"session_generation":")" + kGeneration + "\"";
  // The cases fix this order: id first, even for an unknown op; then op; then auth presence; then
  // mode; then capability before any session-field or profile check; and for session auth, id
  // before generation.
  const Case cases[] = {
      {"numeric id", Line("health", "", "{}", "42"), "invalid request id"},
      {"missing id", R"({"op":"health","params":{}})", "invalid request id"},
      {"id of 117", Line("health", "", "{}", id117), "invalid request id"},
      {"id of 116", Line("health", "", "{}", id116), ""},
      {"underscore in id", Line("health", "", "{}", "\"req_a_b\""), "invalid request id"},
      {"unknown op, bad id", Line("nope", "", "{}", "1"), "invalid request id"},
      {"unknown op", Line("nope", "", "{}"), "invalid operation"},
      {"op case", Line("Health", "", "{}"), "invalid operation"},
      {"health", Line("health", "", "{}"), ""},
      {"health auth null", Line("health", "null", "{}"), "health must not include auth"},
      {"health auth string", Line("health", "\"owner\"", "{}"), "health must not include auth"},
      {"health auth object", Line("health", OwnerAuth(), "{}"), "health must not include auth"},
      {"no auth", Line("messages.list", "", "{}"), "missing auth"},
      {"auth null", Line("messages.list", "null", "{}"), "missing auth"},
      {"auth string", Line("messages.list", "\"owner\"", "{}"), "missing auth"},
      {"mode number", Line("messages.list", R"({"mode":1})", "{}"), "invalid auth mode"},
      {"mode empty", Line("messages.list", "{}", "{}"), "invalid auth mode"},
      {"mode case", Line("messages.list", R"({"mode":"Owner"})", "{}"), "invalid auth mode"},
      {"field wrong type", Line("messages.list", owner(kOwnerCap, R"(,"profile":5)"), "{}"),
       "invalid auth mode"},
      {"owner cap 19", Line("messages.list", owner(cap19, ""), "{}"), "invalid owner capability"},
      {"owner cap 20", Line("messages.list", owner(cap20, ""), "{}"), ""},
      {"owner cap before session fields",
       Line("messages.list", owner(cap19, R"(,"session_id":null)"), "{}"),
       "invalid owner capability"},
      {"owner session_id null",
       Line("messages.list", owner(kOwnerCap, R"(,"session_id":null)"), "{}"),
       "owner auth must not include session fields"},
      {"owner generation", Line("messages.list", owner(kOwnerCap, gen), "{}"),
       "owner auth must not include session fields"},
      {"owner profile null", Line("messages.list", owner(kOwnerCap, R"(,"profile":null)"), "{}"),
       "invalid owner profile"},
      {"owner profile bad", Line("messages.list", owner(kOwnerCap, R"(,"profile":"Acme.x")"), "{}"),
       "invalid owner profile"},
      {"owner profile", Line("messages.list", owner(kOwnerCap, prof), "{}"), ""},
      {"session cap short",
       Line("messages.list",
            R"({"mode":"session","capability":")" + cap19 + "\"" + prof + sid + gen + "}", "{}"),
       "invalid session capability"},
      {"session no profile", Line("messages.list", session(sid + gen), "{}"),
       "invalid session profile"},
      {"session profile null",
       Line("messages.list", session(R"(,"profile":null)" + sid + gen), "{}"),
       "invalid session profile"},
      {"session bad id",
       Line("messages.list", session(prof + R"(,"session_id":"sess_x")" + gen), "{}"),
       "invalid session id"},
      {"session no generation", Line("messages.list", session(prof + sid), "{}"),
       "invalid session generation"},
      {"session no id nor generation", Line("messages.list", session(prof), "{}"),
       "invalid session id"},
      {"session", Line("messages.list", SessionAuth(), "{}"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SocketRequest> req = SocketRequest::UnmarshalJSON(c.line);
    ASSERT_TRUE(req);
    Status s = validateSocketEnvelopeForAuth(*req, lookupSocketOperation);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << s.error().message();
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
    SocketError e = validationSocketError(s.error());
    // Only the missing-auth failure maps to UNAUTHORIZED; every other envelope failure is
    // VALIDATION_ERROR, and none of them is retryable.
    EXPECT_EQ(e.Code, c.want == "missing auth" ? "UNAUTHORIZED" : "VALIDATION_ERROR");
    EXPECT_EQ(e.Message, c.want);
    EXPECT_FALSE(e.Retryable);
  }
}

// Callers can recognize missing auth through Is against errMissingAuth() instead of comparing
// message text, and the error already carries its code before any mapping.
TEST(SocketEnvelopeTest, MissingAuthIsTheSentinel) {
  Result<SocketRequest> req = SocketRequest::UnmarshalJSON(Line("messages.list", "null", "{}"));
  ASSERT_TRUE(req);
  Status s = validateSocketEnvelopeForAuth(*req, lookupSocketOperation);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(errMissingAuth()));
  EXPECT_EQ(s.error().code(), "UNAUTHORIZED");
}

TEST(SocketParamsDecodeTest, RawParamsMustBeAnObject) {
  struct Case {
    const char* name;
    std::string params;  // raw text; empty: no "params" key
    std::string want;
  };
  // Params have to be a JSON object; a missing key fails just like null, and health then rejects
  // any key at all.
  const Case cases[] = {
      {"empty object", "{}", ""},
      {"array", "[]", "invalid params"},
      {"null", "null", "invalid params"},
      {"missing", "", "invalid params"},
      {"string", "\"x\"", "invalid params"},
      {"number", "1", "invalid params"},
      {"bool", "true", "invalid params"},
      {"extra key", R"({"x":1})", "unexpected param"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SocketRequest> req = SocketRequest::UnmarshalJSON(Line("health", "", c.params));
    ASSERT_TRUE(req);
    Result<SocketRequest> out = validateAndDecodeSocketRequest(*req, lookupSocketOperation);
    if (c.want.empty()) {
      ASSERT_TRUE(out) << out.error().message();
      ASSERT_TRUE(out->Params);
      EXPECT_TRUE(out->Params->is_object());
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.want);
  }

  // Without rawParams, a request that already holds a table passes unchanged.
  SocketRequest built;
  built.Params = SortedJSON{{"k", "v"}};
  Result<SocketRequest> kept = decodeSocketParams(built);
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept->Params)["k"], "v");
  EXPECT_EQ(decodeSocketParams(SocketRequest{}).error().message(), "invalid params");
}

TEST(SocketScopeTest, ChecksAfterParams) {
  struct Case {
    const char* name;
    std::string line;
    std::string want;
  };
  const std::string msg = R"("message_id":")" + kMessageID + "\"";
  const std::string profParam = R"("profile":")" + kProfile + "\"";
  const std::string otherProfile = R"("profile":"other.profile")";
  // The cases fix that session auth is refused for owner-only ops, and that activity.complete and
  // runtime.status require the owner auth profile to equal the params profile. Owner nudge and
  // stop need a bot or session_id selector, while session auth supplies its own. Envelope and
  // params errors come before scope errors.
  const Case cases[] = {
      {"session sent", Line("messages.sent", SessionAuth(), "{}"),
       "session auth is not allowed for this operation"},
      {"session runtime.list", Line("runtime.list", SessionAuth(), "{" + profParam + "}"),
       "session auth is not allowed for this operation"},
      {"session list", Line("messages.list", SessionAuth(), "{}"), ""},
      {"activity without auth profile",
       Line("activity.complete", OwnerAuth(), "{" + msg + "," + profParam + "}"),
       "owner profile does not match activity profile"},
      {"activity without params profile",
       Line("activity.complete", OwnerAuthWithProfile(), "{" + msg + "}"),
       "owner profile does not match activity profile"},
      {"activity other profile",
       Line("activity.complete", OwnerAuthWithProfile(), "{" + msg + "," + otherProfile + "}"),
       "owner profile does not match activity profile"},
      {"activity",
       Line("activity.complete", OwnerAuthWithProfile(), "{" + msg + "," + profParam + "}"), ""},
      {"session activity", Line("activity.complete", SessionAuth(), "{" + msg + "}"), ""},
      {"nudge without selector", Line("sessions.nudge", OwnerAuth(), "{" + msg + "}"),
       "missing session selector"},
      {"nudge with bot", Line("sessions.nudge", OwnerAuth(), "{" + msg + R"(,"bot":"helper"})"),
       ""},
      {"session nudge", Line("sessions.nudge", SessionAuth(), "{" + msg + "}"), ""},
      {"stop without selector", Line("sessions.stop", OwnerAuth(), "{}"),
       "missing session selector"},
      {"stop with session",
       Line("sessions.stop", OwnerAuth(), R"({"session_id":")" + kSessionID + "\"}"), ""},
      {"runtime status without auth profile",
       Line("runtime.status", OwnerAuth(), "{" + profParam + "}"),
       "owner profile does not match runtime profile"},
      {"runtime status other profile",
       Line("runtime.status", OwnerAuthWithProfile(), "{" + otherProfile + "}"),
       "owner profile does not match runtime profile"},
      {"runtime status", Line("runtime.status", OwnerAuthWithProfile(), "{" + profParam + "}"), ""},
      {"params before scope", Line("runtime.status", OwnerAuth(), "{}"), "invalid profile"},
      {"runtime stop without auth profile",
       Line("runtime.stop", OwnerAuth(), R"({"run_id":")" + kSessionID + "\"}"),
       "runtime stop requires owner profile"},
      {"runtime stop",
       Line("runtime.stop", OwnerAuthWithProfile(), R"({"run_id":")" + kSessionID + "\"}"), ""},
      {"envelope before params", Line("runtime.status", OwnerAuth(), "[]", "1"),
       "invalid request id"},
      {"send",
       Line("messages.send", OwnerAuth(),
            R"({"to":["helper"],"body":{"format":"markdown","content":"hi"}})"),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SocketRequest> req = SocketRequest::UnmarshalJSON(c.line);
    ASSERT_TRUE(req);
    Result<SocketRequest> out = validateAndDecodeSocketRequest(*req, lookupSocketOperation);
    if (c.want.empty()) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_TRUE(out->Params);
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.want);
  }
}

TEST(SocketResponseTest, EncodesInDeclaredOrder) {
  SocketResponse ok;
  ok.ID = "req_a";
  ok.OK = true;
  OrderedJSON result;
  result["zeta"] = "<b>";
  result["alpha"] = 1;
  ok.Result = result;
  EXPECT_EQ(EncodeSocketResponse(ok),
            R"({"id":"req_a","ok":true,"result":{"zeta":"\u003cb\u003e","alpha":1}})");

  SocketResponse failed;
  // A default response encodes an empty id and ok false, and it writes no result key when Result
  // is absent.
  failed.Error = validationSocketError(errMissingAuth());
  EXPECT_EQ(
      EncodeSocketResponse(failed),
      R"({"id":"","ok":false,"error":{"code":"UNAUTHORIZED","message":"missing auth","retryable":false}})");
}

TEST(SocketRequestTest, EncodesInDeclaredOrder) {
  SocketRequest req;
  req.ID = "req_a";
  req.Op = "messages.list";
  SocketAuth auth;
  auth.Mode = "owner";
  auth.Capability = kOwnerCap;
  auth.Profile = kProfile;
  req.Auth = auth;
  // SortedJSON orders keys, so "bot" is written before "limit" no matter how they were inserted;
  // absent session fields are left out of auth.
  req.Params = SortedJSON{{"limit", 5}, {"bot", "helper"}};
  EXPECT_EQ(EncodeSocketRequest(req),
            R"({"id":"req_a","op":"messages.list","auth":{"mode":"owner","capability":")" +
                kOwnerCap + R"(","profile":"acme.helper"},"params":{"bot":"helper","limit":5}})");

  SocketRequest health;
  health.ID = "req_b";
  health.Op = "health";
  // With no params set, the encoder still writes an empty object, which the health params check
  // accepts.
  EXPECT_EQ(EncodeSocketRequest(health), R"({"id":"req_b","op":"health","params":{}})");

  // What a client writes, the daemon decodes and accepts.
  Result<SocketRequest> back = SocketRequest::UnmarshalJSON(EncodeSocketRequest(req) + "\n");
  ASSERT_TRUE(back);
  Result<SocketRequest> checked = validateAndDecodeSocketRequest(*back, lookupSocketOperation);
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(checked->Auth->Profile, kProfile);
}

TEST(SocketResponseTest, Decode) {
  auto decoded = SocketResponse::UnmarshalJSON(
      R"({"id":"req_a","ok":false,"result":{"z":1,"a":2},"error":{"code":"FORBIDDEN","message":"no","retryable":true},"extra":1})"
      "\n");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->ID, "req_a");
  EXPECT_FALSE(decoded->OK);
  ASSERT_TRUE(decoded->Result);
  EXPECT_EQ(EncodeJSON(*decoded->Result), R"({"z":1,"a":2})");
  ASSERT_TRUE(decoded->Error);
  EXPECT_EQ(decoded->Error->Code, "FORBIDDEN");
  EXPECT_TRUE(decoded->Error->Retryable);

  // Unlike request decoding, answer decoding rejects fields of the wrong type instead of
  // defaulting them.
  for (const char* bad : {"[]", "{\"ok\":\"yes\"}", "{\"id\":1}", "{\"error\":\"x\"}",
                          "{\"error\":{\"retryable\":1}}", "{"}) {
    EXPECT_FALSE(SocketResponse::UnmarshalJSON(bad)) << bad;
  }
}

TEST(SocketProtocolTest, RawObjectAndRequestID) {
  EXPECT_TRUE(isJSONRawObject("{}"));
  // Whitespace around the object is allowed; anything that is not a complete object fails.
  EXPECT_TRUE(isJSONRawObject(R"( {"a":[1]} )"));
  EXPECT_FALSE(isJSONRawObject("null"));
  EXPECT_FALSE(isJSONRawObject("[]"));
  EXPECT_FALSE(isJSONRawObject("{"));

  // Letters of either case, digits and hyphens are allowed after the prefix, but the prefix alone,
  // a trailing newline or an empty string fails, and so does an underscore after the prefix, as
  // the "req_a_b" envelope case shows.
  EXPECT_TRUE(isSafeSocketRequestID("req_A-9"));
  EXPECT_FALSE(isSafeSocketRequestID("req_"));
  EXPECT_FALSE(isSafeSocketRequestID("req_abc\n"));
  EXPECT_FALSE(isSafeSocketRequestID(""));
}

}  // namespace request_checks_test
}  // namespace vantle::bus
