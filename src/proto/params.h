// The parameter checks of the socket operations: each operation's allowed keys
// and the ordered rules for their values, and the value predicates they share.
// Params are a JSON object of string keys; numbers may be integers or doubles
// and are judged alike.
#ifndef VANTLE_PROTO_PARAMS_H_
#define VANTLE_PROTO_PARAMS_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"
#include "base/patterns.h"
#include "home/bot_name.h"
#include "store/message.h"

namespace vantle::bus {

// Routes to op's validator; "invalid operation" for an op without one.
Status validateSocketParams(std::string_view op, const SortedJSON& params);

// "unexpected param" when params holds a key outside allowed (exact compare).
Status exactParams(const SortedJSON& params, std::initializer_list<std::string_view> allowed);

// "reload-profiles": optional "kestrune_home".
Status validateReloadProfilesParams(const SortedJSON& params);
// "messages.send": from_bot, to, body, refs, idempotency_key, thread_id.
Status validateSendParams(const SortedJSON& params);
// "messages.wait": bot, profile, timeout_ms, kinds.
Status validateWaitParams(const SortedJSON& params);
// The message mutations: message_id, bot, profile and the operation's extras
// ("lease_ttl_ms", "op_id", "reason").
Status validateMessageMutationParams(const SortedJSON& params,
                                     std::initializer_list<std::string_view> extra);
// "messages.list" (allowState true) and "messages.sent": bot, profile, limit,
// cursor, and "state" when allowed.
Status validateMessageListParams(const SortedJSON& params, bool allowState);
// "messages.repair": dry_run (required), message_id, op_id.
Status validateRepairParams(const SortedJSON& params);
// "sessions.register": profile, bot_name, scope_type, scope_id, session_id, generation.
Status validateSessionRegisterParams(const SortedJSON& params);
// "sessions.start": bot, profile, scope_type, scope_id, expected_runtime.
Status validateSessionStartParams(const SortedJSON& params);
// "sessions.stop": bot, profile, session_id, reason.
Status validateSessionStopParams(const SortedJSON& params);
// "sessions.reset-complete": bot, profile, session_id, log_path.
Status validateSessionResetCompleteParams(const SortedJSON& params);
// "sessions.status": bot, profile, session_id.
Status validateSessionLookupParams(const SortedJSON& params);
// "sessions.nudge": bot, profile, session_id, message_id (required).
Status validateSessionNudgeParams(const SortedJSON& params);
// "runtime.start": profile, cwd, runtime_command (required), runtime_command_path, role.
Status validateRuntimeStartParams(const SortedJSON& params);
// "runtime.stop": run_id (required).
Status validateRuntimeStopParams(const SortedJSON& params);
// "runtime.status" and "runtime.list": profile (required).
Status validateRuntimeLookupParams(const SortedJSON& params);

// "bot" (when present) must be a bot name, else "invalid bot"; then "profile"
// (when present) a profile handle, else "invalid profile".
Status validateOptionalBotProfile(const SortedJSON& params);

// A string matching the whole of pattern; any other type is false.
bool isStringMatch(const SortedJSON& value, const Pattern& pattern);
// A string that is a bot name.
bool isBotNameValue(const SortedJSON& value);
// A string matching profileHandlePattern.
bool isProfileHandle(const SortedJSON& value);
// A number (integer or double) that is whole (equal to its truncation to a
// 64-bit integer, not NaN) and within [min, max].
bool isNumberInRange(const SortedJSON& value, int64_t min, int64_t max);
// value as a whole 64-bit number: an integer as it is, a floating value cut
// toward zero, both saturated at the int64 range; 0 for NaN and any other type.
int64_t truncatedInt64(const SortedJSON& value);
// A string of at most maxBytes without CR, LF or NUL and without a
// credential-like value.
bool isSafeLine(const SortedJSON& value, size_t maxBytes);
// A string; one leading "@" dropped, the rest a bot name or a profile handle.
bool isSafeRecipientTarget(const SortedJSON& value);
// scopeType "doc", "message" or "profile" with an id of that form.
bool isSafeScopeID(std::string_view scopeType, std::string_view scopeID);
// A string that is a safe "~", "~/..." or absolute path (isSafeHomeOrAbsolutePath).
bool isSafeLocalPath(const SortedJSON& value);
// One of "doc", "message", "profile".
bool isSessionScopeType(std::string_view scopeType);
// "claude" or "codex".
bool isManagedSessionRuntime(std::string_view runtime);
// "main" or "task".
bool isTransientRuntimeRole(std::string_view role);

}  // namespace vantle::bus

#endif  // VANTLE_PROTO_PARAMS_H_
