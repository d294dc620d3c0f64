/*
 * Builds the authority a message operation acts under. From a verified session record it copies
 * profile, bot, scope, generation and the record itself, and uses one session claim holder as both
 * claim and session holder. For the owner acting as a bot it sets only profile, bot name and an
 * owner claim holder, so isSession() is false.
 */
#include "core/message_authority.h"

#include "store/claims.h"

namespace vantle::bus {

messageAuthority authorityForSessionRecord(const SessionRecord& record) {
  messageAuthority authority;
  authority.Profile = record.Profile;
  authority.BotName = record.BotName;
  authority.ClaimHolder = sessionClaimHolder(record.SessionID, record.Generation);
  authority.SessionHolder = authority.ClaimHolder;
  authority.SessionID = record.SessionID;
  authority.ScopeType = record.ScopeType;
  authority.ScopeID = record.ScopeID;
  authority.Generation = record.Generation;
  authority.Session = record;
  return authority;
}

messageAuthority authorityForBot(const BotRegistryEntry& bot) {
  messageAuthority authority;
  authority.Profile = bot.Handle;
  authority.BotName = bot.Name;
  authority.ClaimHolder = ownerClaimHolder(bot.Handle);
  return authority;
}

}  // namespace vantle::bus
