#include "testing/loopback_http_server.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace vantle::testing {

LoopbackHTTPServer::LoopbackHTTPServer(std::string_view name, const std::string& certFile,
                                       const std::string& keyFile, Handler handler) {
  if (certFile.empty() && keyFile.empty()) {
    server_ = std::make_unique<httplib::Server>();
  } else {
    server_ = std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str());
  }
  const std::string label(name);
  if (!server_->is_valid()) {
    std::fprintf(stderr, "%s: server setup failed\n", label.c_str());
    std::abort();
  }
  auto serve = [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    handler(req, res);
  };
  // Every path, also one whose decoded form holds a line feed (which ".*"
  // would not match, leaving the request to the server's own 404).
  const char* const every_path = R"([\s\S]*)";
  server_->Get(every_path, serve);
  server_->Post(every_path, serve);
  server_->Put(every_path, serve);
  server_->Patch(every_path, serve);
  server_->Delete(every_path, serve);
  // A client that keeps its connection open may send request after request
  // over it (the library's default closes it after the fifth). Replies go out
  // at once, as a service's do: with Nagle's wait on, a reply written in two
  // parts over a kept connection stalls until the client's delayed ACK, about
  // 40 ms per request.
  server_->set_keep_alive_max_count(std::numeric_limits<int>::max());
  server_->set_tcp_nodelay(true);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "%s: bind failed\n", label.c_str());
    std::abort();
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

LoopbackHTTPServer::~LoopbackHTTPServer() { Stop(); }

void LoopbackHTTPServer::Stop() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace vantle::testing
