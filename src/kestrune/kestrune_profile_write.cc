#include "kestrune/kestrune_profile_write.h"

#include "base/json.h"
#include "base/private_file.h"
#include "home/profiles.h"

namespace vantle::bus {
namespace {

// The file's content: {"agent_secret","base_url","handle"} in that order,
// indented by two spaces, with one trailing newline.
std::string kestruneAgentProfileContent(std::string_view handle, std::string_view agentSecret,
                                        std::string_view baseURL) {
  OrderedJSON doc = OrderedJSON::object();
  doc["agent_secret"] = std::string(agentSecret);
  doc["base_url"] = std::string(baseURL);
  doc["handle"] = std::string(handle);
  return EncodeJSON(doc, 2) + "\n";
}

}  // namespace

Result<std::string> writeKestruneAgentProfile(std::string_view handle, std::string_view agentSecret,
                                              std::string_view baseURL, const Paths& paths) {
  if (handle.empty() || agentSecret.empty()) return Fail("missing Kestrune agent credential");
  if (!isProfileHandle(handle)) return Fail("invalid Kestrune agent handle");
  Result<std::string> path = ValidateAgentProfileWriteTarget(handle, paths);
  if (!path) return Fail(path.error());
  const std::string content = kestruneAgentProfileContent(handle, agentSecret, baseURL);
  // The directories are looked at once more just before the write, so one
  // swapped in while the content was built is refused.
  if (Result<std::string> again = ValidateAgentProfileWriteTarget(handle, paths); !again) {
    return Fail(again.error());
  }
  if (Status written = WritePrivateFileAtomicExistingDir(*path, content, 0600); !written) {
    return Fail(written.error());
  }
  return std::move(*path);
}

}  // namespace vantle::bus
