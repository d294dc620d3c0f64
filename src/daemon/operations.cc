/*
 * Holds the daemon's fixed table of socket operations and the lookups over it. Each entry pairs a
 * name, the callers allowed to use it, a diagnostics flag, a decoder that turns the request's JSON
 * params into a typed value held in std::any, and a handler that takes that typed value back out.
 * operationEntry builds every entry from a params type and two function pointers, so the decoder
 * and the handler of one entry always agree on the type. decodeRequestParams decodes a request
 * once and attaches both the matching entry's info and the decoded value, which the handler later
 * reads.
 */
#include "daemon/operations.h"

#include <algorithm>
#include <any>
#include <array>
#include <utility>

#include "daemon/dispatch.h"
#include "proto/params.h"

namespace vantle::bus {
namespace {

// One table entry for an operation whose parameters P come from Decode and
// whose handler is Handle.
template <typename P, Result<P> (*Decode)(const SortedJSON&, ParamCheck),
          SocketResponse (*Handle)(Daemon&, const SocketRequest&, const P&)>
constexpr SocketOperation operationEntry(std::string_view name, SocketCaller caller,
                                         bool diagnosed) {
  // The decode lambda has no captures; it reaches Decode through the template argument. A decode
  // error is passed on unchanged, and a success is moved into std::any as a P.
  return SocketOperation{
      SocketOperationInfo{name, caller, diagnosed,
                          [](const SortedJSON& params, ParamCheck check) -> Result<std::any> {
                            Result<P> decoded = Decode(params, check);
                            if (!decoded) return Fail(decoded.error());
                            return std::any(std::move(*decoded));
                          }},
      [](Daemon& d, const SocketRequest& request) {
        return Handle(d, request, socketParams<P>(request));
      }};
}

// These short aliases keep each table row to one name, one caller class and one diagnostics flag.
constexpr SocketCaller kNoAuth = SocketCaller::kNoAuth;
constexpr SocketCaller kOwner = SocketCaller::kOwnerOnly;
constexpr SocketCaller kOwnerOrSession = SocketCaller::kOwnerOrSession;
constexpr bool kDiagnosed = true;
constexpr bool kQuiet = false;

using Mutation = MessageMutationParams;

// The size must match the 22 entries listed. Several operations share a params type but decode it
// differently: the Mutation entries, messages.list and messages.sent, and runtime.status and
// runtime.list.
const std::array<SocketOperation, 22> kSocketOperations = {
    operationEntry<HealthParams, decodeHealthParams, healthOperation>("health", kNoAuth, kQuiet),
    operationEntry<ReloadProfilesParams, decodeReloadProfilesParams, reloadProfilesOperation>(
        "reload-profiles", kOwner, kQuiet),
    operationEntry<SendParams, decodeSendParams, sendOperation>("messages.send", kOwnerOrSession,
                                                                kDiagnosed),
    operationEntry<WaitParams, decodeWaitParams, waitOperation>("messages.wait", kOwnerOrSession,
                                                                kQuiet),
    operationEntry<Mutation, decodeReceiveParams, receiveOperation>("messages.receive",
                                                                    kOwnerOrSession, kDiagnosed),
    operationEntry<Mutation, decodeRenewParams, renewOperation>("messages.renew", kOwnerOrSession,
                                                                kDiagnosed),
    operationEntry<Mutation, decodeAckParams, ackOperation>("messages.ack", kOwnerOrSession,
                                                            kDiagnosed),
    operationEntry<Mutation, decodeReleaseParams, releaseOperation>("messages.release",
                                                                    kOwnerOrSession, kDiagnosed),
    operationEntry<ListParams, decodeListParams, listOperation>("messages.list", kOwnerOrSession,
                                                                kQuiet),
    operationEntry<ListParams, decodeSentParams, sentOperation>("messages.sent", kOwner, kQuiet),
    operationEntry<RepairParams, decodeRepairParams, repairOperation>("messages.repair", kOwner,
                                                                      kDiagnosed),
    operationEntry<Mutation, decodeActivityCompleteParams, activityCompleteOperation>(
        "activity.complete", kOwnerOrSession, kDiagnosed),
    operationEntry<SessionRegisterParams, decodeSessionRegisterParams, sessionRegisterOperation>(
        "sessions.register", kOwner, kQuiet),
    operationEntry<SessionStartParams, decodeSessionStartParams, sessionStartOperation>(
        "sessions.start", kOwner, kQuiet),
    operationEntry<SessionStopParams, decodeSessionStopParams, sessionStopOperation>(
        "sessions.stop", kOwnerOrSession, kQuiet),
    operationEntry<SessionResetCompleteParams, decodeSessionResetCompleteParams,
                   sessionResetCompleteOperation>("sessions.reset-complete", kOwnerOrSession,
                                                  kDiagnosed),
    operationEntry<SessionLookupParams, decodeSessionLookupParams, sessionStatusOperation>(
        "sessions.status", kOwnerOrSession, kQuiet),
    operationEntry<SessionNudgeParams, decodeSessionNudgeParams, sessionNudgeOperation>(
        "sessions.nudge", kOwnerOrSession, kQuiet),
    operationEntry<RuntimeStartParams, decodeRuntimeStartParams, runtimeStartOperation>(
        "runtime.start", kOwner, kQuiet),
    operationEntry<RuntimeStopParams, decodeRuntimeStopParams, runtimeStopOperation>(
        "runtime.stop", kOwner, kQuiet),
    operationEntry<RuntimeLookupParams, decodeRuntimeLookupParams, runtimeStatusOperation>(
        "runtime.status", kOwner, kQuiet),
    operationEntry<RuntimeLookupParams, decodeRuntimeLookupParams, runtimeListOperation>(
        "runtime.list", kOwner, kQuiet),
};

}  // namespace

// The table has static storage, so the span stays valid for the whole program.
std::span<const SocketOperation> socketOperationTable() { return kSocketOperations; }

const SocketOperation* findSocketOperation(std::string_view op) {
  // Scans the table linearly on info.name and stops at the first match. With a duplicate name,
  // later entries would never be found.
  auto it = std::ranges::find(kSocketOperations, op,
                              [](const SocketOperation& entry) { return entry.info.name; });
  return it == kSocketOperations.end() ? nullptr : &*it;
}

// Answers a pointer into the static table, or null for an unknown operation.
const SocketOperationInfo* lookupSocketOperation(std::string_view op) {
  const SocketOperation* entry = findSocketOperation(op);
  return entry != nullptr ? &entry->info : nullptr;
}

Result<SocketRequest> decodeRequestParams(const SocketRequest& request) {
  // A request that is already decoded is returned as a copy, without decoding again.
  if (request.Decoded) return request;
  const SocketOperation* entry = findSocketOperation(request.Op);
  if (entry == nullptr) return Fail("invalid operation");
  Result<std::any> params =
      entry->info.decode(request.Params ? *request.Params : SortedJSON::object(), ParamCheck::kNone);
  if (!params) return Fail(params.error());
  SocketRequest decoded = request;
  decoded.Operation = &entry->info;
  // Held through a shared pointer to const, so copies of the request share one decoded value.
  decoded.Decoded = std::make_shared<const std::any>(std::move(*params));
  return decoded;
}

}  // namespace vantle::bus
