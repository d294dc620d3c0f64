/*
 * Serves a scripted WebSocket events endpoint for tests on top of FakeWebSocketServer. The
 * constructor hands the path, bearer key and TLS files to the base and starts it. The three
 * overrides decide how each opening is answered, reset the pong count on each upgrade and answer
 * client ping messages. The Send helpers build JSON text with a small local string encoder and
 * frame it with the static Frame, which passes a fixed mask key to EncodeFrame. Settings and the
 * pong count live under mu_, and WaitForPongsSent waits on cv_ for the count that
 * ClientFrameLocked raises.
 */
#include "testing/fake_live_events.h"

#include <cstdio>
#include <utility>

namespace vantle::testing {
namespace {

// The fixed key the header promises for masked frames; Frame passes it to EncodeFrame on every
// call.
constexpr unsigned char kLiveMaskKey[4] = {0x37, 0xFA, 0x21, 0x3D};

// A JSON string literal of text (the fake's own small encoder).
std::string liveQuoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (static_cast<unsigned char>(ch) < 0x20) {
      char buf[8];
      // Eight bytes hold the six characters of the escape plus the terminator.
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(ch));
      out += buf;
    } else {
      out.push_back(ch);
    }
  }
  return out + "\"";
}

}  // namespace

FakeLiveEvents::FakeLiveEvents(Options options)
    : FakeWebSocketServer({.Name = "fake live events",
                           .Path = "/auth/library-sync/events",
                           .Bearer = std::move(options.APIKey),
                           .TLS = options.TLS,
                           .CertFile = std::move(options.CertFile),
                           .KeyFile = std::move(options.KeyFile),
                           .ForwardPort = options.ForwardPort}) {
  // Starting inside the constructor means the fake serves as soon as it exists; the destructor's
  // Stop is the matching end.
  Start();
}

FakeLiveEvents::~FakeLiveEvents() { Stop(); }

void FakeLiveEvents::SetOpening(Opening opening) {
  std::lock_guard<std::mutex> lock(mu_);
  opening_ = opening;
}

void FakeLiveEvents::SetPongs(bool answer) {
  std::lock_guard<std::mutex> lock(mu_);
  pongs_ = answer;
}

bool FakeLiveEvents::SendText(std::string_view json) { return Send(Frame(1, json)); }

bool FakeLiveEvents::SendHeartbeat(std::string_view cursor) {
  // The cursor goes through liveQuoted, so a quote or control byte in it cannot break the JSON.
  return SendText(R"({"type":"heartbeat","cursor":)" + liveQuoted(cursor) + "}");
}

bool FakeLiveEvents::SendChange(std::string_view slug, int64_t revision, std::string_view cursor,
                                std::string_view contentHash) {
  std::string json = R"({"type":"document_projection_changed","slug":)" + liveQuoted(slug) +
                     ",\"revision\":" + std::to_string(revision);
  // An empty hash leaves the content_hash key out entirely rather than sending "".
  if (!contentHash.empty()) json += ",\"content_hash\":" + liveQuoted(contentHash);
  json += ",\"cursor\":" + liveQuoted(cursor) + "}";
  return SendText(json);
}

bool FakeLiveEvents::SendPing(std::string_view payload) { return Send(Frame(9, payload)); }

// The two payload bytes are the big-endian close status 0x03E8, which is 1000.
bool FakeLiveEvents::SendClose() { return Send(Frame(8, std::string("\x03\xE8", 2))); }

std::vector<RecordedLiveFrame> FakeLiveEvents::Frames() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Only the latest recorded connection counts; before any connection the result is an empty list.
  return records_.empty() ? std::vector<RecordedLiveFrame>{} : records_.back().Frames;
}

bool FakeLiveEvents::WaitForPongsSent(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Returns false when the timeout passes first. The count restarts at each upgrade, so n counts
  // pongs on the newest connection only.
  return cv_.wait_for(lock, timeout, [&] { return pongsSent_ >= n; });
}

std::string FakeLiveEvents::Frame(uint8_t opcode, std::string_view payload, bool masked,
                                  bool long64) {
  return EncodeFrame(opcode, payload, masked, long64, kLiveMaskKey);
}

std::string FakeLiveEvents::FrameHeader64(uint8_t opcode, uint64_t length) {
  return EncodeFrameHeader64(opcode, length);
}

std::string FakeLiveEvents::AcceptFor(std::string_view key) { return AcceptValue(key); }

FakeWebSocketServer::Answer FakeLiveEvents::AnswerLocked(const RecordedWebSocketConnection& record,
                                                         bool authorized) {
  // A failed bearer check overrides whatever opening the test set, so a wrong key gets 401 even
  // with PlainOK or Silent set.
  const Opening opening = authorized ? opening_ : Opening::Unauthorized;
  if (opening == Opening::Unauthorized || opening == Opening::PlainOK) {
    const bool denied = opening == Opening::Unauthorized;
    // Content-Length is taken from the body, so both refusals are complete HTTP answers that close
    // the connection.
    const std::string body = denied ? R"({"error":"unauthorized"})" : "not a websocket";
    return {.Reply = std::string(denied ? "HTTP/1.1 401 Unauthorized" : "HTTP/1.1 200 OK") +
                     "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body};
  }
  if (opening == Opening::Silent) return {.Reply = {}, .Silent = true};
  // WrongAccept derives the accept value from a fixed different key, so it is well formed but does
  // not match the key the client sent.
  const std::string accept = opening == Opening::WrongAccept
                                 ? AcceptFor("c29tZSBvdGhlciBrZXkhIQ==")
                                 : AcceptFor(record.Header("Sec-WebSocket-Key"));
  std::string reply = "HTTP/1.1 101 Switching Protocols\r\n";
  if (opening == Opening::UpgradeMixedCase) {
    reply += "Upgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n";
  } else if (opening == Opening::NoUpgradeToken) {
    reply += "Upgrade: websocket\r\nConnection: keep-alive\r\n";
  } else {
    reply += "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  }
  reply += "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
  return {.Reply = std::move(reply), .Upgrade = true};
}

// Resetting on each upgrade keeps WaitForPongsSent from counting pongs sent on an earlier
// connection.
void FakeLiveEvents::UpgradedLocked() { pongsSent_ = 0; }

void FakeLiveEvents::ClientFrameLocked(Connection& c, const RecordedWebSocketFrame& frame) {
  // Only text frames whose payload begins exactly with {"type":"ping" are answered. A ping control
  // frame (opcode 9), or the same message with other key order or spacing, gets no pong here.
  const bool clientPing = frame.Opcode == 1 && frame.Payload.starts_with(R"({"type":"ping")");
  if (!clientPing || !pongs_) return;
  // The pong goes onto the connection the ping came from. The count rises only when a pong is
  // queued, so with pongs off it stays put.
  queueOn(c, Frame(1, R"({"type":"pong"})"));
  ++pongsSent_;
}

}  // namespace vantle::testing
