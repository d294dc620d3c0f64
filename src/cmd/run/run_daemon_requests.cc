/*
 * Wraps the daemon calls that `vantle run` makes for a profile: starting a managed session,
 * reading or starting the main runtime, stopping a runtime, and checking that the daemon answers.
 * Most calls go through ownerRequest, which first builds owner-only auth for the profile and then
 * sends one operation with its own time limit. Replies are unpacked by resultMember and the decode
 * helpers into outcome structs. Two requests resend with fewer parameters when a shouldRetry
 * helper says so. A non-OK reply becomes cliReplyError's text, unless a fallback helper lets the
 * caller go another way.
 */
#include "cmd/run/run_daemon_requests.h"

#include <optional>
#include <vector>

#include "cmd/daemon_client.h"
#include "cmd/identity.h"
#include "cmd/run/run_fallbacks.h"

namespace vantle::cmd {
namespace {

// Per-operation time limits passed to callRunningDaemon. The starts get 15 seconds, status and
// stop 10, health 5.
constexpr Duration kRunSessionStartLimit = std::chrono::seconds(15);
constexpr Duration kRunRuntimeStatusLimit = std::chrono::seconds(10);
constexpr Duration kRunRuntimeStartLimit = std::chrono::seconds(15);
constexpr Duration kRunRuntimeStopLimit = std::chrono::seconds(10);
constexpr Duration kRunHealthLimit = std::chrono::seconds(5);

// One request of the table as the owner of profile.
Result<bus::SocketResponse> ownerRequest(const Context& ctx, const Environment& env,
                                         std::string_view profile, std::string_view op,
                                         const SortedJSON& params, Duration limit,
                                         const bus::Paths& paths) {
  // An auth failure ends the request before any call is made.
  Result<bus::SocketAuth> auth = ownerOnlyAuth(env, profile, paths);
  if (!auth) return Fail(auth.error());
  return callRunningDaemon(ctx, op, *auth, params, limit, paths);
}

// The member key of a successful reply's result; null when the result or the
// member is absent. A result that is no object fails.
Result<OrderedJSON> resultMember(const bus::SocketResponse& reply, const char* key,
                                 std::string_view what) {
  // An absent or null result and a missing key both give null, so each caller decides what an
  // empty answer means. Example: result {"runtime": {...}} with key "runtime" returns the inner
  // object.
  if (!reply.Result || reply.Result->is_null()) return OrderedJSON(nullptr);
  if (!reply.Result->is_object()) return Fail("invalid " + std::string(what) + " response");
  auto it = reply.Result->find(key);
  if (it == reply.Result->end()) return OrderedJSON(nullptr);
  return *it;
}

// A runtime member: null as an empty record.
Result<bus::TransientRuntimeRecord> decodeRuntime(const OrderedJSON& member) {
  // Null yields a default record, whose empty RunID the callers test for.
  if (member.is_null()) return bus::TransientRuntimeRecord{};
  return bus::decodeTransientRuntimeRecord(member);
}

}  // namespace

Result<managedSessionOutcome> startManagedSessionViaDaemon(
    const Context& ctx, const Environment& env, std::string_view profile,
    std::string_view expectedRuntime, bool hasConfiguredBot, const bus::Paths& paths) {
  SortedJSON params = {{"profile", std::string(profile)}};
  // expected_runtime is sent only when given, and the retry below is tried only in that case.
  if (!expectedRuntime.empty()) params["expected_runtime"] = std::string(expectedRuntime);
  Result<bus::SocketResponse> reply =
      ownerRequest(ctx, env, profile, "sessions.start", params, kRunSessionStartLimit, paths);
  if (!reply) return Fail(reply.error());
  // This runs before reply->OK is checked, because the retry test looks at the reply itself.
  // Without a configured bot, the caller gets an outcome with Obtained false instead of a second
  // request.
  if (!expectedRuntime.empty() && shouldRetryManagedStartWithoutExpectedRuntime(*reply)) {
    // A daemon that predates expected_runtime.
    if (!hasConfiguredBot) return managedSessionOutcome{};
    reply = ownerRequest(ctx, env, profile, "sessions.start", {{"profile", std::string(profile)}},
                         kRunSessionStartLimit, paths);
    if (!reply) return Fail(reply.error());
  }
  if (!reply->OK) {
    // A reply that allows fallback also returns Obtained false, not an error.
    if (shouldFallbackToTransientRuntime(*reply)) return managedSessionOutcome{};
    return Fail(cliReplyError(*reply));
  }
  Result<OrderedJSON> member = resultMember(*reply, "session", "managed session start");
  if (!member) return Fail(member.error());
  managedSessionOutcome out;
  if (!member->is_null()) {
    Result<bus::SessionRecord> session = bus::decodeSessionRecord(member->dump());
    if (!session) return Fail(session.error());
    out.Session = std::move(*session);
  }
  // A null or missing session member leaves an empty record, which fails here.
  if (out.Session.SessionID.empty() || out.Session.SessionName.empty()) {
    return Fail("managed session start response was incomplete");
  }
  // Obtained is set only on this path.
  out.Obtained = true;
  return out;
}

Result<existingRuntimeOutcome> existingMainRuntimeViaDaemon(const Context& ctx,
                                                            const Environment& env,
                                                            std::string_view profile,
                                                            const bus::Paths& paths) {
  Result<bus::SocketResponse> reply =
      ownerRequest(ctx, env, profile, "runtime.status", {{"profile", std::string(profile)}},
                   kRunRuntimeStatusLimit, paths);
  if (!reply) return Fail(reply.error());
  if (!reply->OK) return Fail(cliReplyError(*reply));
  Result<OrderedJSON> member = resultMember(*reply, "runtime", "runtime status");
  if (!member) return Fail(member.error());
  Result<bus::TransientRuntimeRecord> runtime = decodeRuntime(*member);
  if (!runtime) return Fail(runtime.error());
  existingRuntimeOutcome out;
  // Found needs both a member and a run id. Runtime is filled even when Found is false.
  out.Found = !member->is_null() && !runtime->RunID.empty();
  out.Runtime = std::move(*runtime);
  return out;
}

SortedJSON runtimeStartParams(std::string_view cwd, const runtimeRunOptions& options,
                              bool withPath) {
  // Example with Runtime "tool", RuntimePath "/opt/tool" and Args ["-v"]: withPath true sends
  // runtime_command ["tool","-v"] plus runtime_command_path "/opt/tool". withPath false sends
  // ["/opt/tool","-v"] and no path field. An empty RuntimePath sends no path field either way.
  const bool sendPath = withPath && !options.RuntimePath.empty();
  std::vector<std::string> command = {withPath ? options.Runtime : options.RuntimePath};
  command.insert(command.end(), options.Args.begin(), options.Args.end());
  SortedJSON params = {
      {"profile", options.Profile}, {"cwd", std::string(cwd)}, {"runtime_command", command}};
  if (sendPath) params["runtime_command_path"] = options.RuntimePath;
  // The role is sent only when it is not "main".
  if (!options.Role.empty() && options.Role != "main") params["role"] = options.Role;
  return params;
}

Result<runtimeStartOutcome> startRuntimeViaDaemon(const Context& ctx, const Environment& env,
                                                  std::string_view cwd, const bus::Paths& paths,
                                                  const runtimeRunOptions& options) {
  const SortedJSON params = runtimeStartParams(cwd, options, true);
  Result<bus::SocketResponse> reply = ownerRequest(ctx, env, options.Profile, "runtime.start",
                                                   params, kRunRuntimeStartLimit, paths);
  if (!reply) return Fail(reply.error());
  // The retry happens only if the path field was actually sent. It then puts RuntimePath into
  // runtime_command instead.
  if (params.contains("runtime_command_path") && shouldRetryWithoutRuntimePath(*reply)) {
    // A daemon that predates runtime_command_path.
    reply = ownerRequest(ctx, env, options.Profile, "runtime.start",
                         runtimeStartParams(cwd, options, false), kRunRuntimeStartLimit, paths);
    if (!reply) return Fail(reply.error());
  }
  if (!reply->OK) return Fail(cliReplyError(*reply));
  Result<OrderedJSON> member = resultMember(*reply, "runtime", "runtime start");
  if (!member) return Fail(member.error());
  Result<bus::TransientRuntimeRecord> runtime = decodeRuntime(*member);
  if (!runtime) return Fail(runtime.error());
  runtimeStartOutcome out;
  out.Runtime = std::move(*runtime);
  // "existing" is read only from an object result; if ReadJSONField reports failure, the whole
  // reply is rejected.
  if (reply->Result && reply->Result->is_object() &&
      !ReadJSONField(*reply->Result, "existing", out.Existing)) {
    return Fail("invalid runtime start response");
  }
  // Both a run id and a session name are required, so a null runtime member fails here.
  if (out.Runtime.RunID.empty() || out.Runtime.SessionName.empty()) {
    return Fail("runtime start response was incomplete");
  }
  return out;
}

Status ownerReachesDaemonViaHealth(const Context& ctx, const Environment& env,
                                   std::string_view profile, const bus::Paths& paths) {
  // Auth is built only to check ownership of the profile; the health call itself carries no auth
  // and no params.
  if (Result<bus::SocketAuth> auth = ownerOnlyAuth(env, profile, paths); !auth) {
    return Fail(auth.error());
  }
  Result<bus::SocketResponse> reply =
      callRunningDaemon(ctx, "health", std::nullopt, std::nullopt, kRunHealthLimit, paths);
  // Only a daemon-not-running error fails. Any other call error, or any reply, counts as reached.
  if (!reply && reply.error().Is(errDaemonNotRunning())) return Fail(reply.error());
  return Ok();
}

Status stopRuntimeViaDaemon(const Context& ctx, const Environment& env, std::string_view profile,
                            std::string_view runID, const bus::Paths& paths) {
  Result<bus::SocketResponse> reply =
      ownerRequest(ctx, env, profile, "runtime.stop", {{"run_id", std::string(runID)}},
                   kRunRuntimeStopLimit, paths);
  if (!reply) return Fail(reply.error());
  // A non-OK reply to the stop becomes cliReplyError's text.
  if (!reply->OK) return Fail(cliReplyError(*reply));
  return Ok();
}

}  // namespace vantle::cmd
