// The service base URL of `vantle kestrune setup`, and the rule it must meet
// before anything is sent to it: the agent secret and the completion token
// travel over it, so plain http is allowed to loopback hosts only, as the
// program's HTTP transport itself decides.
#ifndef VANTLE_CMD_KESTRUNE_KESTRUNE_SETUP_BASE_URL_H_
#define VANTLE_CMD_KESTRUNE_KESTRUNE_SETUP_BASE_URL_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "net/network_settings.h"

namespace vantle::cmd {

// The first non-empty of flag, syncBaseURL and the built-in service base URL,
// with every trailing "/" removed; the built-in one when nothing remains.
std::string kestruneSetupBaseURL(std::string_view flag, std::string_view syncBaseURL);

// Nothing when the transport would send to baseURL under settings (https, or
// http to a host that is or resolves only to loopback addresses); otherwise
// "Kestrune setup base URL %q is not allowed: " and the transport's refusal
// ("plain http is only allowed to loopback addresses", "invalid url", ...).
Status checkKestruneSetupBaseURL(const NetworkSettings& settings, std::string_view baseURL);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_KESTRUNE_KESTRUNE_SETUP_BASE_URL_H_
