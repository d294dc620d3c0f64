#include "net/net_conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

namespace vantle {
namespace net_conn_test {

using namespace std::chrono_literals;

// A NetConn over one end of a socket pair; the other end is peer.
struct ConnPair {
  ConnPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer = UniqueFd(fds[1]);
    EXPECT_TRUE(conn.AdoptSocket(UniqueFd(fds[0])));
  }
  void send(const std::string& bytes) {
    ASSERT_EQ(::send(peer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  NetConn conn;
  UniqueFd peer;
};

TEST(NetConnTest, DeadlineMovedToNowWakesABlockedReadAndWrite) {
  ConnPair p;
  std::atomic<bool> started{false};
  std::thread other([&] {
    started = true;
    char c;
    Result<size_t> read = p.conn.Read(&c, 1);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Is(ErrConnTimeout()));
  });
  while (!started) std::this_thread::yield();
  // The reader may or may not be blocked yet: either way it must end.
  ASSERT_TRUE(p.conn.SetReadDeadline(NetConn::Clock::now()));
  other.join();

  // A writer blocked on a peer that never reads.
  std::thread writer([&] {
    Status written = p.conn.Write(std::string(16 << 20, 'x'));
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().Is(ErrConnTimeout()));
  });
  ASSERT_TRUE(p.conn.SetWriteDeadline(NetConn::Clock::now() + 50ms));
  writer.join();
}

TEST(NetConnTest, AbortEndsEveryOperation) {
  ConnPair p;
  std::thread reader([&] {
    char c;
    Result<size_t> read = p.conn.Read(&c, 1);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Is(ErrConnAborted()));
  });
  p.conn.Abort();
  reader.join();
  EXPECT_FALSE(p.conn.Write("x"));
  EXPECT_FALSE(p.conn.SetReadDeadline(std::nullopt));
}

TEST(NetConnTest, ReaderKeepsBytesReadAheadAndPushBackComesFirst) {
  ConnPair p;
  p.send("HTTP/1.1 200 OK\r\n\r\ntunnel");
  ConnReader head(p.conn, 4096);
  Result<std::string> line = head.ReadLine(100);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "HTTP/1.1 200 OK");
  line = head.ReadLine(100);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "");
  // What the head reader took past the reply goes back to the stream.
  p.conn.PushBack(head.TakeBuffered());
  p.send(" bytes");
  ConnReader next(p.conn, 4);
  std::string got(12, '\0');
  ASSERT_TRUE(next.ReadFull(got.data(), got.size()));
  EXPECT_EQ(got, "tunnel bytes");

  p.send("a very long line\n");
  EXPECT_FALSE(next.ReadLine(5));

  ConnPair ended;
  ended.send("x");
  ended.peer.reset();
  ConnReader last(ended.conn, 4096);
  char c[2];
  Status eof = last.ReadFull(c, 2);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().Is(ErrConnEOF()));
}

TEST(NetConnTest, ResolutionWaitEndsWithTheContext) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  HostResolver stuck = [gate](const std::string&) -> Result<std::vector<std::string>> {
    std::unique_lock<std::mutex> lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->open; });
    return std::vector<std::string>{"127.0.0.1"};
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel] { cancel(); });
  Result<std::vector<std::string>> r = ResolveWithContext(ctx, stuck, "svc.test");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrContextCanceled()));
  {
    std::lock_guard<std::mutex> lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();

  Result<std::vector<std::string>> literal =
      ResolveWithContext(Context::Background(), stuck, "::1");
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, std::vector<std::string>{"::1"});
}

}  // namespace net_conn_test
}  // namespace vantle
