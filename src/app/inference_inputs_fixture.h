#pragma once
// The inference inputs of the wiring tests: every repository over one store
// on the given clock (the system clock when absent), nothing throttled, blob
// writes allowed, no chaos. The audits, the tuning parts, the exchange and
// the tuning clock are the test's to set.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "app/wire_inference.h"

namespace fp::app {

inline InferenceInputs StoreInferenceInputs(config::StartupSettings settings, std::string data_dir, storage::DB db,
                                            std::shared_ptr<Clock> clock = nullptr) {
  return InferenceInputs{
      .Settings = std::move(settings),
      .DataDir = std::move(data_dir),
      .DB = db,
      .Devices = repositories::NewDevices(db),
      .Events = repositories::NewEvents(db, clock),
      .Entities = repositories::NewEntities(db),
      .Masks = repositories::NewCameraMask(db),
      .Suggestions = repositories::NewCameraMaskSuggestions(db),
      .CameraHealth = repositories::NewCameraHealth(db),
      .TuningHistory = repositories::NewCameraTuningHistory(db, clock),
      .BanditPosteriors = repositories::NewCameraBanditPosteriors(db, clock),
      .BanditRewards = repositories::NewCameraBanditRewards(db, clock),
      .TuningServer = repositories::NewCameraTuningServer(db),
      .Audit = {},
      .DirectAudit = {},
      .Provider = {},
      .Stats = {},
      .Rewards = {},
      .TuningStore = {},
      .StatsStore = std::make_shared<tuning::CameraStatsAdapter>(repositories::NewCameraStats(db, clock)),
      .RewardsWriter = nullptr,
      .CapacityThrottled = [] { return false; },
      .BlobWritesAllowed = [] { return true; },
      .Chaos = nullptr,
      .DedupSkipped = std::make_shared<std::atomic<int64_t>>(0),
      .FPSMultiplier = [] { return 1.0; },
      .ObservedFPS = [](std::string_view) { return 0.0; },
      .Exchange = {},
      .TuningClock = nullptr,
      .CrashedModels = {},
  };
}

}  // namespace fp::app
