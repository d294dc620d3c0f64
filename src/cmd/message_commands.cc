/*
 * Implements the `vantle messages` subcommands. runMessages picks a runner by the first word. Each
 * runner parses its flags, resolves the home paths and caller identity through resolveCallTarget,
 * builds a SortedJSON params object, and sends it to callSocketAndPrint as the method
 * "messages.<word>". `send` gets its text from readMessageBody, which uses readBounded for files
 * and stdin, and its refs from parseRefs. `wait` sizes its socket deadline with
 * messagesWaitSocketTimeout so the daemon can hold the call open for the whole wait.
 */
#include "cmd/message_commands.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "base/context.h"
#include "base/duration.h"
#include "base/flags.h"
#include "base/quote.h"
#include "base/unique_fd.h"
#include "cmd/bus_commands.h"
#include "cmd/daemon_client.h"
#include "cmd/identity.h"
#include "cmd/timeout.h"
#include "cmd/usage.h"

namespace vantle::cmd {
namespace {

// The longest wait timeout that goes into a socket deadline; the daemon
// refuses far shorter ones, and a larger value would overflow the deadline.
constexpr int64_t kMaxWaitDeadlineMillis = int64_t{366} * 24 * 60 * 60 * 1000;

// Reads fd to its end, or fails once more than kMaxMessageBodyBytes arrived.
Result<std::string> readBounded(int fd, std::string_view name) {
  std::string data;
  // A 64 KiB stack buffer; the read size below is capped so the total never passes
  // kMaxMessageBodyBytes + 1.
  char buf[64 * 1024];
  while (data.size() <= kMaxMessageBodyBytes) {
    // Asking for at most one byte beyond the limit detects an oversize body without reading the
    // rest of the stream. With a limit of 1,000,000 and 983,040 bytes already read (15 full
    // chunks), want is min(65536, 16961) = 16961. The loop only runs while size <= limit, so want
    // is never 0.
    size_t want = std::min(sizeof buf, kMaxMessageBodyBytes + 1 - data.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // A read interrupted by a signal is retried instead of being reported as an error.
      if (errno == EINTR) continue;
      return Fail(Error::Errno(errno, "read", name));
    }
    // End of input. A body of exactly the limit ends here: the final read asks for 1 byte and gets
    // 0, so the body is accepted.
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  // The size only exceeds the limit when the extra probe byte arrived, so any larger input fails
  // here rather than being cut short.
  if (data.size() > kMaxMessageBodyBytes) return Fail("message body is too large");
  return data;
}

// Where a message command's call goes and as whom: the paths of the --home
// flag and the identity that options (its Paths filled in here) select.
struct CallTarget {
  bus::Paths paths;
  bus::SocketAuth auth;
};

// options is taken by value so its Paths can be filled in on this copy before socketAuth reads it.
Result<CallTarget> resolveCallTarget(CommandEnv& cli, const std::string& home,
                                     socketAuthOptions options) {
  Result<bus::Paths> paths = resolveCLIPaths(cli.env, home);
  if (!paths) return Fail(paths.error());
  // Paths must be set before socketAuth runs, because it resolves the identity against them.
  // options keeps its own copy, so the move below is still valid.
  options.Paths = *paths;
  Result<bus::SocketAuth> auth = socketAuth(Context::Background(), cli.env, options);
  if (!auth) return Fail(auth.error());
  return CallTarget{std::move(*paths), std::move(*auth)};
}

// `vantle messages send`: flags first, then the positionals form the body
// unless --body or --body-file is given.
Status runMessagesSend(CommandEnv& cli, const std::vector<std::string>& args) {
  FlagSet fs("vantle messages send", cli.err);
  std::string home, kestruneHome, bot, fromBot, profile, body, bodyFile, threadID, idempotencyKey;
  stringListFlag to, refs;
  fs.StringVar(&home, "home", "", kHomeUsage);
  fs.StringVar(&kestruneHome, "kestrune-home", "", kKestruneHomeUsage);
  fs.StringVar(&bot, "bot", "", "sender bot name");
  fs.StringVar(&fromBot, "from-bot", "", "sender bot name");
  fs.StringVar(&profile, "profile", "", "sender profile handle");
  fs.StringVar(&body, "body", "", "markdown message body");
  fs.StringVar(&bodyFile, "body-file", "", "read markdown body from file, or - for stdin");
  fs.StringVar(&threadID, "thread-id", "", "message thread id");
  fs.StringVar(&idempotencyKey, "idempotency-key", "", "operation idempotency key");
  fs.Var(to, "to", "recipient bot name or profile; repeatable");
  fs.Var(refs, "ref", "safe message ref as key=value; repeatable");
  if (Status parsed = fs.Parse(args); !parsed) return parsed;

  // --from-bot wins over --bot when both are given.
  const std::string senderBot = !fromBot.empty() ? fromBot : bot;
  // The body comes from the positionals left after flag parsing. It is read before the recipient
  // check, so a missing body is reported first.
  Result<std::string> text = readMessageBody(body, bodyFile, fs.Args());
  if (!text) return Fail(text.error());
  if (to.Values.empty()) return Fail("messages send requires at least one --to recipient");

  Result<CallTarget> target =
      resolveCallTarget(cli, home,
                        {.Profile = profile,
                         .Bot = senderBot,
                         .KestruneHome = kestruneHome,
                         .requireProfile = senderBot.empty() && !profile.empty(),
                         .allowSession = true});
  if (!target) return Fail(target.error());
  // Parsed even when no --ref was given. The result is only placed in params when refs exist.
  Result<SortedJSON> refValues = parseRefs(refs.Values);
  if (!refValues) return Fail(refValues.error());

  SortedJSON params = SortedJSON::object();
  params["to"] = to.Values;
  // The body is always sent as markdown content, whatever its source.
  params["body"] = SortedJSON{{"format", "markdown"}, {"content", *text}};
  bus::putString(params, "from_bot", senderBot);
  if (!refs.Values.empty()) params["refs"] = *refValues;
  bus::putString(params, "thread_id", threadID);
  bus::putString(params, "idempotency_key", idempotencyKey);
  return callSocketAndPrint(cli, Context::Background(), "messages.send", target->auth, params,
                            bus::kCallTimeout, target->paths);
}

// `vantle messages wait`: waits for the next work item of a recipient; the
// socket deadline is the wait timeout plus 10 s.
Status runMessagesWait(CommandEnv& cli, const std::vector<std::string>& args) {
  FlagSet fs("vantle messages wait", cli.err);
  std::string home, kestruneHome, bot, profile, timeout;
  int64_t timeoutMs = 0;
  stringListFlag kinds;
  fs.StringVar(&home, "home", "", kHomeUsage);
  fs.StringVar(&kestruneHome, "kestrune-home", "", kKestruneHomeUsage);
  fs.StringVar(&bot, "bot", "", "recipient bot name");
  fs.StringVar(&profile, "profile", "", "recipient profile handle");
  fs.StringVar(&timeout, "timeout", "", "wait timeout, such as 30m or 10s");
  fs.IntVar(&timeoutMs, "timeout-ms", 0, "wait timeout in milliseconds");
  fs.Var(kinds, "kind", "message kind filter; repeatable");
  if (Status parsed = fs.Parse(args); !parsed) return parsed;

  Result<CallTarget> target = resolveCallTarget(
      cli, home,
      {.Profile = profile, .Bot = bot, .KestruneHome = kestruneHome, .allowSession = true});
  if (!target) return Fail(target.error());
  // The --timeout and --timeout-ms values are combined only after the identity resolves. A bad
  // timeout therefore surfaces after any identity error.
  Result<int64_t> waitMs = timeoutMillis(timeout, timeoutMs);
  if (!waitMs) return Fail(waitMs.error());

  SortedJSON params = SortedJSON::object();
  bus::putString(params, "bot", bot);
  bus::putString(params, "profile", profile);
  // A non-positive wait sends no timeout_ms, leaving the daemon to choose its default.
  if (*waitMs > 0) params["timeout_ms"] = *waitMs;
  if (!kinds.Values.empty()) params["kinds"] = kinds.Values;
  return callSocketAndPrint(cli, Context::Background(), "messages.wait", target->auth, params,
                            messagesWaitSocketTimeout(*waitMs), target->paths);
}

// `vantle messages receive|renew|ack|release` (word selects which): one
// message id from --message-id or a positional, flags anywhere.
Status runMessagesMutation(CommandEnv& cli, std::string_view word,
                           const std::vector<std::string>& args) {
  const std::string name(word);
  FlagSet fs("vantle messages " + name, cli.err);
  std::string home, kestruneHome, bot, profile, messageID, lease, opID, reason;
  int64_t leaseTTLMs = 0;
  fs.StringVar(&home, "home", "", kHomeUsage);
  fs.StringVar(&kestruneHome, "kestrune-home", "", kKestruneHomeUsage);
  fs.StringVar(&bot, "bot", "", "recipient bot name");
  fs.StringVar(&profile, "profile", "", "recipient profile handle");
  fs.StringVar(&messageID, "message-id", "", "local message id");
  fs.StringVar(&lease, "lease", "", "lease TTL, such as 10m");
  fs.IntVar(&leaseTTLMs, "lease-ttl-ms", 0, "lease TTL in milliseconds");
  fs.StringVar(&opID, "op-id", "", "operation idempotency id");
  fs.StringVar(&reason, "reason", "", "release reason");
  // Flags may follow the positional id, as in `messages renew <id> --lease 10m`.
  if (Status parsed = parseInterspersedFlags(fs, args); !parsed) return parsed;

  // The id is validated before identity resolution, so a missing id fails without touching the
  // socket auth.
  Result<std::string> id = messageIDArg(messageID, fs.Args(), "messages " + name);
  if (!id) return Fail(id.error());
  Result<CallTarget> target = resolveCallTarget(cli, home,
                                                {.Profile = profile,
                                                 .Bot = bot,
                                                 .KestruneHome = kestruneHome,
                                                 .requireProfile = true,
                                                 .allowSession = true});
  if (!target) return Fail(target.error());

  SortedJSON params = SortedJSON::object();
  params["message_id"] = *id;
  bus::putString(params, "bot", bot);
  bus::putString(params, "profile", profile);
  bus::putString(params, "op_id", opID);
  // The lease flags are accepted by every mutation word but only sent for renew. For example,
  // `--lease 10m` becomes a lease_ttl_ms value.
  if (word == "renew") {
    Result<int64_t> ttl = timeoutMillis(lease, leaseTTLMs);
    if (!ttl) return Fail(ttl.error());
    if (*ttl > 0) params["lease_ttl_ms"] = *ttl;
  }
  // --reason is likewise parsed everywhere but only forwarded on release.
  if (word == "release") bus::putString(params, "reason", reason);
  return callSocketAndPrint(cli, Context::Background(), "messages." + name, target->auth, params,
                            bus::kCallTimeout, target->paths);
}

// `vantle messages list|sent` (word selects which); --state only for list.
Status runMessagesList(CommandEnv& cli, std::string_view word,
                       const std::vector<std::string>& args) {
  const std::string name(word);
  FlagSet fs("vantle messages " + name, cli.err);
  std::string home, kestruneHome, bot, profile, state, cursor;
  int64_t limit = 0;
  fs.StringVar(&home, "home", "", kHomeUsage);
  fs.StringVar(&kestruneHome, "kestrune-home", "", kKestruneHomeUsage);
  fs.StringVar(&bot, "bot", "", "bot name");
  fs.StringVar(&profile, "profile", "", "profile handle");
  fs.StringVar(&state, "state", "", "delivery state");
  fs.IntVar(&limit, "limit", 0, "maximum messages to return");
  fs.StringVar(&cursor, "cursor", "", "pagination cursor");
  // Plain Parse is used here, so flags must come before any positional.
  if (Status parsed = fs.Parse(args); !parsed) return parsed;

  Result<CallTarget> target = resolveCallTarget(
      cli, home,
      {.Profile = profile, .Bot = bot, .KestruneHome = kestruneHome, .allowSession = true});
  if (!target) return Fail(target.error());

  SortedJSON params = SortedJSON::object();
  bus::putString(params, "bot", bot);
  bus::putString(params, "profile", profile);
  // `sent` takes no state filter, so any --state given to it is dropped.
  if (word == "list") bus::putString(params, "state", state);
  // A zero or negative limit is omitted, and the daemon's page size applies.
  if (limit > 0) params["limit"] = limit;
  bus::putString(params, "cursor", cursor);
  return callSocketAndPrint(cli, Context::Background(), "messages." + name, target->auth, params,
                            bus::kCallTimeout, target->paths);
}

}  // namespace

Result<std::string> messageIDArg(std::string messageID, std::vector<std::string> positionals,
                                 std::string_view command) {
  // positionals is a local copy, so removing the first entry does not affect the caller. A
  // positional is only consumed when --message-id is empty.
  if (messageID.empty() && !positionals.empty()) {
    messageID = positionals.front();
    positionals.erase(positionals.begin());
  }
  // Any positional left over fails. ("", {"a","b"}) takes "a" and then rejects "b", and ("m2",
  // {"m1"}) rejects "m1" because the flag already supplied the id.
  if (!positionals.empty()) {
    return Fail(std::string(command) + " accepts at most one positional message id");
  }
  if (messageID.empty()) return Fail(std::string(command) + " requires a message id");
  return messageID;
}

Result<std::string> readMessageBody(std::string_view body, std::string_view bodyFile,
                                    const std::vector<std::string>& positionals, int stdinFd) {
  if (!body.empty() && !bodyFile.empty()) return Fail("use --body or --body-file, not both");
  if (!bodyFile.empty()) {
    // "-" reads the given descriptor. The "/dev/stdin" name only labels read errors.
    if (bodyFile == "-") return readBounded(stdinFd, "/dev/stdin");
    std::string path(bodyFile);
    // The descriptor is opened close-on-exec, and UniqueFd owns it on every return path.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Fail(Error::Errno(errno, "open", path));
    return readBounded(fd.get(), path);
  }
  // An inline body takes precedence, and any positionals are then ignored.
  if (!body.empty()) return std::string(body);
  if (!positionals.empty()) {
    std::string joined;
    for (size_t i = 0; i < positionals.size(); ++i) {
      if (i > 0) joined.push_back(' ');
      joined += positionals[i];
    }
    return joined;
  }
  return Fail("messages send requires --body, --body-file, or a positional body");
}

Result<SortedJSON> parseRefs(const std::vector<std::string>& refs) {
  SortedJSON out = SortedJSON::object();
  for (const std::string& ref : refs) {
    // The split is at the first '=', so "a=b=c" yields key "a" with value "b=c". "k=" is accepted
    // with an empty value.
    size_t eq = ref.find('=');
    // "=x" has an empty key and fails, just as a value without '=' does.
    if (eq == std::string::npos || eq == 0) return Fail("invalid --ref " + GoQuote(ref));
    // A repeated key overwrites the earlier value.
    out[ref.substr(0, eq)] = ref.substr(eq + 1);
  }
  return out;
}

Status runMessages(CommandEnv& cli, const std::vector<std::string>& args) {
  // With no subcommand word, the usage text is returned as the failure.
  if (args.empty()) return Fail(cliUsage());
  const std::string& word = args[0];
  if (word == "send") return runMessagesSend(cli, restArgs(args));
  if (word == "wait") return runMessagesWait(cli, restArgs(args));
  if (word == "receive" || word == "renew" || word == "ack" || word == "release") {
    return runMessagesMutation(cli, word, restArgs(args));
  }
  if (word == "list" || word == "sent") return runMessagesList(cli, word, restArgs(args));
  // repair is handled by the bus commands, not by a runner here.
  if (word == "repair") return repair(cli, restArgs(args));
  return Fail("unknown messages command " + GoQuote(word));
}

Duration messagesWaitSocketTimeout(int64_t waitMs) {
  // Without a positive wait, the call uses the ordinary call timeout.
  if (waitMs <= 0) return bus::kCallTimeout;
  // The wait is clamped at 366 days before being added, so a huge --timeout-ms cannot overflow the
  // deadline. For example, a 30000 ms wait gives kCallTimeout plus 30 s.
  return bus::kCallTimeout + std::chrono::milliseconds(std::min(waitMs, kMaxWaitDeadlineMillis));
}

}  // namespace vantle::cmd
