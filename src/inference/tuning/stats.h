#pragma once
// Detection statistics: the detector workers push one Sample per detection
// into a bounded in-memory list per (camera, detector); the Aggregator
// drains every list each period, summarises it and writes one StatsBucket
// per list to the observation statistics table.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "logging/logger.h"
#include "storage/repositories/camera_stats.h"

namespace fp::tuning {

inline constexpr std::string_view kDetectorCoco = "coco";
inline constexpr std::string_view kDetectorPlate = "plate";
inline constexpr std::string_view kDetectorFace = "face";

// Samples kept per (camera, detector) list by the agent's collector.
inline constexpr int kStatsSampleLimit = 2000;
inline constexpr Duration kDefaultAggregatePeriod = std::chrono::minutes(5);

struct Sample {
  SysTime At{};  // zero: stamped with the current time by Push
  float Score = 0;
  bool Invalid = false;
  bool Dedup = false;
  float MotionIoU = -1;  // negative: unknown
  float Speed = 0;       // frame widths per second; 0 or less: unknown
};

struct BucketKey {
  std::string DeviceID;
  std::string Detector;
  bool operator==(const BucketKey&) const = default;
};

// One summary of a (camera, detector) list: the stored statistics row
// itself (its id is 0 until it is stored).
using StatsBucket = repositories::CameraStatsRow;

class StatsWriter {
 public:
  virtual ~StatsWriter() = default;
  virtual Result<int64_t> Insert(const Context& ctx, const StatsBucket& bucket) const = 0;
};

class StatsReader {
 public:
  virtual ~StatsReader() = default;
  // The buckets of the camera and detector observed within the window before
  // now (1 hour when 0 or less), newest first, at most limit of them (all
  // when limit is 0 or less).
  virtual Result<std::vector<StatsBucket>> Recent(const Context& ctx, std::string_view device_id,
                                                  std::string_view detector, Duration window,
                                                  int limit) const = 0;
};

// The same read, under the name the server-aware provider uses for it.
using SparsenessChecker = StatsReader;

// A camera's observed frames per second; 0 when unknown.
using FPSProvider = std::function<double(std::string_view device_id)>;

class StatsCollector {
 public:
  // limit: the most samples kept per list (positive; 1 when less).
  explicit StatsCollector(int limit, std::shared_ptr<Clock> clock = nullptr);

  // Records one sample; the oldest one of a full list is dropped. An empty
  // camera id or detector name is ignored.
  void Push(std::string_view device_id, std::string_view detector, Sample sample);
  // Removes and returns the list (empty when there is none).
  std::vector<Sample> Drain(std::string_view device_id, std::string_view detector);
  // Every (camera, detector) currently holding samples, in no order.
  std::vector<BucketKey> Snapshot() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  template <typename V>
  using Map = std::unordered_map<std::string, V, Hash, std::equal_to<>>;

  // A ring of at most max_ samples; head_ is the oldest once full.
  struct List {
    std::vector<Sample> ring;
    size_t head = 0;
  };

  const size_t max_;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  Map<Map<List>> buckets_;
};

inline std::unique_ptr<StatsCollector> NewStatsCollector(int limit, std::shared_ptr<Clock> clock = nullptr) {
  return std::make_unique<StatsCollector>(limit, std::move(clock));
}

// The list's count, score percentiles, rates and motion percentiles; the
// camera, detector, time and frame rate are left for the caller. Nothing
// for an empty list.
std::optional<StatsBucket> Summarise(const std::vector<Sample>& samples);

struct AggregatorOptions {
  StatsCollector* Collector = nullptr;          // required; must outlive the aggregator
  const StatsWriter* Writer = nullptr;          // required; must outlive the aggregator
  // The last pass at shutdown writes through this one (Writer when absent):
  // a writer that is itself draining by then must not be handed the rows.
  const StatsWriter* FinalWriter = nullptr;
  Duration Period = kDefaultAggregatePeriod;    // positive
  FPSProvider FPS{};                            // optional
  std::optional<logging::Logger> Logger{};      // the process logger when absent
  std::shared_ptr<::fp::Clock> Clock{};         // the system clock when absent
};

class Aggregator {
 public:
  // Nothing when Collector or Writer is missing.
  static std::unique_ptr<Aggregator> New(AggregatorOptions opts);

  // One pass every period (none at start); when the context ends, a last
  // pass writes the samples of the unfinished period. Returns the context's
  // error.
  Status Run(const Context& ctx);
  // One aggregation pass.
  void Tick(const Context& ctx) { Pass(ctx, *writer_); }

  Duration Period() const { return period_; }

 private:
  explicit Aggregator(AggregatorOptions opts);
  void Pass(const Context& ctx, const StatsWriter& writer);
  StatsCollector* collector_;
  const StatsWriter* writer_;
  const StatsWriter* final_writer_;
  Duration period_;
  FPSProvider fps_;
  logging::Logger log_;
  std::shared_ptr<::fp::Clock> clock_;
};

inline std::unique_ptr<Aggregator> NewAggregator(AggregatorOptions opts) { return Aggregator::New(std::move(opts)); }

}  // namespace fp::tuning
