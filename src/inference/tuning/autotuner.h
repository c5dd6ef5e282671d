#pragma once
// The hourly auto-tuner: for every stored camera it makes sure a tuning row
// exists, leaves locked and recently changed cameras alone, reads the newest
// statistics of each detector, classifies the scene, asks the camera's
// policy for the next knobs, records the evaluation in the history and
// stores changed knobs with their reason.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "inference/tuning/provider.h"
#include "inference/tuning/rules.h"
#include "inference/tuning/stats.h"
#include "inference/tuning/tuning.h"
#include "logging/logger.h"
#include "storage/repositories/tuning.h"

namespace fp::tuning {

// What the tuner needs of the tuning table, beyond the provider's reads.
// Get fails with the store's not-found error ("camera tuning: not found")
// for a camera without a row.
class TuningStore : public Store {
 public:
  // Writes the six knobs and the lock flag with the reason; an empty policy
  // or scene profile keeps the stored one.
  virtual Status Upsert(const Context& ctx, const StoredTuning& t, std::string_view reason) const = 0;
  virtual Status SetSceneProfile(const Context& ctx, std::string_view device_id,
                                 std::string_view profile) const = 0;
  // Creates the camera's row with the reason only when it has none; false,
  // without error, when a row exists (it is left as it is).
  virtual Result<bool> Create(const Context& ctx, const StoredTuning& t, std::string_view reason) const = 0;
  // The automatic change: the six knobs and the reason, and only while the
  // row is unlocked, in one write. False, without error, when the camera is
  // locked or has no row.
  virtual Result<bool> SetKnobsIfUnlocked(const Context& ctx, const StoredTuning& t,
                                          std::string_view reason) const = 0;
};

// One row of the tuning history (its id is 0 until it is stored).
using HistoryRow = repositories::CameraTuningHistoryRow;

class HistoryWriter {
 public:
  virtual ~HistoryWriter() = default;
  virtual Status Insert(const Context& ctx, const HistoryRow& row) const = 0;
  // Keeps only the newest `keep` rows of every camera; returns how many went.
  virtual Result<int64_t> PruneToLast(const Context& ctx, int keep) const = 0;
};

// The ids of all stored cameras.
using DeviceLister = std::function<Result<std::vector<std::string>>(const Context&)>;
// The policy of one camera, or null for the default one.
using DevicePolicyFunc = std::function<std::shared_ptr<TuningPolicy>(const Context&, const std::string&)>;

inline constexpr int HistoryPruneKeep = 30;
inline constexpr int HysteresisFreezeEvals = 2;

// Scene class from the object detector's p95 motion speed (frame widths
// per second): "unknown", "parking", "pedestrian", "avenue" or "highway".
std::string ClassifyScene(double motion_speed_p95);

// History texts.
std::string InputsJSON(const AggregatedStats& stats);
std::string SnapshotTuningJSON(const Tuning& t);
std::string JoinFired(std::vector<std::string> names);

struct AutoTunerOptions {
  const TuningStore* Store = nullptr;
  const StatsReader* Stats = nullptr;
  const HistoryWriter* History = nullptr;
  CachedProvider* Provider = nullptr;
  DeviceLister Devices;
  std::vector<Rule> Rules;
  std::shared_ptr<TuningPolicy> Policy;
  DevicePolicyFunc DevicePolicy;
  Duration Period = std::chrono::hours(1);  // positive
  std::optional<logging::Logger> Logger;
  std::shared_ptr<fp::Clock> Clock;
  Duration StatsWindow{0};  // unused
};

class AutoTuner {
 public:
  // Null when the store, statistics, history, provider or lister is missing.
  // Everything passed by pointer must outlive the tuner.
  static std::unique_ptr<AutoTuner> New(AutoTunerOptions opts);

  // Prunes the history, then evaluates every camera once per period (no
  // pass at start or at stop). Returns the context's error.
  Status Run(const Context& ctx);
  // One pass over all cameras.
  void Tick(const Context& ctx);

  std::shared_ptr<TuningPolicy> Policy() const;
  void SetPolicy(std::shared_ptr<TuningPolicy> p);

 private:
  explicit AutoTuner(AutoTunerOptions opts);
  void EvaluateDevice(const Context& ctx, const std::string& device_id);
  void EvaluateDeviceUnguarded(const Context& ctx, const std::string& device_id);
  std::optional<StoredTuning> Bootstrap(const Context& ctx, const std::string& device_id);
  AggregatedStats ReadInputs(const Context& ctx, const std::string& device_id);
  std::shared_ptr<TuningPolicy> PolicyFor(const Context& ctx, const std::string& device_id);
  bool ConsumeFreeze(const std::string& device_id);
  void StartFreeze(const std::string& device_id);

  AutoTunerOptions opts_;
  logging::Logger logger_;
  std::shared_ptr<fp::Clock> clock_;
  Duration period_;
  mutable std::mutex mu_;
  std::shared_ptr<TuningPolicy> policy_;
  std::map<std::string, int> freezes_;
};

inline std::unique_ptr<AutoTuner> NewAutoTuner(AutoTunerOptions opts) { return AutoTuner::New(std::move(opts)); }

}  // namespace fp::tuning
