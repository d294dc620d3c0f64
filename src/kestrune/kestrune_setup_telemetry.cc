/*
 * Builds and sends one telemetry event. kestruneTelemetryBody turns an event name and its data
 * into a one-record JSON array, and emitKestruneSetupTelemetry posts that body to the trimmed base
 * URL under a short deadline and drops the result. defaultKestruneSetupTelemetrySender hands out
 * the latter as a replaceable function value.
 */
#include "kestrune/kestrune_setup_telemetry.h"

#include "base/build_settings.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace vantle::bus {
namespace {

// The limit laid on the caller's context for one event.
constexpr std::chrono::seconds kKestruneTelemetryLimit{3};

}  // namespace

std::string kestruneTelemetryBody(std::string_view event, const KestruneTelemetryData& data,
                                  Time now) {
  SortedJSON entries = SortedJSON::object();
  for (const auto& [key, value] : data) {
    // An empty value drops its key altogether, so data of only {"failure_code": ""} gives
    // "data":{}.
    if (!value.empty()) entries[key] = value;
  }
  SortedJSON record = SortedJSON::object();
  record["component"] = "page";
  record["data"] = std::move(entries);
  record["level"] = "info";
  record["msg"] = std::string(event);
  record["side"] = "client";
  record["ts"] = FormatRFC3339Seconds(now);
  record["v"] = 1;
  SortedJSON body = SortedJSON::array();
  body.push_back(std::move(record));
  return EncodeJSON(body);
}

void emitKestruneSetupTelemetry(const Context& ctx, const KestruneHTTPClient* client,
                                std::string_view baseURL, std::string_view event,
                                const KestruneTelemetryData& data) {
  while (baseURL.ends_with('/')) baseURL.remove_suffix(1);
  // Trimming comes first, so a base URL made only of slashes, such as "///", ends up empty and
  // nothing is sent.
  if (baseURL.empty() || client == nullptr) return;
  HTTPRequest request;
  request.Method = "POST";
  request.URL = std::string(baseURL) + std::string(kKestruneTelemetryPath);
  request.Headers = {{"Content-Type", "application/json"},
                     {"X-Vantle-CLI-Version", std::string(kProgramVersion)}};
  request.Body = kestruneTelemetryBody(event, data, SystemClock().Now());
  // The request runs under a context that ends 3 s from now, or sooner if ctx ends. A ctx that is
  // already cancelled lets nothing reach the service.
  auto [limited, cancel] = WithTimeout(ctx, kKestruneTelemetryLimit);
  // Whatever the outcome, there is nothing to do with it.
  (void)client->Do(limited, request);
  // Called after Do returns, ending the derived context once the request is over.
  cancel();
}

KestruneSetupTelemetrySender defaultKestruneSetupTelemetrySender() {
  return emitKestruneSetupTelemetry;
}

}  // namespace vantle::bus
