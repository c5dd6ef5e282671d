#pragma once
// The console's status document assembled from the sources the start-up
// hands in, afresh on every call. A source that is absent or fails leaves
// its member at its "not known" value: the page shows what can be read.
#include <functional>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "domain/records.h"
#include "httpserver/server.h"

namespace fp::httpserver {

struct StatusSources {
  // The enrolled identity; "registered" only when one is stored.
  std::function<Result<std::optional<domain::EdgeServer>>(const Context&)> Identity{};
  std::function<bool()> Online{};
  std::function<bool()> Revoked{};
  std::function<bool()> Paused{};
  // The last successful pass of the devices loop (zero: never).
  std::function<Result<SysTime>(const Context&)> LastSyncAt{};
  std::function<Result<int64_t>(const Context&)> DevicesCount{};
  // The storage watch's status; absent before its first sample.
  std::function<std::optional<std::string>()> StorageStatus{};
  // The other subsystems' records in their own JSON forms.
  std::function<nlohmann::ordered_json()> Cameras{};
  std::function<nlohmann::ordered_json()> Upload{};
  std::function<nlohmann::ordered_json()> Inference{};
  std::function<nlohmann::ordered_json()> Telemetry{};
  std::function<nlohmann::ordered_json()> Update{};
  std::function<float()> FrameWidthMeters{};
};

StatusDocument AssembleStatus(const StatusSources& src, const Context& ctx);


}  // namespace fp::httpserver
