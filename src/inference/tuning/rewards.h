#pragma once
// Per-camera reward epochs for the bandit. Detector workers and the motion
// gate push small signals; a periodic snapshot turns each camera's counters
// into one epoch (five rates, their weighted mean as the reward, a success
// flag) and starts the next one.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "inference/tuning/tuning.h"
#include "logging/logger.h"

namespace fp::tuning {

enum RewardSignalKind : int {
  SignalPlateValidation = 0,
  SignalTemporalConsistency = 1,
  SignalUploadAccepted = 2,
  SignalEmitted = 3,
  SignalCPUEfficiency = 4,
};

struct RewardSignal {
  std::string DeviceID;
  int Kind = SignalPlateValidation;
  double Value = 0;
  SysTime At{};  // zero means now
};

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
  std::set<std::string> SignalsAvailable;
};

// The counters of one camera since its last snapshot.
struct RewardBucket {
  int64_t plateValid = 0, plateTotal = 0;
  int64_t tempPos = 0, tempTotal = 0;
  int64_t uploadOk = 0, uploadTotal = 0;
  int64_t emittedCount = 0;
  int64_t cpuPos = 0, cpuTotal = 0;
  SysTime firstAt{};
};

// An epoch at or above this reward counts as a success.
inline constexpr double kRewardSuccessThreshold = 0.7;

RewardEpoch ComputeEpoch(const std::string& device_id, const RewardBucket& b, SysTime start, SysTime end,
                         double expected_rate);

// The epoch's sub-signals as stored with its reward record: four rates (the
// CPU rate takes part in the reward but is not recorded) and
// "signals_available", the sorted names of the signals that took part; keys
// sorted.
std::string SubSignalsJSON(const RewardEpoch& e);

class RewardCollector {
 public:
  explicit RewardCollector(std::shared_ptr<Clock> clock = nullptr);

  // Counts one signal; safe from any thread, constant work under the lock.
  void Push(const RewardSignal& s);
  // Closes the epoch of every camera with counted signals and starts anew.
  // A zero now means the clock's time.
  std::map<std::string, RewardEpoch> Snapshot(SysTime now = {});

  double ExpectedRate(const std::string& device_id) const;
  std::vector<std::string> SortedDeviceIDs() const;

 private:
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, RewardBucket> per_device_;
  std::unordered_map<std::string, double> expected_rate_;
  std::unordered_map<std::string, SysTime> last_snapshot_;
};

std::shared_ptr<RewardCollector> NewRewardCollector(std::shared_ptr<Clock> clock = nullptr);

// The nine knobs in arm units: 32-bit knobs widened to double, windows in
// whole milliseconds.
std::map<std::string, double> SnapshotKnobs(const Tuning& t);
// The same as the JSON object stored with a reward record (keys sorted).
std::string SnapshotKnobsJSON(const Tuning& t);

class BanditRewardStore;

// Called with every non-empty snapshot.
using RewardSnapshotPersister = std::function<void(const Context&, const std::map<std::string, RewardEpoch>&)>;

// The persister of the agent: one reward record per epoch with the knobs of
// the local (cached) tuning in force; an insert failure is logged and the
// other epochs are still written. The provider and store must outlive it.
RewardSnapshotPersister NewRewardPersister(const Provider& local, std::shared_ptr<BanditRewardStore> store,
                                           logging::Logger logger);

// The agent's reward periods: a snapshot every 5 minutes, and once a day
// the trim of the epochs older than a week.
inline constexpr Duration kRewardSnapshotEvery = std::chrono::minutes(5);
inline constexpr Duration kRewardRetentionEvery = std::chrono::hours(24);
inline constexpr Duration kRewardRetentionAge = std::chrono::hours(24 * 7);

// The snapshot task: every `every` (positive) a snapshot
// at the tick's time, handed to the persister when not empty. No snapshot at
// start or at stop. Returns when the context ends.
void RunRewardSnapshots(const Context& ctx, RewardCollector& collector, const RewardSnapshotPersister& persist,
                        Duration every, std::shared_ptr<Clock> clock = nullptr);

// A periodic trim of an auto-tuning table: every `every` deletes the rows
// older than `age`; a failure is logged as a warning with `message`. No trim
// at start. Returns when the context ends.
using RewardTrimmer = std::function<Result<int64_t>(const Context&, Duration)>;
void RunRetention(const Context& ctx, const RewardTrimmer& trim, Duration every, Duration age,
                  std::string_view message, logging::Logger logger, std::shared_ptr<Clock> clock = nullptr);

// The reward retention task: every `every` deletes the epochs older than
// `age` (both positive).
void RunRewardRetention(const Context& ctx, const RewardTrimmer& trim, Duration every, Duration age,
                        logging::Logger logger, std::shared_ptr<Clock> clock = nullptr);

}  // namespace fp::tuning
