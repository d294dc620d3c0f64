/*
 * Builds agent profile files for tests. AgentProfileJSON turns an AgentProfileFile into its JSON
 * text, AgentProfilePath names the file under the home's agents directory, and WriteAgentProfile
 * makes that directory, then writes the text there with the file's mode.
 */
#include "testing/profile_fixture.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/json.h"
#include "base/secret.h"
#include "testing/temp_dir.h"

namespace vantle::testing {

std::string TestAgentSecret(const std::string& tail) {
  // The prefix comes from BuildSecretPrefixes, so the secret keeps the build's agent-secret form
  // while tail varies per test.
  return BuildSecretPrefixes().agent_secret + tail;
}

std::string AgentProfileJSON(const AgentProfileFile& profile) {
  OrderedJSON doc = OrderedJSON::object();
  if (profile.handleKey) doc["handle"] = profile.handle;
  doc["agent_secret"] = profile.secret;
  if (!profile.baseURL.empty()) doc["base_url"] = profile.baseURL;
  return EncodeJSON(doc);
}

std::string AgentProfilePath(const std::string& vantleHome, const std::string& handle) {
  return vantleHome + "/agents/" + handle + ".json";
}

std::string WriteAgentProfile(const std::string& vantleHome, const AgentProfileFile& profile) {
  const std::string agents = vantleHome + "/agents";
  // EEXIST is accepted so a second profile in the same home reuses the directory; any other
  // failure, such as a missing home, prints the errno text and aborts.
  if (::mkdir(agents.c_str(), 0700) != 0 && errno != EEXIST) {
    std::perror(agents.c_str());
    std::abort();
  }
  const std::string path = AgentProfilePath(vantleHome, profile.handle);
  WriteFileOrDie(path, AgentProfileJSON(profile), profile.mode);
  return path;
}

}  // namespace vantle::testing
