/*
 * Asks the sources one after another and fills a fresh document, keeping no state between calls. A
 * failed Result from one source does not keep the later ones from being asked.
 */
#include "httpserver/status.h"

#include <nlohmann/json.hpp>

namespace fp::httpserver {

StatusDocument AssembleStatus(const StatusSources& src, const Context& ctx) {
  StatusDocument s;
  if (src.Identity) {
    // Two checks: the read succeeded, and it found an identity. A failed read therefore looks the
    // same as not enrolled.
    if (auto id = src.Identity(ctx); id && *id) {
      s.Registered = true;
      s.Name = (*id)->Name;
      s.EdgeServerID = (*id)->EdgeServerID;
    }
  }
  s.Online = src.Online && src.Online();
  s.Revoked = src.Revoked && src.Revoked();
  s.Paused = src.Paused && src.Paused();
  if (src.LastSyncAt) {
    if (auto at = src.LastSyncAt(ctx)) s.LastSyncAt = *at;
  }
  if (src.DevicesCount) {
    if (auto n = src.DevicesCount(ctx)) s.DevicesCount = *n;
  }
  if (src.StorageStatus) {
    if (auto st = src.StorageStatus()) s.StorageStatus = std::move(*st);
  }
  if (src.Cameras) s.Cameras = src.Cameras();
  if (src.Upload) s.Upload = src.Upload();
  if (src.Inference) s.Inference = src.Inference();
  if (src.Telemetry) s.Telemetry = src.Telemetry();
  if (src.Update) s.Update = src.Update();
  if (src.FrameWidthMeters) s.FrameWidthMeters = src.FrameWidthMeters();
  return s;
}

}  // namespace fp::httpserver
