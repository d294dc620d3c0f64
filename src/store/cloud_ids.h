// Forms of the ids the notification service hands out.
#ifndef VANTLE_STORE_CLOUD_IDS_H_
#define VANTLE_STORE_CLOUD_IDS_H_

#include <string_view>

namespace vantle::bus {

// True when id has the form of a cloud id of kind: "claim" (claimIDPattern)
// or "notification" (notificationIDPattern). Any other kind is false.
bool isSafeCloudID(std::string_view kind, std::string_view id);

}  // namespace vantle::bus

#endif  // VANTLE_STORE_CLOUD_IDS_H_
