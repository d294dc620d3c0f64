// What the benchmarks that talk to a daemon share: agent profiles written into
// a home, the owner capability read back, and an owner client over the
// daemon's socket. Header-only.
#ifndef VANTLE_BENCH_BENCH_DAEMON_H_
#define VANTLE_BENCH_BENCH_DAEMON_H_

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/secret.h"
#include "home/paths.h"
#include "proto/socket_client.h"

namespace vantle::bench {

// Writes one agent profile into home/agents (0600); the folder must exist.
inline bool writeProfile(const std::string& home, const std::string& handle) {
  std::string path = home + "/agents/" + handle + ".json";
  std::ofstream out(path);
  out << R"({"handle":")" << handle << R"(","agent_secret":")"
      << BuildSecretPrefixes().agent_secret << R"(Zq3xP0aLk9Vb2Nm5Rt8Wy1Cd",)"
      << R"("base_url":"https://api.vantle.dev"})";
  out.close();
  return out && ::chmod(path.c_str(), 0600) == 0;
}

// The owner capability in the file at path, without its line end.
inline std::string readOwnerToken(const std::string& path) {
  std::ifstream in(path);
  std::stringstream buf;
  buf << in.rdbuf();
  std::string token = buf.str();
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  return token;
}

// Requests to a daemon as its owner, one connection each, as the command-line
// tool sends them. Safe to share between threads.
class OwnerClient {
 public:
  OwnerClient(bus::Paths paths, std::string owner)
      : paths_(std::move(paths)), owner_(std::move(owner)) {}

  // The successful response with a result object, or nullopt (the first
  // failure is reported on stderr). profile is the acting agent profile.
  // A health request goes without auth, as it must.
  std::optional<bus::SocketResponse> call(const char* op, SortedJSON params, const char* profile) {
    bus::SocketRequest request;
    request.ID = "req_benchownerclient0000000000";
    request.Op = op;
    if (std::string_view(op) != "health") {
      bus::SocketAuth auth;
      auth.Mode = "owner";
      auth.Capability = owner_;
      auth.Profile = profile;
      request.Auth = auth;
      request.authPresent = true;
    }
    request.Params = std::move(params);
    Result<bus::SocketResponse> response =
        bus::CallSocket(Context::Background(), paths_, request, std::chrono::seconds(10));
    if (!response) {
      reportOnce(std::string(op) + ": " + response.error().message());
      return std::nullopt;
    }
    if (!response->OK || !response->Result || !response->Result->is_object()) {
      reportOnce(std::string(op) + ": " +
                 (response->Error ? response->Error->Code + " " + response->Error->Message
                                  : std::string("no result")));
      return std::nullopt;
    }
    return std::move(*response);
  }

  // The id of the first message of a messages.send result, or "".
  static std::string sentID(const bus::SocketResponse& r) {
    auto messages = r.Result->find("messages");
    if (messages == r.Result->end() || !messages->is_array() || messages->empty()) return "";
    auto id = messages->front().find("id");
    if (id == messages->front().end() || !id->is_string()) return "";
    return id->get<std::string>();
  }

 private:
  void reportOnce(const std::string& text) {
    if (!reported_.exchange(true)) std::fprintf(stderr, "first failure: %s\n", text.c_str());
  }

  bus::Paths paths_;
  std::string owner_;
  std::atomic<bool> reported_{false};
};

}  // namespace vantle::bench

#endif  // VANTLE_BENCH_BENCH_DAEMON_H_
