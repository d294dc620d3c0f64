/*
 * Sends one HTTP request per call through a libcurl easy handle driven by a private multi handle,
 * so the loop can check the caller's context between short waits. parseTarget splits the URL into
 * scheme, lowercased host and port, which feed both the connection plan and the pinned-address
 * resolve entry. Both callbacks fill one Transfer on Do's stack: onHeader keeps only the last
 * header block with a status of 200 or more, and onBody caps what it stores according to that
 * status. Do then turns the Transfer and libcurl's result code into an HTTPResponse or a failure;
 * with a cache, the cache's mutex is held from before the handles are made until Do returns.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/ascii.h"
#include "base/url.h"

namespace vantle {
namespace {

// Each deleter frees one libcurl handle kind with its own cleanup call, so every early return in
// Do releases what was made.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// The parts of a URL the connection plan needs.
struct Target {
  std::string scheme;
  std::string host;  // without brackets
  int port = 0;
};

std::optional<Target> parseTarget(const std::string& url) {
  std::optional<URLParts> parts = ParseURL(url);
  if (!parts || parts->host.empty() || parts->hasUserinfo) return std::nullopt;
  Target t;
  t.scheme = parts->scheme;
  std::string_view hp = parts->host;
  std::string_view port;
  // A bracketed IPv6 literal contains colons, so its port is read only after the closing bracket.
  if (hp.starts_with("[")) {
    size_t close = hp.find(']');
    t.host = std::string(hp.substr(1, close - 1));
    std::string_view rest = hp.substr(close + 1);
    if (rest.starts_with(":")) port = rest.substr(1);
  } else if (size_t colon = hp.rfind(':'); colon != std::string_view::npos) {
    t.host = std::string(hp.substr(0, colon));
    port = hp.substr(colon + 1);
  } else {
    t.host = std::string(hp);
  }
  if (t.host.empty()) return std::nullopt;
  t.host = ASCIILower(t.host);
  if (port.empty()) {
    // With no port given, https defaults to 443 and any other scheme to 80.
    t.port = t.scheme == "https" ? 443 : 80;
  } else {
    if (port.size() > 5) return std::nullopt;
    // Example: "8080" accumulates as 8, 80, 808, 8080.
    for (char c : port) t.port = t.port * 10 + (c - '0');
    if (t.port < 1 || t.port > 65535) return std::nullopt;
  }
  return t;
}

// What the callbacks of one transfer collect.
struct Transfer {
  size_t maxBody = 0;
  std::optional<int> expectedStatus;  // bodies of other statuses are cut at otherBody
  size_t otherBody = 0;
  std::string body;
  bool tooLarge = false;
  // The body of a status other than the expected one reached otherBody.
  bool cut = false;
  // The block fields are reset by each status line and copied into status, location and etag only
  // when a block of status 200 or more ends, so interim 1xx blocks leave no trace.
  int blockStatus = 0;        // status of the header block being read
  std::string blockLocation;  // its Location
  std::string blockETag;      // its ETag
  bool headersDone = false;   // a final (non-1xx) header block has ended
  int status = 0;
  std::string location;
  std::string etag;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // The body arrives after the final header block, so its status is known.
  const bool other = t->expectedStatus && t->status != *t->expectedStatus;
  // Example: with maxBody 1 MiB, expectedStatus 200, otherBody 4096 and a 404 reply, cap is 4096;
  // a 5000-byte chunk stores 4096 bytes, sets cut and stops the transfer.
  const size_t cap = other ? std::min(t->maxBody, t->otherBody) : t->maxBody;
  if (t->body.size() + len > cap) {
    // Only the bytes up to cap are kept before returning short, so Body holds exactly the first
    // cap bytes.
    t->body.append(data, cap - t->body.size());
    (other ? t->cut : t->tooLarge) = true;
    return 0;  // ends the transfer with a write error
  }
  t->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  // A status line opens a new block; "HTTP/1.1 302 Found" gives blockStatus 302. At most three
  // characters after the first space are read, and a non-digit ends the number early.
  if (line.starts_with("HTTP/")) {
    t->blockStatus = 0;
    t->blockLocation.clear();
    t->blockETag.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int status = 0;
      for (size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        status = status * 10 + (line[i] - '0');
      }
      t->blockStatus = status;
    }
    return len;
  }
  std::string_view trimmed = TrimASCIISpace(line);
  if (trimmed.empty()) {
    if (t->blockStatus >= 200) {
      t->headersDone = true;
      t->status = t->blockStatus;
      t->location = t->blockLocation;
      t->etag = t->blockETag;
    }
    return len;
  }
  size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    // Names are compared lowercased and values trimmed, and a later header of the same name
    // overwrites an earlier one within the block.
    const std::string name = ASCIILower(TrimASCIISpace(trimmed.substr(0, colon)));
    const std::string value(TrimASCIISpace(trimmed.substr(colon + 1)));
    if (name == "location") t->blockLocation = value;
    if (name == "etag") t->blockETag = value;
  }
  return len;
}

Error transportError(std::string_view detail) {
  return Error::WithDetail(ErrHTTPTransport(), detail);
}

// A transfer cut short by ctx's end: the transport error wrapping the
// context's own error, so that a caller sees the cancellation or deadline.
Error endedError(const Context& ctx) {
  // Falls back to ErrContextCanceled() when ctx reports no error of its own.
  return Error::Pair(ErrHTTPTransport(), ctx.Err().value_or(ErrContextCanceled()));
}

// The longest single wait of the transfer loop: how late a cancel is seen.
constexpr std::chrono::milliseconds kPollSlice(50);

}  // namespace

// call_once runs curl_global_init only on the first call; concurrent callers wait for it, and
// later calls do nothing.
void InitHTTPClientLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// When the share handle cannot be made or cannot be set to share connections, share_ stays null
// and requests through the cache run without connection reuse.
HTTPConnectionCache::HTTPConnectionCache() : share_(nullptr) {
  InitHTTPClientLibrary();
  CURLSH* share = curl_share_init();
  if (share != nullptr &&
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
    curl_share_cleanup(share);
    share = nullptr;
  }
  share_ = share;
}

HTTPConnectionCache::~HTTPConnectionCache() {
  if (share_ != nullptr) curl_share_cleanup(share_);
}

// The error is allocated once and never freed, so the returned reference stays valid for the rest
// of the process.
const Error& ErrHTTPBodyTooLarge() {
  static const Error* e = new Error("http response is too large");
  return *e;
}

const Error& ErrHTTPTransport() {
  static const Error* e = new Error("http transport error");
  return *e;
}

Result<ConnectionPlan> PlanURLConnection(const NetworkSettings& settings, std::string_view url) {
  std::optional<Target> target = parseTarget(std::string(url));
  if (!target) return Fail("invalid url");
  return PlanConnection(settings, target->scheme, target->host, target->port);
}

Result<HTTPResponse> HTTPClient::Do(const Context& ctx, const HTTPRequest& request,
                                    HTTPConnectionCache* connections) const {
  std::optional<Target> target = parseTarget(request.URL);
  // The plan parses the same URL as parseTarget, so when the plan succeeds, target holds a value.
  Result<ConnectionPlan> plan = PlanURLConnection(settings_, request.URL);
  if (!plan) return Fail(plan.error());
  if (ctx.Done()) return Fail(endedError(ctx));

  // The cache's turn is taken before the handles are made, so that they are
  // gone (and the connection back in the cache) before it is given up.
  std::unique_lock<std::mutex> turn;
  if (connections != nullptr) turn = std::unique_lock<std::mutex>(connections->mu_);
  InitHTTPClientLibrary();
  EasyPtr easy(curl_easy_init());
  MultiPtr multi(curl_multi_init());
  if (!easy || !multi) return Fail(transportError("http client setup failed"));
  CURL* h = easy.get();

  Transfer transfer;
  transfer.maxBody = request.MaxBodyBytes;
  transfer.expectedStatus = request.ExpectedStatus;
  transfer.otherBody = request.OtherStatusBodyBytes;

  SlistPtr headers;
  // curl_slist_append returns the list head, which is the same pointer once the list exists;
  // releasing before reset keeps unique_ptr from freeing that list. On a failed append, the old
  // list stays.
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& [name, value] : request.Headers) addHeader(name + ": " + value);
  // A bare "Expect:" removes libcurl's own Expect header, so a POST body is sent without waiting
  // for 100 Continue.
  addHeader("Expect:");

  SlistPtr resolve;
  if (!plan->PinnedAddresses.empty() && !isIPLiteral(target->host)) {
    std::string entry = target->host + ":" + std::to_string(target->port) + ":";
    for (size_t i = 0; i < plan->PinnedAddresses.size(); ++i) {
      const std::string& a = plan->PinnedAddresses[i];
      if (i > 0) entry += ",";
      entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
    }
    resolve.reset(curl_slist_append(nullptr, entry.c_str()));
  }

  const TLSSettings& tls = settings_.TLS;
  const std::string proxy = plan->Proxy.value_or("");
  curl_easy_setopt(h, CURLOPT_URL, request.URL.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed; a 3xx status and its Location go back to the caller.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  // Keeps the headers of a proxy's CONNECT reply away from onHeader.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  if (connections != nullptr && connections->share_ != nullptr) {
    curl_easy_setopt(h, CURLOPT_SHARE, connections->share_);
  }
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (!tls.CAFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, tls.CAFile.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, tls.CAFile.c_str());
  }
  // Any method other than GET sends Body as POST fields; another method name such as PUT then
  // replaces the POST verb.
  if (request.Method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.Body.data());
    if (request.Method != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  // Both callbacks get &transfer, which lives in this frame until the handle is removed below.
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    return Fail(transportError("http client setup failed"));
  }
  // Each pass runs ready work and stops when the transfer finishes or ctx is done; otherwise it
  // waits at most kPollSlice, or until just past the deadline. Example: 20 ms left gives a 21 ms
  // wait, and a passed deadline gives 1 ms, so the next pass sees ctx done.
  bool ended = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    if (running == 0) break;
    if (ctx.Done()) {
      ended = true;
      break;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kPollSlice);
    if (std::optional<Context::Clock::time_point> deadline = ctx.Deadline()) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
      wait = std::clamp(left + std::chrono::milliseconds(1), std::chrono::milliseconds(1), wait);
    }
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  // The default code marks a transfer cut short by ctx; otherwise the code comes from this
  // handle's done message.
  CURLcode code = CURLE_ABORTED_BY_CALLBACK;
  if (!ended) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
    }
  }
  curl_multi_remove_handle(multi.get(), h);

  // Without a final header block there is no status, so the call fails instead of returning a
  // response.
  if (!transfer.headersDone) {
    return Fail(ended ? endedError(ctx) : transportError(curl_easy_strerror(code)));
  }
  HTTPResponse response;
  response.Status = transfer.status;
  response.Location = std::move(transfer.location);
  response.ETag = std::move(transfer.etag);
  response.Body = std::move(transfer.body);
  // A status has arrived, so body problems go into BodyError while Status, Location and ETag are
  // still returned: first the cap, then the caller-requested cut (no error even though libcurl
  // reports a write error), then a ctx end or libcurl failure.
  if (transfer.tooLarge) {
    response.BodyError = ErrHTTPBodyTooLarge();
  } else if (transfer.cut) {
    // The caller asked for no more than this much of the body.
  } else if (ended || code != CURLE_OK) {
    response.BodyError = ended ? endedError(ctx) : transportError(curl_easy_strerror(code));
  }
  return response;
}

}  // namespace vantle
