/*
 * Checks the inputs of a Kestrune bot and builds two Markdown orientations from fixed text. The
 * setup orientation lists all seven brain files and adds a bootstrap section chosen from the
 * probe's result. The task orientation lists six files, leaving out MEMORY.md, and carries the
 * run's schedule fields. Both share one input check (name, handle, absolute brain root) and one
 * numbered file list. ExpandKestruneTaskMessageBody is the path from a cloud message: it checks
 * the raw task fields, gets the root from the brain projection check, builds the task text and
 * puts it into a copy of the record.
 */
#include "core/kestrune_orientation.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/filepath.h"
#include "base/secret.h"
#include "base/terminal_text.h"
#include "base/unicode_space.h"
#include "core/notification_url.h"
#include "sync/brain_projection.h"

namespace vantle::bus {
namespace {

// One entry of the numbered brain file list: the file name and the description printed after " -
// ".
struct brainFile {
  std::string_view name;
  std::string_view description;
};

// The brain files in the order the orientations list them; the task
// orientation leaves MEMORY.md out.
constexpr brainFile kBrainFiles[] = {
    {"AGENTS.md", "workspace rules and operating guidance"},
    {"TOOLS.md", "local tool/setup notes"},
    {"SOUL.md", "persona, tone, and behavioral guidance"},
    {"IDENTITY.md", "bot identity"},
    {"USER.md", "owner/user profile"},
    {"MEMORY.md", "curated long-term bot memory"},
    {"HEARTBEAT.md", "recurring heartbeat and cron task instructions"},
};

// The first-run file. KestruneBootstrapPresent probes for it, and both orientations name it in
// their text.
constexpr std::string_view kBootstrapFile = "BOOTSTRAP.md";

// The explicit length 3 is needed: built from the literal alone, the view would stop at the
// embedded NUL, and NUL would not be searched for.
bool hasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A value pasted into a pane within an orientation, or typed within a startup
// instruction, must read as text: no control character at all (CR, LF and NUL
// among them).
bool hasControlCharacter(std::string_view s) { return HasTerminalControl(s); }

// Blank means empty after trimming Unicode space, so "  " is blank. Callers that test only empty()
// let such a value through.
bool isBlank(std::string_view s) { return TrimUnicodeSpace(s).empty(); }

// The counter rises only for files that are printed. Without MEMORY.md, HEARTBEAT.md becomes item
// 6 instead of 7, and the list has no gaps.
std::string brainFileList(bool withMemory) {
  std::string out;
  int number = 0;
  for (const brainFile& f : kBrainFiles) {
    if (!withMemory && f.name == "MEMORY.md") continue;
    out += std::to_string(++number) + ". `" + std::string(f.name) + "` - " +
           std::string(f.description) + "\n";
  }
  return out;
}

// Counts code points; a stray byte counts as one.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // A byte whose top two bits are 10 is a UTF-8 continuation byte and is not counted. A two-byte
    // sequence therefore counts once, and a lone lead or ASCII byte counts once.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Strips at most one "@", so "@@x" gives "@x". The orientations add their own "@", so a handle
// given with or without "@" prints the same way.
std::string_view withoutOneAt(std::string_view handle) {
  if (handle.starts_with("@")) handle.remove_prefix(1);
  return handle;
}

// Bot name and handle non-blank and free of control characters (C0 with CR,
// LF and NUL, DEL, C1: see HasTerminalControl) ("invalid kestrune bot name",
// "invalid kestrune bot handle"); the brain root non-empty, free of them
// ("invalid kestrune brain root") and absolute ("kestrune brain root must be
// absolute").
Status validateOrientationInput(std::string_view botName, std::string_view handle,
                                std::string_view brainRoot) {
  // The name and handle are judged blank after trimming, but the brain root only by being empty. A
  // root of "  " gets past the first check and is refused as not absolute.
  if (isBlank(botName) || hasControlCharacter(botName)) return Fail("invalid kestrune bot name");
  if (isBlank(handle) || hasControlCharacter(handle)) return Fail("invalid kestrune bot handle");
  if (brainRoot.empty() || hasControlCharacter(brainRoot)) {
    return Fail("invalid kestrune brain root");
  }
  // Only the leading "/" is checked. The path is not normalized, and nothing checks that it
  // exists.
  if (!brainRoot.starts_with("/")) return Fail("kestrune brain root must be absolute");
  return Ok();
}

}  // namespace

// The length is counted in code points, not bytes: 100 two-byte characters (200 bytes) pass, and
// 101 fail.
Status validateOrientationDisplayName(std::string_view displayName) {
  if (isBlank(displayName) || codePoints(displayName) > 100 || hasControlCharacter(displayName) ||
      containsSecretValue(displayName)) {
    return Fail("invalid kestrune bot display name");
  }
  return Ok();
}

Result<std::string> serviceDocsLink(std::string_view baseURL) {
  // Delegates to buildNotificationURL, so its rules for accepting a base URL also decide whether a
  // docs link exists.
  return buildNotificationURL(baseURL, "/llms.txt");
}

std::string formatKestruneDocsReference(std::string_view baseURL, std::string_view docsRoot) {
  // Docs root wins over base URL. Trailing slashes are stripped one at a time, so "/d///" gives
  // "`/d/llms.txt`", and a root of "/" becomes empty and gives "`/llms.txt`".
  if (!isBlank(docsRoot)) {
    while (docsRoot.ends_with("/")) docsRoot.remove_suffix(1);
    return "`" + std::string(docsRoot) + "/llms.txt`";
  }
  if (!isBlank(baseURL)) {
    // A base URL that buildNotificationURL refuses falls through to the bare path silently; the
    // caller gets text either way, never an error.
    if (Result<std::string> link = serviceDocsLink(baseURL)) return "`" + *link + "`";
  }
  return "`/llms.txt`";
}

// An empty root is refused here, so the join cannot produce the relative path "BOOTSTRAP.md".
Result<bool> KestruneBootstrapPresent(std::string_view brainRoot) {
  if (brainRoot.empty()) return Fail("missing brain root");
  const std::string path = JoinPath(brainRoot, kBootstrapFile);
  struct stat st;
  // lstat does not follow a link, so a link named BOOTSTRAP.md is reported by its own mode and
  // counts as absent, even when its target is a regular file.
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT means absent. Any other failure, such as ENOTDIR when the root is itself a file,
    // is returned as an error.
    if (errno == ENOENT) return false;
    return Fail(Error::Errno(errno, "lstat", path));
  }
  // A directory, link, FIFO or any other non-regular entry gives false.
  return S_ISREG(st.st_mode);
}

Result<std::string> BuildKestruneSetupOrientation(const KestruneSetupOrientationInput& in) {
  // Checks run in a fixed order, and the first failure is returned: name, handle, brain root,
  // display name, docs root, probe error.
  if (Status ok = validateOrientationInput(in.BotName, in.Handle, in.BrainRoot); !ok) {
    return Fail(ok.error());
  }
  std::string shown(TrimUnicodeSpace(in.DisplayName));
  // A blank display name falls back to the bot name before validation. An over-long or
  // secret-looking bot name with no display name is therefore refused as an invalid display name.
  if (shown.empty()) shown = in.BotName;
  if (Status ok = validateOrientationDisplayName(shown); !ok) return Fail(ok.error());
  // Empty docs root and empty probe error are allowed. Only non-empty values are scanned for
  // control characters and secret-looking text.
  if (!in.DocsRoot.empty() &&
      (hasControlCharacter(in.DocsRoot) || containsSecretValue(in.DocsRoot))) {
    return Fail("invalid docs root");
  }
  if (!in.BootstrapError.empty() &&
      (hasControlCharacter(in.BootstrapError) || containsSecretValue(in.BootstrapError))) {
    return Fail("invalid bootstrap probe error");
  }
  const std::string handle(withoutOneAt(in.Handle));

  std::string out = "# Kestrune Setup Orientation\n\n";
  out += "You are " + shown + " (@" + handle +
         "), a Kestrune bot. The owner just finished local setup.\n\n";
  // The slug line appears only when the shown name differs from the registry name. The comparison
  // is exact, so a display name of "Alpha" for bot "alpha" adds it.
  if (shown != in.BotName) out += "Local bot slug: `" + in.BotName + "`.\n\n";
  out += "Brain root: `" + in.BrainRoot + "`\n\n";
  out += "## Startup Context\n\n";
  out += "Orient from the bot brain files below in this order, when present:\n\n";
  out += brainFileList(true);
  out += "\n## Vantle and Brain Writes\n\n";
  // The docs reference is computed here. A docs root or base URL that gives no link still yields
  // "`/llms.txt`", never a failure.
  out += "Before editing, archiving, or remembering anything in the brain, load the Vantle API "
         "instructions now. Use the Vantle skill if it is listed in this runtime. If it is not "
         "listed, read " +
         formatKestruneDocsReference(in.BaseURL, in.DocsRoot) +
         ". Do not continue to brain writes until you have done this.\n\n";
  out += "Brain files under the local sync root are read-only projections. Do not use filesystem "
         "Edit/Write tools on them, `MEMORY.md` included; make every change through the Vantle "
         "API or web UI only.\n\n";
  out += "To change a brain doc, take the `slug:` and `revision:` fields from its projection "
         "header, read the current body with `GET /docs/{slug}`, then send `PATCH /docs/{slug}` "
         "with `base_revision` and `edits`. Archive finished bootstrap docs with "
         "`POST /docs/{slug}/archive`. Create a new durable brain doc with `POST /docs` and "
         "`library_target: {\"kind\":\"bot\"}` while authenticated as the bot. Do not create "
         "private memory files for durable facts.\n\n";
  out += "Do not use the coding assistant's built-in memory for this bot. Durable memory belongs "
         "in brain docs such as `MEMORY.md` and `USER.md`. When the owner asks you to remember "
         "something or to update the brain, do it through the Vantle API without asking for a "
         "second confirmation.\n";
  const std::string bootstrap(kBootstrapFile);
  // A probe error outranks BootstrapPresent: with both set, only the unreadable-projection text is
  // printed.
  if (!in.BootstrapError.empty()) {
    out += "\n## Bootstrap\n\n";
    out += "Could not inspect `" + bootstrap +
           "` because the local brain projection is not currently readable: " + in.BootstrapError +
           ".\n\n";
    out += "If the brain has not appeared locally yet, run `vantle sync once`, then inspect the "
           "brain docs again. Do not assume that bootstrap is complete before checking whether `" +
           bootstrap + "` exists.\n\n";
  } else if (in.BootstrapPresent) {
    out += "\n## Bootstrap\n\n";
    out += "`" + bootstrap +
           "` is present in the brain. Read it and follow it now. When you are done, remove it "
           "through the Vantle API or web UI, run `vantle sync once`, and verify that the local "
           "projection is gone before treating bootstrap as complete. If the API says the doc is "
           "archived or removed but the local file remains, treat the local file as stale and "
           "sync; do not rerun bootstrap.\n\n";
  } else {
    out += "\nFirst-run setup is already complete or not needed. Continue from the startup context "
           "above.\n";
  }
  // Added in every branch, so the setup text always ends with "next message.\n".
  out += "\nThis is an owner-facing orientation pass, not a scheduled task. After orienting, wait "
         "for the owner's next message.\n";
  return out;
}

Result<std::string> BuildKestruneTaskOrientation(const KestruneTaskOrientationInput& in) {
  // The checks of the task input run in this order: bot name, handle, brain root, then the four
  // schedule fields, then the kind.
  if (Status ok = validateOrientationInput(in.BotName, in.BotHandle, in.BrainRoot); !ok) {
    return Fail(ok.error());
  }
  // These fields must only be non-empty. A blank value such as " " passes, and they are not
  // checked here for control characters.
  if (in.RunID.empty() || in.ScheduledFor.empty() || in.Cron.empty() || in.Timezone.empty()) {
    return Fail("invalid kestrune task orientation input");
  }
  std::string title;
  // Kind must match exactly, case included, and anything but "manual" or "scheduled" is refused.
  if (in.Kind == "manual") {
    title = "Manual Kestrune run";
  } else if (in.Kind == "scheduled") {
    title = "Scheduled Kestrune run";
  } else {
    return Fail("invalid kestrune task kind");
  }
  const std::string handle(withoutOneAt(in.BotHandle));

  std::string out = "# Kestrune Task\n\n";
  out += title + " for " + in.BotName + " (@" + handle + ").\n\n";
  out += "Run ID: " + in.RunID + "\n";
  out += "Scheduled window: " + in.ScheduledFor + "\n";
  out += "Schedule: " + in.Cron + " (" + in.Timezone + ")\n";
  out += "Brain root: `" + in.BrainRoot + "`\n\n";
  out += "## Startup Context\n\n";
  out += "Before doing the task, orient from the bot brain files below, matching OpenClaw cron "
         "startup behavior. Read them from the brain root when present, in this order:\n\n";
  // Without MEMORY.md the list has six entries, ending with "6. `HEARTBEAT.md`".
  out += brainFileList(false);
  out += "\nDo not run `BOOTSTRAP.md` as part of a scheduled run. When `BOOTSTRAP.md` exists in "
         "the brain, a separate setup or orientation command handles it, in OpenClaw's "
         "file-existence style rather than by a server-side flag.\n\n";
  out += "Do not load `MEMORY.md` by default for this scheduled run. If the task itself requires "
         "durable memory work, update the appropriate brain files deliberately.\n\n";
  out += "## Run Instructions\n\n";
  out += "Read the current brain docs, perform the configured task, and write durable notes and "
         "results back into the brain through the Vantle API or web UI. Local brain files are "
         "read-only projections: API writes use each projection header's `slug:` and "
         "`revision:` fields with `GET /docs/{slug}`, then `PATCH /docs/{slug}` with "
         "`base_revision` and `edits`. The coding assistant's runtime memory is not bot "
         "memory.\n\n";
  // Fixed closing line; the task text always ends with "same task.\n".
  out += "Ack this message when complete. Release it to stop this run without retrying the same "
         "task.\n";
  return out;
}

namespace {

// Run id, scheduled window, cron, time zone, bot name and bot handle, in this
// order, free of CR, LF and NUL ("kestrune task field contains control
// characters") and of secret-looking values ("kestrune task field contains a
// secret value").
Status validateKestruneTaskOrientationFields(const KestruneTaskFields& task) {
  // Only CR, LF and NUL are refused here, not the wider control set; the name, handle and brain
  // root meet that wider check later in BuildKestruneTaskOrientation. Fields are checked in list
  // order, each for line breaks before secrets.
  for (const std::string* field : {&task.RunID, &task.ScheduledFor, &task.Cron, &task.Timezone,
                                   &task.BotName, &task.BotHandle}) {
    if (hasLineBreakOrNul(*field)) return Fail("kestrune task field contains control characters");
    if (containsSecretValue(*field)) return Fail("kestrune task field contains a secret value");
  }
  return Ok();
}

}  // namespace

Result<CloudMessageRecord> ExpandKestruneTaskMessageBody(
    const Paths& paths, const BotRegistryEntry& bot, const CloudMessageRecord& record,
    const std::optional<KestruneTaskFields>& task) {
  // Returns an unchanged copy before any check. A message of another kind, or one without task
  // fields, never touches the brain, so it works even without a configured sync root.
  if (record.Kind != "kestrune.task" || !task) return record;
  // The field checks come before the brain check, so a bad field is reported even when the brain
  // could not be found.
  if (Status ok = validateKestruneTaskOrientationFields(*task); !ok) return Fail(ok.error());
  // The root printed in the text comes from the projection check of bot, not from the message, and
  // an error here stops the expansion.
  Result<std::string> brainRoot = ValidateKestruneBrainProjection(paths, bot);
  if (!brainRoot) return Fail(brainRoot.error());
  // Kind and empty-field checks happen inside the builder, so "invalid kestrune task kind"
  // surfaces only after the brain check has passed.
  Result<std::string> body = BuildKestruneTaskOrientation(KestruneTaskOrientationInput{
      .Kind = task->Kind, .BotName = task->BotName, .BotHandle = task->BotHandle,
      .RunID = task->RunID, .ScheduledFor = task->ScheduledFor, .Cron = task->Cron,
      .Timezone = task->Timezone, .BrainRoot = *brainRoot});
  if (!body) return Fail(body.error());
  // Every other field of the record, its ID included, is kept. Only the format and the body
  // change.
  CloudMessageRecord out = record;
  out.BodyFormat = "markdown";
  out.BodyContent = std::move(*body);
  return out;
}

}  // namespace vantle::bus
