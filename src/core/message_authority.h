// On whose behalf a message operation acts: a managed session as its own
// profile and bot, or the owner acting as one bot. Built by the authority
// rules of the daemon; read by every subsystem that works for a caller.
#ifndef VANTLE_CORE_MESSAGE_AUTHORITY_H_
#define VANTLE_CORE_MESSAGE_AUTHORITY_H_

#include <optional>
#include <string>

#include "home/registry.h"
#include "home/session_record.h"

namespace vantle::bus {

// On whose behalf a message request acts. The session fields are set only for
// a session caller and are copies of its verified record, which Session holds.
struct messageAuthority {
  std::string Profile;        // session: the record's profile; owner: the chosen bot's handle
  std::string BotName;        // session: the record's bot name; owner: the chosen bot's name
  std::string ClaimHolder;    // "session:<id>:<generation>" or "owner:<handle>"
  std::string SessionHolder;  // session: ClaimHolder; owner: empty
  std::optional<std::string> SessionID;   // the record's session id
  std::optional<std::string> ScopeType;   // the record's scope type
  std::optional<std::string> ScopeID;     // the record's scope id
  std::optional<std::string> Generation;  // the record's generation
  std::optional<SessionRecord> Session;   // the verified session record itself

  // True for a managed session's authority.
  bool isSession() const { return Session.has_value(); }
};

// The authority of a session caller, from its verified record.
messageAuthority authorityForSessionRecord(const SessionRecord& record);
// The owner's authority acting as bot: its handle, its name, "owner:" + handle.
messageAuthority authorityForBot(const BotRegistryEntry& bot);

}  // namespace vantle::bus

#endif  // VANTLE_CORE_MESSAGE_AUTHORITY_H_
