/*
 * Turns counted detection signals into scored epochs per camera and runs the periodic jobs around
 * them. Push adds each signal to the camera's bucket; Snapshot passes each bucket with counts
 * through ComputeEpoch, then clears the buckets, while the learned emission rate and last snapshot
 * time of each camera survive into the next epoch. One mutex guards all three maps.
 * RunRewardSnapshots drives this on a ticker and hands the epochs to a persister, which stores
 * each as a record with the knobs in force, and RunRetention trims old rows on its own ticker.
 */
#include "inference/tuning/rewards.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "inference/tuning/bandit.h"

namespace fp::tuning {
namespace {

// Returns 0 for an empty count instead of dividing by zero, so a 0 alone can't tell "no data" from
// "all failed"; ComputeEpoch tracks availability separately for that reason.
double Rate(int64_t pos, int64_t total) {
  if (total < 1) return 0;
  return static_cast<double>(pos) / static_cast<double>(total);
}

double Minutes(SysTime start, SysTime end) {
  return std::chrono::duration<double, std::ratio<60>>(end - start).count();
}

}  // namespace

RewardEpoch ComputeEpoch(const std::string& device_id, const RewardBucket& b, SysTime start, SysTime end,
                         double expected_rate) {
  RewardEpoch e;
  e.DeviceID = device_id;
  e.EpochStart = start;
  e.EpochEnd = end;
  e.ValidPlateRate = Rate(b.plateValid, b.plateTotal);
  e.TemporalConsistency = Rate(b.tempPos, b.tempTotal);
  e.UploadAcceptance = Rate(b.uploadOk, b.uploadTotal);
  e.CPUEfficiency = Rate(b.cpuPos, b.cpuTotal);

  // Recall takes part once there is something to compare: emissions now, or a learned rate. A
  // camera that used to emit and now emits nothing therefore scores 0 here, while a first epoch
  // with emissions but no learned rate, or one of zero length, keeps the neutral 1.
  const bool recall_available = b.emittedCount > 0 || expected_rate > 0;
  e.RecallProxy = 1;
  const double minutes = Minutes(start, end);
  if (recall_available && minutes > 0 && expected_rate > 0) {
    // With 5 emissions in 5 minutes and an expected 2 per minute, this gives 1 / 2 = 0.5; emitting
    // faster than expected is capped at 1.
    e.RecallProxy = std::clamp((static_cast<double>(b.emittedCount) / minutes) / expected_rate, 0.0, 1.0);
  }

  struct Entry {
    const char* name;
    double value;
    double weight;
    bool available;
  };
  // The weights add up to 1.2, not 1, which is harmless because the loop below divides by the sum
  // of the available ones.
  const Entry entries[] = {
      {"valid_plate", e.ValidPlateRate, 0.3, b.plateTotal > 0},
      {"temporal_consistency", e.TemporalConsistency, 0.25, b.tempTotal > 0},
      {"upload_acceptance", e.UploadAcceptance, 0.25, b.uploadTotal > 0},
      {"recall_proxy", e.RecallProxy, 0.2, recall_available},
      {"cpu_efficiency", e.CPUEfficiency, 0.2, b.cpuTotal > 0},
  };
  // Missing signals are left out rather than counted as 0. With a plate rate of 0.5 and a CPU rate
  // of 0.8, w is 0.5 and the reward is 0.6 * 0.5 + 0.4 * 0.8 = 0.62, short of success. With no
  // signal at all the reward stays 0 and Success false.
  double w = 0;
  for (const auto& en : entries) {
    if (!en.available) continue;
    e.SignalsAvailable.insert(en.name);
    w += en.weight;
  }
  if (w > 0) {
    double sum = 0;
    for (const auto& en : entries) {
      if (en.available) sum += (en.weight / w) * en.value;
    }
    e.Reward = sum;
    e.Success = e.Reward >= kRewardSuccessThreshold;
  }
  return e;
}

std::string SubSignalsJSON(const RewardEpoch& e) {
  nlohmann::json j = nlohmann::json::object();
  j["valid_plate"] = e.ValidPlateRate;
  j["temporal_consistency"] = e.TemporalConsistency;
  j["upload_acceptance"] = e.UploadAcceptance;
  j["recall_proxy"] = e.RecallProxy;
  // A rate of 0 reads the same whether nothing or everything failed; the
  // names of the signals that took part tell the two apart for readers such
  // as the statistics upload.
  j["signals_available"] = e.SignalsAvailable;
  return j.dump();
}

RewardCollector::RewardCollector(std::shared_ptr<Clock> clock) : clock_(OrSystem(std::move(clock))) {}

void RewardCollector::Push(const RewardSignal& s) {
  if (s.DeviceID.empty()) return;
  const SysTime at = s.At == SysTime{} ? clock_->Now() : s.At;
  const bool pos = s.Value >= 0.5;
  std::lock_guard lock(mu_);
  auto [it, created] = per_device_.try_emplace(s.DeviceID);
  RewardBucket& b = it->second;
  // The epoch starts at the first signal pushed, which need not be the earliest by timestamp. An
  // unknown kind gets this far too, creating a bucket that counts nothing.
  if (created || b.firstAt == SysTime{}) b.firstAt = at;
  switch (s.Kind) {
    case SignalPlateValidation:
      ++b.plateTotal;
      if (pos) ++b.plateValid;
      break;
    case SignalTemporalConsistency:
      ++b.tempTotal;
      if (pos) ++b.tempPos;
      break;
    case SignalUploadAccepted:
      ++b.uploadTotal;
      if (pos) ++b.uploadOk;
      break;
    case SignalEmitted:
      ++b.emittedCount;
      break;
    case SignalCPUEfficiency:
      ++b.cpuTotal;
      if (pos) ++b.cpuPos;
      break;
    default:
      break;
  }
}

std::map<std::string, RewardEpoch> RewardCollector::Snapshot(SysTime now) {
  if (now == SysTime{}) now = clock_->Now();
  std::map<std::string, RewardEpoch> out;
  std::lock_guard lock(mu_);
  // Skipped cameras keep their old last_snapshot_ entry, so the next epoch with signals also
  // covers the quiet time before it and its rate is averaged over the whole span.
  for (const auto& [id, b] : per_device_) {
    if (b.plateTotal <= 0 && b.tempTotal <= 0 && b.uploadTotal <= 0 && b.emittedCount <= 0 && b.cpuTotal <= 0) {
      continue;
    }
    SysTime start = now;
    if (auto ls = last_snapshot_.find(id); ls != last_snapshot_.end()) {
      start = ls->second;
    } else if (b.firstAt != SysTime{}) {
      start = b.firstAt;
    }
    // A new entry starts at 0, which means "not learned yet". The epoch is scored against the old
    // rate before the update below, otherwise it would partly be measured against itself.
    double& expected = expected_rate_[id];
    out.emplace(id, ComputeEpoch(id, b, start, now, expected));
    const double m = Minutes(start, now);
    if (m > 0) {
      const double observed = static_cast<double>(b.emittedCount) / m;
      // The first observed rate is taken as is, later ones are blended in: 2 per minute followed
      // by 1 gives 0.7 * 2 + 0.3 * 1 = 1.7.
      expected = expected > 0 ? 0.7 * expected + 0.3 * observed : observed;
    }
    last_snapshot_[id] = now;
  }
  per_device_.clear();
  return out;
}

double RewardCollector::ExpectedRate(const std::string& device_id) const {
  std::lock_guard lock(mu_);
  auto it = expected_rate_.find(device_id);
  return it == expected_rate_.end() ? 0 : it->second;
}

std::vector<std::string> RewardCollector::SortedDeviceIDs() const {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    ids.reserve(per_device_.size());
    for (const auto& [id, b] : per_device_) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::shared_ptr<RewardCollector> NewRewardCollector(std::shared_ptr<Clock> clock) {
  return std::make_shared<RewardCollector>(std::move(clock));
}

std::map<std::string, double> SnapshotKnobs(const Tuning& t) {
  std::map<std::string, double> out;
  for (const auto& k : AllKnobs()) out[k] = CurrentArm(t, k);
  return out;
}

std::string SnapshotKnobsJSON(const Tuning& t) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : SnapshotKnobs(t)) j[k] = v;
  return j.dump();
}

RewardSnapshotPersister NewRewardPersister(const Provider& local, std::shared_ptr<BanditRewardStore> store,
                                           logging::Logger logger) {
  // The provider is captured by reference, the store by shared ownership. Knobs are read when the
  // epoch is persisted, so a change made during the epoch shows up as its final values. A null
  // store turns the persister into a no-op.
  return [&local, store = std::move(store), logger = std::move(logger)](
             const Context& ctx, const std::map<std::string, RewardEpoch>& epochs) {
    if (!store) return;
    for (const auto& [id, e] : epochs) {
      BanditRewardRecord rec;
      rec.DeviceID = id;
      rec.EpochStart = e.EpochStart;
      rec.EpochEnd = e.EpochEnd;
      rec.KnobValuesJSON = SnapshotKnobsJSON(local.For(id));
      rec.Reward = e.Reward;
      rec.SubSignalsJSON = SubSignalsJSON(e);
      rec.Success = e.Success;
      if (auto r = store->Insert(ctx, rec); !r) {
        logger.Warn("bandit reward insert failed", {{"device", id}, {"error", r.error()}});
      }
    }
  };
}

void RunRewardSnapshots(const Context& ctx, RewardCollector& collector, const RewardSnapshotPersister& persist,
                        Duration every, std::shared_ptr<Clock> clock) {
  clock = OrSystem(std::move(clock));
  Ticker ticker(clock, every);
  while (ticker.Wait(ctx)) {
    // Snapshot empties the buckets even when no persister is set, so those epochs are dropped.
    // Signals pushed after the last tick stay in the collector when the context ends.
    auto epochs = collector.Snapshot(clock->Now());
    if (!epochs.empty() && persist) persist(ctx, epochs);
  }
}

void RunRetention(const Context& ctx, const RewardTrimmer& trim, Duration every, Duration age,
                  std::string_view message, logging::Logger logger, std::shared_ptr<Clock> clock) {
  Ticker ticker(OrSystem(std::move(clock)), every);
  while (ticker.Wait(ctx)) {
    // A missing trimmer skips the work but keeps the loop waiting, so the task still ends only
    // with its context.
    if (!trim) continue;
    if (auto r = trim(ctx, age); !r) logger.Warn(std::string(message), {{"error", r.error()}});
  }
}

void RunRewardRetention(const Context& ctx, const RewardTrimmer& trim, Duration every, Duration age,
                        logging::Logger logger, std::shared_ptr<Clock> clock) {
  RunRetention(ctx, trim, every, age, "camera_bandit_rewards trim failed", std::move(logger), std::move(clock));
}

}  // namespace fp::tuning
