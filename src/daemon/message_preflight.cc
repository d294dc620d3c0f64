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
  if (isUnexpectedMessageStoreError(err)) logMessageStoreFailed(d.diagnostics, request, err);
  return std::unexpected(classifyMessageStoreError(err));
}

std::optional<SocketError> requireMessageBotScope(const MessageMutationParams& params,
                                                  const messageAuthority& authority,
                                                  const MessageEnvelope& message) {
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

std::expected<messagePreflight, SocketError> preflightMessage(Daemon& d,
                                                              const SocketRequest& request,
                                                              const MessageMutationParams& params,
                                                              sessionAuthUnlock unlockSession,
                                                              std::string_view readStage) {
  std::expected<messageAuthority, SocketError> authority =
      messageMutationAuthority(d, request, params.Selector);
  if (!authority) return std::unexpected(std::move(authority.error()));

  std::unique_lock<Mutex> bus = movableBusLockForSocketRequest(d.messages, request);
  d.messages.mu().AssertHeld();  // handed on in the preflight
  Result<MessageEnvelope> message = getInboxMessageForSocketRequest(
      d.messages, authority->Profile, params.MessageID, readStage, request);
  if (!message) return storeFailure(d, request, message.error());
  if (std::optional<SocketError> refused = requireMessageBotScope(params, *authority, *message)) {
    return std::unexpected(std::move(*refused));
  }
  return messagePreflight{std::move(unlockSession), std::move(*authority), std::move(bus),
                          std::move(*message)};
}

}  // namespace vantle::bus
