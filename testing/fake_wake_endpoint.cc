/*
 * Specializes the shared WebSocket fake for the notifications connect path. The constructor hands
 * the agent secret over as the bearer value and turns on absolute-form targets, so a request sent
 * through a proxy still matches the path. Tests choose how later openings are answered and which
 * greeting goes out with a 101. The base calls AnswerLocked with mu_ held, so the setters take the
 * same lock, and a change only affects openings that are read after it.
 */
#include "testing/fake_wake_endpoint.h"

#include <utility>

namespace vantle::testing {
namespace {

// Fixed key that ServerFrame writes into masked frames and XORs with the payload, so a masked
// frame is the same bytes on every run.
constexpr unsigned char kWakeMaskKey[4] = {0x5A, 0xC3, 0x0F, 0x96};

}  // namespace

FakeWakeEndpoint::FakeWakeEndpoint(Options options)
    : FakeWebSocketServer({.Name = "fake wake endpoint",
                           .Path = "/agents/me/notifications/connect",
                           .Bearer = std::move(options.AgentSecret),
                           .TLS = options.TLS,
                           .CertFile = std::move(options.CertFile),
                           .KeyFile = std::move(options.KeyFile),
                           .ForwardPort = options.ForwardPort,
                           .AbsoluteFormTarget = true}) {
  // Start runs last, once this object is fully built, so the accept thread can never reach
  // AnswerLocked on a half-constructed object.
  Start();
}

// Stop joins every serving thread before the derived members are destroyed, so no thread reads
// opening_ or greeting_ after they are gone.
FakeWakeEndpoint::~FakeWakeEndpoint() { Stop(); }

void FakeWakeEndpoint::SetOpening(Opening opening) {
  std::lock_guard<std::mutex> lock(mu_);
  opening_ = opening;
}

void FakeWakeEndpoint::SetGreeting(std::string bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  greeting_ = std::move(bytes);
}

std::string FakeWakeEndpoint::ServerFrame(uint8_t opcode, std::string_view payload, bool masked) {
  return EncodeFrame(opcode, payload, masked, false, kWakeMaskKey);
}

std::string FakeWakeEndpoint::ServerFrameHeader(uint8_t opcode, uint64_t length) {
  return EncodeFrameHeader64(opcode, length);
}

FakeWebSocketServer::Answer FakeWakeEndpoint::AnswerLocked(
    const RecordedWebSocketConnection& record, bool authorized) {
  // An opening without the right bearer value gets a 401 whatever opening was set; only authorized
  // openings use the chosen one.
  const Opening opening = authorized ? opening_ : Opening::Unauthorized;
  if (opening == Opening::Unauthorized) {
    const std::string body = R"({"code":"unauthorized"})";
    return {.Reply = "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n"
                     "Content-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body};
  }
  if (opening == Opening::Silent) return {.Reply = {}, .Silent = true};
  // WrongAccept hashes a fixed text instead of the client's Sec-WebSocket-Key, so the 101 carries
  // a value that does not belong to the key the client sent.
  const std::string accept = opening == Opening::WrongAccept
                                 ? AcceptValue("not the client's key")
                                 : AcceptValue(record.Header("Sec-WebSocket-Key"));
  // The greeting is joined to the 101 head in one string, so both leave in a single write; Upgrade
  // tells the base to start frame handling.
  return {.Reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                   accept + "\r\n\r\n" + greeting_,
          .Upgrade = true};
}

}  // namespace vantle::testing
