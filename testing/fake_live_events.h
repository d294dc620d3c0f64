// The events WebSocket of the fake library sync service, for tests: a server
// on 127.0.0.1 (plain or TLS) at a free port that answers the opening of
// "/auth/library-sync/events" after checking its bearer key, records each
// opening and every client frame with the time it arrived, answers each
// client ping message ({"type":"ping",...}) with a pong message unless told
// not to, and sends what a test commands: events, heartbeats, ping control
// frames, closes, masked frames, frames in the 16- and 64-bit length forms,
// raw bytes. The opening can also be refused (401, 200), answered with a
// wrong accept value or without the upgrade token, or left unanswered. Other
// requests are passed on in plain text to a forward port when one is given
// (the fake library sync service), else get 404. It is written apart from
// the program's WebSocket client and shares none of its code.
#ifndef VANTLE_TESTING_FAKE_LIVE_EVENTS_H_
#define VANTLE_TESTING_FAKE_LIVE_EVENTS_H_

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
struct RecordedLiveFrame {
  uint8_t Opcode = 0;
  std::string Payload;  // unmasked
  bool Masked = false;
  size_t HeaderBytes = 0;                    // 2, 4 or 10 (before the masking key)
  std::chrono::steady_clock::time_point At;  // when it was read
};

// One connection as the fake saw it.
struct RecordedLiveConnection {
  std::string Head;                // the opening's lines, CR LF kept, up to the empty line
  std::vector<std::string> Lines;  // the opening's lines without CR LF, in order
  std::map<std::string, std::string> Headers;  // by lower-case name
  std::vector<RecordedLiveFrame> Frames;
  bool ClientClosed = false;  // the client ended the stream
  // The header's value, "" when absent; name in any case.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

class FakeLiveEvents {
 public:
  enum class Opening {
    Upgrade,           // 101, "Upgrade: websocket", "Connection: Upgrade", the right accept
    UpgradeMixedCase,  // 101, "Upgrade: WebSocket", "Connection: keep-alive, Upgrade"
    NoUpgradeToken,    // 101 with "Connection: keep-alive"
    WrongAccept,       // 101 with another key's accept value
    Unauthorized,      // 401 (also for a wrong bearer key)
    PlainOK,           // 200 with a small body
    Silent,            // read the opening, never answer
  };
  struct Options {
    std::string APIKey;  // the bearer key; any other gets 401
    bool TLS = false;    // serve TLS with CertFile and KeyFile
    std::string CertFile;
    std::string KeyFile;
    int ForwardPort = 0;  // requests for other paths go to this 127.0.0.1 port
  };

  // Starts serving; aborts the test binary when it cannot.
  explicit FakeLiveEvents(Options options);
  ~FakeLiveEvents();
  FakeLiveEvents(const FakeLiveEvents&) = delete;
  FakeLiveEvents& operator=(const FakeLiveEvents&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT", or "https://localhost:PORT" in TLS mode.
  std::string BaseURL() const;

  // How later openings are answered.
  void SetOpening(Opening opening);
  // Whether client ping messages get a pong message (default true).
  void SetPongs(bool answer);

  // Sends bytes on the latest upgraded connection; false when there is none
  // still open.
  bool Send(std::string bytes);
  // A text frame holding json.
  bool SendText(std::string_view json);
  // {"type":"heartbeat","cursor":cursor}.
  bool SendHeartbeat(std::string_view cursor);
  // {"type":"document_projection_changed",...} with slug, revision, cursor
  // and, when not empty, content_hash.
  bool SendChange(std::string_view slug, int64_t revision, std::string_view cursor,
                  std::string_view contentHash = "");
  // A ping control frame with payload.
  bool SendPing(std::string_view payload);
  // A close frame (status 1000).
  bool SendClose();

  // Every connection so far, in arrival order.
  std::vector<RecordedLiveConnection> Connections() const;
  // The frames of the latest connection.
  std::vector<RecordedLiveFrame> Frames() const;
  // Waits until n connections have sent their opening (true) or timeout.
  bool WaitForConnections(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until the latest connection recorded n client frames.
  bool WaitForFrames(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until the latest connection was ended by the client.
  bool WaitForClientClose(std::chrono::milliseconds timeout) const;
  // Waits until the latest connection's pongs sent reach n.
  bool WaitForPongsSent(size_t n, std::chrono::milliseconds timeout) const;

  // A final server frame of opcode with payload, masked with a fixed key when
  // masked; the length in the shortest form, or in the 64-bit form when
  // long64.
  static std::string Frame(uint8_t opcode, std::string_view payload, bool masked = false,
                           bool long64 = false);
  // The header of a server frame announcing length bytes in the 64-bit form.
  static std::string FrameHeader64(uint8_t opcode, uint64_t length);
  // The accept value of key, as the protocol computes it.
  static std::string AcceptFor(std::string_view key);

 private:
  struct Connection;
  void acceptLoop();
  void serve(std::shared_ptr<Connection> c);
  bool queue(std::string bytes);

  Options options_;
  SSL_CTX* tls_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptThread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
  bool pongs_ = true;
  size_t pongsSent_ = 0;  // on the latest upgraded connection
  Opening opening_ = Opening::Upgrade;
  std::vector<RecordedLiveConnection> records_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> threads_;
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_FAKE_LIVE_EVENTS_H_
