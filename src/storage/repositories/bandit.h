#pragma once
// State of the Thompson-sampling bandit: one Beta posterior per camera, knob
// and arm value, and one reward row per epoch. The reward batch writer
// stores rows through InsertTx and falls back to Insert row by row. Every
// time column holds Unix seconds.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "storage/db.h"
#include "storage/repositories/clocked.h"

namespace fp::repositories {

struct BanditPosteriorRow {
  std::string DeviceID;
  std::string Knob;
  double ArmValue = 0;  // part of the key: compared exactly as a double
  // A fresh arm starts from the flat prior Beta(1, 1).
  double Alpha = 1;
  double Beta = 1;
  SysTime UpdatedAt{};

  bool operator==(const BanditPosteriorRow&) const = default;
};

// The newest reward a camera's posteriors have taken, in the order the
// rewards are read (epoch start, then row id), so a reward counts once
// across restarts.
struct BanditAppliedMark {
  SysTime EpochStart{};
  int64_t RewardID = 0;

  bool operator==(const BanditAppliedMark&) const = default;
  auto operator<=>(const BanditAppliedMark&) const = default;
};

class CameraBanditPosteriorsRepo : private ClockedRepo {
 public:
  using ClockedRepo::ClockedRepo;
  // The camera's mark; none when its posteriors never took a reward.
  Result<std::optional<BanditAppliedMark>> Applied(const Context& ctx, std::string_view device_id) const;
  // Upserts the rows (as Upsert does) and sets the camera's mark, in one
  // transaction: the posteriors never hold a reward without its mark.
  Status ApplyReward(const Context& ctx, std::string_view device_id, const std::vector<BanditPosteriorRow>& rows,
                     const BanditAppliedMark& mark) const;
  // The camera's posteriors by knob, then arm value.
  Result<std::vector<BanditPosteriorRow>> GetAll(const Context& ctx, std::string_view device_id) const;
  // Requires a device id and a knob; a zero UpdatedAt means now.
  Status Upsert(const Context& ctx, const BanditPosteriorRow& row) const;
  Status Reset(const Context& ctx, std::string_view device_id) const;
  // Shrinks every posterior of every camera towards the flat prior in one
  // statement: alpha and beta become max(1, value * factor). Requires
  // 0 < factor <= 1; a zero now means the current time.
  Status DecayAll(const Context& ctx, double factor, SysTime now) const;

 private:
  Status UpsertOn(storage::Executor& ex, const Context& ctx, const BanditPosteriorRow& row) const;
};

struct BanditRewardRow {
  int64_t ID = 0;
  std::string DeviceID;
  SysTime EpochStart{};
  SysTime EpochEnd{};
  std::string KnobValuesJSON;
  double Reward = 0;
  std::string SubSignalsJSON;
  bool Success = false;

  bool operator==(const BanditRewardRow&) const = default;
};

class CameraBanditRewardsRepo : private ClockedRepo {
 public:
  static constexpr int kDefaultRecentLimit = 18;

  using ClockedRepo::ClockedRepo;
  // Requires a device id. A zero EpochStart means now and a zero EpochEnd
  // the epoch's start; empty JSON texts are stored as "{}". Returns the new
  // row's id.
  Result<int64_t> Insert(const Context& ctx, const BanditRewardRow& row) const;
  // The same inside the caller's transaction, which it neither commits nor
  // rolls back.
  Status InsertTx(storage::Tx& tx, const BanditRewardRow& row) const;
  // Newest epoch first; a limit of 0 or less gives 18.
  Result<std::vector<BanditRewardRow>> RecentByDevice(const Context& ctx, std::string_view device_id,
                                                      int limit) const;
  // Deletes the epochs that started before now minus age; returns how many.
  Result<int64_t> DeleteOlderThan(const Context& ctx, Duration age) const;

 private:
  Result<storage::Args> InsertArgs(const BanditRewardRow& row) const;
};

inline CameraBanditPosteriorsRepo NewCameraBanditPosteriors(storage::DB db, std::shared_ptr<Clock> clock = nullptr) {
  return CameraBanditPosteriorsRepo(std::move(db), std::move(clock));
}
inline CameraBanditRewardsRepo NewCameraBanditRewards(storage::DB db, std::shared_ptr<Clock> clock = nullptr) {
  return CameraBanditRewardsRepo(std::move(db), std::move(clock));
}

}  // namespace fp::repositories
