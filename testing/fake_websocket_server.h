// The common part of the WebSocket fakes of the services, for tests: a
// server on 127.0.0.1 (plain or TLS) at a free port that reads each opening,
// records it, answers the openings of one path as the fake built on it
// chooses (after checking their bearer value), passes requests for other
// paths on in plain text to a forward port when one is given (else 404),
// records every client frame of an upgraded connection with the time it
// arrived, and sends the bytes a test queues on the latest upgraded
// connection. It computes the accept value itself and shares no code with
// the program's WebSocket client.
#ifndef VANTLE_TESTING_FAKE_WEBSOCKET_SERVER_H_
#define VANTLE_TESTING_FAKE_WEBSOCKET_SERVER_H_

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
struct RecordedWebSocketFrame {
  uint8_t Opcode = 0;
  std::string Payload;  // unmasked
  bool Masked = false;
  size_t HeaderBytes = 0;                    // 2, 4 or 10 (before the masking key)
  std::chrono::steady_clock::time_point At;  // when it was read
};

// One connection as a fake saw it.
struct RecordedWebSocketConnection {
  std::string RequestLine;         // "GET /path HTTP/1.1"
  std::string Head;                // the opening's lines, CR LF kept, up to the empty line
  std::vector<std::string> Lines;  // the opening's lines without CR LF, in order
  std::map<std::string, std::string> Headers;  // by lower-case name
  std::vector<RecordedWebSocketFrame> Frames;
  bool ClientClosed = false;  // the client ended the stream
  // The header's value, "" when absent; name in any case.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// The server a WebSocket fake derives from. The derived constructor calls
// Start last and the derived destructor calls Stop first, so the serving
// threads never call into a derived part that is not there.
class FakeWebSocketServer {
 public:
  virtual ~FakeWebSocketServer();
  FakeWebSocketServer(const FakeWebSocketServer&) = delete;
  FakeWebSocketServer& operator=(const FakeWebSocketServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT", or "https://localhost:PORT" in TLS mode.
  std::string BaseURL() const;

  // Sends bytes on the latest upgraded connection; false when there is none
  // still open.
  bool Send(std::string bytes);

  // Every connection so far, in arrival order.
  std::vector<RecordedWebSocketConnection> Connections() const;
  // Waits until n connections have sent their opening (true) or timeout.
  bool WaitForConnections(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until the latest connection recorded n client frames.
  bool WaitForFrames(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until the latest connection was ended by the client.
  bool WaitForClientClose(std::chrono::milliseconds timeout) const;

 protected:
  struct Setup {
    std::string Name;    // the fake's name in failure messages
    std::string Path;    // the path whose openings are answered
    std::string Bearer;  // the bearer value openings must carry
    bool TLS = false;    // serve TLS with CertFile and KeyFile
    std::string CertFile;
    std::string KeyFile;
    int ForwardPort = 0;              // requests for other paths go to this 127.0.0.1 port
    bool AbsoluteFormTarget = false;  // "GET http://host/path ..." counts as /path
  };
  // How an opening of the path is answered.
  struct Answer {
    std::string Reply;     // the bytes sent in one write
    bool Upgrade = false;  // Reply is a 101: client frames follow
    bool Silent = false;   // nothing is sent; the connection is read until it ends
  };
  struct Connection;

  // Sets up TLS and listens; aborts the test binary when it cannot.
  explicit FakeWebSocketServer(Setup setup);
  // Starts accepting connections.
  void Start();
  // Ends every connection and joins the threads; later calls do nothing.
  void Stop();

  // The answer to an opening of the path, recorded as record; authorized
  // tells whether it carried the bearer value. Called with mu_ held.
  virtual Answer AnswerLocked(const RecordedWebSocketConnection& record, bool authorized) = 0;
  // Called with mu_ held once an upgrade reply went out.
  virtual void UpgradedLocked() {}
  // Called with mu_ held after frame, from connection c, was recorded.
  virtual void ClientFrameLocked(Connection& c, const RecordedWebSocketFrame& frame) {
    (void)c;
    (void)frame;
  }

  // Queues bytes on the latest upgraded connection; false when there is
  // none still open. mu_ held.
  bool queue(std::string bytes);
  // Queues bytes on c. mu_ held.
  static void queueOn(Connection& c, std::string bytes);

  // A final frame of opcode with payload, masked with key when masked; the
  // length in the shortest form, or in the 64-bit form when long64.
  static std::string EncodeFrame(uint8_t opcode, std::string_view payload, bool masked,
                                 bool long64, const unsigned char (&key)[4]);
  // The header of a final frame announcing length bytes in the 64-bit form.
  static std::string EncodeFrameHeader64(uint8_t opcode, uint64_t length);
  // The accept value of key, as the protocol computes it.
  static std::string AcceptValue(std::string_view key);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedWebSocketConnection> records_;  // guarded by mu_

 private:
  void acceptLoop();
  void serve(std::shared_ptr<Connection> c);
  // Copies bytes between c and the forward port until either side ends;
  // false when the forward port cannot be reached.
  bool forward(Connection& c, const std::string& sent);

  Setup setup_;
  SSL_CTX* tls_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptThread_;
  bool stopped_ = false;  // guarded by mu_
  std::vector<std::shared_ptr<Connection>> connections_;  // guarded by mu_
  std::vector<std::thread> threads_;                      // guarded by mu_
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_FAKE_WEBSOCKET_SERVER_H_
