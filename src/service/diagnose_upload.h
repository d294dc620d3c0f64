// The upload of a diagnostics bundle to the service's support endpoint.
#ifndef VANTLE_SERVICE_DIAGNOSE_UPLOAD_H_
#define VANTLE_SERVICE_DIAGNOSE_UPLOAD_H_

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"

namespace vantle::service {

// flagValue without one trailing "/" when non-empty; else VANTLE_BASE_URL or
// the default service base URL.
std::string resolveDiagnoseBaseURL(std::string_view flagValue);

// POSTs bundle to <baseURL>/api/diagnostics as application/gzip with the
// program's version and platform headers and no credential, within 30 s of
// ctx, and returns the non-empty string "id" of a 2xx JSON object reply.
// Fails with "bundle exceeds 26214400 bytes" before sending a larger one; with
// the client's error unchanged when the request cannot be sent (plain http
// reaches loopback hosts only); with "invalid server response: <body>" for any
// other 2xx and "server returned <status>: <body>" otherwise, the body being
// the first 8,192 bytes read, trimmed of white space, with its control
// characters escaped (EscapeTerminalControls) as the error is shown on a
// terminal.
Result<std::string> uploadDiagnoseBundle(const Context& ctx, const HTTPClient& client,
                                         std::string_view baseURL, const std::string& bundle);

}  // namespace vantle::service

#endif  // VANTLE_SERVICE_DIAGNOSE_UPLOAD_H_
