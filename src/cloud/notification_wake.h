// The notification wake: instead of polling the lease endpoint, a caller
// waits on a WebSocket that the service keeps per agent until it announces
// unread notifications. One wait is one connection: opened, pinged every
// 30 s, given up after 70 s of silence, closed on return.
#ifndef VANTLE_CLOUD_NOTIFICATION_WAKE_H_
#define VANTLE_CLOUD_NOTIFICATION_WAKE_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "home/profiles.h"
#include "net/network_settings.h"
#include "net/websocket_client.h"

namespace vantle::bus {

// "notification wake ended before response": the caller's context ended
// before a wake arrived.
const Error& errNotificationWakeEndedBeforeResponse();
// "notification wake response uncertain": the socket failed or closed for
// any other reason.
const Error& errNotificationWakeResponseUncertain();
// "notification wake socket closed: agent auth revoked": the service closed
// the socket with code 4431, the agent's credentials being revoked.
const Error& errNotificationWakeAuthRevoked();

// The service's text message that ends a wait.
struct CloudNotificationWake {
  std::string Type;                  // "type": only "notification_wake" counts
  std::string WakeID;                // "wake_id"
  int64_t UnreadCount = 0;           // "unread_count": only above 0 counts
  std::string NewestNotificationID;  // "newest_notification_id"
};

// A notification client that can also wait for wakes; the daemon asks its
// NotificationClient for this interface and polls without it.
class NotificationWakeClient {
 public:
  virtual ~NotificationWakeClient() = default;
  // Waits until the service announces unread notifications for profile, or
  // ctx ends; ctx alone bounds the wait (besides the silence limit). Before
  // connecting: "invalid notification profile" or "invalid notification
  // base url". After: one of the three wake sentinels (the ended and
  // uncertain ones wrapping "notification transport error", or ctx's error
  // for an ended wait); the transport's own texts never reach the caller.
  virtual Result<CloudNotificationWake> WaitNotificationWake(const Context& ctx,
                                                             const AgentProfile& profile) = 0;
};

// The timings and the proxy choice of the wake socket. Tests shorten the
// timings; the proxy choice is the network settings' own unless set (which
// never proxies plain ws).
struct NotificationWakeOptions {
  std::chrono::nanoseconds PingInterval = std::chrono::seconds(30);  // between client pings
  std::chrono::nanoseconds ReadTimeout = std::chrono::seconds(70);   // silence before giving up
  std::chrono::nanoseconds WriteTimeout = std::chrono::seconds(5);   // per frame written
  ProxySelection Proxy;
};

// "/agents/me/notifications/connect?client=daemon" under baseURL by the base
// URL rules, the scheme then turned from http to ws and https to wss; any
// failure "invalid notification base url".
Result<std::string> buildNotificationWakeURL(std::string_view baseURL);

// The wait of NotificationWakeClient over settings (those of the client's
// HTTP client), sending userAgent.
Result<CloudNotificationWake> waitNotificationWake(const Context& ctx, const AgentProfile& profile,
                                                   const NetworkSettings& settings,
                                                   const std::string& userAgent,
                                                   const NotificationWakeOptions& options);

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_NOTIFICATION_WAKE_H_
