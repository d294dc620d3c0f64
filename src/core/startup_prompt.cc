/*
 * Builds the one-line instruction typed into a new runtime pane, in a plain form and a Kestrune
 * form. Each public formatter checks its inputs, then renders variants from fullest to barest
 * through a private renderer. It returns the first variant that passes validateStartupInstruction,
 * so paths that make the line too long or carry a control character are dropped rather than
 * failing the call. Both renderers ask serviceDocsLink for the docs link first, so a base URL it
 * refuses fails every variant.
 */
#include "core/startup_prompt.h"

#include "base/secret.h"
#include "base/terminal_text.h"
#include "base/unicode_space.h"
#include "home/profiles.h"

namespace vantle::bus {
namespace {

// The longest startup instruction, in bytes.
constexpr size_t kMaxStartupInstructionBytes = 512;

// Named in the full and the compact Kestrune forms alike, so its length counts against the
// 512-byte limit in every Kestrune variant.
constexpr std::string_view kBrainFileNames =
    "AGENTS.md, TOOLS.md, SOUL.md, IDENTITY.md, USER.md, MEMORY.md, HEARTBEAT.md";

// A bot name an instruction may show: non-blank, no control character, and
// none of the characters a shell or a quoted text would read specially.
bool isInstructionBotName(std::string_view name) {
  // Names made only of Unicode spaces, or carrying any control character, are refused before the
  // character scan.
  if (TrimUnicodeSpace(name).empty() || HasTerminalControl(name)) return false;
  // The explicit length 9 covers backquote, double quote, single quote, dollar, semicolon,
  // ampersand, pipe, less-than and greater-than.
  return name.find_first_of(std::string_view("`\"'$;&|<>", 9)) == std::string_view::npos;
}

}  // namespace

Status validateStartupInstruction(std::string_view text) {
  // Any one of the three faults fails the line with the same message: 512 plain bytes pass, 513
  // fail.
  if (HasTerminalControl(text) || containsSecretValue(text) ||
      text.size() > kMaxStartupInstructionBytes) {
    return Fail("invalid tmux startup instruction");
  }
  return Ok();
}

namespace {

// One variant of the plain instruction. The service link is built first and
// its error returned whatever the paths.
Result<std::string> renderTmuxStartupInstruction(std::string_view baseURL, std::string_view handle,
                                                 const startupInstructionPaths& paths) {
  // Built even when a docs root will replace it in the text, so a refused base URL fails this
  // variant before any path is used.
  Result<std::string> link = serviceDocsLink(baseURL);
  if (!link) return Fail(link.error());
  std::string out = "You are an agent running on vantle with the handle " + std::string(handle) +
                    ". Before handling Vantle work, ";
  // Paths are pasted in as given: a docs root "/d/" becomes "/d//llms.txt".
  if (!paths.DocsRoot.empty()) {
    out += "read " + paths.DocsRoot + "/llms.txt";
  } else {
    out += "fetch, read, and understand the full agent instructions at " + *link;
  }
  out += ". ";
  if (!paths.SyncRoot.empty()) {
    out += "Prefer " + paths.SyncRoot +
           " for broad local reads, and write through the Vantle API or web UI.";
  } else {
    out += "Write through the Vantle API or web UI.";
  }
  // This check is what drops a long or control-bearing path: on failure the caller moves on to the
  // next, barer variant.
  if (Status ok = validateStartupInstruction(out); !ok) return Fail(ok.error());
  return out;
}

}  // namespace

Result<std::string> formatTmuxStartupInstruction(std::string_view baseURL, std::string_view handle,
                                                 const startupInstructionPaths& paths) {
  if (!isProfileHandle(handle)) return Fail("invalid profile handle");
  // The sync root is dropped before the docs root; the last variant names no path, so only the
  // handle, link and fixed text remain.
  const startupInstructionPaths variants[] = {
      paths,
      {.DocsRoot = paths.DocsRoot},
      {},
  };
  Result<std::string> last = Fail("invalid tmux startup instruction");
  for (const startupInstructionPaths& variant : variants) {
    last = renderTmuxStartupInstruction(baseURL, handle, variant);
    if (last) return last;
  }
  // When all three fail, the pathless variant's error is returned, for example for a base URL long
  // enough to push even that line past 512 bytes.
  return last;
}

namespace {

// One variant of the Kestrune instruction (full or compact).
Result<std::string> renderKestruneTmuxStartupInstruction(
    std::string_view baseURL, std::string_view shownName, std::string_view handle,
    bool bootstrapPresent, const startupInstructionPaths& paths, bool compact) {
  Result<std::string> link = serviceDocsLink(baseURL);
  if (!link) return Fail(link.error());
  std::string out = "You are " + std::string(shownName) + " (@" + std::string(handle);
  // Both forms name the brain root, so a brain path that is too long or holds a control character
  // fails every variant.
  out += compact ? "), a Kestrune bot. Brain: " : "), a Kestrune bot. Your brain is at ";
  out += paths.BrainRoot;
  if (compact) {
    // The compact form never names the docs or sync root, so its two variants render the same
    // text.
    out += ". Read " + std::string(kBrainFileNames) +
           ". Read llms before writes; patch by slug/revision; new brain docs: POST /docs "
           "library_target bot; never runtime memory.";
  } else {
    out += ". Orient from " + std::string(kBrainFileNames) +
           ". For Vantle work, read API docs first: ";
    if (!paths.DocsRoot.empty()) {
      out += "read " + paths.DocsRoot + "/llms.txt";
    } else {
      out += "fetch " + *link;
    }
    out += ". Brain files are read-only; patch existing docs via API by header slug/revision; new "
           "brain docs: POST /docs with library_target {\"kind\":\"bot\"}; never runtime memory.";
  }
  // Added to every variant, so a bootstrap file can push the full form past the limit for a long
  // brain path and leave only the compact form.
  if (bootstrapPresent) {
    out += " BOOTSTRAP.md exists; follow it now, remove it via Vantle, then run vantle sync once.";
  }
  if (Status ok = validateStartupInstruction(out); !ok) return Fail(ok.error());
  return out;
}

}  // namespace

Result<std::string> formatKestruneTmuxStartupInstruction(std::string_view baseURL,
                                                         std::string_view botName,
                                                         std::string_view displayName,
                                                         std::string_view handle,
                                                         const startupInstructionPaths& paths) {
  if (!isProfileHandle(handle)) return Fail("invalid profile handle");
  if (!isInstructionBotName(botName)) return Fail("invalid bot name");
  // A blank display name falls back to the already checked bot name; whichever is shown is then
  // held to the display name rules.
  std::string_view shown = TrimUnicodeSpace(displayName);
  if (shown.empty()) shown = botName;
  if (Status ok = validateOrientationDisplayName(shown); !ok) return Fail(ok.error());
  if (paths.BrainRoot.empty()) return Fail("missing kestrune brain root");
  // Probed once, not per variant, so every variant states the same thing about the bootstrap file.
  const bool bootstrapPresent = KestruneBootstrapPresent(paths.BrainRoot).value_or(false);

  // Keeps the brain root, which every Kestrune variant needs, and drops the docs and sync roots.
  const startupInstructionPaths brainOnly{.BrainRoot = paths.BrainRoot};
  struct variant {
    const startupInstructionPaths& paths;
    bool compact;
  };
  // The full form is preferred over keeping the docs root: the full form without paths is tried
  // before any compact one.
  const variant variants[] = {{paths, false}, {brainOnly, false}, {paths, true}, {brainOnly, true}};
  Result<std::string> last = Fail("invalid tmux startup instruction");
  for (const variant& v : variants) {
    last = renderKestruneTmuxStartupInstruction(baseURL, shown, handle, bootstrapPresent, v.paths,
                                                v.compact);
    if (last) return last;
  }
  return last;
}

}  // namespace vantle::bus
