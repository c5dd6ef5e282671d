#pragma once
// What inference needs of auto-tuning: the knobs in force for a camera, the
// collectors the detectors feed, and the loops the service runs. Every part
// may be absent; the service then uses the built-in knobs and runs nothing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "inference/detect_runner.h"

namespace fp::inference {

// The knobs of one camera; the defaults are the built-in record.
struct Tuning {
  float CocoThreshold = 0.25f;
  float PlateThreshold = 0.5f;
  float SCRFDThreshold = 0.5f;
  float StackerIoU = 0.3f;
  Duration StackerWindow = std::chrono::milliseconds(1500);
  Duration PlateWindow = std::chrono::seconds(2);
  float MotionThreshold = 25;
  float MotionMinAreaFrac = 0.0015f;
  Duration MotionStationaryWindow = std::chrono::seconds(2);
};

// Never fails and returns promptly.
class TuningProvider {
 public:
  virtual ~TuningProvider() = default;
  virtual Tuning For(std::string_view deviceID) = 0;
};

// Detection statistics per camera and detector ("coco", "plate", "face").
class StatsCollector {
 public:
  virtual ~StatsCollector() = default;
  virtual void Push(std::string_view deviceID, std::string_view detector, const DetectorSample& s) = 0;
};

// The reward of one camera over one epoch.
struct RewardEpoch {
  std::string DeviceID;
  SysTime EpochStart{};
  SysTime EpochEnd{};
  double ValidPlateRate = 0;
  double TemporalConsistency = 0;
  double UploadAcceptance = 0;
  double RecallProxy = 0;
  double CPUEfficiency = 0;
  double Reward = 0;
  bool Success = false;
  int SignalsAvailable = 0;
};

// Reward signal kinds: 0 plate validation, 1 temporal consistency,
// 2 upload accepted, 3 emitted, 4 CPU efficiency.
class RewardCollector {
 public:
  virtual ~RewardCollector() = default;
  virtual void Push(std::string_view deviceID, int kind, double value, SysTime at) = 0;
  // One epoch per camera that had signals since its previous snapshot.
  virtual std::map<std::string, RewardEpoch> Snapshot(SysTime at) = 0;
};

struct RetentionWiring {
  std::function<Result<int64_t>(const Context&, Duration age)> Trimmer;  // absent: no task
  Duration Age{};
  Duration Every{};
};

struct ServerWiring {
  std::function<Status(const Context&, Duration period)> Uploader;         // absent: no task
  std::function<Status(const Context&, Duration period)> Recommendations;  // absent: no task
  Duration UploadCadence{};  // less than 1 ns: 6 h
  Duration PollCadence{};    // less than 1 ns: 1 h
};

using RewardSnapshotPersistFunc =
    std::function<void(const Context&, const std::map<std::string, RewardEpoch>&)>;

struct TuningWiring {
  std::shared_ptr<TuningProvider> Provider;
  std::shared_ptr<StatsCollector> Collector;
  std::function<Status(const Context&)> Aggregator;  // its Run; absent: no task
  std::function<Status(const Context&)> AutoTuner;   // its Run; absent: no task
  RetentionWiring StatsRetention;                    // Age 0: 24 h, Every 0: 1 h
  std::shared_ptr<fp::inference::RewardCollector> RewardCollector;
  Duration RewardSnapshotEvery{};                    // 0: 5 min
  RewardSnapshotPersistFunc RewardSnapshotPersister;
  RetentionWiring RewardRetention;                   // Age 0: 7 days, Every 0: 24 h
  ServerWiring Server;
};

}  // namespace fp::inference
