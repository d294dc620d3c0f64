// The conversion of a command's timeout options to milliseconds.
#ifndef VANTLE_CMD_TIMEOUT_H_
#define VANTLE_CMD_TIMEOUT_H_

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace vantle::cmd {

// Milliseconds from a duration text and a millisecond count given as two
// options: a positive count wins; an empty text is 0; a whole decimal number is
// milliseconds; any other text a duration ("1.5s", "30m"), truncated to whole
// milliseconds. Negative values fail with "timeout must be non-negative"; a
// text that does not parse fails with the duration parser's error.
Result<int64_t> timeoutMillis(std::string_view text, int64_t millis);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_TIMEOUT_H_
