/*
 * Implements the notification client over HTTP: every operation first validates its profile, its
 * ids and its idempotency key, then builds a URL from the profile's base URL and sends one JSON
 * POST through post. post applies the client's own time limit and sorts each failure. A failure
 * before any response counts as ended when the context had ended, and as uncertain otherwise.
 * Refused redirects and non-loopback plain-http hosts become an invalid base URL. After a
 * response, errors under 200, 408, 425, 429 or 5xx count as uncertain, and other statuses give
 * plain errors. Each operation then decodes the 200 body, and an undecodable or invalid body is
 * marked uncertain, since the service may already have acted.
 */
#include "cloud/http_notification_client.h"

#include "base/json.h"
#include "base/patterns.h"
#include "base/secret.h"
#include "base/unicode_space.h"
#include "core/notification_url.h"
#include "cloud/notification_wire.h"
#include "home/profiles.h"
#include "net/loopback_resolve.h"
#include "store/cloud_ids.h"

namespace vantle::bus {
namespace {

// Longer versions make the user agent fall back to "dev".
constexpr size_t kMaxUserAgentVersionBytes = 128;
// The largest lease holder accepted, in bytes. A 200-byte holder passes and a 201-byte one is
// refused before sending.
constexpr size_t kMaxLeaseHolderBytes = 200;

bool holdsLineBreakOrNUL(std::string_view s) {
  // The explicit length of 3 keeps the NUL in the set. Built from the bare literal, the view would
  // stop at the NUL and only look for CR and LF.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool isNotificationOperationKey(std::string_view key) {
  return MatchesWhole(Patterns().operationIDPattern, key);
}

// A duration in whole milliseconds, truncated; 0 when it is not positive.
int64_t wholeMilliseconds(std::chrono::nanoseconds d) {
  // Zero or negative durations become 0. For example, 1500 µs truncates to 1 ms and 999 µs to 0.
  if (d <= std::chrono::nanoseconds::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Statuses after which the service may or may not have acted.
bool isUncertainStatus(int status) {
  // 408, 425 and 429 and every 5xx are statuses where the service may or may not have acted, so
  // callers must not assume the operation failed.
  return status == 408 || status == 425 || status == 429 || status >= 500;
}

// A redirect the standard client would follow, which is refused instead.
bool isFollowedRedirect(int status, const std::string& location) {
  // Only these five statuses with a non-empty Location count. A 302 without Location, a 300 and a
  // 304 fall through to ordinary status errors.
  return (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
         !location.empty();
}

}  // namespace

const Error& errNotificationTransport() {
  // The Error is allocated once and never destroyed, so the returned reference stays valid for the
  // whole process, including during exit.
  static const Error* e = new Error("notification transport error");
  return *e;
}

namespace {

// "notification response is too large".
const Error& errNotificationResponseTooLarge() {
  static const Error* e = new Error("notification response is too large");
  return *e;
}

}  // namespace

std::string notificationUserAgent(std::string_view version) {
  // Surrounding Unicode white space is trimmed first, so " 1.2.3\t" becomes "1.2.3". Only the
  // trimmed value is measured against the 128-byte limit.
  std::string_view v = TrimUnicodeSpace(version);
  if (v.empty() || v.size() > kMaxUserAgentVersionBytes || holdsLineBreakOrNUL(v) ||
      containsSecretValue(v)) {
    v = "dev";
  }
  return "vantle-bus/" + std::string(v);
}

Status validateNotificationProfile(const AgentProfile& profile) {
  // The secret is checked for CR, LF and NUL because it is placed directly into the Authorization
  // header.
  if (!isProfileHandle(std::string_view(profile.Handle)) ||
      !profile.AgentSecret.starts_with(BuildSecretPrefixes().agent_secret) ||
      holdsLineBreakOrNUL(profile.AgentSecret)) {
    return Fail("invalid notification profile");
  }
  return Ok();
}

bool isSafeNotificationLeaseHolder(std::string_view holder) {
  // Each condition keeps the holder out of the request body when it is empty, too long, holds a
  // line break, or looks like a secret.
  return !holder.empty() && holder.size() <= kMaxLeaseHolderBytes && !holdsLineBreakOrNUL(holder) &&
         !containsSecretValue(holder);
}

Result<std::string> HTTPNotificationClient::post(const Context& ctx, const AgentProfile& profile,
                                                 const std::string& url,
                                                 const std::string& idempotencyKey,
                                                 const std::string& body, const Error& ended,
                                                 const Error& uncertain) const {
  HTTPRequest request;
  request.Method = "POST";
  request.URL = url;
  // The bearer, the idempotency key and the user agent are headers. The key is never put into the
  // body here, though some operations add it to their body themselves.
  request.Headers = {{"Authorization", "Bearer " + profile.AgentSecret},
                     {"Accept", "application/json"},
                     {"Content-Type", "application/json"},
                     {"Idempotency-Key", idempotencyKey},
                     {"User-Agent", userAgent_}};
  request.Body = body;
  // A body longer than this is not read in full. The transport reports it through BodyError, and
  // it becomes "notification response is too large".
  request.MaxBodyBytes = kMaxNotificationResponseBytes;

  // The request time is the shorter of the caller's deadline and requestLimit_. Either one ending
  // counts as ended.
  auto [requestCtx, cancel] = WithTimeout(ctx, requestLimit_);
  Result<HTTPResponse> response = client_->Do(requestCtx, request);
  // This must be read before cancel(). Cancelling ends requestCtx itself, so reading it afterwards
  // would make every failure look like ended-before-response.
  const bool endedBeforeResponse = requestCtx.Done();
  cancel();
  if (!response) {
    // A plain-http host that is not this machine is refused before sending.
    if (response.error().Is(ErrNotLoopbackHost())) return Fail(errInvalidNotificationBaseURL());
    // Any other transfer failure hides the transport's text behind errNotificationTransport. It is
    // ended when the time ran out, and uncertain otherwise, since the request may have reached the
    // service, as with a refused connection.
    return Fail(Error::Pair(endedBeforeResponse ? ended : uncertain, errNotificationTransport()));
  }
  // A followed redirect would carry the bearer to another URL, so it is refused as a bad base URL
  // and only one request is ever made.
  if (isFollowedRedirect(response->Status, response->Location)) {
    return Fail(errInvalidNotificationBaseURL());
  }
  // A 200 whose body could not be read fully is uncertain, since the service acted. A 404 with a
  // dropped body is a plain transport error.
  const bool uncertainStatus = response->Status == 200 || isUncertainStatus(response->Status);
  if (response->BodyError) {
    const Error& read = response->BodyError->Is(ErrHTTPBodyTooLarge())
                            ? errNotificationResponseTooLarge()
                            : errNotificationTransport();
    if (uncertainStatus) return Fail(Error::Pair(uncertain, read));
    return Fail(read);
  }
  // Only exactly 200 succeeds; a 201 becomes a status error.
  if (response->Status == 200) return std::move(response->Body);
  // The error code taken from the body goes into the status error. Which codes survive is decided
  // by notificationErrorCode.
  Error status = notificationHTTPError(response->Status, notificationErrorCode(response->Body));
  if (isUncertainStatus(response->Status)) return Fail(Error::Pair(uncertain, status));
  return Fail(status);
}

Result<std::optional<CloudNotificationLease>> HTTPNotificationClient::LeaseNotification(
    const Context& ctx, const AgentProfile& profile, std::chrono::nanoseconds ttl,
    const std::string& holder, const std::string& idempotencyKey,
    const std::vector<std::string>& kinds) {
  // The profile is checked first, then the holder, then the key, so a bad profile is reported even
  // when the holder and key are bad too.
  if (Status valid = validateNotificationProfile(profile); !valid) return Fail(valid.error());
  if (!isSafeNotificationLeaseHolder(holder)) return Fail("invalid notification lease holder");
  if (!isNotificationOperationKey(idempotencyKey)) {
    return Fail("invalid notification lease operation");
  }
  // URL building can refuse the base URL, for example a plain-http host that is not loopback.
  Result<std::string> url = buildNotificationURL(profile.BaseURL, "/agents/me/notifications/lease");
  if (!url) return Fail(url.error());
  SortedJSON body = SortedJSON::object();
  body["lease_holder"] = holder;
  // lease_ttl_ms is always sent, even as 0, unlike renew, which leaves it out when it is 0.
  body["lease_ttl_ms"] = wholeMilliseconds(ttl);
  // An empty kinds list sends no "kinds" key at all rather than an empty array.
  if (!kinds.empty()) body["kinds"] = kinds;

  Result<std::string> reply =
      post(ctx, profile, *url, idempotencyKey, EncodeJSON(body),
           errNotificationLeaseEndedBeforeResponse(), errNotificationLeaseResponseUncertain());
  if (!reply) return Fail(reply.error());
  Result<NotificationLeaseResponse> decoded = decodeNotificationLeaseResponse(*reply);
  // A 200 reply that does not decode is uncertain, because a lease may already have been taken
  // under this key.
  if (!decoded) return Fail(Error::Pair(errNotificationLeaseResponseUncertain(), decoded.error()));
  // A decoded reply with ok false is uncertain as well. A reply with ok true and no lease yields
  // an empty optional, which means nothing was leased.
  if (!decoded->OK) {
    return Fail(Error::WithDetail(errNotificationLeaseResponseUncertain(),
                                  "invalid notification lease response"));
  }
  return std::move(decoded->Lease);
}

Result<std::string> HTTPNotificationClient::claimMutation(
    const Context& ctx, const AgentProfile& profile, const std::string& claimID,
    std::string_view operation, const std::string& idempotencyKey, const std::string& body) const {
  if (Status valid = validateNotificationProfile(profile); !valid) return Fail(valid.error());
  // The claim id is checked before the key and the operation, so a bad claim id is reported even
  // with a bad key.
  if (!isSafeCloudID("claim", claimID)) return Fail("invalid notification claim id");
  // The operation list limits which claim URLs can be built. Any other operation string is refused
  // as an invalid operation.
  if (!isNotificationOperationKey(idempotencyKey) ||
      !(operation == "renew" || operation == "ack" || operation == "release" ||
        operation == "activity/handling")) {
    return Fail("invalid notification operation");
  }
  Result<std::string> url = buildNotificationClaimURL(profile.BaseURL, claimID, operation);
  if (!url) return Fail(url.error());
  return post(ctx, profile, *url, idempotencyKey, body,
              errNotificationMutationEndedBeforeResponse(),
              errNotificationMutationResponseUncertain());
}

Result<CloudNotificationLease> HTTPNotificationClient::RenewNotification(
    const Context& ctx, const AgentProfile& profile, const std::string& claimID,
    std::chrono::nanoseconds ttl, const std::string& opID) {
  SortedJSON body = SortedJSON::object();
  body["op_id"] = opID;
  // 0 ms, including a ttl under 1 ms, leaves lease_ttl_ms out of the body entirely.
  if (int64_t ms = wholeMilliseconds(ttl); ms > 0) body["lease_ttl_ms"] = ms;
  Result<std::string> reply = claimMutation(ctx, profile, claimID, "renew", opID, EncodeJSON(body));
  if (!reply) return Fail(reply.error());
  Result<CloudNotificationLease> lease = decodeCloudNotificationLease(*reply);
  if (!lease) return Fail(Error::Pair(errNotificationMutationResponseUncertain(), lease.error()));
  // A renew reply must name the claim, the notification and a non-empty expiry. It is not required
  // to carry ok.
  if (lease->ClaimID.empty() || lease->NotificationID.empty() || lease->LeaseExpiresAt.empty()) {
    return Fail(Error::WithDetail(errNotificationMutationResponseUncertain(),
                                  "invalid notification renew response"));
  }
  return lease;
}

Result<CloudNotificationClaimMutation> HTTPNotificationClient::finishNotificationClaim(
    const Context& ctx, const AgentProfile& profile, const std::string& claimID,
    const std::string& opID, std::string_view operation) const {
  SortedJSON body = SortedJSON::object();
  body["op_id"] = opID;
  Result<std::string> reply =
      claimMutation(ctx, profile, claimID, operation, opID, EncodeJSON(body));
  if (!reply) return Fail(reply.error());
  Result<CloudNotificationClaimMutation> mutation = decodeCloudNotificationClaimMutation(*reply);
  if (!mutation) {
    return Fail(Error::Pair(errNotificationMutationResponseUncertain(), mutation.error()));
  }
  // Ack and release must answer ok with both ids present; an empty id makes the reply invalid.
  if (!mutation->OK || mutation->ClaimID.empty() || mutation->NotificationID.empty()) {
    return Fail(Error::WithDetail(errNotificationMutationResponseUncertain(),
                                  "invalid notification " + std::string(operation) + " response"));
  }
  return mutation;
}

Result<CloudNotificationClaimMutation> HTTPNotificationClient::AckNotification(
    const Context& ctx, const AgentProfile& profile, const std::string& claimID,
    const std::string& opID) {
  return finishNotificationClaim(ctx, profile, claimID, opID, "ack");
}

Result<CloudNotificationClaimMutation> HTTPNotificationClient::ReleaseNotification(
    const Context& ctx, const AgentProfile& profile, const std::string& claimID,
    const std::string& opID) {
  return finishNotificationClaim(ctx, profile, claimID, opID, "release");
}

Result<CloudNotificationHandlingResult> HTTPNotificationClient::PublishNotificationHandlingActivity(
    const Context& ctx, const AgentProfile& profile, const std::string& claimID,
    const CloudNotificationHandlingRequest& request, const std::string& idempotencyKey) {
  // The action is checked before the profile, so an unknown action is reported even when the
  // profile is also bad.
  if (request.Action != "start" && request.Action != "complete" && request.Action != "clear") {
    return Fail("invalid notification handling action");
  }
  SortedJSON body = SortedJSON::object();
  body["action"] = request.Action;
  // ttl_ms and outcome are sent only when positive or non-empty. No op_id is put into this body;
  // the idempotency key travels only in the header.
  if (request.TTLMs > 0) body["ttl_ms"] = request.TTLMs;
  if (!request.Outcome.empty()) body["outcome"] = request.Outcome;
  Result<std::string> reply =
      claimMutation(ctx, profile, claimID, "activity/handling", idempotencyKey, EncodeJSON(body));
  if (!reply) return Fail(reply.error());
  Result<CloudNotificationHandlingResult> result = decodeCloudNotificationHandlingResult(*reply);
  if (!result) return Fail(Error::Pair(errNotificationMutationResponseUncertain(), result.error()));
  if (!result->OK) {
    return Fail(Error::WithDetail(errNotificationMutationResponseUncertain(),
                                  "invalid notification handling response"));
  }
  return result;
}

Result<CloudNotificationWake> HTTPNotificationClient::WaitNotificationWake(
    const Context& ctx, const AgentProfile& profile) {
  // The wake wait is made with the same network settings and user agent as the POSTs.
  return waitNotificationWake(ctx, profile, client_->settings(), userAgent_, wake_);
}

std::shared_ptr<HTTPNotificationClient> NewVersionedHTTPNotificationClient(
    std::string_view version, std::shared_ptr<const HTTPClient> base) {
  // A null base falls back to a default-constructed HTTPClient.
  if (!base) base = std::make_shared<const HTTPClient>();
  return std::make_shared<HTTPNotificationClient>(std::move(base), notificationUserAgent(version));
}

}  // namespace vantle::bus
