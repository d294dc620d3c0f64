// The world of the Kestrune setup tests: the in-process fake service serving
// both library sync (a library whose Kestrune brains section holds the brain
// of yourhandle.reviewer) and the Kestrune setup endpoints (a device code
// "ABCD-1234" whose first poll is approved, a completion, telemetry), and a
// Vantle home logged in to it but not yet mirrored, with a Kestrune home
// path beside it.
#ifndef VANTLE_TESTING_KESTRUNE_SETUP_WORLD_H_
#define VANTLE_TESTING_KESTRUNE_SETUP_WORLD_H_

#include <string>
#include <vector>

#include "base/json.h"
#include "testing/fake_library_sync.h"
#include "testing/sync_home_fixture.h"

namespace vantle::testing {

// The endpoints of the Kestrune setup service.
inline constexpr char kKestruneDeviceCodesPath[] = "/auth/kestrune/local-setup/device-codes";
inline constexpr char kKestrunePollPath[] =
    "/auth/kestrune/local-setup/device-codes/ABCD-1234/poll";
inline constexpr char kKestruneCompletePath[] = "/auth/kestrune/local-setup/complete";
inline constexpr char kKestruneTelemetryPath[] = "/api/logs";

struct KestruneSetupWorld : SyncHomeScratch, SyncHome {
  KestruneSetupWorld();

  // The approved poll answer the fake gives: an agent secret of the agent
  // secret form, agent ids, the completion token and user code, the brain of
  // the library, bot_name "Reviewer", setup_generation 3, schedule_timezone
  // "Europe/Berlin".
  static SortedJSON Approved();
  // From now on every poll is answered with answer (status 200).
  void ServeApproval(const SortedJSON& answer);

  // The bodies of the requests to path, decoded, in order.
  std::vector<SortedJSON> Bodies(const std::string& path) const;
  // The telemetry events sent, each {"msg": ..., "data": {...}}, in order.
  std::vector<SortedJSON> Events() const;

  // The Kestrune home (not created).
  std::string kestrune;
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_KESTRUNE_SETUP_WORLD_H_
