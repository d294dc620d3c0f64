// The one file compiled with the build settings as macros (see CMakeLists.txt).
#include "base/build_settings.h"

namespace vantle {

constinit const std::string_view kProgramVersion = VANTLE_VERSION;
constinit const std::string_view kDefaultBaseURL = VANTLE_DEFAULT_BASE_URL;
constinit const std::string_view kAgentSecretPrefix = VANTLE_AGENT_SECRET_PREFIX;
constinit const std::string_view kCredentialTokenPrefix = VANTLE_CREDENTIAL_TOKEN_PREFIX;
constinit const std::string_view kLibrarySyncKeyTag = VANTLE_LIBRARY_SYNC_KEY_TAG;
constinit const std::string_view kServiceLabelPrefix = VANTLE_SERVICE_LABEL_PREFIX;

}  // namespace vantle
