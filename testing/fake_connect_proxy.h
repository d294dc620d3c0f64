// A fake HTTP proxy for tests, on 127.0.0.1 at a free port: it records the
// head of every request it receives and answers CONNECT by opening a tunnel
// to one fixed local port (whatever host the request names), or refuses it
// with 502 when no tunnel port is set. Requests other than CONNECT get 502,
// or, when asked, are passed with their head unchanged to the same port.
#ifndef VANTLE_TESTING_FAKE_CONNECT_PROXY_H_
#define VANTLE_TESTING_FAKE_CONNECT_PROXY_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantle::testing {

class FakeConnectProxy {
 public:
  // tunnelPort: the 127.0.0.1 port every CONNECT is tunnelled to; 0 refuses.
  // forwardRequests: other requests go to tunnelPort too, head unchanged.
  explicit FakeConnectProxy(int tunnelPort = 0, bool forwardRequests = false);
  ~FakeConnectProxy();
  FakeConnectProxy(const FakeConnectProxy&) = delete;
  FakeConnectProxy& operator=(const FakeConnectProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT".
  std::string URL() const;
  // The request lines received so far ("CONNECT api.test:443 HTTP/1.1").
  std::vector<std::string> RequestLines() const;
  // The whole heads received so far, request line and headers, CR LF kept.
  std::vector<std::string> Heads() const;

 private:
  void acceptLoop();
  void serve(int fd);

  int tunnelPort_ = 0;
  bool forwardRequests_ = false;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptThread_;

  mutable std::mutex mu_;
  bool stopped_ = false;
  std::vector<int> openFds_;
  std::vector<std::thread> connections_;
  std::vector<std::string> heads_;
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_FAKE_CONNECT_PROXY_H_
