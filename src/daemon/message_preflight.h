// The steps the message mutations share (receive, renew, ack, release and
// activity completion): the preflight that reads the caller's message under
// the bus lock, the local end of an ack or a release, the refusals they
// answer with, and the bus lock taken under both names the daemon reaches it
// by (also for repair).
#ifndef VANTLE_DAEMON_MESSAGE_PREFLIGHT_H_
#define VANTLE_DAEMON_MESSAGE_PREFLIGHT_H_

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "core/timed_stage.h"
#include "daemon/authority.h"
#include "daemon/daemon.h"
#include "daemon/message_handlers.h"
#include "proto/params.h"
#include "proto/protocol.h"
#include "session/ready_queue_nudge.h"
#include "store/message.h"

namespace vantle::bus {

// The refusal code with message, retryable or not.
std::unexpected<SocketError> refuse(std::string_view code, std::string_view message,
                                    bool retryable);
// The answer to a store call of request that failed with err. A failure that
// is answered only as "message operation failed" is logged with its cause.
std::unexpected<SocketError> storeFailure(Daemon& d, const SocketRequest& request,
                                          const Error& err);

// What the common preflight of receive, renew, ack, release and activity
// completion hands on; the bus lock it took is held by the caller's holder.
struct messagePreflight {
  sessionAuthUnlock unlockSession;  // the session caller's session lock
  messageAuthority authority;
  MessageEnvelope message;           // as the authority's profile sees it
};

// Takes the bus lock for request under both names it is reached by here:
// the daemon's d.messages.mu() and the cloud part's d.cloud.messages().mu().
MutexLock lockDaemonBusForSocketRequest(Daemon& d, const SocketRequest& request)
    ACQUIRE(d.messages.mu(), d.cloud.messages().mu());
// lockDaemonBusForSocketRequest with the request ctx carries; a plain
// acquisition when it carries none.
MutexLock lockDaemonBusForContext(Daemon& d, const Context& ctx)
    ACQUIRE(d.messages.mu(), d.cloud.messages().mu());
// Takes the bus lock again into bus, which released it, under both names.
void relockDaemonBusForSocketRequest(Daemon& d, MutexLock& bus, const SocketRequest& request)
    ACQUIRE(d.messages.mu(), d.cloud.messages().mu());

// The bot check of the preflight: a session acts only on its own bot's
// messages; the owner, when it named a bot, only on that bot's.
std::optional<SocketError> requireMessageBotScope(const MessageMutationParams& params,
                                                  const messageAuthority& authority,
                                                  const MessageEnvelope& message);

// Steps 3 to 5 of the preflight, after the session lock (step 1) is held in
// unlockSession, the authority (step 2: messageMutationAuthority) is found
// and the bus lock taken (under both names): the message read as stage and
// the bot check. The bus lock stays with the caller; the session lock is
// released when unlockSession goes.
std::expected<messagePreflight, SocketError> preflightMessageLocked(
    Daemon& d, const SocketRequest& request, const MessageMutationParams& params,
    sessionAuthUnlock unlockSession, messageAuthority authority, std::string_view readStage)
    REQUIRES(d.messages.mu());

// The local end of an ack or a release, after the preflight: op_id is for
// cloud messages only; the store change runs as stage on the message the
// preflight read (the bus lock, handed over in bus, has been held since),
// called as change(store, message, claim holder, now); then the bus lock and
// the session lock go, the spool file is removed and a session caller's next
// ready message is nudged.
template <typename Change>
std::expected<MessageEnvelope, SocketError> finishLocalMessage(
    Daemon& d, const SocketRequest& request, const MessageMutationParams& params,
    messagePreflight pre, MutexLock handed, std::string_view stage, std::string_view spoolAction,
    Change&& change) RELEASE(d.messages.mu(), d.cloud.messages().mu()) {
  MutexLock bus(std::move(handed), d.messages.mu(), d.cloud.messages().mu());
  if (params.OpID) {
    return refuse(kValidationError, "op_id is only supported for cloud-backed messages", false);
  }
  Result<MessageEnvelope> finished =
      runMessageStoreStage(
          d.diagnostics, d.messages, stage,
          [&](Store& store) { return change(store, pre.message, pre.authority.ClaimHolder, d.Now()); },
          request);
  bus.Unlock();
  if (!finished) return storeFailure(d, request, finished.error());
  pre.unlockSession();
  syncMessageSpoolForDelivery(d, spoolAction, *finished);
  (void)nudgeNextReadyForSessionAuthority(d.sessions, Context::Background(), request, pre.authority);
  return *finished;
}

}  // namespace vantle::bus

#endif  // VANTLE_DAEMON_MESSAGE_PREFLIGHT_H_
