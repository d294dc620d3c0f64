/*
 * Shared preflight pieces for the message mutations: building refusals, turning a failed store
 * call into a socket error, the bot-scope check, and taking or retaking the bus lock under both
 * the daemon's and the cloud part's names for it. preflightMessageLocked runs with the bus lock
 * already held. It reads the message through the authority's profile, turns a read failure into an
 * answer through storeFailure, and then applies requireMessageBotScope. On success it bundles the
 * session unlock, the authority and the message for the caller, who keeps the bus lock.
 */
#include "daemon/message_preflight.h"

#include "core/message_log.h"
#include "core/store_socket_error.h"

namespace vantle::bus {

std::unexpected<SocketError> refuse(std::string_view code, std::string_view message,
                                    bool retryable) {
  return std::unexpected(SocketError{std::string(code), std::string(message), retryable});
}

std::unexpected<SocketError> storeFailure(Daemon& d, const SocketRequest& request,
                                          const Error& err) {
  // Every failure is classified into the answer, but only errors that
  // isUnexpectedMessageStoreError picks out are logged with the request.
  if (isUnexpectedMessageStoreError(err)) logMessageStoreFailed(d.diagnostics, request, err);
  return std::unexpected(classifyMessageStoreError(err));
}

std::optional<SocketError> requireMessageBotScope(const MessageMutationParams& params,
                                                  const messageAuthority& authority,
                                                  const MessageEnvelope& message) {
  // A session is held to its own bot whatever the params say. The owner is checked only when its
  // selector named a bot, so an owner call with no bot selector passes for any message.
  if (authority.isSession()) {
    if (message.BotName != authority.BotName) {
      return SocketError{std::string(kForbidden), "message bot does not match session", false};
    }
    return std::nullopt;
  }
  if (params.Selector.Bot && message.BotName != authority.BotName) {
    return SocketError{std::string(kForbidden), "message bot does not match selected bot", false};
  }
  return std::nullopt;
}

// The analysis does not follow a scoped lock returned from a call.
MutexLock lockDaemonBusForSocketRequest(Daemon& d,
                                        const SocketRequest& request) NO_THREAD_SAFETY_ANALYSIS {
  return lockBusForSocketRequest(d.messages, d.cloud.messages(), request);
}

// The analysis does not follow a scoped lock returned from a call.
MutexLock lockDaemonBusForContext(Daemon& d, const Context& ctx) NO_THREAD_SAFETY_ANALYSIS {
  return lockBusForContext(d.messages, d.cloud.messages(), ctx);
}

void relockDaemonBusForSocketRequest(Daemon& d, MutexLock& bus, const SocketRequest& request) {
  relockBusForSocketRequest(d.messages, d.cloud.messages(), bus, request);
}

std::expected<messagePreflight, SocketError> preflightMessageLocked(
    Daemon& d, const SocketRequest& request, const MessageMutationParams& params,
    sessionAuthUnlock unlockSession, messageAuthority authority, std::string_view readStage) {
  // The read goes through the authority's profile, so a message outside that profile's inbox fails
  // here as a store error and never reaches the bot check.
  Result<MessageEnvelope> message = getInboxMessageForSocketRequest(
      d.messages, authority.Profile, params.MessageID, readStage, request);
  if (!message) return storeFailure(d, request, message.error());
  if (std::optional<SocketError> refused = requireMessageBotScope(params, authority, *message)) {
    return std::unexpected(std::move(*refused));
  }
  return messagePreflight{std::move(unlockSession), std::move(authority), std::move(*message)};
}

}  // namespace vantle::bus
