/*
 * Tests the WebSocket frame code over connected Unix stream socket pairs. Client frames are
 * written on one end and read raw on the other, server frames are built byte by byte by
 * serverFrame and fed to ReadWebSocketServerFrame, and the locked writer is driven against a peer
 * that never reads. Writes that could block run on their own thread while the main thread reads
 * the other end.
 */
#include "net/websocket_frame.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

namespace vantle {
namespace websocket_frame_test {

using namespace std::chrono_literals;

// Two connected ends: conn is the end under test and peerConn stands in for the server.
struct FramePair {
  FramePair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    EXPECT_TRUE(peerConn.AdoptSocket(UniqueFd(fds[1])));
    EXPECT_TRUE(conn.AdoptSocket(UniqueFd(fds[0])));
  }
  // Exactly n bytes from the peer's side.
  std::string peerRead(size_t n) {
    std::string out(n, '\0');
    // Each call builds its own reader over the peer end and reads exactly n bytes through it.
    ConnReader r(peerConn, 1);
    EXPECT_TRUE(r.ReadFull(out.data(), n));
    return out;
  }
  NetConn conn;
  NetConn peerConn;
};

// A server frame: header (length in the given form), optional mask, payload.
std::string serverFrame(uint8_t opcode, const std::string& payload, int lengthBytes, bool masked) {
  // Every built frame sets the top bit of its first byte, with the opcode below it.
  std::string f(1, static_cast<char>(0x80 | opcode));
  const char mask = masked ? static_cast<char>(0x80) : 0;
  // Form 0 puts the size in the low seven bits beside the mask bit, so callers keep it at 125 or
  // below.
  if (lengthBytes == 0) {
    f.push_back(static_cast<char>(mask | payload.size()));
  } else {
    // Forms 2 and 8 write the marker 126 or 127, then the size big-endian in that many bytes, most
    // significant first: 300 in two bytes gives 0x01, 0x2C.
    f.push_back(static_cast<char>(mask | (lengthBytes == 2 ? 126 : 127)));
    for (int i = lengthBytes - 1; i >= 0; --i) {
      f.push_back(static_cast<char>((static_cast<uint64_t>(payload.size()) >> (8 * i)) & 0xFF));
    }
  }
  // A fixed key; each payload byte is XORed with key[i % 4], which the reader must undo.
  const std::string key = "\x01\x02\x03\x04";
  if (masked) f += key;
  for (size_t i = 0; i < payload.size(); ++i) {
    f.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  }
  return f;
}

TEST(WebSocketFrameTest, ClientFramesAreMaskedInTheShortestLengthForm) {
  struct Case {
    size_t size;
    std::string lengthBytes;  // the second byte and any extended length
  };
  // One case per length form and its edges: 125 is the largest one-byte length, 126 the smallest
  // two-byte one, 65,535 the largest client payload.
  for (const Case& c : std::vector<Case>{
           {0, "\x80"},
           {125, "\xFD"},
           {126, std::string("\xFE\x00\x7E", 3)},
           {65535, "\xFE\xFF\xFF"},
       }) {
    SCOPED_TRACE(c.size);
    FramePair p;
    std::string payload(c.size, 'a');
    // A repeating alphabet makes a byte unmasked with the wrong key position differ from the
    // expected payload.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    // The write runs on its own thread because the larger payloads may block in the socket until
    // the peer end reads them.
    std::thread writer(
        [&] { EXPECT_TRUE(WriteWebSocketClientFrame(p.conn, kWebSocketPing, payload)); });
    EXPECT_EQ(p.peerRead(1), "\x89");
    EXPECT_EQ(p.peerRead(c.lengthBytes.size()), c.lengthBytes);
    // The key is random for each frame, so it is taken from the wire and used to unmask the body.
    const std::string key = p.peerRead(4);
    std::string body = p.peerRead(c.size);
    writer.join();
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(body[i] ^ key[i % 4]);
    EXPECT_EQ(body, payload);
  }
  FramePair p;
  // 65,536 is one above the client limit and is refused with the fixed error; nothing is read from
  // the peer here.
  Status tooLarge = WriteWebSocketClientFrame(p.conn, kWebSocketText, std::string(65536, 'x'));
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().message(), "websocket payload is too large");
}

TEST(WebSocketFrameTest, ServerFramesAreReadOneByOneWithinTheLimit) {
  struct Case {
    std::string name;
    size_t size;
    int lengthBytes;
    bool masked;
  };
  // Covers each length form, masked and not, up to the default limit of 65,536 bytes, which needs
  // the eight-byte form.
  for (const Case& c : std::vector<Case>{
           {"short", 3, 0, false},
           {"short masked", 3, 0, true},
           {"two-byte length", 300, 2, false},
           {"eight-byte length, masked", 1000, 8, true},
           {"64 KiB exactly", 65536, 8, false},
       }) {
    SCOPED_TRACE(c.name);
    FramePair p;
    std::string payload(c.size, '\0');
    // i * 7 truncated to a byte gives a varied payload that includes zero bytes.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    // Two frames in one write: each is read by itself.
    std::thread writer([&] {
      // Both frames arrive in one write, so the first read must stop at its own frame's end and
      // leave the close frame for the second read.
      EXPECT_TRUE(p.peerConn.Write(serverFrame(kWebSocketBinary, payload, c.lengthBytes, c.masked) +
                                   serverFrame(kWebSocketClose, "\x03\xE8", 0, false)));
    });
    ConnReader reader(p.conn, 4096);
    Result<WebSocketFrame> first = ReadWebSocketServerFrame(reader);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->Opcode, kWebSocketBinary);
    EXPECT_EQ(first->Payload, payload);
    Result<WebSocketFrame> second = ReadWebSocketServerFrame(reader);
    writer.join();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Opcode, kWebSocketClose);
    EXPECT_EQ(second->Payload, "\x03\xE8");
  }

  // One byte more is refused before any payload is read (none is sent).
  FramePair p;
  // The eight-byte length announces one byte more than the default limit and no payload follows,
  // so the read must fail on the header alone rather than wait for data.
  std::string header = "\x81\x7F";
  header += std::string("\x00\x00\x00\x00\x00\x01\x00\x01", 8);
  ASSERT_TRUE(p.peerConn.Write(header));
  ConnReader reader(p.conn, 4096);
  Result<WebSocketFrame> tooLarge = ReadWebSocketServerFrame(reader);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().message(), "websocket frame is too large");

  // A frame cut short is an error.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  NetConn cut;
  ASSERT_TRUE(cut.AdoptSocket(UniqueFd(fds[0])));
  {
    // The peer end closes when this block ends, so the reader meets end of stream inside the
    // frame.
    UniqueFd peer(fds[1]);
    ASSERT_EQ(::send(peer.get(),
                     "\x81\x05"
                     "ab",
                     4, MSG_NOSIGNAL),
              4);
  }
  ConnReader cutReader(cut, 4096);
  Result<WebSocketFrame> short_ = ReadWebSocketServerFrame(cutReader);
  ASSERT_FALSE(short_);
  EXPECT_TRUE(short_.error().Is(ErrConnEOF()));
}

TEST(WebSocketFrameTest, LockedWriterBoundsEachFrameByTheWriteTimeout) {
  FramePair p;
  LockedWebSocketWriter writer(p.conn, 100ms);
  // The peer never reads: the socket fills and the frame write times out.
  Status last = Ok();
  // The loop stops at the first failed frame; the bound of 10,000 frames of 65,535 bytes ends it
  // even if the socket never fills.
  for (int i = 0; i < 10000 && last; ++i)
    last = writer.WriteFrame(kWebSocketBinary, std::string(65535, 'x'));
  ASSERT_FALSE(last);
  // Once the socket is full a write blocks until the 100 ms deadline passes, and that shows up as
  // the connection timeout error rather than a hang.
  EXPECT_TRUE(last.error().Is(ErrConnTimeout()));
}

}  // namespace websocket_frame_test
}  // namespace vantle
