// The record of one managed session, as the daemon core reads it.
#ifndef VANTLE_HOME_SESSION_RECORD_H_
#define VANTLE_HOME_SESSION_RECORD_H_

#include <string>

namespace vantle::bus {

// One managed session: a coding-assistant runtime in a private tmux server,
// started for one bot of one agent profile.
struct SessionRecord {
  std::string SessionID;    // "sess_" id
  std::string Profile;      // agent profile handle the session acts as
  std::string BotName;      // the bot's registry name
  std::string ScopeType;    // "profile", "doc" or "message"
  std::string ScopeID;      // the scope id; the profile handle for "profile"
  std::string SessionName;  // tmux session (and server) name
  std::string PaneTarget;   // tmux pane of the runtime
  std::string Generation;   // "gen_" id
  std::string State;        // "starting", "alive", "stale" or "dead"
};

}  // namespace vantle::bus

#endif  // VANTLE_HOME_SESSION_RECORD_H_
