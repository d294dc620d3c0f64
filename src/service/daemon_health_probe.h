// The maintenance commands' own check that the daemon answers on its socket:
// one health request with short, fixed limits, independent of the command
// line's socket client so that a wedged or flooding listener cannot hold the
// caller for long.
#ifndef VANTLE_SERVICE_DAEMON_HEALTH_PROBE_H_
#define VANTLE_SERVICE_DAEMON_HEALTH_PROBE_H_

#include <cstddef>
#include <string>

namespace vantle::service {

// The longest reply accepted before its newline (1 MiB).
inline constexpr size_t kDaemonHealthReplyLimit = 1'048'576;

// True when the daemon at socketPath answers a health request (no auth, empty
// params) with ok true. Not healthy: the path cannot be stat'ed, no
// connection within 1 s, any failure to make, encode or write the request,
// no newline-terminated reply within 2 s of connecting (end of stream and
// read errors included), more than kDaemonHealthReplyLimit bytes without a
// newline, or a reply line that is no response. The reply is read in pieces
// of at most 1024 bytes and ends at its first newline; its id is not compared
// with the request's.
bool daemonHealthy(const std::string& socketPath);

// Whether the daemon at a socket path answers; the doctor's seam for the probe.
class DaemonHealthProbe {
 public:
  virtual ~DaemonHealthProbe() = default;
  virtual bool Healthy(const std::string& socketPath) = 0;
};

// daemonHealthy on the running system.
class SocketDaemonHealthProbe : public DaemonHealthProbe {
 public:
  bool Healthy(const std::string& socketPath) override { return daemonHealthy(socketPath); }
};

}  // namespace vantle::service

#endif  // VANTLE_SERVICE_DAEMON_HEALTH_PROBE_H_
