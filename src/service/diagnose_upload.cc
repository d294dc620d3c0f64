#include "service/diagnose_upload.h"

#include <chrono>
#include <cstddef>

#include "base/build_settings.h"
#include "base/json.h"
#include "base/terminal_text.h"
#include "base/unicode_space.h"
#include "home/profiles.h"
#include "service/build_platform.h"

namespace vantle::service {
namespace {

// The largest bundle sent (25 MiB; exactly this size is accepted).
constexpr size_t kMaxDiagnoseUploadBytes = 26214400;
// The limit of the whole exchange, the reply's body included.
constexpr std::chrono::seconds kDiagnoseUploadTimeout{30};
// How much of the reply's body is read.
constexpr size_t kMaxDiagnoseReplyBytes = 8192;

std::string_view withoutOneTrailingSlash(std::string_view url) {
  if (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

}  // namespace

std::string resolveDiagnoseBaseURL(std::string_view flagValue) {
  if (!flagValue.empty()) return std::string(withoutOneTrailingSlash(flagValue));
  return bus::resolveDefaultBaseURL("");
}

Result<std::string> uploadDiagnoseBundle(const Context& ctx, const HTTPClient& client,
                                         std::string_view baseURL, const std::string& bundle) {
  if (bundle.size() > kMaxDiagnoseUploadBytes) {
    return Fail("bundle exceeds " + std::to_string(kMaxDiagnoseUploadBytes) + " bytes");
  }
  const std::string version(kProgramVersion);
  HTTPRequest request;
  request.Method = "POST";
  request.URL = std::string(withoutOneTrailingSlash(baseURL)) + "/api/diagnostics";
  request.Headers = {
      {"Content-Type", "application/gzip"},
      {"User-Agent", "vantle-cli/" + version},
      {"X-Vantle-CLI-Version", version},
      {"X-Vantle-CLI-OS-Arch", std::string(BuildOS()) + "/" + std::string(BuildArch())},
  };
  request.Body = bundle;
  request.MaxBodyBytes = kMaxDiagnoseReplyBytes;

  auto [limited, cancel] = WithTimeout(ctx, kDiagnoseUploadTimeout);
  Result<HTTPResponse> response = client.Do(limited, request);
  cancel();
  if (!response) return Fail(response.error());
  // A body cut short (too long, or broken off) is judged by what was read.
  const std::string body = EscapeTerminalControls(TrimUnicodeSpace(response->Body));
  if (response->Status < 200 || response->Status > 299) {
    return Fail("server returned " + std::to_string(response->Status) + ": " + body);
  }
  SortedJSON reply = ParseJSON(response->Body);
  if (reply.is_object()) {
    auto id = reply.find("id");
    if (id != reply.end() && id->is_string() && !id->get_ref<const std::string&>().empty()) {
      return id->get<std::string>();
    }
  }
  return Fail("invalid server response: " + body);
}

}  // namespace vantle::service
