// Device approval for library sync login: the program asks the service for a
// device code, the user approves it in the service's settings, and polling
// returns the scoped key to log in with. Nothing here takes the sync lock or
// touches a file.
#ifndef VANTLE_SYNC_DEVICE_LOGIN_H_
#define VANTLE_SYNC_DEVICE_LOGIN_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "sync/state_home.h"

namespace vantle::sync {

// The pause between polls when the service names none (or 0 or less).
inline constexpr std::chrono::seconds kDefaultDevicePollInterval{3};

// The service's answer to a device-login start, plus the base URL used; JSON
// keys in this order.
struct DeviceLoginSession {
  std::string UserCode;         // "userCode": shown to the user; a path segment of the poll
  std::string DeviceCode;       // "deviceCode": sent in every poll's body
  std::string VerificationURI;  // "verificationUri": absolute (a "/..." path is prefixed)
  std::string ExpiresAt;        // "expiresAt": as the service states it; not used for timing
  std::int64_t Interval = 0;    // "interval": seconds between polls; 3 when 0 or less
  std::string ScopeLabel;       // "scopeLabel": not used by login
  std::string BaseURL;          // "baseUrl": the base URL the start request went to
};

// The session as JSON with its keys in the order above.
OrderedJSON deviceLoginSessionJSON(const DeviceLoginSession& session);

// The machine's host name as the system reports it; "" when it cannot be read.
std::string deviceHostName();

// "dev:" and the lower-case hex SHA-256 of "library-sync-device-v1\n", host
// lower-cased and trimmed of white space, "\n" and root (as given: the caller
// makes it absolute and clean). The same host and root always give the same id.
std::string librarySyncDeviceID(std::string_view host, std::string_view root);

// "Local sync on <host>" with host trimmed, or "Local sync device" when it is
// blank.
std::string defaultDeviceLabel(std::string_view host);

// The pause between polls, replaceable in tests. Sleep waits d and returns
// true, or returns false as soon as ctx ends.
class DevicePollSleeper {
 public:
  virtual ~DevicePollSleeper() = default;
  virtual bool Sleep(const Context& ctx, std::chrono::nanoseconds d) const = 0;
};
// The real pause (sleepWithContext).
const DevicePollSleeper& defaultDevicePollSleeper();

// Starts a device login at options.BaseURL (trailing "/" removed; the default
// service base URL when that leaves nothing) for options.Root (resolved as at
// login) through options.HTTPClient (none: a client with a 30 s limit). POSTs
// the fixed JSON body of device id, label, root label, sync version 2 and the
// "kestrune-brains" capability to /auth/library-sync/device-codes without
// authorisation. 201: the decoded session with BaseURL set, a relative
// verificationUri made absolute and an interval of 0 or less made 3 (a
// decoding error unchanged); any other status: "device login start failed:
// HTTP %d %s". A transport error is returned unchanged.
Result<DeviceLoginSession> StartDeviceLogin(const Context& ctx, const SyncOptions& options);

// Polls until the user approved the session and returns the key. The first
// poll is sent at once; 200 "approved" with a non-empty api_key ends it;
// other 200 answers and 429 keep waiting (an "interval" above 0 becomes the
// pause from then on); 410 fails with "device login code expired"; any other
// status with "device login poll failed: HTTP %d"; a transport error
// unchanged; ctx ending before a request or during a pause with ctx's error.
// The base URL is the session's, else options.BaseURL, else the default.
Result<std::string> PollDeviceLogin(const Context& ctx, const SyncOptions& options,
                                    const DeviceLoginSession& session);
// PollDeviceLogin with the pause taken through sleeper.
Result<std::string> PollDeviceLoginWith(const Context& ctx, const SyncOptions& options,
                                        const DeviceLoginSession& session,
                                        const DevicePollSleeper& sleeper);

}  // namespace vantle::sync

#endif  // VANTLE_SYNC_DEVICE_LOGIN_H_
