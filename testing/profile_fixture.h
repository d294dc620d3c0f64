// Agent profile files for tests: agents/<handle>.json in a Vantle home, in
// the form and with the mode the profile loader trusts.
#ifndef VANTLE_TESTING_PROFILE_FIXTURE_H_
#define VANTLE_TESTING_PROFILE_FIXTURE_H_

#include <string>

namespace vantle::testing {

// A well-formed agent secret: the build's agent-secret prefix, then tail.
std::string TestAgentSecret(const std::string& tail = "Zq3xP0aLk9Vb2Nm5Rt8Wy1Cd");

// One profile file. Only handle is required; designated initializers pick the
// rest, e.g. {.handle = "acme.bot", .baseURL = "https://api.example.test"}.
struct AgentProfileFile {
  std::string handle;                      // names the file; also its "handle" key
  std::string secret = TestAgentSecret();  // "agent_secret", written as given
  std::string baseURL;                     // "base_url"; left out when empty
  bool handleKey = true;                   // false leaves the "handle" key out
  int mode = 0600;                         // the file's mode bits
};

// The document of profile: {"handle"?, "agent_secret", "base_url"?} as
// compact JSON, every value escaped.
std::string AgentProfileJSON(const AgentProfileFile& profile);

// vantleHome/agents/<handle>.json.
std::string AgentProfilePath(const std::string& vantleHome, const std::string& handle);

// Writes profile to its file under vantleHome (which must exist), replacing
// any file there and creating the agents directory with mode 0700 when it is
// missing; returns the file's path. Aborts the test binary on failure.
std::string WriteAgentProfile(const std::string& vantleHome, const AgentProfileFile& profile);

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_PROFILE_FIXTURE_H_
