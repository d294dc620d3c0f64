// The daemon socket's records: one request line and one response line per
// connection, the table of operations, the decoding of a request line and the
// envelope, auth-shape and scope checks that every request passes.
#ifndef VANTLE_PROTO_PROTOCOL_H_
#define VANTLE_PROTO_PROTOCOL_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vantle::bus {

// Codes of SocketError.
inline constexpr std::string_view kValidationError = "VALIDATION_ERROR";
inline constexpr std::string_view kUnauthorized = "UNAUTHORIZED";
inline constexpr std::string_view kForbidden = "FORBIDDEN";
inline constexpr std::string_view kConflict = "CONFLICT";
inline constexpr std::string_view kNotFound = "NOT_FOUND";
inline constexpr std::string_view kUpstreamError = "UPSTREAM_ERROR";
inline constexpr std::string_view kPaneBusy = "PANE_BUSY";
inline constexpr std::string_view kCanceled = "CANCELED";
inline constexpr std::string_view kAgentAuthRevoked = "AGENT_AUTH_REVOKED";

// The 22 operations of the socket, in table order.
inline constexpr std::array<std::string_view, 22> socketOperations = {
    "health",           "reload-profiles",   "messages.send",   "messages.wait",
    "messages.receive", "messages.renew",    "messages.ack",    "messages.release",
    "messages.list",    "messages.sent",     "messages.repair", "activity.complete",
    "sessions.register", "sessions.start",   "sessions.stop",   "sessions.reset-complete",
    "sessions.status",  "sessions.nudge",    "runtime.start",   "runtime.stop",
    "runtime.status",   "runtime.list",
};

// True when op is one of socketOperations (compared exactly).
bool isSocketOperation(std::string_view op);
// True for the twelve operations that admit a managed session's auth.
bool sessionAuthAllowedForOperation(std::string_view op);

// The caller identity inside "auth". Optional fields are unset when the key was
// absent or null; the *Present flags tell those two apart (true also for null).
struct SocketAuth {
  std::string Mode;                               // "owner" or "session"
  std::string Capability;                         // owner or session capability
  std::optional<std::string> Profile;             // "profile"
  std::optional<std::string> SessionID;           // "session_id"
  std::optional<std::string> SessionGeneration;   // "session_generation"
  bool profilePresent = false;
  bool sessionIDPresent = false;
  bool sessionGenerationPresent = false;

  // Decodes one auth object: each of the five keys must be a string or null
  // (other keys are ignored), else an error. Sets the presence flags.
  static Result<SocketAuth> UnmarshalJSON(const SortedJSON& value);
};

// One request line. Params is filled only by decodeSocketParams.
struct SocketRequest {
  std::string ID;                    // "id"
  std::string Op;                    // "op"
  std::optional<SocketAuth> Auth;    // "auth", left out when absent
  std::optional<SortedJSON> Params;  // "params": an object once decoded
  // Never on the wire: whether the line held the key "auth" at all (also null).
  bool authPresent = false;
  // Never on the wire: the undecoded "params" value; unset when the key is missing.
  std::optional<SortedJSON> rawParams;

  // Decodes one request line. Fails only when the line is not one JSON object
  // (or nests containers more than 512 deep); fields of the wrong type are
  // left empty. Every number is held as a double.
  static Result<SocketRequest> UnmarshalJSON(std::string_view line);

  // The params object, or an empty object when params is absent or not one.
  const SortedJSON& ParamsObject() const;
};

// The one error shape of every operation.
struct SocketError {
  std::string Code;        // one of the k* codes above
  std::string Message;     // short lower-case text
  bool Retryable = false;  // always written
};

// One response line.
struct SocketResponse {
  std::string ID;  // the request's id, or empty
  bool OK = false;
  std::optional<OrderedJSON> Result;  // left out when unset
  std::optional<SocketError> Error;   // left out when unset

  // Decodes one response line (as the socket client reads it): "id" a string,
  // "ok" a boolean, "error" an object of the SocketError shape; null leaves a
  // field unset, any other wrong type fails. "result" keeps the line's key order.
  static vantle::Result<SocketResponse> UnmarshalJSON(std::string_view line);
};

// A SocketError with the given code, message and retryable flag.
SocketError socketError(std::string_view code, std::string_view message, bool retryable);

// The records in their wire form, keys in declared order.
OrderedJSON socketAuthJSON(const SocketAuth& auth);
OrderedJSON socketErrorJSON(const SocketError& error);
// "id", "op", "auth" (left out when absent), "params" (Params, else rawParams,
// else an empty object).
OrderedJSON socketRequestJSON(const SocketRequest& request);
OrderedJSON socketResponseJSON(const SocketResponse& response);
// The compact line of a request or response, without the trailing newline.
std::string EncodeSocketRequest(const SocketRequest& request);
std::string EncodeSocketResponse(const SocketResponse& response);

// True when raw decodes without error to a JSON object.
bool isJSONRawObject(std::string_view raw);
// True when id matches socketRequestIDPattern and holds no credential-like value.
bool isSafeSocketRequestID(std::string_view id);

// The "missing auth" error of the envelope check; it carries the code
// UNAUTHORIZED (every other check error carries none and means VALIDATION_ERROR).
const Error& errMissingAuth();
// The SocketError for an error of the checks below: UNAUTHORIZED "missing auth"
// for errMissingAuth, VALIDATION_ERROR with the error's text otherwise; never
// retryable.
SocketError validationSocketError(const Error& err);

// The envelope check, run right after decoding: request id, known operation, no
// auth for "health", an auth of valid shape for every other operation.
Status validateSocketEnvelopeForAuth(const SocketRequest& request);
// The shape check of an auth object by its mode (the capability only by length).
Status validateSocketAuth(const SocketAuth& auth);
// Decodes rawParams into Params ("invalid params" unless it is an object); with
// no rawParams, an existing Params passes unchanged and a missing one fails.
Result<SocketRequest> decodeSocketParams(SocketRequest request);
// Checks decoded Params against the caller's auth mode (session scope, owner
// profile and selector rules).
Status validateAuthScopedSocketParams(const SocketRequest& request);
// The operation's parameter check, then the scope check, of a request whose
// Params are decoded (decodeSocketParams).
Status validateDecodedSocketParams(const SocketRequest& request);
// The whole check: envelope, parameter decoding, the operation's parameter
// check, then the scope check. Returns the request with Params decoded.
Result<SocketRequest> validateAndDecodeSocketRequest(SocketRequest request);

}  // namespace vantle::bus

#endif  // VANTLE_PROTO_PROTOCOL_H_
