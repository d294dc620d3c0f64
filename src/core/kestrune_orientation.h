// The Markdown texts that orient a Kestrune bot: the setup orientation pasted
// into a new bot session (and returned by kestrune setup), the task
// orientation that replaces the body of a cloud kestrune.task message, the
// API docs reference both use, and the probe of a brain's first-run file.
// Everything but the probe (and the brain check of the task body expansion)
// is a pure computation on its inputs.
#ifndef VANTLE_CORE_KESTRUNE_ORIENTATION_H_
#define VANTLE_CORE_KESTRUNE_ORIENTATION_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "home/paths.h"
#include "home/registry.h"
#include "store/cloud_messages.h"

namespace vantle::bus {

// The link to the service's agent instructions ("/llms.txt" under the path of
// a service base URL, its trailing slashes dropped first), or why the base
// URL is not accepted: buildNotificationURL's error.
Result<std::string> serviceDocsLink(std::string_view baseURL);

// The input of the setup orientation.
struct KestruneSetupOrientationInput {
  std::string BotName;       // the registry name
  std::string DisplayName;   // may be empty
  std::string Handle;        // the bot's profile handle, with or without one leading "@"
  std::string BrainRoot;     // absolute
  std::string BaseURL;       // the profile's service base URL; may be empty
  std::string DocsRoot;      // the local agent docs folder; may be empty
  bool BootstrapPresent = false;
  std::string BootstrapError;  // the failed probe's text; empty when the probe worked
};

// The input of the task orientation.
struct KestruneTaskOrientationInput {
  std::string Kind;  // "manual" or "scheduled"
  std::string BotName;
  std::string BotHandle;
  std::string RunID;
  std::string ScheduledFor;  // the scheduled window
  std::string Cron;
  std::string Timezone;
  std::string BrainRoot;
};

// The fields of a cloud kestrune_task notification that its orientation uses.
struct KestruneTaskFields {
  std::string Kind;
  std::string RunID;
  std::string ScheduledFor;
  std::string Cron;
  std::string Timezone;
  std::string BotName;
  std::string BotHandle;
};

// Non-blank, at most 100 code points, free of control characters (CR, LF and
// NUL among them) and secret-looking values; else "invalid kestrune bot
// display name".
Status validateOrientationDisplayName(std::string_view displayName);

// The API docs reference in backquotes: the docs root (trailing "/" removed)
// with "/llms.txt" when it is not blank; else the service link when the base
// URL is not blank and accepted; else "`/llms.txt`".
std::string formatKestruneDocsReference(std::string_view baseURL, std::string_view docsRoot);

// Whether BOOTSTRAP.md directly under brainRoot is a regular file (not
// followed when a link); a missing file, a directory or a link is absent. An
// empty root is "missing brain root"; any other inspection failure is the
// error.
Result<bool> KestruneBootstrapPresent(std::string_view brainRoot);

// The setup orientation, or the first input error ("invalid docs root",
// "invalid bootstrap probe error" for a control character or a secret-looking
// value, beside the input checks above).
Result<std::string> BuildKestruneSetupOrientation(const KestruneSetupOrientationInput& input);

// The task orientation, or the first input error ("invalid kestrune task
// orientation input", "invalid kestrune task kind" beside the input checks).
Result<std::string> BuildKestruneTaskOrientation(const KestruneTaskOrientationInput& input);

// record with its body replaced by the task orientation when it is a
// kestrune.task message with task fields; any other record unchanged, the
// brain not looked at. The brain root comes from the full brain projection
// check of bot (ValidateKestruneBrainProjection). On an error the record is
// left as it was and the error returned.
Result<CloudMessageRecord> ExpandKestruneTaskMessageBody(
    const Paths& paths, const BotRegistryEntry& bot, const CloudMessageRecord& record,
    const std::optional<KestruneTaskFields>& task);

}  // namespace vantle::bus

#endif  // VANTLE_CORE_KESTRUNE_ORIENTATION_H_
