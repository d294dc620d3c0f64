/*
 * Talks to the local daemon over its socket on behalf of Kestrune setup. It sends a bounded
 * `health` request, checks whether that health advertises the setup orientation, and sends a
 * bounded `reload-profiles` request whose result is summarised as one error text.
 * ensureKestruneSetupOrientationDaemon runs the probe through refresh.healthProbe. When the first
 * probe lacks the feature, it installs the daemon service and polls on refresh.clock and
 * refresh.sleep until the feature appears, the wait runs out or ctx ends. No path throws or
 * returns an error; every outcome is recorded as texts and optional JSON in the returned structs.
 */
#include "kestrune/kestrune_daemon_refresh.h"

#include <cstdint>
#include <vector>

#include "base/ascii.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/unicode_space.h"
#include "proto/daemon_call.h"
#include "service/bus_service.h"

namespace vantle::bus {
namespace {

// The limit of one health probe, and of one profile reload.
constexpr Duration kKestruneDaemonHealthTimeout = std::chrono::seconds(3);
constexpr Duration kKestruneProfileReloadTimeout = std::chrono::seconds(10);

// How long the orientation check waits for a refreshed daemon, and the pause
// between its probes.
constexpr Duration kKestruneOrientationWait = std::chrono::seconds(10);
// With a clock that moves exactly by each pause, the wait probes at 0, 0.25, ..., 10 s after the
// install. That is 41 probes and 40 pauses, because the probe at exactly 10 s still runs before
// the deadline check ends the loop.
constexpr Duration kKestruneOrientationProbeInterval = std::chrono::milliseconds(250);

// The health feature that names the setup orientation.
constexpr char kKestruneSetupOrientationFeature[] = "kestrune_setup_orientation";

// The error text of a reply whose ok is false.
std::string replyErrorText(const SocketResponse& reply) {
  // A refused reply without an error object falls back to the generic socket failure text ("socket
  // operation failed" in the tests).
  if (!reply.Error) return errSocketOperationFailed().message();
  // An empty code gives the message alone; otherwise code and message are joined, e.g. CONFLICT
  // and busy give "CONFLICT: busy".
  if (reply.Error->Code.empty()) return reply.Error->Message;
  return reply.Error->Code + ": " + reply.Error->Message;
}

// The text of an ended context, for a wait that it cut short.
std::string contextErrorText(const Context& ctx) {
  std::optional<Error> err = ctx.Err();
  // A sleep can report an ended wait while ctx holds no error; the cancellation text is used then.
  return err ? err->message() : ErrContextCanceled().message();
}

// True when value is absent (null) or a list of texts (or nulls).
bool isTextList(const SortedJSON& value) {
  // Null passes because these lists may be absent; their contents are only type-checked and never
  // used.
  if (value.is_null()) return true;
  if (!value.is_array()) return false;
  for (const SortedJSON& item : value) {
    if (!item.is_null() && !item.is_string()) return false;
  }
  return true;
}

// One reload problem's code and message as the result holds them.
struct reloadProblem {
  std::string code;
  std::string message;
};

// Reads the problems of a reload result; false when the result does not have
// the result's shape (an object, or null for none).
bool readReloadProblems(const SortedJSON& result, std::vector<reloadProblem>* out) {
  // A null result reads as a reload with no problems.
  if (result.is_null()) return true;
  if (!result.is_object()) return false;
  for (const char* key : {"added", "removed", "restarted"}) {
    auto it = result.find(key);
    if (it != result.end() && !isTextList(*it)) return false;
  }
  for (const char* key : {"profiles_loaded", "bots_loaded"}) {
    std::int64_t count = 0;
    // As the tests show, a missing count passes, while a text count ("2") or a fraction (1.5)
    // makes the whole result unreadable.
    if (!ReadJSONField(result, key, count)) return false;
    // The daemon's counts are machine integers.
    if (count < INT32_MIN || count > INT32_MAX) return false;
  }
  auto errors = result.find("errors");
  // A missing or null errors list means no problems.
  if (errors == result.end() || errors->is_null()) return true;
  if (!errors->is_array()) return false;
  for (const SortedJSON& item : *errors) {
    reloadProblem problem;
    // A null entry still counts as one problem, raising N in the summary, but it contributes no
    // text.
    if (item.is_null()) {
      out->push_back(problem);
      continue;
    }
    if (!item.is_object()) return false;
    // profile and bot are read only to reject a wrong type; their values are dropped.
    std::string profile, bot;
    // Missing fields are accepted (the tests show {"code":"ONLY_CODE"} passes), while a field of
    // the wrong type, such as "code":5, fails the whole read.
    if (!ReadJSONField(item, "code", problem.code) ||
        !ReadJSONField(item, "message", problem.message) ||
        !ReadJSONField(item, "profile", profile) || !ReadJSONField(item, "bot", bot)) {
      return false;
    }
    out->push_back(std::move(problem));
  }
  return true;
}

// The warning of an unconfirmed orientation, reason in the parentheses.
std::string kestruneSetupOrientationDaemonWarning(std::string_view reason) {
  return "automatic tmux setup orientation is not confirmed because the persistent Vantle bus "
         "is not current (" +
         std::string(reason) +
         "). Setup files were written; run `vantle bus install` with the freshly installed CLI, "
         "then start the runtime again if the first launch does not show the Kestrune "
         "orientation.";
}

}  // namespace

kestruneDaemonHealthResult kestruneDaemonHealth(const Context& ctx, const Paths& paths) {
  // The call is bounded twice: by a derived context with a 3 s limit, and by the same limit passed
  // to callSocket. cancel releases the derived context once the reply is in hand.
  auto [bounded, cancel] = WithTimeout(ctx, kKestruneDaemonHealthTimeout);
  Result<SocketResponse> reply = callSocket(bounded, "health", std::nullopt, std::nullopt,
                                            kKestruneDaemonHealthTimeout, paths);
  cancel();
  kestruneDaemonHealthResult out;
  // Transport failure: health stays absent and connected stays false.
  if (!reply) {
    out.error = reply.error().message();
    return out;
  }
  if (!reply->OK) {
    // A refused reply keeps the whole reply (id, ok, error) so the caller can show it, but it does
    // not count as connected.
    out.health = socketResponseJSON(*reply);
    out.error = replyErrorText(*reply);
    return out;
  }
  out.connected = true;
  out.health = reply->Result;
  return out;
}

bool kestruneDaemonSupportsSetupOrientation(const OrderedJSON& health) {
  if (!health.is_object()) return false;
  auto features = health.find("features");
  if (features == health.end() || !features->is_object()) return false;
  auto value = features->find(kKestruneSetupOrientationFeature);
  if (value == features->end()) return false;
  // A boolean is taken as it is; numbers, null, objects and arrays fall through to false below.
  if (value->is_boolean()) return value->get<bool>();
  if (!value->is_string()) return false;
  // Example: " YES\t" becomes "yes" and is supported, while " False " becomes "false" and is not.
  const std::string text = ASCIILower(TrimUnicodeSpace(value->get_ref<const std::string&>()));
  return !text.empty() && text != "0" && text != "false";
}

OrderedJSON ToJSON(const kestruneSetupDaemonOrientation& orientation) {
  // supported and refreshed are always written; the other keys appear only when set, in this
  // insertion order.
  OrderedJSON out = OrderedJSON::object();
  out["supported"] = orientation.Supported;
  out["refreshed"] = orientation.Refreshed;
  if (!orientation.Warning.empty()) out["warning"] = orientation.Warning;
  if (orientation.InitialHealth) out["initial_health"] = *orientation.InitialHealth;
  if (!orientation.InitialError.empty()) out["initial_error"] = orientation.InitialError;
  if (orientation.Health) out["health"] = *orientation.Health;
  if (orientation.InstallResult) out["install_result"] = OrderedJSON(*orientation.InstallResult);
  return out;
}

kestruneSetupDaemonOrientation ensureKestruneSetupOrientationDaemon(
    const Context& ctx, std::string_view kestruneHome, const Paths& paths,
    const kestruneDaemonRefresh& refresh) {
  kestruneSetupDaemonOrientation out;
  // A probe counts only if it connected with no error and its health shows the feature; absent
  // health is checked as null, which gives false.
  auto supported = [](const kestruneDaemonHealthResult& probe) {
    return probe.connected && probe.error.empty() &&
           kestruneDaemonSupportsSetupOrientation(probe.health.value_or(OrderedJSON()));
  };

  // The first probe is recorded as InitialHealth and InitialError whatever its outcome.
  const kestruneDaemonHealthResult first = refresh.healthProbe(ctx, paths);
  out.InitialHealth = first.health;
  out.InitialError = first.error;
  // A current daemon ends the check with no install, Refreshed false and no warning.
  if (supported(first)) {
    out.Supported = true;
    out.Health = first.health;
    return out;
  }

  Result<SortedJSON> installed =
      service::busInstall(refresh.serviceHost, paths.Home, kestruneHome, "", false);
  // A failed install returns at once: Refreshed stays false, Health stays absent and no further
  // probes run.
  if (!installed) {
    out.Warning = kestruneSetupOrientationDaemonWarning("automatic daemon refresh failed: " +
                                                        installed.error().message());
    return out;
  }
  out.InstallResult = std::move(*installed);
  out.Refreshed = true;

  // The quoted feature name as it appears in the warnings, e.g. "\"kestrune_setup_orientation\"".
  const std::string feature = GoQuote(kKestruneSetupOrientationFeature);
  // The deadline is taken after the install, so time spent installing does not shorten the wait.
  const Time deadline = refresh.clock.Now() + kKestruneOrientationWait;
  // Starts from the first probe's error and is replaced only by non-empty later errors, so the
  // reason names the most recent failure seen.
  std::string lastError = first.error;
  std::string reason;
  for (;;) {
    // The first probe after the install runs with no pause.
    kestruneDaemonHealthResult probe = refresh.healthProbe(ctx, paths);
    // Overwritten on every probe, so Health ends as the last answer, or absent if the last probe
    // got no reply.
    out.Health = probe.health;
    if (supported(probe)) {
      out.Supported = true;
      return out;
    }
    if (!probe.error.empty()) lastError = probe.error;
    // The deadline is checked after a probe, so a probe that lands exactly on the deadline still
    // runs.
    if (refresh.clock.Now() >= deadline) {
      reason =
          "Kestrune setup refreshed the Vantle bus daemon, but daemon health still did not "
          "advertise " +
          feature;
      if (!lastError.empty()) reason += ": " + lastError;
      break;
    }
    // The loop otherwise never looks at ctx; only a false return from the pause ends the wait
    // early.
    if (!refresh.sleep(ctx, kKestruneOrientationProbeInterval)) {
      reason = "daemon health wait was canceled before it advertised " + feature + ": " +
               contextErrorText(ctx);
      break;
    }
  }
  out.Warning = kestruneSetupOrientationDaemonWarning(reason);
  return out;
}

kestruneProfileReload reloadKestruneProfiles(const Context& ctx, const Result<SocketAuth>& owner,
                                             std::string_view kestruneHome, const Paths& paths) {
  kestruneProfileReload out;
  // An owner that could not be obtained stops here, before any socket call, and the result is left
  // absent.
  if (!owner) {
    out.error = owner.error().message();
    return out;
  }
  SortedJSON params = SortedJSON::object();
  putString(params, "kestrune_home", std::string(kestruneHome));
  // Bounded the same two ways as the health call, with the 10 s limit.
  auto [bounded, cancel] = WithTimeout(ctx, kKestruneProfileReloadTimeout);
  Result<SocketResponse> reply =
      callSocket(bounded, "reload-profiles", *owner, params, kKestruneProfileReloadTimeout, paths);
  cancel();
  if (!reply) {
    out.error = reply.error().message();
    return out;
  }
  if (!reply->OK) {
    out.result = socketResponseJSON(*reply);
    out.error = replyErrorText(*reply);
    return out;
  }
  out.result = reply->Result;
  // An ok reply can still carry load problems, so the error text is derived from its result.
  out.error = kestruneProfileReloadError(out.result);
  return out;
}

std::string kestruneProfileReloadError(const std::optional<OrderedJSON>& result) {
  // Read back through its encoding, as any reply value would be.
  const SortedJSON value = result ? ParseJSON(EncodeJSON(*result)) : SortedJSON();
  std::vector<reloadProblem> problems;
  if (value.is_discarded() || !readReloadProblems(value, &problems)) {
    return "daemon profile reload returned an unreadable result";
  }
  if (problems.empty()) return "";
  std::vector<std::string> parts;
  for (const reloadProblem& problem : problems) {
    const std::string_view code = TrimUnicodeSpace(problem.code);
    const std::string_view message = TrimUnicodeSpace(problem.message);
    // Both parts trimmed and set give "code: message"; one set gives that one alone; neither gives
    // no part, but the problem still counts.
    if (!code.empty() && !message.empty()) {
      parts.push_back(std::string(code) + ": " + std::string(message));
    } else if (!code.empty() || !message.empty()) {
      parts.push_back(std::string(code.empty() ? message : code));
    }
  }
  // N counts every entry, including null and empty ones. Example: errors [{" INVALID_BOT ", "
  // invalid bot name "}, {"", ""}] gives "reported 2 error(s): INVALID_BOT: invalid bot name".
  std::string text =
      "daemon profile reload reported " + std::to_string(problems.size()) + " error(s)";
  // Example: [{"code":"  "}] yields just "daemon profile reload reported 1 error(s)".
  if (parts.empty()) return text;
  text += ": ";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += "; ";
    text += parts[i];
  }
  return text;
}

}  // namespace vantle::bus
