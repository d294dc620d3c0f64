// The `vantle messages` commands: send, wait, receive, renew, ack, release,
// list and sent, each one request to the running daemon whose whole reply is
// printed. Each function takes the arguments after its command words.
#ifndef VANTLE_CMD_MESSAGE_COMMANDS_H_
#define VANTLE_CMD_MESSAGE_COMMANDS_H_

#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "cmd/command_env.h"

namespace vantle::cmd {

// The largest message body accepted from --body-file, in bytes.
inline constexpr size_t kMaxMessageBodyBytes = 1'000'000;

// The `messages` group: routes send, wait, receive, renew, ack, release, list,
// sent and repair; no word fails with the usage text, any other word with
// "unknown messages command %q".
Status runMessages(CommandEnv& cli, const std::vector<std::string>& args);

// The socket deadline of `messages wait` for a wait timeout in milliseconds:
// 10 s when it is 0, else the timeout plus 10 s (bounded so it cannot overflow).
Duration messagesWaitSocketTimeout(int64_t waitMs);

// The message id of a command taking one: --message-id when given, else the
// one positional. command ("messages ack") names the command in the errors
// "<command> accepts at most one positional message id" and "<command>
// requires a message id".
Result<std::string> messageIDArg(std::string messageID, std::vector<std::string> positionals,
                                 std::string_view command);

// The body of `messages send`: --body, else the file of --body-file ("-" reads
// stdinFd) of at most kMaxMessageBodyBytes, else the positionals joined with
// spaces. An empty body text counts as not given.
Result<std::string> readMessageBody(std::string_view body, std::string_view bodyFile,
                                    const std::vector<std::string>& positionals,
                                    int stdinFd = STDIN_FILENO);

// The --ref values (already trimmed and non-empty) as an object of strings:
// each value splits at its first "="; a later key replaces an earlier one.
// "invalid --ref %q" for a value without "=" or with an empty key.
Result<SortedJSON> parseRefs(const std::vector<std::string>& refs);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_MESSAGE_COMMANDS_H_
