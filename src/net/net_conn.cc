/*
 * Provides a non-blocking byte stream over a socket, with optional TLS stacked on top as a second
 * layer. Connect or AdoptSocket must come first, then StartTLS if wanted, then Read and Write.
 * Each layer call is one non-blocking step under ioMu_. When a step would block, wait() polls the
 * socket together with a per-side eventfd, so SetReadDeadline, SetWriteDeadline and Abort from
 * another thread wake the waiter. A TLS layer's BIO sends OpenSSL's I/O down to the layer below.
 * ConnReader buffers reads for lines and exact counts, and ResolveWithContext runs a lookup that
 * the context can abandon.
 */
#include "net/net_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <limits>

#include "base/context_watch.h"
#include "base/detached_thread.h"

namespace vantle {

// The outcome of one non-blocking step of a layer.
enum class ConnIO { Done, WantRead, WantWrite, Eof, Failed };

// One level of the stream: the socket, or TLS over the level below.
class NetConn::Layer {
 public:
  // Virtual, so a layer deleted through a Layer pointer runs its own destructor, such as
  // TLSLayer's SSL_free.
  virtual ~Layer() = default;
  // One non-blocking read of up to n bytes (n > 0); Done with got > 0.
  virtual ConnIO read(char* out, size_t n, size_t& got) = 0;
  // One non-blocking write of up to n bytes (n > 0); Done with put > 0.
  virtual ConnIO write(const char* data, size_t n, size_t& put) = 0;

  // read, after the bytes pushed back at this level.
  ConnIO readAfterUnread(char* out, size_t n, size_t& got) {
    if (unread.empty()) return read(out, n, got);
    // Pushed-back bytes are served alone, even when there are fewer than n: with 3 unread bytes
    // and n = 10, got is 3 and the level below is not touched.
    got = std::min(n, unread.size());
    std::memcpy(out, unread.data(), got);
    unread.erase(0, got);
    return ConnIO::Done;
  }

  // Bytes pushed back by PushBack; the front is handed out next.
  std::string unread;
};

namespace {

// Deadlines are held as nanoseconds in atomics; this maximum means none, and no clock reading ever
// reaches it.
constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

int64_t deadlineNanos(std::optional<NetConn::Clock::time_point> deadline) {
  if (!deadline) return kNoDeadline;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             NetConn::Clock::now().time_since_epoch())
      .count();
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

class SocketLayer : public NetConn::Layer {
 public:
  explicit SocketLayer(int fd) : fd_(fd) {}

  ConnIO read(char* out, size_t n, size_t& got) override {
    for (;;) {
      // EINTR is retried, and 0 from recv is the peer's orderly close.
      ssize_t r = ::recv(fd_, out, n, 0);
      if (r > 0) {
        got = static_cast<size_t>(r);
        return ConnIO::Done;
      }
      if (r == 0) return ConnIO::Eof;
      if (errno == EINTR) continue;
      return wouldBlock(errno) ? ConnIO::WantRead : ConnIO::Failed;
    }
  }

  ConnIO write(const char* data, size_t n, size_t& put) override {
    for (;;) {
      // MSG_NOSIGNAL: a closed peer is EPIPE, never a signal.
      ssize_t r = ::send(fd_, data, n, MSG_NOSIGNAL);
      if (r > 0) {
        put = static_cast<size_t>(r);
        return ConnIO::Done;
      }
      if (r < 0 && errno == EINTR) continue;
      // A send that returns 0 is treated as a failure, not as progress.
      return r < 0 && wouldBlock(errno) ? ConnIO::WantWrite : ConnIO::Failed;
    }
  }

 private:
  int fd_;
};

class TLSLayer : public NetConn::Layer {
 public:
  // lower is not owned; it is the layer beneath this one in the stack.
  TLSLayer(SSL* ssl, NetConn::Layer* lower) : ssl_(ssl), lower_(lower) {}
  // SSL_free also frees the BIO that StartTLS attached with SSL_set_bio.
  ~TLSLayer() override { SSL_free(ssl_); }

  SSL* ssl() { return ssl_; }

  ConnIO handshake() { return step(SSL_connect(ssl_), nullptr); }

  ConnIO read(char* out, size_t n, size_t& got) override {
    // OpenSSL takes int lengths, so a request above INT_MAX moves at most INT_MAX bytes in this
    // step.
    const int len = static_cast<int>(std::min<size_t>(n, INT_MAX));
    prepare();
    const int r = SSL_read(ssl_, out, len);
    return step(r, &got);
  }

  ConnIO write(const char* data, size_t n, size_t& put) override {
    const int len = static_cast<int>(std::min<size_t>(n, INT_MAX));
    prepare();
    const int r = SSL_write(ssl_, data, len);
    return step(r, &put);
  }

  // The BIO's side: moves bytes through the level below, recording what it
  // waits for when it would block.
  int bioRead(char* out, int len) {
    size_t got = 0;
    // Reads go through readAfterUnread, so bytes pushed back beneath the TLS layer reach OpenSSL
    // before new socket data.
    ConnIO io = lower_->readAfterUnread(out, static_cast<size_t>(len), got);
    return bioResult(io, got, false);
  }
  int bioWrite(const char* data, int len) {
    size_t put = 0;
    ConnIO io = lower_->write(data, static_cast<size_t>(len), put);
    return bioResult(io, put, true);
  }

 private:
  void prepare() {
    // Empties the thread's OpenSSL error queue, so SSL_get_error judges only this call. It also
    // forgets an earlier blocked direction, so a stale one is not reported.
    ERR_clear_error();
    lowerWant_ = ConnIO::Done;
  }

  int bioResult(ConnIO io, size_t moved, bool writing) {
    // The same BIO serves reading and writing, so the read BIO is the one whose retry flags count.
    BIO* bio = SSL_get_rbio(ssl_);
    BIO_clear_retry_flags(bio);
    switch (io) {
      case ConnIO::Done:
        // Eof returns 0, and Failed returns -1 without a retry flag, so OpenSSL takes it as a hard
        // error rather than a reason to wait.
        return static_cast<int>(moved);
      case ConnIO::Eof:
        return 0;
      case ConnIO::WantRead:
      case ConnIO::WantWrite:
        lowerWant_ = io;
        // OpenSSL only learns to retry; which way the socket must become
        // ready is what lowerWant_ keeps.
        if (writing) {
          BIO_set_retry_write(bio);
        } else {
          BIO_set_retry_read(bio);
        }
        return -1;
      case ConnIO::Failed:
        return -1;
    }
    return -1;
  }

  // r > 0 means progress. For WANT_READ or WANT_WRITE, the direction recorded from the lower layer
  // is preferred, because a lower level may need the socket ready the other way. OpenSSL's own
  // direction is used only when nothing was recorded.
  ConnIO step(int r, size_t* moved) {
    if (r > 0) {
      if (moved != nullptr) *moved = static_cast<size_t>(r);
      return ConnIO::Done;
    }
    switch (SSL_get_error(ssl_, r)) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        if (lowerWant_ != ConnIO::Done) return lowerWant_;
        return SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ ? ConnIO::WantRead : ConnIO::WantWrite;
      case SSL_ERROR_ZERO_RETURN:
        return ConnIO::Eof;
      default:
        // Cleared so leftover errors do not show up in a later OpenSSL call on this thread.
        ERR_clear_error();
        return ConnIO::Failed;
    }
  }

  SSL* ssl_;
  NetConn::Layer* lower_;
  ConnIO lowerWant_ = ConnIO::Done;
};

// The BIO's data is the TLSLayer that StartTLS set on it.
TLSLayer* layerOf(BIO* bio) { return static_cast<TLSLayer*>(BIO_get_data(bio)); }

int connBIOWrite(BIO* bio, const char* data, int len) {
  // Layer methods require n > 0, so empty requests return 0 without reaching them.
  if (len <= 0) return 0;
  return layerOf(bio)->bioWrite(data, len);
}

int connBIORead(BIO* bio, char* out, int len) {
  if (len <= 0) return 0;
  return layerOf(bio)->bioRead(out, len);
}

// Writes go straight down, so a flush succeeds at once; every other control command reports 0.
long connBIOCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int connBIOCreate(BIO* bio) {
  // Marks the BIO initialised; OpenSSL does not read or write through an uninitialised BIO.
  BIO_set_init(bio, 1);
  return 1;
}

// The BIO of a TLS layer: reads and writes go to the level below.
const BIO_METHOD* connBIOMethod() {
  // Built once and shared by every connection. It is nullptr if allocation fails, which StartTLS
  // reports as a TLS setup failure.
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vantle stream");
    if (m == nullptr) return static_cast<BIO_METHOD*>(nullptr);
    BIO_meth_set_write(m, connBIOWrite);
    BIO_meth_set_read(m, connBIORead);
    BIO_meth_set_ctrl(m, connBIOCtrl);
    BIO_meth_set_create(m, connBIOCreate);
    return m;
  }();
  return method;
}

}  // namespace

// Each error here is a single instance that is never destroyed, so its reference stays valid for
// as long as the program runs.
const Error& ErrConnTimeout() {
  static const Error* e = new Error("i/o timeout");
  return *e;
}

const Error& ErrConnAborted() {
  static const Error* e = new Error("use of closed network connection");
  return *e;
}

const Error& ErrConnEOF() {
  static const Error* e = new Error("connection closed by peer");
  return *e;
}

// The kick eventfds are non-blocking, so neither kick nor draining can block. Several kicks add up
// and are drained by one read.
NetConn::NetConn()
    : readKick_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      writeKick_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      readDeadline_(kNoDeadline),
      writeDeadline_(kNoDeadline) {}

NetConn::~NetConn() {
  // TLS layers first: each frees its SSL, which may still refer below.
  while (!layers_.empty()) layers_.pop_back();
}

Status NetConn::checkOpen() const {
  if (aborted_.load()) return Fail(ErrConnAborted());
  // An eventfd that failed to open leaves its handle empty; every operation then fails here.
  if (!readKick_ || !writeKick_) return Fail("connection setup failed");
  return Ok();
}

void NetConn::kick(Side side) {
  const uint64_t one = 1;
  const int fd = side == Side::Read ? readKick_.get() : writeKick_.get();
  // The write result is ignored; a missing fd makes this a no-op.
  if (fd >= 0) (void)!::write(fd, &one, sizeof one);
}

// Loops until the socket reports an event, the deadline passes, or the connection is aborted. The
// deadline is read again on each turn, so a change made by another thread takes effect at once.
Status NetConn::wait(short events, Side side) {
  const int kickFd = side == Side::Read ? readKick_.get() : writeKick_.get();
  const std::atomic<int64_t>& deadline = side == Side::Read ? readDeadline_ : writeDeadline_;
  for (;;) {
    if (aborted_.load()) return Fail(ErrConnAborted());
    const int64_t dl = deadline.load();
    int timeout = -1;
    if (dl != kNoDeadline) {
      const int64_t left = dl - nowNanos();
      if (left <= 0) return Fail(ErrConnTimeout());
      // Rounded up to whole milliseconds so poll does not wake just before the deadline and spin:
      // 1.2 ms left gives a 2 ms timeout.
      timeout = static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, INT_MAX));
    }
    pollfd fds[2] = {{fd_.get(), events, 0}, {kickFd, POLLIN, 0}};
    const int r = ::poll(fds, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno(errno, "poll"));
    }
    // A kick takes priority over socket readiness. The count is drained and the loop starts again,
    // so a new deadline or an abort is seen first.
    if ((fds[1].revents & POLLIN) != 0) {
      uint64_t drained = 0;
      (void)!::read(kickFd, &drained, sizeof drained);
      continue;  // the deadline or the abort changed: look again
    }
    // Any event, including POLLERR or POLLHUP, ends the wait; the next layer step reports the
    // actual error.
    if (fds[0].revents != 0) return Ok();
  }
}

bool NetConn::hasLayers() {
  MutexLock lock(ioMu_);
  return !layers_.empty();
}

// Tries the addresses in order and keeps the first that connects. When all fail, the error from
// the last attempt is returned. The write deadline bounds each in-progress connect.
Status NetConn::Connect(const std::vector<std::string>& addresses, int port) {
  if (Status open = checkOpen(); !open) return open;
  if (hasLayers()) return Fail("connection already open");
  if (addresses.empty()) return Fail("no address to connect to");
  Error last("connect failed");
  for (const std::string& address : addresses) {
    sockaddr_storage storage{};
    socklen_t len = 0;
    int family = AF_INET;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
      family = AF_INET6;
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof *v6;
    } else {
      last = Error("connect failed: not a numeric address");
      continue;
    }
    // reset closes the socket left from the previous attempt before a new one is opened.
    fd_.reset(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd_) return Fail(Error::Errno(errno, "socket"));
    // A non-blocking connect usually returns EINPROGRESS; the outcome is known once the socket is
    // writable, and SO_ERROR then gives it.
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&storage), len) != 0) {
      if (errno != EINPROGRESS) {
        last = Error::Errno(errno, "connect");
        continue;
      }
      if (Status ready = wait(POLLOUT, Side::Write); !ready) {
        // An abort ends every attempt at once, while a timeout or refusal only moves on to the
        // next address.
        if (ready.error().Is(ErrConnAborted())) return ready;
        last = ready.error();
        continue;
      }
      int soError = 0;
      socklen_t soLen = sizeof soError;
      if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &soError, &soLen) != 0) soError = errno;
      if (soError != 0) {
        last = Error::Errno(soError, "connect");
        continue;
      }
    }
    MutexLock lock(ioMu_);
    layers_.push_back(std::make_unique<SocketLayer>(fd_.get()));
    return Ok();
  }
  // No address connected, so the socket from the last attempt is closed.
  fd_.reset();
  return Fail(last);
}

// Takes ownership of a connected socket and makes it non-blocking, since the layers expect EAGAIN
// rather than blocking.
Status NetConn::AdoptSocket(UniqueFd fd) {
  if (Status open = checkOpen(); !open) return open;
  if (hasLayers() || !fd) return Fail("connection already open");
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Fail(Error::Errno(errno, "fcntl"));
  }
  fd_ = std::move(fd);
  MutexLock lock(ioMu_);
  layers_.push_back(std::make_unique<SocketLayer>(fd_.get()));
  return Ok();
}

// Stacks TLS on the current top layer and drives the handshake the same way Read and Write wait.
// The layer is pushed only after the handshake succeeds, so a failure leaves the stack unchanged.
Status NetConn::StartTLS(const TLSSettings& settings, std::string_view host,
                         std::string_view alpn) {
  if (Status open = checkOpen(); !open) return open;
  Layer* below = nullptr;
  {
    MutexLock lock(ioMu_);
    if (layers_.empty()) return Fail("connection not open");
    below = layers_.back().get();
  }
  Result<SSLContextPtr> tlsCtx = NewTLSClientContext(settings);
  if (!tlsCtx) return Fail(tlsCtx.error());
  const BIO_METHOD* method = connBIOMethod();
  SSL* ssl = method == nullptr ? nullptr : SSL_new(tlsCtx->get());
  if (ssl == nullptr) return Fail("tls setup failed");
  // Made right after SSL_new, so every early return below frees the SSL through the layer's
  // destructor.
  auto layer = std::make_unique<TLSLayer>(ssl, below);
  if (Status prepared = PrepareTLSConnection(ssl, host); !prepared) return prepared;
  if (!alpn.empty()) {
    // ALPN wire form is one length byte followed by the name, so a name is limited to 255 bytes;
    // "h2" becomes a byte 2 followed by "h2".
    if (alpn.size() > 255) return Fail("tls setup failed");
    std::string protos(1, static_cast<char>(alpn.size()));
    protos += alpn;
    if (SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(protos.data()),
                            static_cast<unsigned>(protos.size())) != 0) {
      return Fail("tls setup failed");
    }
  }
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return Fail("tls setup failed");
  BIO_set_data(bio, layer.get());
  SSL_set_bio(ssl, bio, bio);
  // Write may retry SSL_write with a different buffer address after a partial step, which OpenSSL
  // refuses without this mode.
  SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_connect_state(ssl);
  for (;;) {
    ConnIO io;
    {
      // The step runs under ioMu_, and the wait happens outside it, so Abort, deadline changes and
      // the other side are not held up while the socket is idle.
      MutexLock lock(ioMu_);
      ERR_clear_error();
      io = layer->handshake();
    }
    if (io == ConnIO::Done) break;
    if (io == ConnIO::WantRead || io == ConnIO::WantWrite) {
      const bool reading = io == ConnIO::WantRead;
      if (Status ready = wait(reading ? POLLIN : POLLOUT, reading ? Side::Read : Side::Write);
          !ready) {
        return ready;
      }
      continue;
    }
    return Fail("tls handshake failed");
  }
  MutexLock lock(ioMu_);
  layers_.push_back(std::move(layer));
  return Ok();
}

// Returns what one successful layer step gives, which may be fewer than n bytes. n = 0 returns 0
// before any check, even on an aborted connection.
Result<size_t> NetConn::Read(char* out, size_t n) {
  if (n == 0) return 0;
  for (;;) {
    if (Status open = checkOpen(); !open) return Fail(open.error());
    // The deadline is checked before every attempt, so a past deadline fails even when bytes are
    // already available.
    if (readDeadline_.load() <= nowNanos()) return Fail(ErrConnTimeout());
    ConnIO io;
    size_t got = 0;
    {
      MutexLock lock(ioMu_);
      if (layers_.empty()) return Fail("connection not open");
      io = layers_.back()->readAfterUnread(out, n, got);
    }
    switch (io) {
      case ConnIO::Done:
        return got;
      case ConnIO::Eof:
        return Fail(ErrConnEOF());
      case ConnIO::Failed:
        return Fail("read failed");
      case ConnIO::WantRead:
      case ConnIO::WantWrite:
        // A TLS read may need the socket writable, but it still waits under the read side's
        // deadline and kick.
        if (Status ready = wait(io == ConnIO::WantRead ? POLLIN : POLLOUT, Side::Read); !ready) {
          return Fail(ready.error());
        }
        break;
    }
  }
}

// Loops until every byte is written. On an error, part of data may already have been sent, and the
// count is not returned.
Status NetConn::Write(std::string_view data) {
  size_t written = 0;
  while (written < data.size()) {
    if (Status open = checkOpen(); !open) return open;
    if (writeDeadline_.load() <= nowNanos()) return Fail(ErrConnTimeout());
    ConnIO io;
    size_t put = 0;
    {
      MutexLock lock(ioMu_);
      if (layers_.empty()) return Fail("connection not open");
      io = layers_.back()->write(data.data() + written, data.size() - written, put);
    }
    switch (io) {
      case ConnIO::Done:
        written += put;
        break;
      case ConnIO::Eof:
      case ConnIO::Failed:
        // End of stream counts as a write failure.
        return Fail("write failed");
      case ConnIO::WantRead:
      case ConnIO::WantWrite:
        if (Status ready = wait(io == ConnIO::WantRead ? POLLIN : POLLOUT, Side::Write); !ready) {
          return ready;
        }
        break;
    }
  }
  return Ok();
}

// Storing the deadline and then kicking wakes any waiting wait(), which recomputes its timeout; a
// deadline already past fails that wait at once.
Status NetConn::SetReadDeadline(std::optional<Clock::time_point> deadline) {
  if (aborted_.load()) return Fail(ErrConnAborted());
  readDeadline_.store(deadlineNanos(deadline));
  kick(Side::Read);
  return Ok();
}

Status NetConn::SetWriteDeadline(std::optional<Clock::time_point> deadline) {
  if (aborted_.load()) return Fail(ErrConnAborted());
  writeDeadline_.store(deadlineNanos(deadline));
  kick(Side::Write);
  return Ok();
}

// The flag stays set, and both kicks wake any blocked wait so it returns ErrConnAborted. The
// socket itself is not closed here.
void NetConn::Abort() {
  aborted_.store(true);
  kick(Side::Read);
  kick(Side::Write);
}

void NetConn::PushBack(std::string bytes) {
  if (bytes.empty()) return;
  MutexLock lock(ioMu_);
  if (layers_.empty()) return;
  std::string& unread = layers_.back()->unread;
  // New bytes go ahead of those already pushed back: unread "cd" plus PushBack("ab") gives "abcd".
  // With no layers, the bytes are dropped.
  unread.insert(0, bytes);
}

// buf_ has a fixed size; bytes from start_ to end_ are received but not yet consumed.
ConnReader::ConnReader(NetConn& conn, size_t size) : conn_(conn), buf_(size) {}

// Rewinds to the front when everything has been consumed, and compacts only when the data reaches
// the end of the buffer. Then it adds what one Read returns.
Status ConnReader::fill() {
  if (start_ == end_) start_ = end_ = 0;
  if (end_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  Result<size_t> got = conn_.Read(buf_.data() + end_, buf_.size() - end_);
  if (!got) return Fail(got.error());
  end_ += *got;
  return Ok();
}

// Consumes through '\n' and strips one '\r' before it. maxBytes limits the line without its
// terminators. A read error, including end of stream, drops the partial line.
Result<std::string> ConnReader::ReadLine(size_t maxBytes) {
  std::string line;
  for (;;) {
    const char* begin = buf_.data() + start_;
    const char* stop = buf_.data() + end_;
    const char* nl = std::find(begin, stop, '\n');
    line.append(begin, nl);
    if (nl != stop) {
      start_ += static_cast<size_t>(nl - begin) + 1;
      if (line.ends_with('\r')) line.pop_back();
      if (line.size() > maxBytes) return Fail("line is too long");
      return line;
    }
    start_ = end_;
    // One byte of slack, because a '\r' not yet followed by '\n' will be stripped: with maxBytes
    // 4, "abcd\r" may wait for its "\n" and yields "abcd".
    if (line.size() > maxBytes + 1) return Fail("line is too long");
    if (Status filled = fill(); !filled) return Fail(filled.error());
  }
}

// Fills exactly n bytes, buffered bytes first, or fails; bytes copied before a failure stay
// consumed.
Status ConnReader::ReadFull(char* out, size_t n) {
  while (n > 0) {
    if (start_ == end_) {
      // A large read bypasses the buffer: nothing is read past n.
      if (n >= buf_.size()) {
        // With a 4096-byte buffer and 10000 bytes wanted, this reads straight into out, so the
        // buffer never holds bytes beyond the request.
        Result<size_t> got = conn_.Read(out, n);
        if (!got) return Fail(got.error());
        out += *got;
        n -= *got;
        continue;
      }
      if (Status filled = fill(); !filled) return filled;
    }
    const size_t take = std::min(n, end_ - start_);
    std::memcpy(out, buf_.data() + start_, take);
    start_ += take;
    out += take;
    n -= take;
  }
  return Ok();
}

// Hands over the unconsumed bytes and empties the buffer, so they can be given back to the
// connection, for example with PushBack, and not lost.
std::string ConnReader::TakeBuffered() {
  std::string rest(buf_.data() + start_, end_ - start_);
  start_ = end_ = 0;
  return rest;
}

// Returns an IP literal without any lookup. Otherwise the lookup runs on a detached thread, and
// this call waits for either the result or the end of ctx. The shared Lookup outlives an abandoned
// wait, so a late result is stored and then dropped.
Result<std::vector<std::string>> ResolveWithContext(const Context& ctx,
                                                    const HostResolver& resolver,
                                                    std::string_view host) {
  if (isIPLiteral(host)) return std::vector<std::string>{std::string(host)};
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<std::vector<std::string>>> result;
  };
  auto lookup = std::make_shared<Lookup>();
  Status started = StartDetachedThread([lookup, resolver, name = std::string(host)] {
    // With no resolver given, the system resolver is used.
    Result<std::vector<std::string>> r = resolver ? resolver(name) : SystemHostResolver()(name);
    std::lock_guard<std::mutex> lock(lookup->mu);
    lookup->result = std::move(r);
    lookup->cv.notify_all();
  });
  if (!started) return Fail(started.error());
  ContextWatch watch(ctx, [lookup] {
    std::lock_guard<std::mutex> lock(lookup->mu);
    // Notifying under the mutex means the wake cannot fall between the waiter's check of ctx.Done
    // and its sleep.
    lookup->cv.notify_all();
  });
  // Declared after the watch: released on every way out before the watch,
  // whose callback takes it, is stopped.
  std::unique_lock<std::mutex> lock(lookup->mu);
  lookup->cv.wait(lock, [&] { return lookup->result.has_value() || ctx.Done(); });
  // No result means the context ended first; its own error, such as a cancellation or a deadline,
  // is returned.
  if (!lookup->result) return Fail(*ctx.Err());
  if (!*lookup->result) return Fail(lookup->result->error());
  // An empty list is a failure, as the HostResolver contract treats it as no usable address.
  if ((*lookup->result)->empty()) return Fail("no address");
  return **lookup->result;
}

}  // namespace vantle
