// Client telemetry of Kestrune setup and of `vantle run`: one event at a time
// POSTed to the service's /api/logs as a one-element JSON array, best effort.
// Nothing is returned, printed or logged, whatever happens; the caller goes
// on. No authorisation header is sent. Runs on the calling thread.
#ifndef VANTLE_KESTRUNE_KESTRUNE_SETUP_TELEMETRY_H_
#define VANTLE_KESTRUNE_KESTRUNE_SETUP_TELEMETRY_H_

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "kestrune/kestrune_http_client.h"

namespace vantle::bus {

inline constexpr std::string_view kKestruneTelemetryPath = "/api/logs";

// The events and who sends them.
inline constexpr std::string_view kKestruneCLIPrereqChecked = "kestrune_cli_prereq_checked";
inline constexpr std::string_view kKestruneCLISetupStarted = "kestrune_cli_setup_started";
inline constexpr std::string_view kKestruneLocalSetupFinished = "kestrune_local_setup_finished";
inline constexpr std::string_view kKestruneLocalRuntimeStarted = "kestrune_local_runtime_started";

// An event's data: key to text. Entries whose text is empty are left out.
using KestruneTelemetryData = std::map<std::string, std::string, std::less<>>;

// The body sent for event with data at now: a JSON array of one object with
// the keys component "page", data (the non-empty entries), level "info", msg
// (event), side "client", ts (now in UTC, RFC 3339 with whole seconds and
// "Z") and v 1, every object's keys in sorted order.
std::string kestruneTelemetryBody(std::string_view event, const KestruneTelemetryData& data,
                                  Time now);

// Sends event with data to baseURL (every trailing "/" removed) + /api/logs
// through client, under ctx limited to 3 s more (and the client's own limit),
// with "Content-Type: application/json" and "X-Vantle-CLI-Version". Nothing
// is sent when the base URL is empty or client is null. The answer's status
// is not looked at; its body is read and dropped.
void emitKestruneSetupTelemetry(const Context& ctx, const KestruneHTTPClient* client,
                                std::string_view baseURL, std::string_view event,
                                const KestruneTelemetryData& data);

// The telemetry sender as a replaceable value: callers that tests must watch
// (the runtime start of `vantle run`) reach the sender only through one of
// these, whose default is emitKestruneSetupTelemetry.
using KestruneSetupTelemetrySender = std::function<void(
    const Context& ctx, const KestruneHTTPClient* client, std::string_view baseURL,
    std::string_view event, const KestruneTelemetryData& data)>;
KestruneSetupTelemetrySender defaultKestruneSetupTelemetrySender();

}  // namespace vantle::bus

#endif  // VANTLE_KESTRUNE_KESTRUNE_SETUP_TELEMETRY_H_
