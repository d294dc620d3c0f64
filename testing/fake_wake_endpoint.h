// The wake endpoint of the fake notification API, for tests: a WebSocket
// server on 127.0.0.1 (plain or TLS) at a free port that answers the opening
// of "/agents/me/notifications/connect", records each opening and every
// client frame, and sends whatever frames a test scripts: wakes, masked or
// oversized frames, pings, closes. It can also refuse the opening with 401,
// answer with a wrong accept value, or stay silent. Other requests (CONNECT
// included) are passed on in plain text when a forward port is given, else
// get 404: in TLS mode in front of a plain proxy it is an https proxy.
#ifndef VANTLE_TESTING_FAKE_WAKE_ENDPOINT_H_
#define VANTLE_TESTING_FAKE_WAKE_ENDPOINT_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace vantle::testing {

// One frame a client sent.
struct RecordedWakeFrame {
  uint8_t Opcode = 0;
  std::string Payload;  // unmasked
  bool Masked = false;
  size_t HeaderBytes = 0;  // 2, 4 or 10 (before the masking key)
};

// One connection as the fake saw it.
struct RecordedWakeConnection {
  std::string RequestLine;                     // "GET /agents/... HTTP/1.1"
  std::map<std::string, std::string> Headers;  // by lower-case name
  std::vector<RecordedWakeFrame> Frames;
  bool ClientClosed = false;  // the client ended the stream
  // The header's value, "" when absent; name in any case.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

class FakeWakeEndpoint {
 public:
  enum class Opening {
    Upgrade,       // 101 with the right accept value (and the greeting)
    Unauthorized,  // 401
    WrongAccept,   // 101 with a wrong Sec-WebSocket-Accept
    Silent,        // read the opening, never answer
  };
  struct Options {
    std::string AgentSecret;  // the bearer secret; any other gets 401
    bool TLS = false;         // serve TLS with CertFile and KeyFile
    std::string CertFile;
    std::string KeyFile;
    int ForwardPort = 0;  // other requests go to this 127.0.0.1 port
  };

  // Starts serving; aborts the test binary when it cannot.
  explicit FakeWakeEndpoint(Options options);
  ~FakeWakeEndpoint();
  FakeWakeEndpoint(const FakeWakeEndpoint&) = delete;
  FakeWakeEndpoint& operator=(const FakeWakeEndpoint&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT", or "https://localhost:PORT" in TLS mode.
  std::string BaseURL() const;

  // How later openings are answered.
  void SetOpening(Opening opening);
  // Bytes sent in the same write as later 101 replies, right after them.
  void SetGreeting(std::string bytes);
  // Sends bytes on the latest upgraded connection; false when there is none
  // still open.
  bool Send(std::string bytes);

  // Every connection so far, in arrival order.
  std::vector<RecordedWakeConnection> Connections() const;
  // Waits until n connections have sent their opening (true) or timeout.
  bool WaitForConnections(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until the latest connection recorded n client frames.
  bool WaitForFrames(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until the latest connection was ended by the client.
  bool WaitForClientClose(std::chrono::milliseconds timeout) const;

  // A final server frame of opcode with payload, masked with a fixed key
  // when masked; the length in the shortest form.
  static std::string ServerFrame(uint8_t opcode, std::string_view payload, bool masked = false);
  // The header of a server frame announcing length payload bytes, in the
  // 8-byte length form, without the payload.
  static std::string ServerFrameHeader(uint8_t opcode, uint64_t length);

 private:
  struct Connection;
  void acceptLoop();
  void serve(std::shared_ptr<Connection> c);

  Options options_;
  SSL_CTX* tls_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptThread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
  Opening opening_ = Opening::Upgrade;
  std::string greeting_;
  std::vector<RecordedWakeConnection> records_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> threads_;
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_FAKE_WAKE_ENDPOINT_H_
