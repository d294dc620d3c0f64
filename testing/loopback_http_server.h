// The HTTP server under the fakes of the service: cpp-httplib on 127.0.0.1 at
// a free port, plain or TLS, serving on a thread of its own, every method of
// every path handed to one handler.
#ifndef VANTLE_TESTING_LOOPBACK_HTTP_SERVER_H_
#define VANTLE_TESTING_LOOPBACK_HTTP_SERVER_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vantle::testing {

class LoopbackHTTPServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Binds and starts serving; TLS with certFile and keyFile unless both are
  // empty. Aborts the test binary, naming the fake, when it cannot start.
  LoopbackHTTPServer(std::string_view name, const std::string& certFile, const std::string& keyFile,
                     Handler handler);
  // Stops the server.
  ~LoopbackHTTPServer();
  LoopbackHTTPServer(const LoopbackHTTPServer&) = delete;
  LoopbackHTTPServer& operator=(const LoopbackHTTPServer&) = delete;

  int port() const { return port_; }
  // Stops serving and waits for the serving thread; later calls do nothing.
  void Stop();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_LOOPBACK_HTTP_SERVER_H_
