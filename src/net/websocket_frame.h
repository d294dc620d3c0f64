// WebSocket frames as a client writes and reads them: masked client frames of
// at most 65,535 payload bytes, server frames of at most a given size read
// one by one (no reassembly; FIN and the reserved bits are not examined), and
// a writer that serialises frames from several threads under a per-frame
// write deadline.
#ifndef VANTLE_NET_WEBSOCKET_FRAME_H_
#define VANTLE_NET_WEBSOCKET_FRAME_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/net_conn.h"

namespace vantle {

inline constexpr uint8_t kWebSocketContinuation = 0;
inline constexpr uint8_t kWebSocketText = 1;
inline constexpr uint8_t kWebSocketBinary = 2;
inline constexpr uint8_t kWebSocketClose = 8;
inline constexpr uint8_t kWebSocketPing = 9;
inline constexpr uint8_t kWebSocketPong = 10;

// The largest payload a client frame carries (the two-byte length form).
inline constexpr size_t kWebSocketMaxClientPayload = 65535;
// The largest server payload read by default: 64 KiB exactly.
inline constexpr size_t kWebSocketMaxServerPayload = 65536;

// "websocket payload is too large": a client payload above 65,535 bytes.
const Error& ErrWebSocketPayloadTooLarge();
// "websocket frame is too large": a server frame announcing more than the
// limit, refused before its payload is read.
const Error& ErrWebSocketFrameTooLarge();

// Writes one final client frame of opcode (its low four bits) as three
// writes: the header (length below 126 in one byte, else 126 and two bytes
// big-endian), a fresh random 4-byte masking key, the masked payload. The
// first error is returned. The caller serialises writers.
Status WriteWebSocketClientFrame(NetConn& conn, uint8_t opcode, std::string_view payload);

struct WebSocketFrame {
  uint8_t Opcode = 0;
  std::string Payload;  // unmasked when the server masked it
};

// Reads one server frame: 7-bit, 2-byte or 8-byte length; a length above
// maxPayload fails before the payload; a masking key when the mask bit is
// set. A short stream is an error.
Result<WebSocketFrame> ReadWebSocketServerFrame(ConnReader& reader,
                                                size_t maxPayload = kWebSocketMaxServerPayload);

// The writer of one connection: frames from several threads never interleave.
class LockedWebSocketWriter {
 public:
  // Writes to conn (borrowed), each frame under a write deadline of timeout.
  LockedWebSocketWriter(NetConn& conn, std::chrono::nanoseconds timeout)
      : conn_(conn), timeout_(timeout) {}

  // Under the writer's mutex: sets the write deadline to now + timeout (its
  // failure returned), writes the frame, clears the deadline again and
  // returns the first error.
  Status WriteFrame(uint8_t opcode, std::string_view payload);

 private:
  NetConn& conn_;
  const std::chrono::nanoseconds timeout_;
  std::mutex mu_;
};

}  // namespace vantle

#endif  // VANTLE_NET_WEBSOCKET_FRAME_H_
