#include "sync/full_pass.h"

#include "base/json.h"

namespace vantle::sync {

OrderedJSON onceResultJSON(const OnceResult& result) {
  OrderedJSON out = OrderedJSON::object();
  out["root"] = result.Root;
  out["snapshotId"] = result.SnapshotID;
  out["scopeLabel"] = result.ScopeLabel;
  out["documentsWritten"] = result.DocumentsWritten;
  out["documentsRemoved"] = result.DocumentsRemoved;
  out["recoveriesPreserved"] = result.RecoveriesPreserved;
  if (result.UnsupportedSections.empty()) {
    out["unsupportedSections"] = nullptr;
  } else {
    out["unsupportedSections"] = result.UnsupportedSections;
  }
  return out;
}

Result<OnceResult> Once(const Context&, const SyncOptions&) {
  // The pass needs the projection writer, which this build does not have yet.
  return Fail("sync once is not available in this build");
}

}  // namespace vantle::sync
