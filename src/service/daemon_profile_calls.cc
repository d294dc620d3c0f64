/*
 * Asks the daemon through CallSocket about its agent profiles. callDaemon builds one request with
 * a fresh id and empty params and gives it a time limit. daemonAgentProfileHandles sends health
 * without auth and reads profiles_loaded, agent_profile_handles and profile_load_errors, each only
 * when its JSON type fits. callDaemonReloadProfiles sends reload-profiles with the owner identity
 * that ownerAuthFromCapability reads from owner.cap. A failed call is returned unchanged. A reply
 * with ok false becomes an error text that contains the socket error.
 */
#include "service/daemon_profile_calls.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/context.h"
#include "base/json.h"
#include "base/private_file.h"
#include "proto/socket_client.h"
#include "store/ids.h"

namespace vantle::service {
namespace {

// A socket error as the doctor's messages print it: "&{CODE MESSAGE true}"
// (or "false"), the three fields separated by single blanks.
std::string formatSocketErrorValue(const bus::SocketError& error) {
  return "&{" + error.Code + " " + error.Message + " " + (error.Retryable ? "true" : "false") + "}";
}

using namespace std::chrono_literals;

// The health call's limit; reload-profiles gets twice as long.
constexpr auto kHealthLimit = 5s;
constexpr auto kReloadLimit = 10s;

// One request without params sent within limit; the decoded reply or the
// call's failure (the id's failure included), unchanged.
Result<bus::SocketResponse> callDaemon(const bus::Paths& paths, std::string op,
                                       std::optional<bus::SocketAuth> auth,
                                       std::chrono::seconds limit) {
  // The same limit bounds the context and CallSocket's own wait.
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  ScopedCancel cancelOnReturn(cancel);
  Result<std::string> id = bus::GenerateSocketRequestID();
  if (!id) return Fail(id.error());
  bus::SocketRequest request;
  request.ID = *id;
  request.Op = std::move(op);
  request.Auth = std::move(auth);
  request.Params = SortedJSON::object();
  return bus::CallSocket(ctx, paths, request, limit);
}

// The socket error of a reply whose ok is false; "<nil>" when it carries none.
std::string replyErrorText(const bus::SocketResponse& reply) {
  // A reply with ok false and no error object prints as "<nil>".
  return reply.Error ? formatSocketErrorValue(*reply.Error) : "<nil>";
}

// A JSON number truncated towards zero and held within int64.
int64_t truncatedCount(const OrderedJSON& value) {
  // Integers keep their value, and an unsigned one above the int64 maximum is clamped to it. Other
  // numbers are truncated towards zero, so 2.9 gives 2 and -1.5 gives -1. Doubles from 9.2e18 up,
  // or from -9.2e18 down, are clamped to the int64 bounds before the cast could overflow.
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      return static_cast<int64_t>(
          std::min<uint64_t>(value.get<uint64_t>(), std::numeric_limits<int64_t>::max()));
    }
    return value.get<int64_t>();
  }
  double d = std::trunc(value.get<double>());
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

Result<daemonProfileHandles> daemonAgentProfileHandles(const bus::Paths& paths) {
  Result<bus::SocketResponse> reply = callDaemon(paths, "health", std::nullopt, kHealthLimit);
  if (!reply) return Fail(reply.error());
  // A failed health reply returns before its result is looked at.
  if (!reply->OK) return Fail("daemon health returned error: " + replyErrorText(*reply));
  if (!reply->Result || !reply->Result->is_object()) {
    return Fail("daemon health result was not an object");
  }
  const OrderedJSON& result = *reply->Result;
  daemonProfileHandles out;
  // Any other type, such as the string "3", leaves ProfilesLoaded at 0.
  if (auto it = result.find("profiles_loaded"); it != result.end() && it->is_number()) {
    out.ProfilesLoaded = truncatedCount(*it);
  }
  if (auto it = result.find("agent_profile_handles"); it != result.end() && it->is_array()) {
    // Set for any array, an empty one included, so an empty Loaded can still mean the daemon
    // reported no handles.
    out.HandlesReported = true;
    for (const OrderedJSON& handle : *it) {
      // Elements that are not strings, such as 7 or null, are skipped.
      if (handle.is_string()) out.Loaded.push_back(handle.get<std::string>());
    }
    // The sort is bytewise, so "C.bot" comes before "a.bot".
    std::sort(out.Loaded.begin(), out.Loaded.end());
  }
  if (auto it = result.find("profile_load_errors"); it != result.end() && it->is_array()) {
    // Every element is copied as it stands, whatever its type; a missing or non-array field leaves
    // LoadErrors unset.
    out.LoadErrors.emplace(it->begin(), it->end());
  }
  return out;
}

std::optional<bus::SocketAuth> ownerAuthFromCapability(const bus::Paths& paths) {
  Result<std::string> capability =
      ReadPrivateCapability(paths.Home, paths.OwnerCapability, "owner capability file");
  // The read error is dropped; the caller then sends without auth and the daemon's refusal comes
  // back.
  if (!capability) return std::nullopt;
  bus::SocketAuth auth;
  auth.Mode = "owner";
  auth.Capability = *capability;
  return auth;
}

Status callDaemonReloadProfiles(const bus::Paths& paths) {
  Result<bus::SocketResponse> reply =
      callDaemon(paths, "reload-profiles", ownerAuthFromCapability(paths), kReloadLimit);
  if (!reply) return Fail(reply.error());
  if (!reply->OK) return Fail("reload-profiles returned error: " + replyErrorText(*reply));
  return Ok();
}

}  // namespace vantle::service
