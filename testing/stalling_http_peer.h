// A peer of the HTTP client for tests, on 127.0.0.1 at a free port: it takes
// one connection, reads the request head, writes a fixed beginning of an
// answer (possibly nothing) and then stays silent with the connection open
// until the client closes it or the peer is destroyed: a service that stalls
// in the middle of its answer.
#ifndef VANTLE_TESTING_STALLING_HTTP_PEER_H_
#define VANTLE_TESTING_STALLING_HTTP_PEER_H_

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/unique_fd.h"

namespace vantle::testing {

class StallingHTTPPeer {
 public:
  // Starts listening; aborts the test binary when it cannot.
  explicit StallingHTTPPeer(std::string answerStart);
  // Ends the stall and waits for the serving thread.
  ~StallingHTTPPeer();
  StallingHTTPPeer(const StallingHTTPPeer&) = delete;
  StallingHTTPPeer& operator=(const StallingHTTPPeer&) = delete;

  // "http://127.0.0.1:PORT" followed by path.
  std::string URL(const std::string& path) const;
  // Waits until a request head has come and the answer's beginning went out
  // (true), or timeout passes.
  bool WaitStalled(std::chrono::milliseconds timeout) const;

 private:
  // Waits until fd is readable (true) or the peer is being destroyed.
  bool readable(int fd) const;
  void serve();

  int port_ = 0;
  UniqueFd listener_;
  UniqueFd stopRead_;
  UniqueFd stopWrite_;
  std::string answerStart_;
  std::atomic<bool> stalled_{false};
  std::thread thread_;
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_STALLING_HTTP_PEER_H_
