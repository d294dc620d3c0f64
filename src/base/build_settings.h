// Values fixed into the executable at build time (CMake cache settings). They
// are compiled into build_settings.cc alone, so changing one rebuilds one file.
#ifndef VANTLE_BASE_BUILD_SETTINGS_H_
#define VANTLE_BASE_BUILD_SETTINGS_H_

#include <string_view>

namespace vantle {

// The program version.
extern const std::string_view kProgramVersion;
// The service endpoint used when neither VANTLE_BASE_URL nor a profile names one.
extern const std::string_view kDefaultBaseURL;
// The prefix of the service's agent secrets.
extern const std::string_view kAgentSecretPrefix;
// The prefix of the service's second credential token.
extern const std::string_view kCredentialTokenPrefix;
// The six-character scheme tag that begins every scoped library sync key
// ("TAG.<agentId>.<keyId>.<secret>").
extern const std::string_view kLibrarySyncKeyTag;
// The reverse-domain prefix of the daemon's launchd label and systemd unit
// name ("PREFIX.<12 hex digits>").
extern const std::string_view kServiceLabelPrefix;

}  // namespace vantle

#endif  // VANTLE_BASE_BUILD_SETTINGS_H_
