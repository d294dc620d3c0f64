#include "cloud/notification_wake.h"

#include <mutex>
#include <optional>
#include <thread>

#include "base/context_watch.h"
#include "base/json.h"
#include "cloud/http_notification_client.h"
#include "core/notification_url.h"
#include "net/loopback_resolve.h"
#include "net/net_conn.h"
#include "net/websocket_frame.h"

namespace vantle::bus {
namespace {

// The close code by which the service says the agent's credentials were revoked.
constexpr int kNotificationWakeAuthRevokedCode = 4431;

constexpr std::string_view kWakeEndpoint = "/agents/me/notifications/connect";
constexpr std::string_view kWakeHello = R"({"type":"ping"})";

// The wake's unread_count: absent or null keeps 0; a JSON integer within
// int64 fills it; anything else fails the decoding.
bool readWakeCount(const SortedJSON& object, int64_t& out) {
  auto it = object.find("unread_count");
  if (it == object.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(it->get<uint64_t>());
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

// A text frame as a wake record; nullopt when it does not decode.
std::optional<CloudNotificationWake> decodeWake(std::string_view text) {
  SortedJSON j = ParseJSON(text);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  CloudNotificationWake wake;
  if (!ReadJSONField(j, "type", wake.Type) || !ReadJSONField(j, "wake_id", wake.WakeID) ||
      !readWakeCount(j, wake.UnreadCount) ||
      !ReadJSONField(j, "newest_notification_id", wake.NewestNotificationID)) {
    return std::nullopt;
  }
  return wake;
}

// The ping task's one-slot error box: the first error stays, later ones drop.
class WakeErrorBox {
 public:
  void offer(const Error& e) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!error_) error_ = e;
  }
  bool full() {
    std::lock_guard<std::mutex> lock(mu_);
    return error_.has_value();
  }

 private:
  std::mutex mu_;
  std::optional<Error> error_;
};

// Pings every interval until stopped; a failed ping fills the box and moves
// the read deadline to now, so the waiting reader returns at once.
class WakePingTask {
 public:
  WakePingTask(LockedWebSocketWriter& writer, NetConn& conn, WakeErrorBox& box,
               std::chrono::nanoseconds interval) {
    auto [ctx, stop] = WithCancel(Context::Background());
    stop_ = std::move(stop);
    thread_ = std::thread([ctx, &writer, &conn, &box, interval] {
      while (!ctx.WaitFor(interval)) {
        if (Status pinged = writer.WriteFrame(kWebSocketPing, ""); !pinged) {
          box.offer(pinged.error());
          (void)conn.SetReadDeadline(NetConn::Clock::now());
          return;
        }
      }
    });
  }
  // Tells the task to stop and awaits it.
  ~WakePingTask() {
    stop_();
    thread_.join();
  }
  WakePingTask(const WakePingTask&) = delete;
  WakePingTask& operator=(const WakePingTask&) = delete;

 private:
  CancelFunc stop_;
  std::thread thread_;
};

}  // namespace

const Error& errNotificationWakeEndedBeforeResponse() {
  static const Error* e = new Error("notification wake ended before response");
  return *e;
}

const Error& errNotificationWakeResponseUncertain() {
  static const Error* e = new Error("notification wake response uncertain");
  return *e;
}

const Error& errNotificationWakeAuthRevoked() {
  static const Error* e = new Error("notification wake socket closed: agent auth revoked");
  return *e;
}

Result<std::string> buildNotificationWakeURL(std::string_view baseURL) {
  Result<std::string> url = buildNotificationURL(
      baseURL, kWakeEndpoint, std::map<std::string, std::string>{{"client", "daemon"}});
  if (!url) return Fail(url.error());
  // buildNotificationURL writes the scheme in lower case.
  if (url->starts_with("https://")) return "wss" + url->substr(5);
  if (url->starts_with("http://")) return "ws" + url->substr(4);
  return Fail(errInvalidNotificationBaseURL());
}

Result<CloudNotificationWake> waitNotificationWake(const Context& ctx, const AgentProfile& profile,
                                                   const NetworkSettings& settings,
                                                   const std::string& userAgent,
                                                   const NotificationWakeOptions& options) {
  if (Status valid = validateNotificationProfile(profile); !valid) return Fail(valid.error());
  Result<std::string> url = buildNotificationWakeURL(profile.BaseURL);
  if (!url) return Fail(url.error());
  Result<WebSocketURL> target = ParseWebSocketURL(*url);
  if (!target) return Fail(errInvalidNotificationBaseURL());

  // From here on every failure is a sentinel; the transport's texts stay here.
  auto transportFailure = [&ctx] {
    return Fail(Error::Pair(ctx.Done() ? errNotificationWakeEndedBeforeResponse()
                                       : errNotificationWakeResponseUncertain(),
                            errNotificationTransport()));
  };

  WebSocketOpenOptions open;
  open.Headers = {{"Authorization", "Bearer " + profile.AgentSecret}, {"User-Agent", userAgent}};
  open.Proxy = options.Proxy;
  Result<WebSocketStream> stream = OpenWebSocket(ctx, settings, *target, open);
  if (!stream) {
    // Plain ws to a host that is not this machine is refused before any
    // byte is sent, as for every other request of the notification client.
    if (stream.error().Is(ErrNotLoopbackHost())) return Fail(errInvalidNotificationBaseURL());
    return transportFailure();
  }
  NetConn& conn = *stream->Conn;
  ConnReader& reader = *stream->Reader;
  LockedWebSocketWriter writer(conn, options.WriteTimeout);

  // Declared in this order so that the ping task stops and is awaited, then
  // the watcher, and only then is the connection closed.
  ContextWatch watcher(ctx, [&conn] {
    const NetConn::Clock::time_point now = NetConn::Clock::now();
    (void)conn.SetReadDeadline(now);
    (void)conn.SetWriteDeadline(now);
  });
  if (Status hello = writer.WriteFrame(kWebSocketText, kWakeHello); !hello) {
    return transportFailure();
  }
  WakeErrorBox pingErrors;
  WakePingTask pinger(writer, conn, pingErrors, options.PingInterval);

  auto ended = [&]() -> std::optional<Error> {
    if (ctx.Done()) return Error::Pair(errNotificationWakeEndedBeforeResponse(), *ctx.Err());
    if (pingErrors.full()) {
      return Error::Pair(errNotificationWakeResponseUncertain(), errNotificationTransport());
    }
    return std::nullopt;
  };
  for (;;) {
    if (std::optional<Error> e = ended()) return Fail(*e);
    if (Status renewed = conn.SetReadDeadline(NetConn::Clock::now() + options.ReadTimeout);
        !renewed) {
      return transportFailure();
    }
    if (std::optional<Error> e = ended()) return Fail(*e);

    Result<WebSocketFrame> frame = ReadWebSocketServerFrame(reader);
    if (!frame) return transportFailure();
    switch (frame->Opcode) {
      case kWebSocketText: {
        std::optional<CloudNotificationWake> wake = decodeWake(frame->Payload);
        if (wake && wake->Type == "notification_wake" && wake->UnreadCount > 0) return *wake;
        break;
      }
      case kWebSocketClose: {
        const std::string& p = frame->Payload;
        if (p.size() >= 2 &&
            ((static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1])) ==
                kNotificationWakeAuthRevokedCode) {
          return Fail(errNotificationWakeAuthRevoked());
        }
        return Fail(errNotificationWakeResponseUncertain());
      }
      case kWebSocketPing:
        if (Status pong = writer.WriteFrame(kWebSocketPong, frame->Payload); !pong) {
          return transportFailure();
        }
        break;
      default:
        break;  // pongs, binary and continuation frames, unknown opcodes
    }
  }
}

}  // namespace vantle::bus
