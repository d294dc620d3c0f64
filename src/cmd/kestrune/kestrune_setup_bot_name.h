// The bot that `vantle kestrune setup` connects, as the user names it
// (--bot owner.slug, or --bot slug with --owner), and the place in the synced
// library where that bot's brain folder must lie.
#ifndef VANTLE_CMD_KESTRUNE_KESTRUNE_SETUP_BOT_NAME_H_
#define VANTLE_CMD_KESTRUNE_KESTRUNE_SETUP_BOT_NAME_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace vantle::cmd {

// The owner handle and the bot slug of the bot named.
struct kestruneSetupBotName {
  std::string Owner;
  std::string Slug;
};

// Reads --owner and --bot, in this order: both trimmed of white space and
// one leading "@" dropped from the owner; an empty bot fails with "--bot is
// required"; without an owner, a bot holding "." is split at its first "."
// into the owner (one leading "@" dropped) and the slug, otherwise the whole
// bot is the slug, trimmed again; an owner that is not an agent handle's
// first label (3 to 40 lower-case letters, digits and "-", no "-" at either
// end) fails with "invalid owner handle"; no owner fails with "owner handle
// is required; pass --bot <owner.slug> or --owner <handle>"; an empty slug or
// one holding "/", "\", a blank, a tab, CR or LF fails with "invalid bot slug".
Result<kestruneSetupBotName> parseKestruneSetupBotName(std::string_view owner,
                                                       std::string_view bot);

// "Kestrune/<first label of handle>/<slug>/brain", cleaned; "invalid Kestrune
// bot identity" when handle holds no "." or its first label or slug is empty.
Result<std::string> expectedKestruneBrainRelativePath(std::string_view handle,
                                                      std::string_view slug);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_KESTRUNE_KESTRUNE_SETUP_BOT_NAME_H_
