// A fake of the service's notification API for tests: an HTTP (or HTTPS)
// server on 127.0.0.1 at a free port that records every request, answers
// leases from a queue, acknowledges, releases and renews any claim, and can
// be told per endpoint to answer with a given status, headers and body,
// after a delay or once the test opens a gate, or with a connection dropped
// in the middle of the body.
#ifndef VANTLE_TESTING_FAKE_NOTIFICATION_API_H_
#define VANTLE_TESTING_FAKE_NOTIFICATION_API_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "testing/fake_reply.h"
#include "testing/loopback_http_server.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vantle::testing {

// One request as the fake received it.
struct RecordedHTTPRequest {
  std::string Method;
  std::string Path;                            // without the query
  std::map<std::string, std::string> Params;   // the query's parameters
  std::map<std::string, std::string> Headers;  // by lower-case name
  std::string Body;                            // the raw body
  // The header's value, "" when absent; name in any case.
  std::string Header(const std::string& name) const;
};

class FakeNotificationAPI {
 public:
  struct Options {
    std::string AgentSecret;  // the bearer secret; any other gets 401 {"code":"unauthorized"}
    bool TLS = false;         // serve HTTPS with CertFile and KeyFile
    std::string CertFile;
    std::string KeyFile;
  };

  // Starts serving; aborts the test binary when the server cannot start.
  explicit FakeNotificationAPI(Options options);
  ~FakeNotificationAPI();
  FakeNotificationAPI(const FakeNotificationAPI&) = delete;
  FakeNotificationAPI& operator=(const FakeNotificationAPI&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT", or "https://localhost:PORT" in TLS mode.
  std::string BaseURL() const;

  // From now on every request to path (e.g. "/agents/me/notifications/lease")
  // gets reply, after the bearer check.
  void SetReply(const std::string& path, FakeReply reply);
  // The next request to path that gets its built-in answer (a lease still
  // handed out and remembered under its key) has it sent as shape says: after
  // its Delay, held at its Gate, or cut off (Drop); shape's status, body and
  // headers are not used. Shapes queue up, one per request.
  void ShapeBuiltInReply(const std::string& path, FakeReply shape);
  // The next lease request with a new idempotency key is answered
  // {"ok":true,"lease":lease}; with the queue empty, {"ok":true,"lease":null}.
  // A repeated key gets the very reply its first request got.
  void QueueLease(SortedJSON lease);

  // Every request so far, in arrival order.
  std::vector<RecordedHTTPRequest> Requests() const;
  // Waits until at least n requests have arrived (true) or timeout passes.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // Stops serving, ends every delayed answer and abandons every gate a reply
  // carries; the destructor calls it.
  void Stop();

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  // The built-in answer of path for the recorded request (the caller holds mu_).
  FakeReply builtInReplyLocked(const RecordedHTTPRequest& request);

  Options options_;
  std::unique_ptr<LoopbackHTTPServer> http_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
  std::vector<RecordedHTTPRequest> requests_;
  std::map<std::string, FakeReply> replies_;
  std::map<std::string, std::deque<FakeReply>> shapes_;  // by path, the next first
  std::deque<SortedJSON> leases_;
  std::map<std::string, std::string> leaseByKey_;    // idempotency key -> reply body
  std::map<std::string, std::string> claimNotification_;  // claim id -> notification id
  std::map<std::string, bool> mutationKeys_;          // idempotency keys seen on ack/release
  std::vector<std::shared_ptr<FakeGate>> gates_;      // every gate a request was held at
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_FAKE_NOTIFICATION_API_H_
