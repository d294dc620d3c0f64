// Many clients at once against a real daemon: long waits hold their
// connections while every other caller is still served.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "testing/local_bus_daemon.h"

namespace vantle::testing {
namespace server_load_test {

constexpr int kClients = 64;
constexpr int kWaiters = 16;

// Polls cond until it holds or deadline passes.
template <typename Cond>
bool PollUntil(std::chrono::steady_clock::time_point deadline, Cond cond) {
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class ServerLoadTest : public LocalBusDaemonTest {
 protected:
  static SocketRequest HealthRequest() {
    SocketRequest request;
    request.ID = "req_" + std::string(28, 'h');
    request.Op = "health";
    return request;
  }

  // Connects and writes request; the connection stays open for the answer.
  UniqueFd Send(const SocketRequest& request) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, paths_.Socket.data(), paths_.Socket.size());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
    std::string line = ::vantle::bus::EncodeSocketRequest(request) + "\n";
    for (size_t sent = 0; sent < line.size();) {
      ssize_t n = ::send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return UniqueFd();
      sent += static_cast<size_t>(n);
    }
    return fd;
  }

  // Reads one response line from fd within 60 s; nullopt on failure.
  static std::optional<SocketResponse> Receive(const UniqueFd& fd) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::string line;
    char buf[4096];
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      line.append(buf, static_cast<size_t>(n));
    }
    Result<SocketResponse> response = SocketResponse::UnmarshalJSON(line);
    if (!response) return std::nullopt;
    return *response;
  }
};

TEST_F(ServerLoadTest, ManyClientsAreServedWhileWaitsHoldTheirConnections) {
  // Waits that would run for ten minutes hold their connections (and the
  // threads serving them).
  std::atomic<int> waitsSent{0};
  std::atomic<int> waitsAnswered{0};
  std::vector<std::optional<SocketResponse>> waitAnswers(kWaiters);
  std::vector<std::jthread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      UniqueFd fd = Send(OwnerRequest(
          "messages.wait", {{"kinds", {"message"}}, {"timeout_ms", 600000}}));
      ++waitsSent;
      if (fd) waitAnswers[i] = Receive(fd);
      ++waitsAnswered;
    });
  }
  ASSERT_TRUE(PollUntil(std::chrono::steady_clock::now() + 10s,
                        [&] { return waitsSent.load() == kWaiters; }));

  // A health check is answered while every wait is pending.
  UniqueFd health = Send(HealthRequest());
  ASSERT_TRUE(health);
  std::optional<SocketResponse> healthAnswer = Receive(health);
  ASSERT_TRUE(healthAnswer);
  EXPECT_TRUE(healthAnswer->OK);
  EXPECT_EQ(waitsAnswered.load(), 0);

  // The other clients all at once, half health and half owner reads.
  std::atomic<int> answeredOK{0};
  std::vector<std::jthread> clients;
  for (int i = 0; i < kClients - kWaiters; ++i) {
    clients.emplace_back([&, i] {
      UniqueFd fd = Send(i % 2 == 0 ? HealthRequest()
                                    : OwnerRequest("messages.list", nlohmann::json::object()));
      if (!fd) return;
      std::optional<SocketResponse> answer = Receive(fd);
      if (answer && answer->OK) ++answeredOK;
    });
  }
  for (std::jthread& t : clients) t.join();
  EXPECT_EQ(answeredOK.load(), kClients - kWaiters);
  EXPECT_EQ(waitsAnswered.load(), 0);

  // A message for the waiting profile answers every wait with its summary.
  const std::string id = SendToWorker("wake up");
  ASSERT_FALSE(id.empty());
  for (std::jthread& t : waiters) t.join();
  for (const std::optional<SocketResponse>& answer : waitAnswers) {
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->OK) << (answer->Error ? answer->Error->Message : "");
    EXPECT_EQ(ResultOf(*answer)["message_id"], id);
  }
}

}  // namespace server_load_test
}  // namespace vantle::testing
