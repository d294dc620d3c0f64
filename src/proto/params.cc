/*
 * Checks and decodes the params object of each daemon operation. Each validate function first
 * rejects unknown keys with exactParams or a key loop of its own, then runs per-key predicates
 * through optionalKey and requiredKey in a fixed order and returns the first failure's message.
 * Each decode function runs its validator through checkedParams unless the caller passes
 * ParamCheck::kNone, then copies values into a fresh record with paramString, paramText and
 * paramStrings, which give nullopt, an empty string or an empty list for absent or wrongly typed
 * values. Numbers are read with truncatedInt64, which clamps instead of failing.
 */
#include "proto/params.h"

#include <cmath>
#include <string>

#include "base/json.h"
#include "base/patterns.h"
#include "base/secret.h"
#include "base/trusted_path.h"
#include "home/paths.h"

namespace vantle::bus {
namespace {

// The value under key, or nullptr when params has no such key.
const SortedJSON* field(const SortedJSON& params, std::string_view key) {
  // The returned pointer points into params, so it is valid only while params is.
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

bool hasBadLineBytes(std::string_view text) {
  // The needle has an explicit length of 3 so that it holds the NUL byte; a plain literal would
  // stop at the NUL and search only for CR and LF.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Optional key: passes when absent, else ok must hold.
template <typename Pred>
Status optionalKey(const SortedJSON& params, std::string_view key, Pred ok, const char* text) {
  const SortedJSON* value = field(params, key);
  // text becomes the error message, so the first failing key names itself.
  if (value != nullptr && !ok(*value)) return Fail(text);
  return Ok();
}

// Required key: absent fails as a bad value does.
template <typename Pred>
Status requiredKey(const SortedJSON& params, std::string_view key, Pred ok, const char* text) {
  const SortedJSON* value = field(params, key);
  if (value == nullptr || !ok(*value)) return Fail(text);
  return Ok();
}

auto matches(const Pattern& pattern) {
  // The lambda holds a reference to pattern, so pattern must outlive it; each lambda built here is
  // used within the same check call.
  return [&pattern](const SortedJSON& value) { return isStringMatch(value, pattern); };
}

// The body must be an object with format exactly "markdown" and string content of at most
// 1,000,000 bytes holding no secret value; other keys in the body are not examined.
bool isMarkdownBody(const SortedJSON& body) {
  if (!body.is_object()) return false;
  const SortedJSON* format = field(body, "format");
  if (format == nullptr || !format->is_string() ||
      format->get_ref<const std::string&>() != "markdown") {
    return false;
  }
  const SortedJSON* content = field(body, "content");
  if (content == nullptr || !content->is_string()) return false;
  const std::string& text = content->get_ref<const std::string&>();
  return text.size() <= 1000000 && !containsSecretValue(text);
}

bool isRecipientList(const SortedJSON& to) {
  // One to 50 entries, each a bot name or a profile handle, with an optional leading @.
  if (!to.is_array() || to.empty() || to.size() > 50) return false;
  for (const SortedJSON& entry : to) {
    if (!isSafeRecipientTarget(entry)) return false;
  }
  return true;
}

bool isKindList(const SortedJSON& kinds) {
  // A non-empty array whose entries are all message kinds; duplicates are not rejected.
  if (!kinds.is_array() || kinds.empty()) return false;
  for (const SortedJSON& kind : kinds) {
    if (!kind.is_string() || !isMessageKind(kind.get_ref<const std::string&>())) return false;
  }
  return true;
}

bool isRuntimeCommand(const SortedJSON& command) {
  // An argv of 1 to 128 strings, each 1 to 4096 bytes, with no CR, LF or NUL and no secret value.
  if (!command.is_array() || command.empty() || command.size() > 128) return false;
  for (const SortedJSON& arg : command) {
    if (!arg.is_string()) return false;
    const std::string& text = arg.get_ref<const std::string&>();
    if (text.empty() || text.size() > 4096 || hasBadLineBytes(text) || containsSecretValue(text)) {
      return false;
    }
  }
  return true;
}

bool isProfileScopeType(const SortedJSON& value) {
  return value.is_string() && value.get_ref<const std::string&>() == "profile";
}

// scope_id of type "profile" that names the same profile as the "profile" key.
bool isProfileScopeIDFor(const SortedJSON& params, const SortedJSON& scopeID) {
  if (!scopeID.is_string()) return false;
  const std::string& id = scopeID.get_ref<const std::string&>();
  if (!isSafeScopeID("profile", id)) return false;
  // The scope id must equal the profile key exactly, so with profile "x" only scope_id "x" passes,
  // and an absent profile makes any scope id fail.
  const SortedJSON* profile = field(params, "profile");
  return profile != nullptr && profile->is_string() &&
         profile->get_ref<const std::string&>() == id;
}

// An operation id or idempotency key: the id form, and nothing in it that
// reads as a credential ("op_" followed by a secret token fits the form), so
// that no such value is stored, echoed or logged.
bool isOperationIDValue(const SortedJSON& value) {
  // isStringMatch checks the type first, so get_ref is reached only for a string.
  return isStringMatch(value, Patterns().operationIDPattern) &&
         !containsSecretValue(value.get_ref<const std::string&>());
}

Status checkSessionID(const SortedJSON& params) {
  return optionalKey(params, "session_id", matches(Patterns().sessionIDPattern),
                     "invalid session_id");
}

}  // namespace

bool isStringMatch(const SortedJSON& value, const Pattern& pattern) {
  // The whole string must match, not just a prefix; non-strings never match.
  return value.is_string() && MatchesWhole(pattern, value.get_ref<const std::string&>());
}

bool isBotNameValue(const SortedJSON& value) {
  return value.is_string() && isBotName(value.get_ref<const std::string&>());
}

bool isProfileHandle(const SortedJSON& value) {
  return isStringMatch(value, Patterns().profileHandlePattern);
}

bool isNumberInRange(const SortedJSON& value, int64_t min, int64_t max) {
  // The three number kinds are handled apart: an unsigned value above INT64_MAX fails instead of
  // wrapping to a negative number.
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    return u <= static_cast<uint64_t>(INT64_MAX) && static_cast<int64_t>(u) >= min &&
           static_cast<int64_t>(u) <= max;
  }
  if (value.is_number_integer()) {
    int64_t i = value.get<int64_t>();
    return i >= min && i <= max;
  }
  if (!value.is_number_float()) return false;
  // A float counts only when it is whole and within int64: 2.0 passes as 2, 1.5 fails on its
  // fraction, 1e19 fails on range and NaN fails.
  double d = value.get<double>();
  // Whole: representable as an int64 ([-2^63, 2^63)) with no fraction.
  if (std::isnan(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  if (std::trunc(d) != d) return false;
  // The cast is well defined because the range check left only values in [-2^63, 2^63).
  int64_t i = static_cast<int64_t>(d);
  return i >= min && i <= max;
}

int64_t truncatedInt64(const SortedJSON& value) {
  // Never fails: an unsigned 2^64-1 gives INT64_MAX, -1.9 truncates to -1, 1e19 gives INT64_MAX,
  // and NaN or any non-number gives 0.
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (!value.is_number_float()) return 0;
  double d = std::trunc(value.get<double>());
  if (std::isnan(d)) return 0;
  // 2^63 is the first double above the range of int64.
  if (d >= 9223372036854775808.0) return INT64_MAX;
  if (d < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

bool isSafeLine(const SortedJSON& value, size_t maxBytes) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  // A line is a string of at most maxBytes bytes with no CR, LF or NUL and no secret value.
  return text.size() <= maxBytes && !hasBadLineBytes(text) && !containsSecretValue(text);
}

bool isSafeRecipientTarget(const SortedJSON& value) {
  if (!value.is_string()) return false;
  std::string_view target = value.get_ref<const std::string&>();
  // Only one leading @ is dropped, so "@x" and "x" are checked alike.
  if (!target.empty() && target.front() == '@') target.remove_prefix(1);
  return isBotName(target) || MatchesWhole(Patterns().profileHandlePattern, target);
}

// Each scope type has its own id pattern; any type other than the three that isSessionScopeType
// accepts is rejected.
bool isSafeScopeID(std::string_view scopeType, std::string_view scopeID) {
  if (scopeType == "doc") return MatchesWhole(Patterns().docSlugPattern, scopeID);
  if (scopeType == "message") return MatchesWhole(Patterns().messageIDPattern, scopeID);
  if (scopeType == "profile") return MatchesWhole(Patterns().profileHandlePattern, scopeID);
  return false;
}

bool isSafeLocalPath(const SortedJSON& value) {
  return value.is_string() && isSafeHomeOrAbsolutePath(value.get_ref<const std::string&>());
}

bool isSessionScopeType(std::string_view scopeType) {
  return scopeType == "doc" || scopeType == "message" || scopeType == "profile";
}

bool isManagedSessionRuntime(std::string_view runtime) {
  return runtime == "claude" || runtime == "codex";
}

bool isTransientRuntimeRole(std::string_view role) { return role == "main" || role == "task"; }

Status exactParams(const SortedJSON& params, std::initializer_list<std::string_view> allowed) {
  // Non-objects fail before any key is looked at; an empty allowed list accepts only an empty
  // object.
  if (!params.is_object()) return Fail("invalid params");
  for (auto it = params.begin(); it != params.end(); ++it) {
    bool known = false;
    for (std::string_view key : allowed) {
      if (it.key() == key) {
        known = true;
        break;
      }
    }
    if (!known) return Fail("unexpected param");
  }
  return Ok();
}

Status validateOptionalBotProfile(const SortedJSON& params) {
  // bot is checked before profile, so when both are bad the error is "invalid bot".
  if (Status s = optionalKey(params, "bot", isBotNameValue, "invalid bot"); !s) return s;
  return optionalKey(params, "profile", isProfileHandle, "invalid profile");
}

Status validateReloadProfilesParams(const SortedJSON& params) {
  if (Status s = exactParams(params, {"kestrune_home"}); !s) return s;
  // kestrune_home is optional; when present it must pass isSafeLocalPath.
  return optionalKey(params, "kestrune_home", isSafeLocalPath, "invalid kestrune_home");
}

Status validateSendParams(const SortedJSON& params) {
  if (Status s = exactParams(params, {"from_bot", "to", "body", "refs", "idempotency_key",
                                      "thread_id"});
      !s) {
    return s;
  }
  // Only to and body are required; the checks run in this order and the first failure is returned.
  if (Status s = optionalKey(params, "from_bot", isBotNameValue, "invalid from_bot"); !s) return s;
  if (Status s = requiredKey(params, "to", isRecipientList, "invalid to"); !s) return s;
  if (Status s = requiredKey(params, "body", isMarkdownBody, "invalid body"); !s) return s;
  if (Status s = optionalKey(params, "refs", isSafeRefs, "invalid refs"); !s) return s;
  if (Status s = optionalKey(params, "idempotency_key", isOperationIDValue,
                             "invalid idempotency_key");
      !s) {
    return s;
  }
  // A null thread_id is accepted like an absent one, and decodeSendParams then reads it as an
  // empty string.
  return optionalKey(
      params, "thread_id",
      [](const SortedJSON& v) { return v.is_null() || isSafeLine(v, 256); }, "invalid thread_id");
}

Status validateWaitParams(const SortedJSON& params) {
  if (Status s = exactParams(params, {"bot", "profile", "timeout_ms", "kinds"}); !s) return s;
  if (Status s = validateOptionalBotProfile(params); !s) return s;
  // timeout_ms runs from 0 to 86,400,000 ms, that is up to 24 hours; a whole float such as 5000.0
  // also passes.
  if (Status s = optionalKey(
          params, "timeout_ms",
          [](const SortedJSON& v) { return isNumberInRange(v, 0, 86400000); },
          "invalid timeout_ms");
      !s) {
    return s;
  }
  return optionalKey(params, "kinds", isKindList, "invalid kinds");
}

Status validateMessageMutationParams(const SortedJSON& params,
                                     std::initializer_list<std::string_view> extra) {
  // The same key rule as exactParams, with message_id, bot and profile always allowed and extra
  // adding more.
  if (!params.is_object()) return Fail("invalid params");
  for (auto it = params.begin(); it != params.end(); ++it) {
    const std::string& key = it.key();
    bool known = key == "message_id" || key == "bot" || key == "profile";
    for (std::string_view allowed : extra) known = known || key == allowed;
    if (!known) return Fail("unexpected param");
  }
  if (Status s = validateOptionalBotProfile(params); !s) return s;
  if (Status s = requiredKey(params, "message_id", matches(Patterns().messageIDPattern),
                             "invalid message_id");
      !s) {
    return s;
  }
  // lease_ttl_ms (1,000 to 3,600,000 ms, one second to one hour), op_id and reason are checked
  // whenever present, but the key loop above already refused them unless extra names them.
  if (Status s = optionalKey(
          params, "lease_ttl_ms",
          [](const SortedJSON& v) { return isNumberInRange(v, 1000, 3600000); },
          "invalid lease_ttl_ms");
      !s) {
    return s;
  }
  if (Status s =
          optionalKey(params, "op_id", isOperationIDValue, "invalid op_id");
      !s) {
    return s;
  }
  return optionalKey(
      params, "reason", [](const SortedJSON& v) { return isSafeLine(v, 512); }, "invalid reason");
}

Status validateMessageListParams(const SortedJSON& params, bool allowState) {
  // state is allowed only when allowState is set; otherwise it fails as an unexpected param.
  Status keys = allowState ? exactParams(params, {"bot", "profile", "limit", "cursor", "state"})
                           : exactParams(params, {"bot", "profile", "limit", "cursor"});
  if (!keys) return keys;
  if (Status s = validateOptionalBotProfile(params); !s) return s;
  if (Status s = optionalKey(
          params, "state",
          [](const SortedJSON& v) {
            return v.is_string() && isDeliveryState(v.get_ref<const std::string&>());
          },
          "invalid state");
      !s) {
    return s;
  }
  // limit is 1 to 200; when it is absent the decoder uses kDefaultMessagePageSize.
  if (Status s = optionalKey(
          params, "limit", [](const SortedJSON& v) { return isNumberInRange(v, 1, 200); },
          "invalid limit");
      !s) {
    return s;
  }
  return optionalKey(params, "cursor", matches(Patterns().messageCursorPattern), "invalid cursor");
}

Status validateRepairParams(const SortedJSON& params) {
  if (Status s = exactParams(params, {"dry_run", "message_id", "op_id"}); !s) return s;
  // dry_run must be present and boolean, so a repair call always says whether it is a dry run.
  if (Status s = requiredKey(
          params, "dry_run", [](const SortedJSON& v) { return v.is_boolean(); },
          "repair requires dry_run");
      !s) {
    return s;
  }
  if (Status s = optionalKey(params, "message_id", matches(Patterns().messageIDPattern),
                             "invalid message_id");
      !s) {
    return s;
  }
  return optionalKey(params, "op_id", isOperationIDValue, "invalid op_id");
}

Status validateSessionRegisterParams(const SortedJSON& params) {
  if (Status s = exactParams(params, {"profile", "bot_name", "scope_type", "scope_id",
                                      "session_id", "generation"});
      !s) {
    return s;
  }
  if (Status s = requiredKey(params, "profile", isProfileHandle, "invalid profile"); !s) return s;
  if (Status s = requiredKey(params, "bot_name", isBotNameValue, "invalid bot_name"); !s) return s;
  // scope_type must be exactly "profile" and scope_id must equal the profile key, so a
  // registration is scoped to its own profile.
  if (Status s = requiredKey(params, "scope_type", isProfileScopeType, "invalid scope_type"); !s) {
    return s;
  }
  if (Status s = requiredKey(
          params, "scope_id",
          [&params](const SortedJSON& v) { return isProfileScopeIDFor(params, v); },
          "invalid scope_id");
      !s) {
    return s;
  }
  // session_id and generation are optional but must match their patterns when present.
  if (Status s = checkSessionID(params); !s) return s;
  return optionalKey(params, "generation", matches(Patterns().generationIDPattern),
                     "invalid generation");
}

Status validateSessionStartParams(const SortedJSON& params) {
  if (Status s =
          exactParams(params, {"bot", "profile", "scope_type", "scope_id", "expected_runtime"});
      !s) {
    return s;
  }
  if (Status s = validateOptionalBotProfile(params); !s) return s;
  if (Status s = optionalKey(
          params, "expected_runtime",
          [](const SortedJSON& v) {
            return v.is_string() && isManagedSessionRuntime(v.get_ref<const std::string&>());
          },
          "invalid expected_runtime");
      !s) {
    return s;
  }
  // The scope keys come as a pair or not at all.
  if (field(params, "scope_type") == nullptr && field(params, "scope_id") == nullptr) return Ok();
  if (Status s = requiredKey(params, "scope_type", isProfileScopeType, "invalid scope_type"); !s) {
    return s;
  }
  // profile is optional here, but scope_id must equal it, so a scope sent without a profile key
  // fails.
  return requiredKey(
      params, "scope_id",
      [&params](const SortedJSON& v) { return isProfileScopeIDFor(params, v); },
      "invalid scope_id");
}

Status validateSessionStopParams(const SortedJSON& params) {
  if (Status s = exactParams(params, {"bot", "profile", "session_id", "reason"}); !s) return s;
  if (Status s = validateOptionalBotProfile(params); !s) return s;
  if (Status s = checkSessionID(params); !s) return s;
  return optionalKey(
      params, "reason", [](const SortedJSON& v) { return isSafeLine(v, 512); }, "invalid reason");
}

Status validateSessionResetCompleteParams(const SortedJSON& params) {
  if (Status s = exactParams(params, {"bot", "profile", "session_id", "log_path"}); !s) return s;
  if (Status s = validateOptionalBotProfile(params); !s) return s;
  if (Status s = checkSessionID(params); !s) return s;
  // log_path must be a string that passes isSafeAbsoluteLocalPath.
  return optionalKey(
      params, "log_path",
      [](const SortedJSON& v) {
        return v.is_string() && isSafeAbsoluteLocalPath(v.get_ref<const std::string&>());
      },
      "invalid log_path");
}

Status validateSessionLookupParams(const SortedJSON& params) {
  if (Status s = exactParams(params, {"bot", "profile", "session_id"}); !s) return s;
  if (Status s = validateOptionalBotProfile(params); !s) return s;
  return checkSessionID(params);
}

Status validateSessionNudgeParams(const SortedJSON& params) {
  if (Status s = exactParams(params, {"bot", "profile", "session_id", "message_id"}); !s) return s;
  if (Status s = validateOptionalBotProfile(params); !s) return s;
  if (Status s = checkSessionID(params); !s) return s;
  return requiredKey(params, "message_id", matches(Patterns().messageIDPattern),
                     "invalid message_id");
}

Status validateRuntimeStartParams(const SortedJSON& params) {
  if (Status s = exactParams(params, {"profile", "cwd", "runtime_command", "runtime_command_path",
                                      "role"});
      !s) {
    return s;
  }
  if (Status s = requiredKey(params, "profile", isProfileHandle, "invalid profile"); !s) return s;
  // cwd must pass isSafeLocalPath and runtime_command must be an argv that passes
  // isRuntimeCommand.
  if (Status s = requiredKey(params, "cwd", isSafeLocalPath, "invalid cwd"); !s) return s;
  if (Status s =
          requiredKey(params, "runtime_command", isRuntimeCommand, "invalid runtime_command");
      !s) {
    return s;
  }
  if (Status s = optionalKey(
          params, "runtime_command_path",
          [](const SortedJSON& v) {
            return v.is_string() && isSafeAbsoluteLocalPath(v.get_ref<const std::string&>());
          },
          "invalid runtime_command_path");
      !s) {
    return s;
  }
  // role, when present, is either main or task.
  return optionalKey(
      params, "role",
      [](const SortedJSON& v) {
        return v.is_string() && isTransientRuntimeRole(v.get_ref<const std::string&>());
      },
      "invalid role");
}

Status validateRuntimeStopParams(const SortedJSON& params) {
  if (Status s = exactParams(params, {"run_id"}); !s) return s;
  // run_id is checked with the session id pattern.
  return requiredKey(params, "run_id", matches(Patterns().sessionIDPattern), "invalid run_id");
}

Status validateRuntimeLookupParams(const SortedJSON& params) {
  if (Status s = exactParams(params, {"profile"}); !s) return s;
  return requiredKey(params, "profile", isProfileHandle, "invalid profile");
}

namespace {

// Readers of values the checks already passed: a present key holds a value
// of its checked type.
std::optional<std::string> paramString(const SortedJSON& params, std::string_view key) {
  const SortedJSON* value = field(params, key);
  // A non-string value reads as absent, which the kNone path relies on when nothing was checked.
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::string paramText(const SortedJSON& params, std::string_view key) {
  // Absent and non-string values both become an empty string, so the caller cannot tell them from
  // an empty value.
  return paramString(params, key).value_or(std::string());
}

std::vector<std::string> paramStrings(const SortedJSON& params, std::string_view key) {
  std::vector<std::string> out;
  const SortedJSON* value = field(params, key);
  if (value == nullptr || !value->is_array()) return out;
  for (const SortedJSON& entry : *value) {
    // Non-string entries are skipped rather than failing.
    if (entry.is_string()) out.push_back(entry.get<std::string>());
  }
  return out;
}

BotProfileSelector paramSelector(const SortedJSON& params) {
  // A missing or non-string bot or profile leaves its selector field empty.
  return BotProfileSelector{paramString(params, "bot"), paramString(params, "profile")};
}

// An empty record once check passes; with ParamCheck::kNone check is skipped.
template <typename T, typename Check>
Result<T> checkedParams(ParamCheck mode, Check&& check) {
  // kNone skips validation entirely, so every reader below must cope with params of any shape.
  if (mode == ParamCheck::kNone) return T{};
  // The check's error is passed on unchanged.
  if (Status s = check(); !s) return Fail(s.error());
  return T{};
}

Result<MessageMutationParams> decodeMutation(const SortedJSON& params, ParamCheck check,
                                             std::initializer_list<std::string_view> extra) {
  Result<MessageMutationParams> out =
      checkedParams<MessageMutationParams>(
      check, [&] { return validateMessageMutationParams(params, extra); });
  if (!out) return out;
  out->MessageID = paramText(params, "message_id");
  out->Selector = paramSelector(params);
  // LeaseTTLMillis is set only when the key is present; otherwise it stays as the fresh record has
  // it.
  if (const SortedJSON* lease = field(params, "lease_ttl_ms")) {
    out->LeaseTTLMillis = truncatedInt64(*lease);
  }
  // OpID stays nullopt when absent, while Reason becomes an empty string.
  out->OpID = paramString(params, "op_id");
  out->Reason = paramText(params, "reason");
  return out;
}

Result<ListParams> decodeList(const SortedJSON& params, ParamCheck check, bool allowState) {
  Result<ListParams> out = checkedParams<ListParams>(
      check, [&] { return validateMessageListParams(params, allowState); });
  if (!out) return out;
  out->Selector = paramSelector(params);
  out->State = paramString(params, "state");
  out->Limit = limitFromParams(params);
  out->Cursor = paramText(params, "cursor");
  return out;
}

}  // namespace

long long limitFromParams(const SortedJSON& params) {
  // A present limit is truncated rather than range-checked, so unchecked params can yield 0,
  // negative numbers or values above 200.
  if (!params.is_object()) return kDefaultMessagePageSize;
  const SortedJSON* limit = field(params, "limit");
  if (limit == nullptr) return kDefaultMessagePageSize;
  return truncatedInt64(*limit);
}

Result<HealthParams> decodeHealthParams(const SortedJSON& params, ParamCheck check) {
  // Health takes no params: only an empty object passes.
  return checkedParams<HealthParams>(
      check, [&] { return exactParams(params, {}); });
}

Result<ReloadProfilesParams> decodeReloadProfilesParams(const SortedJSON& params, ParamCheck check) {
  Result<ReloadProfilesParams> out =
      checkedParams<ReloadProfilesParams>(
      check, [&] { return validateReloadProfilesParams(params); });
  if (!out) return out;
  out->KestruneHome = paramText(params, "kestrune_home");
  return out;
}

Result<SendParams> decodeSendParams(const SortedJSON& params, ParamCheck check) {
  Result<SendParams> out = checkedParams<SendParams>(
      check, [&] { return validateSendParams(params); });
  if (!out) return out;
  out->FromBot = paramString(params, "from_bot");
  out->To = paramStrings(params, "to");
  // Only body.content is kept; format was checked but is not copied.
  if (const SortedJSON* body = field(params, "body"); body != nullptr && body->is_object()) {
    out->BodyContent = paramText(*body, "content");
  }
  // refs is copied whole when it is an object.
  if (const SortedJSON* refs = field(params, "refs"); refs != nullptr && refs->is_object()) {
    out->Refs = *refs;
  }
  out->ThreadID = paramText(params, "thread_id");
  out->IdempotencyKey = paramText(params, "idempotency_key");
  return out;
}

Result<WaitParams> decodeWaitParams(const SortedJSON& params, ParamCheck check) {
  Result<WaitParams> out = checkedParams<WaitParams>(
      check, [&] { return validateWaitParams(params); });
  if (!out) return out;
  out->Selector = paramSelector(params);
  if (const SortedJSON* timeout = field(params, "timeout_ms")) {
    out->TimeoutMillis = truncatedInt64(*timeout);
  }
  out->Kinds = paramStrings(params, "kinds");
  return out;
}

Result<MessageMutationParams> decodeReceiveParams(const SortedJSON& params, ParamCheck check) {
  // Receive allows only message_id, bot and profile.
  return decodeMutation(params, check, {});
}
Result<MessageMutationParams> decodeRenewParams(const SortedJSON& params, ParamCheck check) {
  // Renew also takes lease_ttl_ms and op_id, ack and activity-complete take op_id, and release
  // takes op_id and reason.
  return decodeMutation(params, check, {"lease_ttl_ms", "op_id"});
}
Result<MessageMutationParams> decodeAckParams(const SortedJSON& params, ParamCheck check) {
  return decodeMutation(params, check, {"op_id"});
}
Result<MessageMutationParams> decodeReleaseParams(const SortedJSON& params, ParamCheck check) {
  return decodeMutation(params, check, {"op_id", "reason"});
}
Result<MessageMutationParams> decodeActivityCompleteParams(const SortedJSON& params, ParamCheck check) {
  return decodeMutation(params, check, {"op_id"});
}

// list allows the state key; sent does not.
Result<ListParams> decodeListParams(const SortedJSON& params, ParamCheck check) { return decodeList(params, check, true); }
Result<ListParams> decodeSentParams(const SortedJSON& params, ParamCheck check) { return decodeList(params, check, false); }

Result<RepairParams> decodeRepairParams(const SortedJSON& params, ParamCheck check) {
  Result<RepairParams> out = checkedParams<RepairParams>(
      check, [&] { return validateRepairParams(params); });
  if (!out) return out;
  const SortedJSON* dryRun = field(params, "dry_run");
  // DryRun is true only for a boolean true, so under kNone any other value reads as false.
  out->DryRun = dryRun != nullptr && dryRun->is_boolean() && dryRun->get<bool>();
  out->MessageID = paramText(params, "message_id");
  out->OpID = paramText(params, "op_id");
  return out;
}

Result<SessionRegisterParams> decodeSessionRegisterParams(const SortedJSON& params, ParamCheck check) {
  Result<SessionRegisterParams> out =
      checkedParams<SessionRegisterParams>(
      check, [&] { return validateSessionRegisterParams(params); });
  if (!out) return out;
  out->Profile = paramText(params, "profile");
  out->BotName = paramText(params, "bot_name");
  out->ScopeType = paramText(params, "scope_type");
  out->ScopeID = paramText(params, "scope_id");
  // session_id and generation keep their absence as nullopt, while the other four fields are read
  // as text.
  out->SessionID = paramString(params, "session_id");
  out->Generation = paramString(params, "generation");
  return out;
}

Result<SessionStartParams> decodeSessionStartParams(const SortedJSON& params, ParamCheck check) {
  Result<SessionStartParams> out = checkedParams<SessionStartParams>(
      check, [&] { return validateSessionStartParams(params); });
  if (!out) return out;
  out->Selector = paramSelector(params);
  out->ScopeType = paramString(params, "scope_type");
  out->ScopeID = paramString(params, "scope_id");
  out->ExpectedRuntime = paramString(params, "expected_runtime");
  return out;
}

Result<SessionStopParams> decodeSessionStopParams(const SortedJSON& params, ParamCheck check) {
  Result<SessionStopParams> out = checkedParams<SessionStopParams>(
      check, [&] { return validateSessionStopParams(params); });
  if (!out) return out;
  out->Selector = paramSelector(params);
  out->SessionID = paramString(params, "session_id");
  out->Reason = paramString(params, "reason");
  return out;
}

Result<SessionResetCompleteParams> decodeSessionResetCompleteParams(const SortedJSON& params, ParamCheck check) {
  Result<SessionResetCompleteParams> out =
      checkedParams<SessionResetCompleteParams>(
      check, [&] { return validateSessionResetCompleteParams(params); });
  if (!out) return out;
  out->Selector = paramSelector(params);
  out->SessionID = paramString(params, "session_id");
  out->LogPath = paramString(params, "log_path");
  return out;
}

Result<SessionLookupParams> decodeSessionLookupParams(const SortedJSON& params, ParamCheck check) {
  Result<SessionLookupParams> out =
      checkedParams<SessionLookupParams>(
      check, [&] { return validateSessionLookupParams(params); });
  if (!out) return out;
  out->Selector = paramSelector(params);
  out->SessionID = paramString(params, "session_id");
  return out;
}

Result<SessionNudgeParams> decodeSessionNudgeParams(const SortedJSON& params, ParamCheck check) {
  Result<SessionNudgeParams> out = checkedParams<SessionNudgeParams>(
      check, [&] { return validateSessionNudgeParams(params); });
  if (!out) return out;
  out->Selector = paramSelector(params);
  out->SessionID = paramString(params, "session_id");
  out->MessageID = paramText(params, "message_id");
  return out;
}

Result<RuntimeStartParams> decodeRuntimeStartParams(const SortedJSON& params, ParamCheck check) {
  Result<RuntimeStartParams> out = checkedParams<RuntimeStartParams>(
      check, [&] { return validateRuntimeStartParams(params); });
  if (!out) return out;
  out->Profile = paramText(params, "profile");
  out->Cwd = paramText(params, "cwd");
  // Non-string entries of runtime_command are dropped here, which can happen only when the checks
  // were skipped.
  out->RuntimeCommand = paramStrings(params, "runtime_command");
  out->RuntimeCommandPath = paramString(params, "runtime_command_path");
  out->Role = paramString(params, "role");
  return out;
}

Result<RuntimeStopParams> decodeRuntimeStopParams(const SortedJSON& params, ParamCheck check) {
  Result<RuntimeStopParams> out = checkedParams<RuntimeStopParams>(
      check, [&] { return validateRuntimeStopParams(params); });
  if (!out) return out;
  out->RunID = paramText(params, "run_id");
  return out;
}

Result<RuntimeLookupParams> decodeRuntimeLookupParams(const SortedJSON& params, ParamCheck check) {
  Result<RuntimeLookupParams> out =
      checkedParams<RuntimeLookupParams>(
      check, [&] { return validateRuntimeLookupParams(params); });
  if (!out) return out;
  out->Profile = paramText(params, "profile");
  return out;
}

}  // namespace vantle::bus
