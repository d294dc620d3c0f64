// What built this program and for which system: the operating system and
// processor names the service expects ("linux", "darwin"; "amd64", "arm64")
// and the compiler's name and version.
#ifndef VANTLE_SERVICE_BUILD_PLATFORM_H_
#define VANTLE_SERVICE_BUILD_PLATFORM_H_

#include <string>
#include <string_view>

namespace vantle::service {

// The operating system the program was built for: "linux" or "darwin".
std::string_view BuildOS();
// The processor architecture it was built for: "amd64", "arm64", "386",
// "arm", or "unknown".
std::string_view BuildArch();
// The compiler that built it, as "gcc 12.2.0" or "clang 16.0.6".
std::string ToolchainVersion();

}  // namespace vantle::service

#endif  // VANTLE_SERVICE_BUILD_PLATFORM_H_
