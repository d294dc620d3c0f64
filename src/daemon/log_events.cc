/*
 * Builds and writes the daemon's structured log lines for bus writes, leases, received and proxied
 * messages, and store failures. The session, nudge, startup and cloud-mutation writers taking a
 * Daemon pass it through to the overloads taking its diagnostics object. Message events start from
 * the field set of messageLogData and then add their own keys. Every line goes through writeEvent,
 * so a daemon without a logger writes nothing and raises no error.
 */
#include "daemon/log_events.h"

#include <chrono>

#include "base/secret.h"
#include "core/diagnostics.h"
#include "cloud/notification_client.h"

namespace vantle::bus {

namespace {

// Every event in this file ends here. The null check lets callers log without first asking whether
// diagnostics were set up; the no-logger test relies on this.
void writeEvent(Daemon& d, std::string_view level, std::string_view msg, const SortedJSON& data) {
  // With no logger the event is dropped quietly, not buffered, so anything logged before a logger
  // is set is lost.
  if (d.diagnostics.logger() == nullptr) return;
  d.diagnostics.logger()->write(level, msg, data);
}

constexpr std::string_view kInfo = "info";
constexpr std::string_view kWarn = "warn";

}  // namespace

// Only routing and delivery-state fields are copied; sender, recipients, thread, body, claim
// holder and read time never enter the data. The test with FullMessage checks that they are
// absent.
SortedJSON messageLogData(const MessageEnvelope& message) {
  SortedJSON data = SortedJSON::object();
  data["message_id"] = message.ID;
  data["profile"] = message.Profile;
  data["bot_name"] = message.BotName;
  data["source"] = message.Source;
  data["kind"] = message.Kind;
  const MessageDelivery& delivery = message.Delivery;
  data["delivery_state"] = delivery.State;
  // Optional delivery fields become keys only when set, so an unclaimed message with an empty
  // delivery yields exactly the six keys message_id, profile, bot_name, source, kind and
  // delivery_state.
  if (delivery.LeaseExpiresAt) data["lease_expires_at"] = *delivery.LeaseExpiresAt;
  if (delivery.SessionID) data["session_id"] = *delivery.SessionID;
  if (delivery.SessionGeneration) data["session_generation"] = *delivery.SessionGeneration;
  if (delivery.SessionScope.Type) data["session_scope_type"] = *delivery.SessionScope.Type;
  if (delivery.SessionScope.ID) data["session_scope_id"] = *delivery.SessionScope.ID;
  return data;
}

std::string claimHolderType(const std::optional<std::string>& claimHolder) {
  // An unset holder and an empty string both give "", so the two cases look the same in the log.
  if (!claimHolder || claimHolder->empty()) return "";
  // The prefix test is case-sensitive and needs the colon: "Owner:acme" and "sessions" both fall
  // through to "other".
  if (claimHolder->starts_with("session:")) return "session";
  if (claimHolder->starts_with("owner:")) return "owner";
  return "other";
}

void logLocalBusWrite(Daemon& d, const MessageEnvelope& message, std::string_view outboxID,
                      std::string_view fromProfile, std::string_view fromBot, bool replayed) {
  SortedJSON data = messageLogData(message);
  data["outbox_id"] = std::string(outboxID);
  data["from_profile"] = std::string(fromProfile);
  data["from_bot"] = std::string(fromBot);
  data["replayed"] = replayed;
  writeEvent(d, kInfo, "bus.local_write", data);
}

void logLeaseAcquired(Daemon& d, const MessageEnvelope& message, std::string_view mode) {
  SortedJSON data = messageLogData(message);
  data["mode"] = std::string(mode);
  writeEvent(d, kInfo, "lease.acquired", data);
}

void logLeaseRenewed(Daemon& d, const MessageEnvelope& message) {
  writeEvent(d, kInfo, "lease.renewed", messageLogData(message));
}

void logMessageReceived(Daemon& d, const MessageEnvelope& message) {
  SortedJSON data = messageLogData(message);
  // Only the holder's category is logged, never the holder text; a holder "robot:x" shows as
  // "other" and its text stays out of the line.
  data["claim_holder_type"] = claimHolderType(message.Delivery.ClaimHolder);
  writeEvent(d, kInfo, "message.received", data);
}

void logMessageProxied(Daemon& d, std::string_view action, const MessageEnvelope& message) {
  // The event name comes from the action, so "ack" gives "message.ack_proxied" and "release" gives
  // "message.release_proxied"; no check limits action to those two values.
  writeEvent(d, kInfo, "message." + std::string(action) + "_proxied", messageLogData(message));
}

void logCloudMutationStart(Daemon& d, const SocketRequest& request,
                           const CloudNotificationClaimOperation& op) {
  // Pure forwarding: level, keys and thresholds all come from the diagnostics overload, not from
  // this file.
  logCloudMutationStart(d.diagnostics, request, op);
}

void logCloudMutationRemoteEnd(Daemon& d, const SocketRequest& request,
                               const CloudNotificationClaimOperation& op, Duration duration,
                               const std::optional<Error>& err) {
  logCloudMutationRemoteEnd(d.diagnostics, request, op, duration, err);
}

void logCloudMutationLocalComplete(Daemon& d, const SocketRequest& request,
                                   const CloudNotificationClaimOperation& op, Duration duration) {
  logCloudMutationLocalComplete(d.diagnostics, request, op, duration);
}

void logCloudMutationFailed(Daemon& d, const SocketRequest& request,
                            const CloudNotificationClaimOperation& op, const Error& err) {
  logCloudMutationFailed(d.diagnostics, request, op, err);
}

// The boolean goes through unchanged; with true, two lines come out for a single call, as the
// session test shows.
void logSessionStarted(Daemon& d, const SessionRecord& session, bool restarted) {
  logSessionStarted(d.diagnostics, session, restarted);
}

void logSessionStale(Daemon& d, const SessionRecord& session, std::string_view reason,
                     const std::vector<std::string>& releasedMessageIDs,
                     const std::optional<SocketError>& err) {
  logSessionStale(d.diagnostics, session, reason, releasedMessageIDs, err);
}

void logSessionDead(Daemon& d, const SessionRecord& session, std::string_view previousState,
                    std::string_view reason, std::size_t releasedMessages, bool liveBeforeStop) {
  logSessionDead(d.diagnostics, session, previousState, reason, releasedMessages, liveBeforeStop);
}

void logNudgeAttempted(Daemon& d, const SessionRecord& session, std::string_view messageID) {
  logNudgeAttempted(d.diagnostics, session, messageID);
}

void logNudgeSucceeded(Daemon& d, const SessionRecord& session, std::string_view messageID) {
  logNudgeSucceeded(d.diagnostics, session, messageID);
}

void logNudgeFailed(Daemon& d, const SessionRecord& session, std::string_view messageID,
                    std::string_view stage, std::string_view errorCode) {
  logNudgeFailed(d.diagnostics, session, messageID, stage, errorCode);
}

void logStartupInstructionFailed(Daemon& d, const SessionRecord& session,
                                 const std::optional<SocketError>& err) {
  logStartupInstructionFailed(d.diagnostics, session, err);
}

void logMessageStoreFailed(Daemon& d, const SocketRequest& request, const Error& err) {
  // The request's own log fields come first (op, request_id, auth profile and params such as
  // message_id, but not the capability), and error is added to them.
  SortedJSON data = socketRequestLogData(request);
  const std::string& text = err.message();
  // The detector looks at the whole error text. One credential-like piece anywhere swaps the full
  // message for the constant, so no part of such a text reaches the log.
  data["error"] = containsSecretValue(text) ? std::string(kWithheldStoreErrorText) : text;
  writeEvent(d, kWarn, "message.store_failed", data);
}

}  // namespace vantle::bus
