/*
 * Writes the daemon's message and lease events. Each writer starts from the shared messageLogData
 * field set, adds its own fields, and passes the line to writeEvent. Lines are written at info
 * level, except store failures, which use warn. claimHolderType reduces a claim holder to its
 * kind, so the holder's own text never enters a line.
 */
#include "core/message_log.h"

#include "base/secret.h"
#include "core/diagnostics.h"

namespace vantle::bus {

namespace {

void writeEvent(DiagnosticsPart& diagnostics, std::string_view level, std::string_view msg,
                const SortedJSON& data) {
  // With no logger the event is dropped silently rather than failing, which lets callers log
  // unconditionally.
  if (diagnostics.logger() == nullptr) return;
  diagnostics.logger()->write(level, msg, data);
}

constexpr std::string_view kInfo = "info";
constexpr std::string_view kWarn = "warn";

}  // namespace

SortedJSON messageLogData(const MessageEnvelope& message) {
  SortedJSON data = SortedJSON::object();
  data["message_id"] = message.ID;
  data["profile"] = message.Profile;
  data["bot_name"] = message.BotName;
  data["source"] = message.Source;
  data["kind"] = message.Kind;
  const MessageDelivery& delivery = message.Delivery;
  data["delivery_state"] = delivery.State;
  // Optional delivery fields are added only when set, so an unclaimed message with no lease or
  // session gives just the six base keys.
  if (delivery.LeaseExpiresAt) data["lease_expires_at"] = *delivery.LeaseExpiresAt;
  if (delivery.SessionID) data["session_id"] = *delivery.SessionID;
  if (delivery.SessionGeneration) data["session_generation"] = *delivery.SessionGeneration;
  if (delivery.SessionScope.Type) data["session_scope_type"] = *delivery.SessionScope.Type;
  if (delivery.SessionScope.ID) data["session_scope_id"] = *delivery.SessionScope.ID;
  return data;
}

std::string claimHolderType(const std::optional<std::string>& claimHolder) {
  // An empty holder counts as no holder, the same as an unset one.
  if (!claimHolder || claimHolder->empty()) return "";
  if (claimHolder->starts_with("session:")) return "session";
  if (claimHolder->starts_with("owner:")) return "owner";
  // The prefix match is case-sensitive and needs the colon, so "Owner:x" and "sessions" both give
  // "other".
  return "other";
}

void logLocalBusWrite(DiagnosticsPart& diagnostics, const MessageEnvelope& message, std::string_view outboxID,
                      std::string_view fromProfile, std::string_view fromBot, bool replayed) {
  SortedJSON data = messageLogData(message);
  data["outbox_id"] = std::string(outboxID);
  data["from_profile"] = std::string(fromProfile);
  data["from_bot"] = std::string(fromBot);
  data["replayed"] = replayed;
  writeEvent(diagnostics, kInfo, "bus.local_write", data);
}

void logLeaseAcquired(DiagnosticsPart& diagnostics, const MessageEnvelope& message, std::string_view mode) {
  SortedJSON data = messageLogData(message);
  data["mode"] = std::string(mode);
  writeEvent(diagnostics, kInfo, "lease.acquired", data);
}

void logLeaseReplayIgnored(DiagnosticsPart& diagnostics, const MessageEnvelope& message) {
  writeEvent(diagnostics, kInfo, "lease.replay_ignored", messageLogData(message));
}

void logLeaseRenewed(DiagnosticsPart& diagnostics, const MessageEnvelope& message) {
  writeEvent(diagnostics, kInfo, "lease.renewed", messageLogData(message));
}

void logMessageReceived(DiagnosticsPart& diagnostics, const MessageEnvelope& message) {
  SortedJSON data = messageLogData(message);
  data["claim_holder_type"] = claimHolderType(message.Delivery.ClaimHolder);
  writeEvent(diagnostics, kInfo, "message.received", data);
}

void logMessageProxied(DiagnosticsPart& diagnostics, std::string_view action, const MessageEnvelope& message) {
  // The event name is spliced from action: "ack" gives "message.ack_proxied", and any other text
  // is used as given.
  writeEvent(diagnostics, kInfo, "message." + std::string(action) + "_proxied", messageLogData(message));
}

void logMessageStoreFailed(DiagnosticsPart& diagnostics, const SocketRequest& request, const Error& err) {
  SortedJSON data = socketRequestLogData(request);
  const std::string& text = err.message();
  // The secret detector sees the whole text, and any match replaces all of it, so a wrapped error
  // loses its outer context too.
  data["error"] = containsSecretValue(text) ? std::string(kWithheldStoreErrorText) : text;
  writeEvent(diagnostics, kWarn, "message.store_failed", data);
}

}  // namespace vantle::bus
