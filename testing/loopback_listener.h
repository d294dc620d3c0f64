// A listening TCP socket on 127.0.0.1 at a free port, for the raw fakes of
// the service (the CONNECT proxy, the wake endpoint).
#ifndef VANTLE_TESTING_LOOPBACK_LISTENER_H_
#define VANTLE_TESTING_LOOPBACK_LISTENER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vantle::testing {

// The listening descriptor (close-on-exec, backlog 16); *port is its port.
// Aborts the test binary, naming the fake, when it cannot listen.
inline int ListenOnLoopback(std::string_view name, int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::fprintf(stderr, "%.*s: listen failed\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_LOOPBACK_LISTENER_H_
