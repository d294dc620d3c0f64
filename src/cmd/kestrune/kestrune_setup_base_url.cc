/*
 * Chooses the base URL for setup from the flag, the sync configuration or the built-in default,
 * and checks it against the HTTP transport's connection planning. Because of that, a URL is
 * refused here for the same reason the transport would refuse it.
 */
#include "cmd/kestrune/kestrune_setup_base_url.h"

#include "base/build_settings.h"
#include "base/quote.h"
#include "net/http_client.h"

namespace vantle::cmd {
namespace {

std::string_view withoutTrailingSlashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

}  // namespace

std::string kestruneSetupBaseURL(std::string_view flag, std::string_view syncBaseURL) {
  std::string_view chosen = !flag.empty()          ? flag
                            : !syncBaseURL.empty() ? syncBaseURL
                                                   : kDefaultBaseURL;
  chosen = withoutTrailingSlashes(chosen);
  // A source made only of slashes falls back to the built-in URL, not to the next source. A flag
  // of "///" with a sync URL still yields the default.
  if (chosen.empty()) chosen = withoutTrailingSlashes(kDefaultBaseURL);
  return std::string(chosen);
}

Status checkKestruneSetupBaseURL(const NetworkSettings& settings, std::string_view baseURL) {
  Result<ConnectionPlan> plan = PlanURLConnection(settings, baseURL);
  if (!plan) {
    // Keeps the transport's refusal as the wrapped cause, so the message ends with its text.
    return Fail(Error::Wrap("Kestrune setup base URL " + GoQuote(baseURL) + " is not allowed",
                            plan.error()));
  }
  return Ok();
}

}  // namespace vantle::cmd
