/*
 * Decodes, checks and encodes the daemon socket's request and response lines. A request line goes
 * through SocketRequest::UnmarshalJSON, which holds every number as a double and leaves fields of
 * the wrong type empty. checkSocketRequest then runs the envelope check, decodeSocketParams copies
 * rawParams into Params, and decodeOperationParams runs the operation's decoder and the
 * auth-scoped check before storing the typed result in Decoded. Responses are built by one shared
 * template for both copying and moving encoders, and SocketResponse::UnmarshalJSON reads them back
 * with key order kept. Failures come back as Status or Result values, and parse exceptions are
 * caught in parseBounded.
 */
#include "proto/protocol.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "base/patterns.h"
#include "base/secret.h"
#include "proto/params.h"

namespace vantle::bus {
namespace {

// Every integer of value, at any depth, as the double of the same value.
// Recursion is bounded by the parse's depth limit (kMaxJSONDepth).
template <typename J>
void integersToDoubles(J& value) {
  // Unsigned is tested first because the library also reports unsigned values as integers, so a
  // value such as 2^63 would otherwise be read through int64_t.
  if (value.is_number_unsigned()) {
    value = static_cast<double>(value.template get<uint64_t>());
  } else if (value.is_number_integer()) {
    value = static_cast<double>(value.template get<int64_t>());
  } else if (value.is_structured()) {
    // Structured covers arrays and objects; iterating an object visits its values only, so keys
    // stay strings.
    for (J& item : value) integersToDoubles(item);
  }
}

// Parses text as one JSON value (trailing whitespace allowed); containers
// nested deeper than kMaxJSONDepth make it undecodable. With numbersAsDouble
// every integer becomes a double. nullopt on any failure. Time is linear in
// the size of text: no parser callback, whose closing of each container
// rescans the one around it.
template <typename J>
std::optional<J> parseBounded(std::string_view text, bool numbersAsDouble) {
  // When a rewrite happens, text points into negativeZeros, which must outlive the parse. An
  // integer -0 has no sign, so integersToDoubles alone would turn it into +0.0.
  std::string negativeZeros;
  if (numbersAsDouble && SpellNegativeZerosAsFractions(text, &negativeZeros)) text = negativeZeros;
  try {
    J value;
    // The parser is chosen at compile time: SortedJSON uses ParseJSON, and any other J uses
    // ParseOrderedJSON.
    if constexpr (std::is_same_v<J, SortedJSON>) {
      value = ParseJSON(text);
    } else {
      value = ParseOrderedJSON(text);
    }
    // A discarded value and a thrown exception both end as nullopt, so callers see a single
    // failure form.
    if (value.is_discarded()) return std::nullopt;
    if (numbersAsDouble) integersToDoubles(value);
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Returns a pointer into params, valid only while params lives unchanged; nullptr when the key is
// missing or its value is not a string.
const std::string* stringParam(const SortedJSON& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

Result<SocketAuth> SocketAuth::UnmarshalJSON(const SortedJSON& value) {
  if (!value.is_object()) return Fail("auth is not an object");
  SocketAuth auth;
  if (!ReadJSONField(value, "mode", auth.Mode) ||
      !ReadJSONField(value, "capability", auth.Capability) ||
      !ReadJSONField(value, "profile", auth.Profile) ||
      !ReadJSONField(value, "session_id", auth.SessionID) ||
      !ReadJSONField(value, "session_generation", auth.SessionGeneration)) {
    return Fail("invalid auth field type");
  }
  // contains is true for a null value too, so {"profile":null} leaves Profile unset but
  // profilePresent true. validateSocketAuth rejects that for an owner.
  auth.profilePresent = value.contains("profile");
  auth.sessionIDPresent = value.contains("session_id");
  auth.sessionGenerationPresent = value.contains("session_generation");
  return auth;
}

Result<SocketRequest> SocketRequest::UnmarshalJSON(std::string_view line) {
  std::optional<SortedJSON> parsed = parseBounded<SortedJSON>(line, /*numbersAsDouble=*/true);
  if (!parsed || !parsed->is_object()) return Fail("invalid json");
  SortedJSON& object = *parsed;
  SocketRequest request;
  if (auto it = object.find("id"); it != object.end() && it->is_string()) {
    request.ID = it->get<std::string>();
  }
  if (auto it = object.find("op"); it != object.end() && it->is_string()) {
    request.Op = it->get<std::string>();
  }
  // authPresent is set even when "auth" is null or not an object. In that case Auth stays unset,
  // so health fails "must not include auth" and any other operation fails "missing auth".
  if (auto it = object.find("auth"); it != object.end()) {
    request.authPresent = true;
    if (it->is_object()) {
      Result<SocketAuth> auth = SocketAuth::UnmarshalJSON(*it);
      // An auth object with a wrongly typed field becomes an empty SocketAuth, whose empty Mode
      // later fails as "invalid auth mode".
      request.Auth = auth ? std::move(*auth) : SocketAuth{};
    }
  }
  if (auto it = object.find("params"); it != object.end()) {
    // Params are kept whatever their type; decodeSocketParams decides later whether they are an
    // object.
    request.rawParams = std::move(*it);
  }
  return request;
}

vantle::Result<SocketResponse> SocketResponse::UnmarshalJSON(std::string_view line) {
  std::optional<OrderedJSON> parsed = parseBounded<OrderedJSON>(line, /*numbersAsDouble=*/false);
  if (!parsed || !parsed->is_object()) return Fail("invalid socket response");
  OrderedJSON& object = *parsed;
  SocketResponse response;
  if (!ReadJSONField(object, "id", response.ID)) return Fail("invalid socket response");
  // A null or missing "ok" leaves OK false; only a non-boolean fails.
  if (auto it = object.find("ok"); it != object.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail("invalid socket response");
    response.OK = it->get<bool>();
  }
  if (auto it = object.find("result"); it != object.end() && !it->is_null()) {
    response.Result = std::move(*it);
  }
  if (auto it = object.find("error"); it != object.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("invalid socket response");
    SocketError error;
    if (!ReadJSONField(*it, "code", error.Code) || !ReadJSONField(*it, "message", error.Message)) {
      return Fail("invalid socket response");
    }
    if (auto r = it->find("retryable"); r != it->end() && !r->is_null()) {
      if (!r->is_boolean()) return Fail("invalid socket response");
      error.Retryable = r->get<bool>();
    }
    response.Error = std::move(error);
  }
  return response;
}

OrderedJSON socketAuthJSON(const SocketAuth& auth) {
  OrderedJSON out = OrderedJSON::object();
  // Mode and Capability are always written, even when empty; the optional fields only when set.
  out["mode"] = auth.Mode;
  out["capability"] = auth.Capability;
  if (auth.Profile) out["profile"] = *auth.Profile;
  if (auth.SessionID) out["session_id"] = *auth.SessionID;
  if (auth.SessionGeneration) out["session_generation"] = *auth.SessionGeneration;
  return out;
}

SocketError socketError(std::string_view code, std::string_view message, bool retryable) {
  return SocketError{std::string(code), std::string(message), retryable};
}

OrderedJSON socketErrorJSON(const SocketError& error) {
  OrderedJSON out = OrderedJSON::object();
  out["code"] = error.Code;
  out["message"] = error.Message;
  out["retryable"] = error.Retryable;
  return out;
}

OrderedJSON socketRequestJSON(const SocketRequest& request) {
  OrderedJSON out = OrderedJSON::object();
  out["id"] = request.ID;
  out["op"] = request.Op;
  if (request.Auth) out["auth"] = socketAuthJSON(*request.Auth);
  // Decoded Params take precedence over rawParams, and the empty-object fallback keeps "params"
  // always present on the wire.
  if (request.Params) {
    out["params"] = OrderedJSON(*request.Params);
  } else if (request.rawParams) {
    out["params"] = OrderedJSON(*request.rawParams);
  } else {
    out["params"] = OrderedJSON::object();
  }
  return out;
}

namespace {

// The wire form of a response: its result copied from an lvalue, moved out of
// an rvalue.
template <typename Response>
OrderedJSON socketResponseDocument(Response&& response) {
  OrderedJSON out = OrderedJSON::object();
  out["id"] = response.ID;
  out["ok"] = response.OK;
  // For an rvalue response, forward makes value() yield an rvalue, so the result is moved rather
  // than copied.
  if (response.Result) out["result"] = std::forward<Response>(response).Result.value();
  if (response.Error) out["error"] = socketErrorJSON(*response.Error);
  return out;
}

}  // namespace

OrderedJSON socketResponseJSON(const SocketResponse& response) {
  return socketResponseDocument(response);
}

std::string EncodeSocketResponseLine(SocketResponse&& response) {
  std::string line;
  {
    // The result moves into the document rather than being copied; the
    // document is gone before the line is handed back.
    OrderedJSON out = socketResponseDocument(std::move(response));
    // A moved-from optional is still engaged, so reset is needed to leave response without its
    // result.
    response.Result.reset();
    // The extra byte is for the newline, so push_back after the block never reallocates. Closing
    // the block frees the document before returning.
    line.reserve(EncodedJSONSize(out) + 1);
    AppendJSON(line, out);
  }
  line.push_back('\n');
  return line;
}

std::string EncodeSocketRequest(const SocketRequest& request) {
  return EncodeJSON(socketRequestJSON(request));
}

std::string EncodeSocketResponse(const SocketResponse& response) {
  return EncodeJSON(socketResponseJSON(response));
}

bool isJSONRawObject(std::string_view raw) {
  std::optional<SortedJSON> parsed = parseBounded<SortedJSON>(raw, /*numbersAsDouble=*/false);
  return parsed && parsed->is_object();
}

bool isSafeSocketRequestID(std::string_view id) {
  return MatchesWhole(Patterns().socketRequestIDPattern, id) && !containsSecretValue(id);
}

const Error& errMissingAuth() {
  // The heap object is never deleted, so the reference stays valid even during static destruction
  // at exit.
  static const Error* err = new Error(Error::Coded(std::string(kUnauthorized), "missing auth"));
  return *err;
}

SocketError validationSocketError(const Error& err) {
  // The message test also maps an error that carries only the text "missing auth", without the
  // identity, to UNAUTHORIZED.
  if (err.Is(errMissingAuth()) || err.message() == "missing auth") {
    return SocketError{std::string(kUnauthorized), "missing auth", false};
  }
  return SocketError{std::string(kValidationError), err.message(), false};
}

Status validateSocketAuth(const SocketAuth& auth) {
  const PatternTable& patterns = Patterns();
  if (auth.Mode == "owner") {
    // The capability is checked by length only: 19 characters fail and 20 pass.
    if (auth.Capability.size() < 20) return Fail("invalid owner capability");
    // The presence flags also catch null-valued session keys, which the optionals alone would
    // miss.
    if (auth.sessionIDPresent || auth.sessionGenerationPresent || auth.SessionID ||
        auth.SessionGeneration) {
      return Fail("owner auth must not include session fields");
    }
    // An explicit null profile is rejected for the owner; an absent one is accepted.
    if ((auth.profilePresent && !auth.Profile) ||
        (auth.Profile && !MatchesWhole(patterns.profileHandlePattern, *auth.Profile))) {
      return Fail("invalid owner profile");
    }
    return Ok();
  }
  if (auth.Mode == "session") {
    if (auth.Capability.size() < 20) return Fail("invalid session capability");
    if (!auth.Profile || !MatchesWhole(patterns.profileHandlePattern, *auth.Profile)) {
      return Fail("invalid session profile");
    }
    if (!auth.SessionID || !MatchesWhole(patterns.sessionIDPattern, *auth.SessionID)) {
      return Fail("invalid session id");
    }
    if (!auth.SessionGeneration ||
        !MatchesWhole(patterns.generationIDPattern, *auth.SessionGeneration)) {
      return Fail("invalid session generation");
    }
    return Ok();
  }
  return Fail("invalid auth mode");
}

Status validateSocketEnvelopeForAuth(const SocketRequest& request, SocketOperationLookup lookup) {
  if (!isSafeSocketRequestID(request.ID)) return Fail("invalid request id");
  // A null lookup fails here rather than being called.
  if (lookup == nullptr || lookup(request.Op) == nullptr) return Fail("invalid operation");
  if (request.Op == "health") {
    // Any "auth" key is refused for health, even a null one, because authPresent is checked as
    // well.
    if (request.authPresent || request.Auth) return Fail("health must not include auth");
    return Ok();
  }
  // Returning the shared errMissingAuth lets validationSocketError map it to UNAUTHORIZED.
  if (!request.Auth) return Fail(errMissingAuth());
  return validateSocketAuth(*request.Auth);
}

Result<SocketRequest> decodeSocketParams(SocketRequest request) {
  if (request.rawParams) {
    if (!request.rawParams->is_object()) return Fail("invalid params");
    // rawParams is copied, not moved, so it remains set on the returned request.
    request.Params = *request.rawParams;
    return request;
  }
  if (!request.Params) return Fail("invalid params");
  return request;
}

Status validateAuthScopedSocketParams(const SocketRequest& request) {
  if (!request.Auth) return Ok();
  const SocketAuth& auth = *request.Auth;
  // When Params are missing or not an object, the empty object answers every lookup with absent.
  static const SortedJSON kNoParams = SortedJSON::object();
  const SortedJSON& params =
      request.Params && request.Params->is_object() ? *request.Params : kNoParams;
  const std::string* profileParam = stringParam(params, "profile");
  // profile is empty when the param is missing or is not a string.
  std::string_view profile = profileParam != nullptr ? std::string_view(*profileParam) : "";
  const std::string_view op = request.Op;

  if (auth.Mode == "session") {
    // A session may call only operations marked kOwnerOrSession, and the operation entry must
    // belong to this very op name.
    if (request.Operation == nullptr || request.Operation->name != op ||
        request.Operation->caller != SocketCaller::kOwnerOrSession) {
      return Fail("session auth is not allowed for this operation");
    }
    return Ok();
  }
  // Modes other than owner and session pass here; validateSocketAuth has already rejected them in
  // checkSocketRequest.
  if (auth.Mode != "owner") return Ok();
  if (op == "activity.complete") {
    // The profile param must be present and non-empty; an owner without a profile always fails.
    if (!auth.Profile || profile.empty() || *auth.Profile != profile) {
      return Fail("owner profile does not match activity profile");
    }
  } else if (op == "sessions.stop" || op == "sessions.nudge") {
    // Any one of the three keys counts as a selector, whatever its value, including null.
    if (!params.contains("bot") && !params.contains("profile") && !params.contains("session_id")) {
      return Fail("missing session selector");
    }
  } else if (op == "runtime.start" || op == "runtime.status" || op == "runtime.list") {
    // The profile param is compared as read: an owner with profile "a" and no profile param
    // compares "a" with "" and fails.
    if (!auth.Profile || *auth.Profile != profile) {
      return Fail("owner profile does not match runtime profile");
    }
  } else if (op == "runtime.stop") {
    // runtime.stop only needs an owner profile; it is not compared with the params.
    if (!auth.Profile) return Fail("runtime stop requires owner profile");
  }
  return Ok();
}

Status decodeOperationParams(SocketRequest& request) {
  if (request.Operation == nullptr || request.Operation->decode == nullptr) {
    return Fail("invalid operation");
  }
  // With no Params the decoder gets a discarded value and reports the error itself.
  Result<std::any> decoded = request.Operation->decode(
      request.Params ? *request.Params : SortedJSON(SortedJSON::value_t::discarded),
      ParamCheck::kFull);
  if (!decoded) return Fail(decoded.error());
  // The scope check runs only after the decoder succeeds, and Decoded is filled only when both
  // pass.
  if (Status s = validateAuthScopedSocketParams(request); !s) return s;
  request.Decoded = std::make_shared<const std::any>(std::move(*decoded));
  return Ok();
}

CheckedSocketRequest checkSocketRequest(SocketRequest request, SocketOperationLookup lookup) {
  CheckedSocketRequest out;
  // Operation is set before the envelope check and stays on the kept request even when the checks
  // fail.
  request.Operation = lookup != nullptr ? lookup(request.Op) : nullptr;
  out.envelope = validateSocketEnvelopeForAuth(request, lookup);
  if (out.envelope) {
    // request is copied into decodeSocketParams, so on failure out.request keeps it without
    // Params.
    Result<SocketRequest> withParams = decodeSocketParams(request);
    if (!withParams) {
      out.params = Fail(withParams.error());
    } else {
      request = std::move(*withParams);
      out.params = decodeOperationParams(request);
    }
  }
  out.request = std::move(request);
  return out;
}

CheckedSocketRequest checkSocketRequestLine(std::string_view line, SocketOperationLookup lookup) {
  Result<SocketRequest> decoded = SocketRequest::UnmarshalJSON(line);
  // When the line does not decode, request stays unset and params is never run.
  if (!decoded) {
    CheckedSocketRequest out;
    out.envelope = Fail(decoded.error());
    return out;
  }
  return checkSocketRequest(std::move(*decoded), lookup);
}

Result<SocketRequest> validateAndDecodeSocketRequest(SocketRequest request,
                                                     SocketOperationLookup lookup) {
  CheckedSocketRequest checked = checkSocketRequest(std::move(request), lookup);
  // The envelope error is reported before any params error.
  if (!checked.envelope) return Fail(checked.envelope.error());
  if (!checked.params) return Fail(checked.params.error());
  return std::move(*checked.request);
}

}  // namespace vantle::bus
