/*
 * Turns the --owner and --bot values into an owner handle and a slug, and builds the relative
 * library path where that bot's brain folder must lie. Parsing trims, strips "@", splits and then
 * validates the owner before the slug, returning the first failure.
 */
#include "cmd/kestrune/kestrune_setup_bot_name.h"

#include "base/filepath.h"
#include "base/unicode_space.h"
#include "home/profiles.h"

namespace vantle::cmd {
namespace {

// Removes at most one "@": "@@x" keeps "@x", which then fails the handle check.
std::string_view dropOneAt(std::string_view text) {
  if (text.starts_with('@')) text.remove_prefix(1);
  return text;
}

}  // namespace

Result<kestruneSetupBotName> parseKestruneSetupBotName(std::string_view owner,
                                                       std::string_view bot) {
  std::string_view ownerText = dropOneAt(TrimUnicodeSpace(owner));
  std::string_view botText = TrimUnicodeSpace(bot);
  if (botText.empty()) return Fail("--bot is required");

  kestruneSetupBotName selector;
  selector.Owner = std::string(ownerText);
  std::string_view slug = botText;
  // Splits only when no owner was given, at the first dot: "h.a.b" gives owner "h" and slug "a.b".
  if (const size_t dot = botText.find('.'); dot != std::string_view::npos && ownerText.empty()) {
    selector.Owner = std::string(dropOneAt(botText.substr(0, dot)));
    slug = botText.substr(dot + 1);
  }
  // Trimmed again because the split can leave blanks, as in "h. reviewer ".
  selector.Slug = std::string(TrimUnicodeSpace(slug));

  // The owner is checked as the first label of a two-label handle. An invalid owner is reported
  // ahead of a missing one, and an empty owner skips this check.
  if (!selector.Owner.empty() &&
      !bus::isProfileHandle(std::string_view(selector.Owner + ".placeholder"))) {
    return Fail("invalid owner handle");
  }
  if (selector.Owner.empty()) {
    return Fail("owner handle is required; pass --bot <owner.slug> or --owner <handle>");
  }
  if (selector.Slug.empty() || selector.Slug.find_first_of("/\\ \t\r\n") != std::string::npos) {
    return Fail("invalid bot slug");
  }
  return selector;
}

Result<std::string> expectedKestruneBrainRelativePath(std::string_view handle,
                                                      std::string_view slug) {
  // The first label ends at the first dot, so "a.b.c" gives "a". A leading dot leaves it empty and
  // is refused.
  const size_t dot = handle.find('.');
  if (dot == std::string_view::npos || dot == 0 || slug.empty()) {
    return Fail("invalid Kestrune bot identity");
  }
  // Cleaning collapses a slug such as "x/../y" to "y".
  return CleanPath("Kestrune/" + std::string(handle.substr(0, dot)) + "/" + std::string(slug) +
                   "/brain");
}

}  // namespace vantle::cmd
