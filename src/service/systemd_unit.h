// The systemd user unit of the daemon: 16 lines, every value quoted or
// escaped for the unit file's own expansion, and the check that no value holds
// a control character.
#ifndef VANTLE_SERVICE_SYSTEMD_UNIT_H_
#define VANTLE_SERVICE_SYSTEMD_UNIT_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "service/service_config.h"

namespace vantle::service {

// text in double quotes for a unit file: " and \ get a backslash, % is
// written %% (the unit's specifier escape), a byte that is not valid UTF-8
// becomes U+FFFD. A $ is left as it is (see systemdExecArg).
std::string systemdQuoteArg(std::string_view text);

// One ExecStart= argument: systemdQuoteArg with every $ written $$, since
// systemd expands $NAME and ${NAME} on that line and reads $$ as a plain $.
std::string systemdExecArg(std::string_view text);

// A path after "append:": every % doubled, nothing quoted.
std::string systemdUnitPathValue(std::string_view path);

// "invalid systemd unit value for NAME: control characters are not allowed"
// for the first of the binary path, home, stdout path, stderr path, unit name,
// unit path and each program argument ("program argument N", from 0) that
// holds a control character.
Status validateSystemdServiceConfig(const systemdServiceConfig& cfg);

// The unit text of cfg: [Unit], [Service] with ExecStart= of the program
// arguments, Restart=always, Environment=VANTLE_HOME and the two append: log
// outputs, and [Install] into default.target. Each line ends in a line feed.
std::string buildSystemdUnit(const systemdServiceConfig& cfg);

}  // namespace vantle::service

#endif  // VANTLE_SERVICE_SYSTEMD_UNIT_H_
