// The label of the daemon's per-user service: one per Vantle home, named after
// the canonical form of the home's path, the same for launchd and systemd.
#ifndef VANTLE_SERVICE_SERVICE_LABEL_H_
#define VANTLE_SERVICE_SERVICE_LABEL_H_

#include <string>
#include <string_view>

namespace vantle::service {

// The canonical form of path: cleaned, with every symbolic link resolved.
// When the path does not exist (yet), its nearest ancestor that resolves is
// resolved and the rest joined to it unchanged; when nothing resolves, the
// cleaned path. Never fails.
std::string canonicalLaunchdHome(std::string_view path);

// The build's reverse-domain prefix, ".", and the first 12 lower-case hex
// digits of the SHA-256 of canonicalLaunchdHome(home). Two paths naming one
// directory get one label.
std::string launchdLabelForHome(std::string_view home);

}  // namespace vantle::service

#endif  // VANTLE_SERVICE_SERVICE_LABEL_H_
