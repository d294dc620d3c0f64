/*
 * Runs a loopback WebSocket server with one accept thread and one thread per connection. Each
 * serving thread optionally completes the TLS handshake, reads the opening up to the empty line,
 * records it in records_ and asks the derived AnswerLocked how to reply; other paths are forwarded
 * or get 404. After an upgrade the thread alternates between writing bytes queued by Send, woken
 * through the connection's eventfd, and parsing whole client frames into the record, notifying cv_
 * so the WaitFor methods return. mu_ guards the records, the connection flags, the queued bytes
 * and the stop state; Stop shuts every socket, kicks each eventfd and joins all threads.
 */
#include "testing/fake_websocket_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "testing/loopback_listener.h"

namespace vantle::testing {
namespace {

// ASCII-only lowering, used on header names so lookups ignore case.
std::string wsFakeLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Strips spaces and tabs at both ends, as found around header names and values.
std::string wsFakeTrimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Adds one to the eventfd counter so a serving thread blocked in poll wakes up. The write's result
// is ignored: even if the write fails, a nonzero counter still leaves the eventfd readable.
void wsFakeKick(int eventFd) {
  const uint64_t one = 1;
  (void)!::write(eventFd, &one, sizeof one);
}

}  // namespace

// Per-connection state shared through a shared_ptr by the accept thread, its serving thread and
// Stop. The destructor releases the TLS object, the socket and the eventfd.
struct FakeWebSocketServer::Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  int kick = -1;          // an eventfd: outgoing bytes queued, or stop
  size_t record = 0;      // index into records_
  bool upgraded = false;  // guarded by the server's mu_
  bool finished = false;  // guarded by the server's mu_
  std::string outgoing;   // guarded by the server's mu_

  ~Connection() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
    if (kick >= 0) ::close(kick);
  }

  // Waits until fd is ready for events (or the stream breaks).
  void waitFor(short events) const {
    // A timeout of -1 waits without limit. Errors and hangups also end the wait, and the following
    // read or write then reports them.
    pollfd p{fd, events, 0};
    (void)::poll(&p, 1, -1);
  }

  // Some bytes; 0 at the end of the stream or on an error; -1 when nothing
  // is there yet.
  ssize_t readSome(char* out, size_t n) {
    if (ssl != nullptr) {
      // Clearing the error queue first makes SSL_get_error describe only this call. WANT_WRITE
      // also maps to -1, because a TLS read can need to send something before it can return data.
      ERR_clear_error();
      int r = SSL_read(ssl, out, static_cast<int>(n));
      if (r > 0) return r;
      int err = SSL_get_error(ssl, r);
      return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ? -1 : 0;
    }
    ssize_t r = ::recv(fd, out, n, 0);
    if (r > 0) return r;
    // EINTR counts as "nothing yet" so the caller retries instead of treating it as the end of the
    // stream.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return -1;
    return 0;
  }

  // Bytes until some arrive; 0 at the end of the stream.
  ssize_t readBlocking(char* out, size_t n) {
    for (;;) {
      // Loops because readiness from poll does not guarantee that a whole TLS record has arrived,
      // so readSome can still report -1.
      ssize_t r = readSome(out, n);
      if (r >= 0) return r;
      waitFor(POLLIN);
    }
  }

  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      if (ssl != nullptr) {
        ERR_clear_error();
        int r = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        if (r > 0) {
          data.remove_prefix(static_cast<size_t>(r));
          continue;
        }
        int err = SSL_get_error(ssl, r);
        // A TLS write can need to read first, so the wait direction follows what the library asks
        // for; any other error ends the write with false.
        if (err == SSL_ERROR_WANT_WRITE) {
          waitFor(POLLOUT);
        } else if (err == SSL_ERROR_WANT_READ) {
          waitFor(POLLIN);
        } else {
          return false;
        }
        continue;
      }
      // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE,
      // which would kill the test binary.
      ssize_t r = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (r > 0) {
        data.remove_prefix(static_cast<size_t>(r));
      } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        waitFor(POLLOUT);
      } else {
        return false;
      }
    }
    return true;
  }
};

std::string RecordedWebSocketConnection::Header(const std::string& name) const {
  // Header names were stored lower-cased, so the requested name is lowered before the lookup; an
  // absent header gives an empty string.
  auto it = Headers.find(wsFakeLower(name));
  return it == Headers.end() ? std::string() : it->second;
}

bool RecordedWebSocketConnection::HasHeader(const std::string& name) const {
  return Headers.contains(wsFakeLower(name));
}

FakeWebSocketServer::FakeWebSocketServer(Setup setup) : setup_(std::move(setup)) {
  // The TLS context is built before listening, so a bad certificate or key aborts before any
  // socket is opened; ListenOnLoopback fills port_.
  if (setup_.TLS) {
    tls_ = SSL_CTX_new(TLS_server_method());
    if (tls_ == nullptr ||
        SSL_CTX_use_certificate_chain_file(tls_, setup_.CertFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, setup_.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      std::fprintf(stderr, "%s: tls setup failed\n", setup_.Name.c_str());
      std::abort();
    }
  }
  listenFd_ = ListenOnLoopback(setup_.Name, &port_);
}

FakeWebSocketServer::~FakeWebSocketServer() {
  // Calling Stop again here does nothing when the derived destructor already ran it, because
  // listenFd_ is then -1.
  Stop();
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

void FakeWebSocketServer::Start() {
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

void FakeWebSocketServer::Stop() {
  // listenFd_ below zero marks a completed Stop, which makes repeated calls no-ops.
  if (listenFd_ < 0) return;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // stopped_ is set under mu_, so acceptLoop drops any connection accepted after this point and
    // serving loops exit on their next pass.
    stopped_ = true;
    for (const std::shared_ptr<Connection>& c : connections_) {
      ::shutdown(c->fd, SHUT_RDWR);
      wsFakeKick(c->kick);
    }
    // The threads are moved out under the lock and joined after it is released, since serving
    // threads need mu_ to finish.
    threads.swap(threads_);
  }
  cv_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  // The listening socket was shut down first, so the blocked accept4 fails and acceptLoop returns
  // before the join.
  if (acceptThread_.joinable()) acceptThread_.join();
  for (std::thread& t : threads) t.join();
  ::close(listenFd_);
  listenFd_ = -1;
}

std::string FakeWebSocketServer::BaseURL() const {
  return (setup_.TLS ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

bool FakeWebSocketServer::queue(std::string bytes) {
  // Walks from the newest connection back, skipping those not yet upgraded. The newest upgraded
  // one decides: if it has already finished, the bytes are dropped and false is returned rather
  // than falling back to an older connection.
  for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) {
    Connection& c = **it;
    if (!c.upgraded) continue;
    if (c.finished) return false;
    queueOn(c, std::move(bytes));
    return true;
  }
  return false;
}

void FakeWebSocketServer::queueOn(Connection& c, std::string bytes) {
  // Appending keeps bytes from several sends in order while the serving thread has not yet swapped
  // them out.
  c.outgoing += bytes;
  wsFakeKick(c.kick);
}

bool FakeWebSocketServer::Send(std::string bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  return queue(std::move(bytes));
}

std::vector<RecordedWebSocketConnection> FakeWebSocketServer::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

bool FakeWebSocketServer::WaitForConnections(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is checked under mu_ before any wait, so connections recorded before the call
  // count; false means the timeout passed.
  return cv_.wait_for(lock, timeout, [&] { return records_.size() >= n; });
}

bool FakeWebSocketServer::WaitForFrames(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Only the newest record counts. If a new opening arrives while waiting for 2 frames, its empty
  // frame list keeps this waiting even if the older connection already had 2.
  return cv_.wait_for(lock, timeout,
                      [&] { return !records_.empty() && records_.back().Frames.size() >= n; });
}

bool FakeWebSocketServer::WaitForClientClose(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout,
                      [&] { return !records_.empty() && records_.back().ClientClosed; });
}

std::string FakeWebSocketServer::EncodeFrame(uint8_t opcode, std::string_view payload,
                                             bool masked, bool long64,
                                             const unsigned char (&key)[4]) {
  std::string frame;
  // Byte 0 sets FIN plus the low four bits of opcode, with no reserved bits. Byte 1 holds the mask
  // bit and either the length (under 126), 126 followed by two big-endian bytes (up to 65535), or
  // 127 followed by eight. For example, 300 bytes give 0x7E 0x01 0x2C. long64 forces the
  // eight-byte form even for short payloads.
  frame.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
  const int maskBit = masked ? 0x80 : 0;
  if (payload.size() < 126 && !long64) {
    frame.push_back(static_cast<char>(maskBit | static_cast<int>(payload.size())));
  } else if (payload.size() <= 0xFFFF && !long64) {
    frame.push_back(static_cast<char>(maskBit | 126));
    frame.push_back(static_cast<char>((payload.size() >> 8) & 0xFF));
    frame.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    frame.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.push_back(static_cast<char>((static_cast<uint64_t>(payload.size()) >> shift) & 0xFF));
    }
  }
  // The key follows the length bytes, and payload byte i is XORed with key[i % 4].
  if (masked) frame.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < payload.size(); ++i) {
    frame.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  }
  return frame;
}

std::string FakeWebSocketServer::EncodeFrameHeader64(uint8_t opcode, uint64_t length) {
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
  // 127 with no mask bit, then the length big-endian. No payload follows, so a test can announce a
  // length it never sends.
  frame.push_back(127);
  for (int shift = 56; shift >= 0; shift -= 8) {
    frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
  return frame;
}

std::string FakeWebSocketServer::AcceptValue(std::string_view key) {
  // The key text plus a fixed suffix is hashed with SHA-1 and base64 encoded; a 20-byte digest
  // encodes to 28 characters, well within out. If the digest fails, the value is empty.
  const std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr) != 1) return "";
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

void FakeWebSocketServer::acceptLoop() {
  for (;;) {
    // Accepted sockets are nonblocking, so reads and writes report would-block and the serving
    // thread waits in poll. accept4 fails once Stop has shut the listener, which ends the loop.
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    auto c = std::make_shared<Connection>();
    c->fd = fd;
    c->kick = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::lock_guard<std::mutex> lock(mu_);
    // The stop check and the push share one locked section, so Stop cannot miss a connection:
    // either it is in connections_ when Stop shuts them down, or it is dropped here and its
    // destructor closes fd.
    if (stopped_) return;  // c closes fd
    connections_.push_back(c);
    threads_.emplace_back([this, c] { serve(c); });
  }
}

// Connects a plain socket to the forward port, replays what was already read (the head plus any
// bytes after it) and relays both ways. It returns true once connected even if the relay ends
// early, so the caller then only finishes without sending a 404.
bool FakeWebSocketServer::forward(Connection& c, const std::string& sent) {
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(setup_.ForwardPort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (up >= 0) ::close(up);
    return false;
  }
  // Wrapping the upstream socket in a Connection gives it the same write loop and closes it when
  // the function returns.
  Connection upstream;
  upstream.fd = up;
  if (upstream.writeAll(sent)) {
    // Copy both ways until either side ends.
    char buf[16384];
    pollfd fds[2] = {{c.fd, POLLIN, 0}, {up, POLLIN, 0}};
    Connection* ends[2] = {&c, &upstream};
    bool open = true;
    while (open && ::poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2 && open; ++i) {
        if (fds[i].revents == 0) continue;
        // A hangup or error on either end also shows up as nonzero revents; readSome then returns
        // 0 and the relay stops.
        ssize_t n = ends[i]->readSome(buf, sizeof buf);
        if (n == 0 || (n > 0 && !ends[1 - i]->writeAll(std::string_view(buf, n)))) open = false;
      }
    }
  }
  return true;
}

void FakeWebSocketServer::serve(std::shared_ptr<Connection> c) {
  // Marks the connection finished so queue no longer targets it, shuts the socket and, when the
  // client ended the stream, sets ClientClosed on the record at c->record. Waiters are woken in
  // every case.
  auto finish = [&](bool clientClosed) {
    std::lock_guard<std::mutex> lock(mu_);
    c->finished = true;
    ::shutdown(c->fd, SHUT_RDWR);
    if (clientClosed && c->record < records_.size()) records_[c->record].ClientClosed = true;
    cv_.notify_all();
  };
  if (tls_ != nullptr) {
    c->ssl = SSL_new(tls_);
    SSL_set_fd(c->ssl, c->fd);
    // The handshake runs on a nonblocking socket, so it waits in whichever direction the library
    // asks for; any other error ends the connection before an opening is read.
    for (;;) {
      ERR_clear_error();
      int r = SSL_accept(c->ssl);
      if (r == 1) break;
      int err = SSL_get_error(c->ssl, r);
      if (err == SSL_ERROR_WANT_READ) {
        c->waitFor(POLLIN);
      } else if (err == SSL_ERROR_WANT_WRITE) {
        c->waitFor(POLLOUT);
      } else {
        return finish(false);
      }
    }
  }

  // The opening: everything up to the empty line.
  std::string in;
  char buf[16384];
  size_t headEnd = std::string::npos;
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
    // The size check runs before each read, so the buffer can grow to one read past 65536 before a
    // head with no empty line is dropped.
    if (in.size() > 65536) return finish(false);
    ssize_t n = c->readBlocking(buf, sizeof buf);
    if (n <= 0) return finish(true);
    in.append(buf, static_cast<size_t>(n));
  }
  RecordedWebSocketConnection record;
  record.Head = in.substr(0, headEnd + 4);
  // Bytes after the empty line already belong to frames or to a forwarded request, so they stay in
  // `in`.
  in.erase(0, headEnd + 4);
  // Splits Head at each CR LF up to headEnd. The last line ends where the empty line starts, so no
  // empty entry is added.
  for (size_t at = 0; at < headEnd;) {
    const size_t next = record.Head.find("\r\n", at);
    record.Lines.push_back(record.Head.substr(at, next - at));
    at = next + 2;
  }
  // Index 0 is the request line. Later lines without a colon are skipped, and a repeated header
  // name keeps its last value.
  for (size_t i = 1; i < record.Lines.size(); ++i) {
    const std::string& line = record.Lines[i];
    if (const size_t colon = line.find(':'); colon != std::string::npos) {
      record.Headers[wsFakeLower(wsFakeTrimmed(line.substr(0, colon)))] =
          wsFakeTrimmed(line.substr(colon + 1));
    }
  }
  if (!record.Lines.empty()) record.RequestLine = record.Lines[0];
  // The path of "GET <target> HTTP/1.1".
  std::string target = record.RequestLine.substr(record.RequestLine.find(' ') + 1);
  // Keeps the second space-separated field; "GET /agents/me/x?y=1 HTTP/1.1" gives
  // "/agents/me/x?y=1".
  target = target.substr(0, target.find(' '));
  if (const size_t scheme = target.find("://");
      setup_.AbsoluteFormTarget && scheme != std::string::npos) {
    const size_t slash = target.find('/', scheme + 3);
    target = slash == std::string::npos ? "/" : target.substr(slash);
  }
  // The query is dropped before the comparison, so only the exact path counts. Authorization must
  // equal "Bearer " plus the bearer value byte for byte.
  const bool ours = target.substr(0, target.find('?')) == setup_.Path;
  const bool authorized = record.Header("Authorization") == "Bearer " + setup_.Bearer;

  Answer answer;
  {
    // Recording and asking AnswerLocked share one locked section, and c->record fixes the index
    // that later frames and finish use.
    std::lock_guard<std::mutex> lock(mu_);
    c->record = records_.size();
    records_.push_back(record);
    if (ours) answer = AnswerLocked(record, authorized);
  }
  cv_.notify_all();

  if (!ours) {
    // forward returns false only when the forward port cannot be reached; in that case the 404
    // below is sent.
    if (setup_.ForwardPort > 0 && forward(*c, record.Head + in)) return finish(false);
    c->writeAll("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return finish(false);
  }
  if (answer.Silent) {
    // A silent opening is read and discarded until the client ends the stream.
    for (;;) {
      if (c->readBlocking(buf, sizeof buf) <= 0) return finish(true);
    }
  }
  // Replies that do not upgrade, such as a 401, are written once and the connection ends.
  if (!answer.Upgrade) {
    c->writeAll(answer.Reply);
    return finish(false);
  }
  if (!c->writeAll(answer.Reply)) return finish(false);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // upgraded is set only after the 101 has gone out, so bytes queued by Send can never go out
    // before the reply.
    c->upgraded = true;
    UpgradedLocked();
  }

  // Frames: the client's recorded as they come, the test's sent when queued.
  for (;;) {
    // Each pass swaps out the queued bytes and reads the stop flag under mu_, writes outside the
    // lock, drains everything readable, records whole frames, then polls the socket and the
    // eventfd.
    std::string out;
    bool stopping = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping = stopped_;
      out.swap(c->outgoing);
    }
    if (stopping) return finish(false);
    if (!out.empty() && !c->writeAll(out)) return finish(false);
    bool ended = false;
    for (;;) {
      ssize_t n = c->readSome(buf, sizeof buf);
      // readSome returns -1 once the nonblocking socket is empty, which ends the drain.
      if (n < 0) break;
      if (n == 0) {
        ended = true;
        break;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    // Every whole frame in the buffer.
    for (;;) {
      // An incomplete header or payload leaves its bytes in `in` for a later pass. Example: 0x81
      // 0xFE 0x01 0x2C, a 4-byte key and 300 bytes give opcode 1, Masked true, length 300 from the
      // two extension bytes, HeaderBytes 4 and a payload from offset 8.
      if (in.size() < 2) break;
      const auto* b = reinterpret_cast<const unsigned char*>(in.data());
      RecordedWebSocketFrame frame;
      frame.Opcode = b[0] & 0x0F;
      frame.Masked = (b[1] & 0x80) != 0;
      uint64_t length = b[1] & 0x7F;
      size_t at = 2;
      if (length == 126 || length == 127) {
        const size_t ext = length == 126 ? 2 : 8;
        if (in.size() < 2 + ext) break;
        length = 0;
        for (size_t i = 0; i < ext; ++i) length = (length << 8) | b[2 + i];
        at += ext;
      }
      frame.HeaderBytes = at;
      const size_t keyAt = at;
      if (frame.Masked) at += 4;
      if (in.size() < at + length) break;
      frame.Payload = in.substr(at, static_cast<size_t>(length));
      if (frame.Masked) {
        for (size_t i = 0; i < frame.Payload.size(); ++i) {
          frame.Payload[i] = static_cast<char>(frame.Payload[i] ^ b[keyAt + i % 4]);
        }
      }
      in.erase(0, at + static_cast<size_t>(length));
      // At is taken once the whole frame is parsed, not when its first byte arrived.
      frame.At = std::chrono::steady_clock::now();
      std::lock_guard<std::mutex> lock(mu_);
      std::vector<RecordedWebSocketFrame>& frames = records_[c->record].Frames;
      frames.push_back(std::move(frame));
      // The derived hook runs with mu_ still held, so it can answer with queueOn directly.
      ClientFrameLocked(*c, frames.back());
      cv_.notify_all();
    }
    // Frames read before the end of the stream are recorded first, then ClientClosed is set.
    if (ended) return finish(true);
    pollfd fds[2] = {{c->fd, POLLIN, 0}, {c->kick, POLLIN, 0}};
    (void)::poll(fds, 2, -1);
    // Reading the eventfd resets its counter, so the next poll does not return at once.
    if ((fds[1].revents & POLLIN) != 0) {
      uint64_t drained = 0;
      (void)!::read(c->kick, &drained, sizeof drained);
    }
  }
}

}  // namespace vantle::testing
