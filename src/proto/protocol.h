// The daemon socket's records: one request line and one response line per
// connection, the table of operations, the decoding of a request line and the
// envelope, auth-shape and scope checks that every request passes.
#ifndef VANTLE_PROTO_PROTOCOL_H_
#define VANTLE_PROTO_PROTOCOL_H_

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "proto/params.h"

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

// Who may call an operation: nobody needs to authenticate (health, which must
// carry no auth), only the owner, or the owner and managed sessions.
enum class SocketCaller { kNoAuth, kOwnerOnly, kOwnerOrSession };

// What the protocol needs to know of one operation of the daemon's operation
// table: its name, who may call it, whether its requests are diagnosed, and
// its parameter decoder (the typed record, held in std::any).
struct SocketOperationInfo {
  std::string_view name;
  SocketCaller caller = SocketCaller::kOwnerOnly;
  bool diagnosed = false;
  Result<std::any> (*decode)(const SortedJSON& params, ParamCheck check) = nullptr;
};

// Finds the operation named op (exact compare); nullptr for an unknown one.
using SocketOperationLookup = const SocketOperationInfo* (*)(std::string_view op);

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

// One request line. Params is filled only by decodeSocketParams; Operation and
// Decoded by the checks below.
struct SocketRequest {
  std::string ID;                    // "id"
  std::string Op;                    // "op"
  std::optional<SocketAuth> Auth;    // "auth", left out when absent
  std::optional<SortedJSON> Params;  // "params": an object once decoded
  // Never on the wire: whether the line held the key "auth" at all (also null).
  bool authPresent = false;
  // Never on the wire: the undecoded "params" value; unset when the key is missing.
  std::optional<SortedJSON> rawParams;
  // Never on the wire: the table entry of Op, once the envelope check found it.
  const SocketOperationInfo* Operation = nullptr;
  // Never on the wire: the operation's typed parameters, once they decoded.
  std::shared_ptr<const std::any> Decoded;
  // Never on the wire: true once the client that sent the request has closed
  // its connection, so that a long operation can stop early; unset for a
  // request that did not come over a connection. Cheap enough to call every
  // few hundred milliseconds; valid only while the request is being served.
  std::function<bool()> PeerGone;

  // Decodes one request line. Fails only when the line is not one JSON object
  // (or nests containers more than 512 deep); fields of the wrong type are
  // left empty. Every number is held as a double.
  static Result<SocketRequest> UnmarshalJSON(std::string_view line);
};

// The typed parameters P of a request whose parameters decoded to P; throws
// std::bad_any_cast when they did not.
template <typename P>
const P& socketParams(const SocketRequest& request) {
  if (!request.Decoded) throw std::bad_any_cast();
  return std::any_cast<const P&>(*request.Decoded);
}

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
// The compact line of response with its "\n": the same bytes as
// EncodeSocketResponse plus the "\n". The result is moved into the encoded
// document rather than copied and the line is encoded once into a buffer of
// its exact size, so a large answer is held at most twice while it is
// encoded and once afterwards. response is left without its result.
std::string EncodeSocketResponseLine(SocketResponse&& response);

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

// The envelope check, run right after decoding: request id, known operation
// (found through lookup), no auth for "health", an auth of valid shape for
// every other operation.
Status validateSocketEnvelopeForAuth(const SocketRequest& request, SocketOperationLookup lookup);
// The shape check of an auth object by its mode (the capability only by length).
Status validateSocketAuth(const SocketAuth& auth);
// Decodes rawParams into Params ("invalid params" unless it is an object); with
// no rawParams, an existing Params passes unchanged and a missing one fails.
Result<SocketRequest> decodeSocketParams(SocketRequest request);
// Checks decoded Params against the caller's auth mode (session scope, owner
// profile and selector rules); who may call comes from request.Operation.
Status validateAuthScopedSocketParams(const SocketRequest& request);
// The operation's parameter decoder, then the scope check, of a request whose
// Params are decoded (decodeSocketParams) and whose Operation is set; fills
// Decoded.
Status decodeOperationParams(SocketRequest& request);

// A request line decoded and checked once: what the server carries from the
// read to the response write.
struct CheckedSocketRequest {
  std::optional<SocketRequest> request;  // unset when the line is not a JSON object
  Status envelope;  // the envelope check
  Status params;    // params decoding, the operation's decoder and the scope check
                    // (run only when the envelope passed)
  // True when the line decoded and passed every check.
  bool valid() const { return request.has_value() && envelope.has_value() && params.has_value(); }
};
// Runs every check of request once: the envelope, then (when it passed) the
// params decoding, the operation's decoder and the scope check. Sets
// Operation, Params and Decoded on the request it keeps.
CheckedSocketRequest checkSocketRequest(SocketRequest request, SocketOperationLookup lookup);
// checkSocketRequest of the decoded line; "invalid json" as the envelope
// error when the line does not decode.
CheckedSocketRequest checkSocketRequestLine(std::string_view line, SocketOperationLookup lookup);
// The whole check as one result: the request with Params and Decoded set, or
// the first failed check's error.
Result<SocketRequest> validateAndDecodeSocketRequest(SocketRequest request,
                                                     SocketOperationLookup lookup);

}  // namespace vantle::bus

#endif  // VANTLE_PROTO_PROTOCOL_H_
