// Values fixed into the executable at build time (CMake cache settings).
#ifndef VANTLE_BASE_BUILD_SETTINGS_H_
#define VANTLE_BASE_BUILD_SETTINGS_H_

#include <string_view>

namespace vantle {

// The program version.
inline constexpr std::string_view kProgramVersion = VANTLE_VERSION;
// The service endpoint used when neither VANTLE_BASE_URL nor a profile names one.
inline constexpr std::string_view kDefaultBaseURL = VANTLE_DEFAULT_BASE_URL;

}  // namespace vantle

#endif  // VANTLE_BASE_BUILD_SETTINGS_H_
