/*
 * Reads a task message's refs as trimmed text and picks its run id from them.
 */
#include "kestrune/kestrune_task_run.h"

#include "base/json.h"
#include "base/unicode_space.h"

namespace vantle::bus {

std::string kestruneMessageRefString(std::string_view key, const MessageEnvelope& message) {
  if (!message.Refs.is_object()) return "";
  auto it = message.Refs.find(key);
  if (it == message.Refs.end() || it->is_null()) return "";
  // A string is taken as it is; any other value, such as 42 or {"a":1}, is JSON-encoded. Either
  // result is then trimmed.
  std::string text = it->is_string() ? it->get<std::string>() : EncodeJSON(*it);
  return std::string(TrimUnicodeSpace(text));
}

std::string kestruneRunIDFromMessage(const MessageEnvelope& message) {
  std::string run = kestruneMessageRefString("run_id", message);
  // An empty run_id, even one of only white space, falls back to task_id.
  if (!run.empty()) return run;
  return kestruneMessageRefString("task_id", message);
}

}  // namespace vantle::bus
