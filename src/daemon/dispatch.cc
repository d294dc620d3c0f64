/*
 * Turns socket requests into responses. dispatch looks up the request's operation, decodes its
 * parameters when that has not been done yet, and calls the operation's handler. Each handler
 * calls one daemon function that returns either a value or a SocketError, then uses shaped or
 * passThrough to turn that into an ok response or a refusal. The JSON builders write each
 * map-shaped result with its keys in ascending byte order: sortedObject does this for most
 * results, and messagePageResultJSON builds its object directly in that order. Every response
 * carries the request's ID.
 */
#include "daemon/dispatch.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/timefmt.h"
#include "core/diagnostics.h"
#include "session/managed_sessions.h"
#include "cloud/notification_pollers.h"
#include "proto/params.h"
#include "daemon/activity_handlers.h"
#include "daemon/authority.h"
#include "daemon/profile_reload.h"
#include "daemon/repair.h"
#include "daemon/operations.h"
#include "daemon/server.h"
#include "runtime/transient_runtimes.h"

namespace vantle::bus {
namespace {

using objectEntries = std::vector<std::pair<std::string, OrderedJSON>>;

// A map-shaped result: its keys written in ascending byte order, while the
// records inside keep their own field order.
OrderedJSON sortedObject(objectEntries entries) {
  // OrderedJSON keeps keys in insertion order, so sorting the entries first is what puts the keys
  // in ascending order; nested values keep the order they were built with.
  std::ranges::sort(entries, {}, &objectEntries::value_type::first);
  OrderedJSON out = OrderedJSON::object();
  for (auto& [key, value] : entries) out[key] = std::move(value);
  return out;
}

// Builds a success response that echoes the request's ID, so the caller can match the answer to
// its request.
SocketResponse answer(const SocketRequest& request, OrderedJSON result) {
  SocketResponse response;
  response.ID = request.ID;
  response.OK = true;
  response.Result = std::move(result);
  return response;
}

// Builds a failure response that echoes the request's ID, with the error in place of a result.
SocketResponse refuse(const SocketRequest& request, SocketError error) {
  SocketResponse response;
  response.ID = request.ID;
  response.OK = false;
  response.Error = std::move(error);
  return response;
}

// Owner auth needs an Auth block whose Mode is exactly "owner"; a request with no Auth is never
// treated as owner.
bool hasOwnerAuth(const SocketRequest& request) {
  return request.Auth && request.Auth->Mode == "owner";
}

// Answers handler's result through shape, or its error.
template <typename T, typename Shape>
SocketResponse shaped(const SocketRequest& request, std::expected<T, SocketError> result,
                      Shape&& shape) {
  // An error skips shape entirely and goes back unchanged; otherwise shape receives the value as
  // an rvalue, so a shape that takes it by rvalue or by value can move large payloads instead of
  // copying them.
  if (!result) return refuse(request, std::move(result.error()));
  return answer(request, shape(std::move(*result)));
}

// Answers a handler's own result object unchanged, or its error.
SocketResponse passThrough(const SocketRequest& request,
                           std::expected<OrderedJSON, SocketError> result) {
  if (!result) return refuse(request, std::move(result.error()));
  return answer(request, std::move(*result));
}

// The error text is built from request.Op, so a refused runtime.start names that operation.
SocketResponse requiresOwner(const SocketRequest& request) {
  return refuse(request, socketError(kForbidden, request.Op + " requires owner auth", false));
}

}  // namespace

std::optional<std::string> nextMessageCursor(const std::vector<MessageEnvelope>& messages,
                                             long long limit) {
  // A limit of zero or below falls back to kDefaultMessagePageSize, so the cursor matches the page
  // size the listing itself would use.
  if (limit < 1) limit = kDefaultMessagePageSize;
  // A page shorter than limit is the last one. With limit 3, three messages give the third
  // message's ID as the cursor, and two messages give nullopt. An empty page always gives nullopt,
  // even when limit is larger.
  if (messages.empty() || static_cast<unsigned long long>(messages.size()) <
                              static_cast<unsigned long long>(limit)) {
    return std::nullopt;
  }
  return messages.back().ID;
}

OrderedJSON sendMessagesResultJSON(const sendMessagesResult& result) {
  objectEntries entries = {{"outbox_id", result.OutboxID},
                           {"messages", messageEnvelopesJSON(result.Messages)}};
  // dispatch_errors appears only when there is at least one error, so a clean send returns just
  // messages and outbox_id.
  if (!result.DispatchErrors.empty()) {
    entries.emplace_back("dispatch_errors", messageDispatchErrorsJSON(result.DispatchErrors));
  }
  return sortedObject(std::move(entries));
}

OrderedJSON waitMessageResultJSON(const std::optional<OrderedJSON>& summary) {
  // A summary is returned exactly as produced and is not re-sorted; only the timeout object goes
  // through sortedObject.
  if (summary) return *summary;
  return sortedObject({{"timeout", true}});
}

OrderedJSON renewMessageResultJSON(const MessageEnvelope& message) {
  const std::optional<std::string>& lease = message.Delivery.LeaseExpiresAt;
  // When the message has no lease, lease_expires_at is still written, as JSON null, so the key is
  // always present.
  return sortedObject({{"message_id", message.ID},
                       {"lease_expires_at", lease ? OrderedJSON(*lease) : OrderedJSON(nullptr)},
                       {"delivery", messageDeliveryJSON(message.Delivery)}});
}

OrderedJSON messageStateResultJSON(const MessageEnvelope& message) {
  return sortedObject({{"ok", true},
                       {"message_id", message.ID},
                       {"state", message.Delivery.State},
                       {"delivery", messageDeliveryJSON(message.Delivery)}});
}

OrderedJSON messagePageResultJSON(std::vector<MessageEnvelope> messages, long long limit) {
  // The cursor is taken before the loop, which empties the bodies, and before messages.clear()
  // empties the vector; nextMessageCursor needs the full page to see the last ID.
  std::optional<std::string> cursor = nextMessageCursor(messages, limit);
  // A page may hold 200 bodies of a megabyte or more: each body moves into
  // its envelope's JSON form instead of being copied, and the object is
  // built in place rather than from a list of entries (which would copy).
  OrderedJSON list = OrderedJSON::array();
  // Reserving the full page size up front means pushing the envelopes never reallocates the array.
  list.get_ref<OrderedJSON::array_t&>().reserve(messages.size());
  for (MessageEnvelope& message : messages) {
    // The body is moved out and the moved-from string is cleared, so messageEnvelopeJSON
    // serialises an empty body instead of copying the real one; the real content is then moved
    // into the envelope's body.content.
    std::string content = std::move(message.Body.Content);
    message.Body.Content.clear();
    OrderedJSON envelope = messageEnvelopeJSON(message);
    envelope["body"]["content"] = std::move(content);
    list.push_back(std::move(envelope));
  }
  // Every body has already been moved out by this point; clearing the vector releases the
  // remaining envelope data before the result is returned.
  messages.clear();
  // The keys in ascending order, as sortedObject writes them.
  OrderedJSON out = OrderedJSON::object();
  // "messages" sorts before "next_cursor", so filling the object in this order gives the same key
  // order sortedObject would.
  out["messages"] = std::move(list);
  // A missing cursor is written as JSON null, so next_cursor is always present.
  out["next_cursor"] = cursor ? OrderedJSON(std::move(*cursor)) : OrderedJSON(nullptr);
  return out;
}

OrderedJSON health(Daemon& d) {
  // Kept beside the store when it was installed: health never waits for the
  // bus lock, whatever pass holds it.
  const int schemaVersion = d.messages.schemaVersion();
  ProfileHealth profiles = profileHealth(d);
  NotificationPollerHealth pollers = notificationPollerHealth(d.cloud);

  // Handles and load errors go in as JSON arrays even when empty, so these keys are always
  // present.
  OrderedJSON handleList = OrderedJSON::array();
  for (const std::string& handle : profiles.Handles) handleList.push_back(handle);
  OrderedJSON errorList = OrderedJSON::array();
  for (const ProfileReloadError& error : profiles.LoadErrors) errorList.push_back(ToJSON(error));

  // Every key is written on every call. protocol_version is always 1, and features is itself a
  // sorted object.
  return sortedObject({
      {"ok", true},
      {"version", d.version},
      {"pid", d.pid},
      {"started_at", FormatRFC3339Seconds(d.startedAt)},
      {"socket_path", d.paths.Socket},
      {"profiles_loaded", profiles.Profiles},
      {"agent_profile_handles", std::move(handleList)},
      {"profile_load_errors", std::move(errorList)},
      {"bots_loaded", profiles.Bots},
      {"profile_errors", profiles.Errors},
      {"notification_pollers_enabled", pollers.Enabled},
      {"notification_pollers", notificationPollerStatusesJSON(pollers.Pollers)},
      {"startup_dispatch_errors", messageDispatchErrorsJSON(d.startupDispatchErrors)},
      {"schema_version", schemaVersion},
      {"protocol_version", 1},
      {"features", sortedObject({{"kestrune_setup_orientation", "multiline-v1"}})},
  });
}

SocketError registerSession(Daemon&, const SocketRequest& request) {
  // The owner check comes first: a request without owner auth gets FORBIDDEN, and only an owner
  // reaches the CONFLICT that points to sessions.start.
  if (!hasOwnerAuth(request)) {
    return socketError(kForbidden, "sessions.register requires owner auth", false);
  }
  // The third argument is false here, unlike the repair failure, where true marks the error as one
  // the caller may retry.
  return socketError(kConflict,
                     "sessions.register is not available for managed sessions; use sessions.start",
                     false);
}

SocketResponse dispatch(Daemon& d, const SocketRequest& request) {
  // An unknown Op and a table entry with no handler get the same VALIDATION_ERROR.
  const SocketOperation* operation = findSocketOperation(request.Op);
  if (operation == nullptr || operation->handle == nullptr) {
    return refuse(request, socketError(kValidationError, "operation not implemented yet", false));
  }
  // Requests read from the socket arrive already decoded and go straight to their handler.
  if (request.Decoded) return operation->handle(d, request);
  // A request built in the daemon rather than read from the socket gets its
  // parameters decoded here, once.
  Result<SocketRequest> decoded = decodeRequestParams(request);
  // A decode failure is refused before any handler runs; on success the handler gets the decoded
  // copy, not the original request.
  if (!decoded) return refuse(request, validationSocketError(decoded.error()));
  return operation->handle(d, *decoded);
}

SocketResponse healthOperation(Daemon& d, const SocketRequest& request, const HealthParams&) {
  return answer(request, health(d));
}

SocketResponse reloadProfilesOperation(Daemon& d, const SocketRequest& request,
                                       const ReloadProfilesParams& params) {
  // The reload runs with a background context and the optional KestruneHome from the request. Its
  // result is always returned as ok, whatever per-profile errors it reports.
  ProfileReloadResult result = reloadProfiles(d, Context::Background(), params.KestruneHome);
  return answer(request, ToJSON(result));
}

SocketResponse sendOperation(Daemon& d, const SocketRequest& request, const SendParams& params) {
  return shaped(request, sendMessages(d, request, params), sendMessagesResultJSON);
}

SocketResponse waitOperation(Daemon& d, const SocketRequest& request, const WaitParams& params) {
  return shaped(request, waitMessage(d, request, params), waitMessageResultJSON);
}

SocketResponse receiveOperation(Daemon& d, const SocketRequest& request,
                                const MessageMutationParams& params) {
  // The envelope is wrapped under a single "message" key, unlike renew and ack, which use their
  // own result builders.
  return shaped(request, receiveMessage(d, request, params), [](const MessageEnvelope& message) {
    return sortedObject({{"message", messageEnvelopeJSON(message)}});
  });
}

SocketResponse renewOperation(Daemon& d, const SocketRequest& request,
                              const MessageMutationParams& params) {
  return shaped(request, renewMessage(d, request, params), renewMessageResultJSON);
}

SocketResponse ackOperation(Daemon& d, const SocketRequest& request,
                            const MessageMutationParams& params) {
  return shaped(request, ackMessage(d, request, params), messageStateResultJSON);
}

SocketResponse releaseOperation(Daemon& d, const SocketRequest& request,
                                const MessageMutationParams& params) {
  return shaped(request, releaseMessage(d, request, params), messageStateResultJSON);
}

SocketResponse activityCompleteOperation(Daemon& d, const SocketRequest& request,
                                         const MessageMutationParams& params) {
  return shaped(request, completeActivity(d, request, params), messageStateResultJSON);
}

SocketResponse listOperation(Daemon& d, const SocketRequest& request, const ListParams& params) {
  // The limit is captured before the call because the shape receives only the messages. It is then
  // used to decide whether the page was full.
  const long long limit = params.Limit;
  return shaped(request, listMessages(d, request, params),
                [limit](std::vector<MessageEnvelope>&& messages) {
                  // Moving the vector into the by-value parameter is what lets
                  // messagePageResultJSON move each body instead of copying it.
                  return messagePageResultJSON(std::move(messages), limit);
                });
}

SocketResponse sentOperation(Daemon& d, const SocketRequest& request, const ListParams& params) {
  const long long limit = params.Limit;
  return shaped(request, sentMessages(d, request, params),
                [limit](std::vector<MessageEnvelope>&& messages) {
                  return messagePageResultJSON(std::move(messages), limit);
                });
}

SocketResponse repairOperation(Daemon& d, const SocketRequest& request,
                               const RepairParams& params) {
  // Unlike the other handlers, which pass a plain background context, repair gets a context that
  // carries the request.
  Context ctx = contextWithSocketRequest(Context::Background(), request);
  Result<std::vector<RepairAction>> actions =
      repairBus(d, ctx, params.DryRun, params.MessageID, params.OpID);
  // Any repair failure is reported with the same fixed text and marked retryable.
  if (!actions) {
    // The repair's own failure text stays in the daemon; callers may retry.
    return refuse(request, socketError(kUpstreamError, "repair failed", true));
  }
  // dry_run is echoed back so the caller can tell planned actions from performed ones.
  return answer(request, sortedObject({{"actions", repairActionsJSON(*actions)},
                                       {"dry_run", params.DryRun}}));
}

SocketResponse sessionRegisterOperation(Daemon& d, const SocketRequest& request,
                                        const SessionRegisterParams&) {
  // registerSession always returns an error, so this operation can never answer ok.
  return refuse(request, registerSession(d, request));
}

SocketResponse sessionStartOperation(Daemon& d, const SocketRequest& request,
                                     const SessionStartParams& params) {
  // The owner check runs before any authority is resolved, so a non-owner is refused before the
  // selector is looked at.
  if (!hasOwnerAuth(request)) return requiresOwner(request);
  std::expected<messageAuthority, SocketError> target =
      ownerSelectedAuthority(d, request.Auth, params.Selector);
  // An authority that fails to resolve is refused with its own error, and startSession is never
  // called.
  if (!target) return refuse(request, std::move(target.error()));
  // The resolved authority supplies the profile and bot name for the new session.
  return shaped(request,
                startSession(d.sessions, Context::Background(), request, params, target->Profile,
                             target->BotName),
                [](const SessionRecord& session) {
                  return sortedObject({{"session", sessionRecordJSON(session)}});
                });
}

SocketResponse sessionStopOperation(Daemon& d, const SocketRequest& request,
                                    const SessionStopParams& params) {
  // The result object from stopSession is returned as it is; no owner check is made here, and the
  // whole request is passed down.
  return passThrough(request, stopSession(d.sessions, Context::Background(), request, params));
}

SocketResponse sessionResetCompleteOperation(Daemon& d, const SocketRequest& request,
                                             const SessionResetCompleteParams& params) {
  return passThrough(request,
                     completeSessionDailyReset(d.sessions, Context::Background(), request, params));
}

SocketResponse sessionStatusOperation(Daemon& d, const SocketRequest& request,
                                      const SessionLookupParams& params) {
  return shaped(request, sessionStatus(d.sessions, Context::Background(), request, params),
                [](std::vector<SessionRecord>&& sessions) {
                  OrderedJSON list = OrderedJSON::array();
                  // Each record is serialised in the order sessionStatus returned it; only the
                  // outer object is sorted.
                  for (const SessionRecord& session : sessions) list.push_back(sessionRecordJSON(session));
                  return sortedObject({{"sessions", std::move(list)}});
                });
}

SocketResponse sessionNudgeOperation(Daemon& d, const SocketRequest& request,
                                     const SessionNudgeParams& params) {
  return passThrough(request, nudgeSession(d.sessions, Context::Background(), request, params));
}

SocketResponse runtimeStartOperation(Daemon& d, const SocketRequest& request,
                                     const RuntimeStartParams& params) {
  // All four runtime operations check for owner auth first, before the runtime table is touched.
  if (!hasOwnerAuth(request)) return requiresOwner(request);
  return shaped(request, startTransientRuntime(d.runtimes, request, params),
                [](const TransientRuntimeStart& started) {
                  // existing is passed through from started.Existing, so the caller sees whether
                  // the start returned a runtime that was already present.
                  return sortedObject(
                      {{"runtime", transientRuntimeRecordJSON(started.Runtime)},
                       {"existing", started.Existing}});
                });
}

SocketResponse runtimeStopOperation(Daemon& d, const SocketRequest& request,
                                    const RuntimeStopParams& params) {
  if (!hasOwnerAuth(request)) return requiresOwner(request);
  // The runtime functions build their own result objects, so passThrough adds no keys and does no
  // sorting.
  return passThrough(request, stopTransientRuntimeForRequest(d.runtimes, Context::Background(),
                                                             request, params));
}

SocketResponse runtimeStatusOperation(Daemon& d, const SocketRequest& request,
                                      const RuntimeLookupParams& params) {
  if (!hasOwnerAuth(request)) return requiresOwner(request);
  return passThrough(request, transientRuntimeStatusForRequest(d.runtimes, Context::Background(),
                                                               request, params));
}

SocketResponse runtimeListOperation(Daemon& d, const SocketRequest& request,
                                    const RuntimeLookupParams& params) {
  if (!hasOwnerAuth(request)) return requiresOwner(request);
  return passThrough(request, listTransientRuntimesForRequest(d.runtimes, Context::Background(),
                                                              request, params));
}

}  // namespace vantle::bus
