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
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_websocket_server.h"

namespace vantle::testing {

// One frame a client sent.
using RecordedLiveFrame = RecordedWebSocketFrame;
// One connection as the fake saw it.
using RecordedLiveConnection = RecordedWebSocketConnection;

class FakeLiveEvents : public FakeWebSocketServer {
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
  ~FakeLiveEvents() override;

  // How later openings are answered.
  void SetOpening(Opening opening);
  // Whether client ping messages get a pong message (default true).
  void SetPongs(bool answer);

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

  // The frames of the latest connection.
  std::vector<RecordedLiveFrame> Frames() const;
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
  Answer AnswerLocked(const RecordedWebSocketConnection& record, bool authorized) override;
  void UpgradedLocked() override;
  void ClientFrameLocked(Connection& c, const RecordedWebSocketFrame& frame) override;

  bool pongs_ = true;                   // guarded by mu_
  size_t pongsSent_ = 0;                // on the latest upgraded connection; guarded by mu_
  Opening opening_ = Opening::Upgrade;  // guarded by mu_
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_FAKE_LIVE_EVENTS_H_
