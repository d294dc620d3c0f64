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

#include <cstdint>
#include <string>
#include <string_view>

#include "testing/fake_websocket_server.h"

namespace vantle::testing {

// One frame a client sent.
using RecordedWakeFrame = RecordedWebSocketFrame;
// One connection as the fake saw it.
using RecordedWakeConnection = RecordedWebSocketConnection;

class FakeWakeEndpoint : public FakeWebSocketServer {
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
  ~FakeWakeEndpoint() override;

  // How later openings are answered.
  void SetOpening(Opening opening);
  // Bytes sent in the same write as later 101 replies, right after them.
  void SetGreeting(std::string bytes);

  // A final server frame of opcode with payload, masked with a fixed key
  // when masked; the length in the shortest form.
  static std::string ServerFrame(uint8_t opcode, std::string_view payload, bool masked = false);
  // The header of a server frame announcing length payload bytes, in the
  // 8-byte length form, without the payload.
  static std::string ServerFrameHeader(uint8_t opcode, uint64_t length);

 private:
  Answer AnswerLocked(const RecordedWebSocketConnection& record, bool authorized) override;

  Opening opening_ = Opening::Upgrade;  // guarded by mu_
  std::string greeting_;                // guarded by mu_
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_FAKE_WAKE_ENDPOINT_H_
