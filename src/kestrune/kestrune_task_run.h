// The run a Kestrune task message (kind kKestruneTaskKind of
// cloud/stale_kestrune_task.h) stands for: its refs read as texts, and the
// run id a cloud notification carried into them.
#ifndef VANTLE_KESTRUNE_KESTRUNE_TASK_RUN_H_
#define VANTLE_KESTRUNE_KESTRUNE_TASK_RUN_H_

#include <string>
#include <string_view>

#include "store/message.h"

namespace vantle::bus {

// The ref key of message as text with surrounding white space removed: a text
// value as it is, a number or true/false in its JSON form, an array or object
// encoded as JSON; a missing key or a null value gives "".
std::string kestruneMessageRefString(std::string_view key, const MessageEnvelope& message);

// The run id of a task message: its "run_id" ref, else its "task_id" ref; ""
// when it carries neither.
std::string kestruneRunIDFromMessage(const MessageEnvelope& message);

}  // namespace vantle::bus

#endif  // VANTLE_KESTRUNE_KESTRUNE_TASK_RUN_H_
