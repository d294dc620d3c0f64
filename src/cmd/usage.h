// The top-level usage text of the vantle executable.
#ifndef VANTLE_CMD_USAGE_H_
#define VANTLE_CMD_USAGE_H_

#include <string>

namespace vantle::cmd {

// The usage text: 61 lines joined by line feeds, without a trailing line feed.
const std::string& cliUsage();

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_USAGE_H_
