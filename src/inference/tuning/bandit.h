#pragma once
// Thompson-sampling bandit over the nine knobs: every knob takes one of a
// fixed ladder of arms, and every (camera, knob, arm) carries a Beta
// posterior of the chance that an epoch run with that arm succeeds. Each
// evaluation feeds the newest reward into the posteriors of the arms in
// force, then draws the next arm of every knob, with a jump cap, a freeze on
// a knob that just moved, a rule-policy fallback during warm-up, and a reset
// to the defaults when recent rewards are uniformly bad.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "inference/tuning/rules.h"
#include "inference/tuning/tuning.h"
#include "logging/logger.h"
#include "storage/repositories/bandit.h"

namespace fp::tuning {

// ---- random source ----

// Uniform and standard normal draws; injectable so choices are testable.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual double Uniform() = 0;  // [0, 1)
  virtual double Normal() = 0;   // standard normal
};

// PCG-DXSM with 128 bits of state.
class PCG final : public RandomSource {
 public:
  PCG(uint64_t hi, uint64_t lo) : hi_(hi), lo_(lo) {}
  uint64_t Uint64();
  double Uniform() override;
  double Normal() override;

 private:
  uint64_t hi_;
  uint64_t lo_;
};

inline constexpr uint64_t kBanditSeedHi = 0xDEADBEEF;
inline constexpr uint64_t kBanditSeedLo = 0xFACECAFE;

// One draw from Gamma(shape, 1); 0 for a shape of 0 or less.
double SampleGamma(RandomSource& rng, double shape);

// ---- knobs and arms ----

// The knobs and their arm tables are the rows of kKnobs (tuning.h).

// The nine knob keys in the fixed order every loop visits them.
const std::vector<std::string>& AllKnobs();

// A knob's arm table, ascending; empty for an unknown key.
std::span<const double> ArmsFor(std::string_view knob);
// The knob's value in arm units: 32-bit knobs widened, windows in whole ms.
double CurrentArm(const Tuning& t, std::string_view knob);
// Sets the knob from an arm value (nearest float, or whole milliseconds).
void ApplyArmToTuning(Tuning& t, std::string_view knob, double arm);
// Index of the nearest arm, the lowest on a tie; -1 for no arms.
int NearestArmIndex(double value, std::span<const double> arms);
// The nearest arm value; the raw value when there are no arms.
double NearestArm(std::string_view knob, double value);

// ---- posteriors and records ----

struct BetaPosterior {
  double Alpha = 1;
  double Beta = 1;

  double Mean() const;
  double Sample(RandomSource& rng) const;
  void Update(bool success);
};

// The stored rows themselves.
using BanditPosteriorRecord = repositories::BanditPosteriorRow;
using BanditRewardRecord = repositories::BanditRewardRow;
using BanditAppliedMark = repositories::BanditAppliedMark;

class BanditPosteriorStore {
 public:
  virtual ~BanditPosteriorStore() = default;
  // By knob key, then arm value.
  virtual Result<std::vector<BanditPosteriorRecord>> GetAll(const Context& ctx, std::string_view device_id) const = 0;
  virtual Status Upsert(const Context& ctx, const BanditPosteriorRecord& rec) const = 0;
  virtual Status Reset(const Context& ctx, std::string_view device_id) const = 0;
  virtual Status DecayAll(const Context& ctx, double factor, SysTime now) const = 0;
  // The newest reward the camera's posteriors took; none when they never
  // took one (the default: a store that keeps no mark).
  virtual Result<std::optional<BanditAppliedMark>> Applied(const Context& ctx, std::string_view device_id) const;
  // Writes the updated posteriors and the camera's mark together (a store
  // that keeps no mark only upserts the rows, stopping at the first error).
  virtual Status ApplyReward(const Context& ctx, std::string_view device_id,
                             const std::vector<BanditPosteriorRecord>& rows, const BanditAppliedMark& mark) const;
};

class BanditRewardStore {
 public:
  virtual ~BanditRewardStore() = default;
  // Newest first.
  virtual Result<std::vector<BanditRewardRecord>> RecentByDevice(const Context& ctx, std::string_view device_id,
                                                                 int limit) const = 0;
  virtual Result<int64_t> Insert(const Context& ctx, const BanditRewardRecord& rec) const = 0;
  virtual Result<int64_t> DeleteOlderThan(const Context& ctx, Duration age) const = 0;
};

// Knob key -> that knob's records by ascending arm value.
std::map<std::string, std::vector<BanditPosteriorRecord>> GroupPosteriors(
    std::vector<BanditPosteriorRecord> rows);

inline constexpr int BanditWarmupEpochs = 12;
inline constexpr int BanditMaxArmJump = 2;
inline constexpr int BanditHysteresisEvals = 2;
inline constexpr int BanditSanityGateWindow = 6;
inline constexpr int BanditReadRewardsLimit = 18;
inline constexpr double kBanditSanityMaxReward = 0.2;

// ---- the policy ----

class BanditPolicy final : public TuningPolicy {
 public:
  BanditPolicy(std::shared_ptr<BanditPosteriorStore> post, std::shared_ptr<BanditRewardStore> rew,
               std::shared_ptr<TuningPolicy> fallback);

  PolicyResult Evaluate(const Context& ctx, const std::string& device_id, const Tuning& current,
                        const AggregatedStats& stats, SysTime now) override;
  std::string Name() const override { return "bandit"; }

  std::shared_ptr<BanditPosteriorStore> Posteriors;
  std::shared_ptr<BanditRewardStore> Rewards;
  std::shared_ptr<TuningPolicy> Fallback;
  int WarmupEpochs = BanditWarmupEpochs;
  int MaxArmJump = BanditMaxArmJump;
  int HysteresisEvals = BanditHysteresisEvals;
  logging::Logger Logger;
  AuditFunc Audit;
  std::shared_ptr<Clock> Now;             // absent: the system clock
  std::shared_ptr<RandomSource> Rng;      // seeded PCG by default

 private:
  int warmupEpochs() const { return WarmupEpochs > 0 ? WarmupEpochs : BanditWarmupEpochs; }
  int maxArmJump() const { return MaxArmJump > 0 ? MaxArmJump : BanditMaxArmJump; }
  int hysteresisEvals() const { return HysteresisEvals > 0 ? HysteresisEvals : BanditHysteresisEvals; }
  PolicyResult FallbackOr(const Context& ctx, const std::string& device_id, const Tuning& current,
                          const AggregatedStats& stats, SysTime now);
  // Feeds the newest reward into the posteriors once: a reward at or
  // before the camera's stored mark has been counted already.
  void ApplyNewest(const Context& ctx, const std::string& device_id, SysTime now, const BanditRewardRecord& newest);
  Status UpdatePosteriors(const Context& ctx, const std::string& device_id, SysTime now,
                          const BanditRewardRecord& latest);
  PolicyResult SelectArms(const Context& ctx, const std::string& device_id, const Tuning& current,
                          const std::vector<BanditPosteriorRecord>& posteriors, SysTime now);
  bool IsFrozen(const std::string& device_id, const std::string& knob);
  void StartFreeze(const std::string& device_id, const std::string& knob);
  // The camera's mark: the remembered one, else the store's (none when
  // never set or unreadable).
  std::optional<BanditAppliedMark> MarkFor(const Context& ctx, const std::string& device_id);

  // Guards freezes_ and applied_.
  std::mutex freeze_mu_;
  std::map<std::string, std::map<std::string, int>> freezes_;
  // Per camera, the stored mark as last read or written.
  std::map<std::string, BanditAppliedMark> applied_;
};

std::shared_ptr<BanditPolicy> NewBanditPolicy(std::shared_ptr<BanditPosteriorStore> post,
                                              std::shared_ptr<BanditRewardStore> rew,
                                              std::shared_ptr<TuningPolicy> fallback);

}  // namespace fp::tuning
