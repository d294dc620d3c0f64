// A hand-made network connection for the long-lived sockets of the program:
// TCP with TLS layers over it (TLS through a TLS proxy tunnel included), read
// and write deadlines that another thread may move at any time, and an abort
// that makes every blocked or later operation fail at once. The socket is
// non-blocking underneath; waits are poll() on the socket and an eventfd per
// direction, so a deadline moved to now wakes a blocked reader or writer.
#ifndef VANTLE_NET_NET_CONN_H_
#define VANTLE_NET_NET_CONN_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/unique_fd.h"
#include "net/loopback_resolve.h"
#include "net/tls_settings.h"

namespace vantle {

// "i/o timeout": a read or write whose deadline passed.
const Error& ErrConnTimeout();
// "use of closed network connection": an operation after Abort().
const Error& ErrConnAborted();
// "connection closed by peer": the peer ended the stream.
const Error& ErrConnEOF();

class NetConn {
 public:
  using Clock = std::chrono::steady_clock;

  // A connection without a socket yet: Connect or AdoptSocket comes next.
  NetConn();
  // Frees the TLS layers and closes the socket.
  ~NetConn();
  NetConn(const NetConn&) = delete;
  NetConn& operator=(const NetConn&) = delete;

  // Connects to the numeric addresses (IPv4 or IPv6, no brackets) at port,
  // trying each in turn. Only Abort() cuts it short. Call once, before any
  // other operation.
  Status Connect(const std::vector<std::string>& addresses, int port);
  // Takes a connected stream socket instead (tests use one end of a pair).
  Status AdoptSocket(UniqueFd fd);
  // Runs a TLS client handshake over the stream as it stands (so a second
  // call tunnels TLS through the first): the shared TLS setting of settings
  // (TLS 1.2 at least, the peer verified against host, SNI unless host is an
  // IP literal), offering the one application protocol alpn when not empty.
  // Bounded by the read and write deadlines and Abort(). Not concurrent with
  // reads or writes.
  Status StartTLS(const TLSSettings& settings, std::string_view host, std::string_view alpn);

  // Reads 1 to n bytes, waiting until some arrive, the read deadline passes
  // (ErrConnTimeout), the peer ends the stream (ErrConnEOF) or Abort().
  // One reader at a time; may run beside a writer.
  Result<size_t> Read(char* out, size_t n);
  // Writes all of data under the write deadline and Abort(). One writer at a
  // time (callers serialise); may run beside a reader.
  Status Write(std::string_view data);

  // Moves a deadline (nullopt: none), waking an operation blocked on it.
  // Any thread. Fails with ErrConnAborted() after Abort().
  Status SetReadDeadline(std::optional<Clock::time_point> deadline);
  Status SetWriteDeadline(std::optional<Clock::time_point> deadline);
  // Makes every blocked and later operation fail with ErrConnAborted().
  // Any thread; the socket itself is closed only by the destructor.
  void Abort();

  // Bytes that were read ahead from the stream (past a reply head, say) and
  // belong to what follows: the next reads, or a TLS layer started next,
  // see them first.
  void PushBack(std::string bytes);

  class Layer;

 private:
  enum class Side { Read, Write };
  // Waits until the socket may be ready for events, the side's deadline
  // passes or Abort().
  Status wait(short events, Side side);
  Status checkOpen() const;
  void kick(Side side);

  UniqueFd fd_;
  UniqueFd readKick_;
  UniqueFd writeKick_;
  std::atomic<bool> aborted_{false};
  std::atomic<int64_t> readDeadline_;  // steady-clock nanoseconds; max: none
  std::atomic<int64_t> writeDeadline_;
  // True once a layer is open; takes ioMu_.
  bool hasLayers();

  // Guards the layers: held for each non-blocking step, never while waiting.
  Mutex ioMu_;
  std::vector<std::unique_ptr<Layer>> layers_ GUARDED_BY(ioMu_);  // bottom first
};

// A buffered reader over a connection with a fixed buffer: what is read
// ahead stays in the buffer for the next call.
class ConnReader {
 public:
  // Reads through conn (borrowed) with a buffer of size bytes.
  explicit ConnReader(NetConn& conn, size_t size = 4096);

  // One line up to and without "\n" (and a "\r" before it). A line longer
  // than maxBytes fails.
  Result<std::string> ReadLine(size_t maxBytes);
  // Exactly n bytes into out; a short stream is ErrConnEOF().
  Status ReadFull(char* out, size_t n);
  // The bytes read ahead and not yet consumed, which leave the reader.
  std::string TakeBuffered();

 private:
  Status fill();

  NetConn& conn_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// Resolves host (a name; an IP literal is returned alone) with resolver on a
// thread of its own, since a lookup cannot be cancelled: the wait ends with
// ctx's error when ctx ends first. The resolver's error, or "no address" for
// an empty answer.
Result<std::vector<std::string>> ResolveWithContext(const Context& ctx,
                                                    const HostResolver& resolver,
                                                    std::string_view host);

}  // namespace vantle

#endif  // VANTLE_NET_NET_CONN_H_
