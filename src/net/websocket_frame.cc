/*
 * Writes masked client frames and reads server frames on an open WebSocket. The frame reader must
 * use the ConnReader returned by the opening, so that bytes buffered past the 101 reply are read
 * first. LockedWebSocketWriter keeps concurrent writers from interleaving and bounds each frame
 * write with a deadline.
 */
#include "net/websocket_frame.h"

#include "base/random.h"

namespace vantle {

const Error& ErrWebSocketPayloadTooLarge() {
  static const Error* e = new Error("websocket payload is too large");
  return *e;
}

const Error& ErrWebSocketFrameTooLarge() {
  static const Error* e = new Error("websocket frame is too large");
  return *e;
}

Status WriteWebSocketClientFrame(NetConn& conn, uint8_t opcode, std::string_view payload) {
  // The limit is checked before any byte is written, so an oversize payload leaves the stream
  // intact.
  if (payload.size() > kWebSocketMaxClientPayload) return Fail(ErrWebSocketPayloadTooLarge());
  std::string header;
  // FIN is always set, so each message goes out as one frame; the opcode keeps only its low four
  // bits.
  header.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
  if (payload.size() < 126) {
    // The mask bit is always set. Lengths below 126 fit in the second byte; otherwise 0xFE is the
    // mask bit with 126, followed by a 16-bit big-endian length, so 300 gives FE 01 2C.
    header.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    header.push_back(static_cast<char>(0xFE));
    header.push_back(static_cast<char>((payload.size() >> 8) & 0xFF));
    header.push_back(static_cast<char>(payload.size() & 0xFF));
  }
  Result<std::string> key = RandomBytes(4);
  if (!key) return Fail(key.error());
  // The payload is masked in a copy, so the caller's bytes are untouched; byte i is XORed with key
  // byte i % 4.
  std::string masked(payload);
  for (size_t i = 0; i < masked.size(); ++i)
    masked[i] = static_cast<char>(masked[i] ^ (*key)[i % 4]);
  if (Status s = conn.Write(header); !s) return s;
  if (Status s = conn.Write(*key); !s) return s;
  return conn.Write(masked);
}

Result<WebSocketFrame> ReadWebSocketServerFrame(ConnReader& reader, size_t maxPayload) {
  unsigned char head[2];
  if (Status s = reader.ReadFull(reinterpret_cast<char*>(head), 2); !s) return Fail(s.error());
  WebSocketFrame frame;
  frame.Opcode = head[0] & 0x0F;
  // 126 means a 2-byte length follows and 127 an 8-byte one, both big-endian.
  uint64_t length = head[1] & 0x7F;
  if (length == 126 || length == 127) {
    unsigned char ext[8];
    const size_t n = length == 126 ? 2 : 8;
    if (Status s = reader.ReadFull(reinterpret_cast<char*>(ext), n); !s) return Fail(s.error());
    length = 0;
    for (size_t i = 0; i < n; ++i) length = (length << 8) | ext[i];
  }
  // The limit is checked before the key and payload are read, so an oversize frame allocates
  // nothing.
  if (length > maxPayload) return Fail(ErrWebSocketFrameTooLarge());
  unsigned char key[4] = {0, 0, 0, 0};
  const bool masked = (head[1] & 0x80) != 0;
  // Without the mask bit the key stays zero and the payload is used as read.
  if (masked) {
    if (Status s = reader.ReadFull(reinterpret_cast<char*>(key), 4); !s) return Fail(s.error());
  }
  frame.Payload.resize(static_cast<size_t>(length));
  if (Status s = reader.ReadFull(frame.Payload.data(), frame.Payload.size()); !s) {
    return Fail(s.error());
  }
  if (masked) {
    for (size_t i = 0; i < frame.Payload.size(); ++i) {
      frame.Payload[i] = static_cast<char>(frame.Payload[i] ^ key[i % 4]);
    }
  }
  return frame;
}

Status LockedWebSocketWriter::WriteFrame(uint8_t opcode, std::string_view payload) {
  // The lock covers setting the deadline, the write and clearing it, so frames never interleave
  // and each deadline applies to one frame; the deadline is cleared even after a failed write,
  // whose error takes precedence.
  std::lock_guard<std::mutex> lock(mu_);
  if (Status s = conn_.SetWriteDeadline(NetConn::Clock::now() + timeout_); !s) return s;
  Status written = WriteWebSocketClientFrame(conn_, opcode, payload);
  Status cleared = conn_.SetWriteDeadline(std::nullopt);
  if (!written) return written;
  return cleared;
}

}  // namespace vantle
