/*
 * Stores what a bandit has learned per device and the rewards it learned from, in three tables:
 * posteriors, the mark of the last reward applied, and the reward log. ApplyReward writes
 * posteriors and mark together, sharing its upsert with the single-row Upsert. The reward inserts
 * likewise share one statement and one argument builder, whether they run on the database or in a
 * caller's transaction. Missing times are filled from the repo's clock before they are stored as
 * Unix seconds.
 */
#include "storage/repositories/bandit.h"

#include "storage/repositories/common.h"

namespace fp::repositories {

using storage::Row;

// ---------------------------------------------------------------- posteriors


Result<std::vector<BanditPosteriorRow>> CameraBanditPosteriorsRepo::GetAll(const Context& ctx,
                                                                           std::string_view device_id) const {
  return storage::QueryAll<BanditPosteriorRow>(
      db_, ctx, "camera_bandit_posteriors get_all",
      "SELECT device_id, knob, arm_value, alpha, beta, updated_at FROM camera_bandit_posteriors "
      "WHERE device_id = ? ORDER BY knob ASC, arm_value ASC",
      {device_id}, [](const Row& r, BanditPosteriorRow& p) {
        return r.Scan(&p.DeviceID, &p.Knob, &p.ArmValue, &p.Alpha, &p.Beta, UnixTime{&p.UpdatedAt});
      });
}

Status CameraBanditPosteriorsRepo::Upsert(const Context& ctx, const BanditPosteriorRow& p) const {
  return UpsertOn(db_, ctx, p);
}

// Takes an Executor so that the same statement serves Upsert on the database and ApplyReward
// inside its transaction. It never commits.
Status CameraBanditPosteriorsRepo::UpsertOn(storage::Executor& ex, const Context& ctx,
                                            const BanditPosteriorRow& p) const {
  // Only the text parts of the key are checked; an arm value of 0 is accepted.
  if (p.DeviceID.empty() || p.Knob.empty()) return Fail("camera_bandit_posteriors upsert: device_id + knob required");
  // A conflict on the full key replaces alpha and beta, it does not add to them. Callers must
  // therefore pass new totals: with alpha 3 stored, a row with alpha 4 leaves 4, not 7.
  return storage::ExecAs(ex, ctx, "camera_bandit_posteriors upsert",
                         "INSERT INTO camera_bandit_posteriors (device_id, knob, arm_value, alpha, beta, updated_at) "
                         "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(device_id, knob, arm_value) DO UPDATE SET "
                         "alpha = excluded.alpha, beta = excluded.beta, updated_at = excluded.updated_at",
                         {p.DeviceID, p.Knob, p.ArmValue, p.Alpha, p.Beta, UnixSeconds(OrNow(p.UpdatedAt, *clock_))});
}

Result<std::optional<BanditAppliedMark>> CameraBanditPosteriorsRepo::Applied(const Context& ctx,
                                                                             std::string_view device_id) const {
  return storage::QueryOne<BanditAppliedMark>(
      db_, ctx, "camera_bandit_applied get",
      "SELECT epoch_start, reward_id FROM camera_bandit_applied WHERE device_id = ?", {device_id},
      [](const Row& r, BanditAppliedMark& m) { return r.Scan(UnixTime{&m.EpochStart}, &m.RewardID); });
}

// The mark is filed under device_id, while each posterior is filed under its own row's DeviceID.
// The two are not compared, so the caller must pass rows of that same camera. With no rows, only
// the mark moves.
Status CameraBanditPosteriorsRepo::ApplyReward(const Context& ctx, std::string_view device_id,
                                               const std::vector<BanditPosteriorRow>& rows,
                                               const BanditAppliedMark& mark) const {
  if (device_id.empty()) return Fail("camera_bandit_applied: device_id required");
  auto tx = db_.Begin(ctx);
  if (!tx) return FailWrap("camera_bandit_applied: begin tx", tx.error());
  for (const auto& row : rows) {
    // Returning here skips the commit, so rows upserted earlier in the loop are not kept either.
    if (auto st = UpsertOn(*tx, ctx, row); !st) return st;
  }
  // Each device has one mark row, overwritten on conflict without comparing it to the stored mark.
  // An older mark would replace a newer one, so rewards must be applied in order.
  if (auto st = storage::ExecAs(*tx, ctx, "camera_bandit_applied set",
                                "INSERT INTO camera_bandit_applied (device_id, epoch_start, reward_id, updated_at) "
                                "VALUES (?, ?, ?, ?) ON CONFLICT(device_id) DO UPDATE SET "
                                "epoch_start = excluded.epoch_start, reward_id = excluded.reward_id, "
                                "updated_at = excluded.updated_at",
                                {device_id, UnixSeconds(mark.EpochStart), mark.RewardID, UnixSeconds(clock_->Now())});
      !st) {
    return st;
  }
  return tx->Commit();
}

// Deletes the posteriors only. The row in camera_bandit_applied stays, so Applied still reports
// the last reward taken before the reset.
Status CameraBanditPosteriorsRepo::Reset(const Context& ctx, std::string_view device_id) const {
  return storage::ExecAs(db_, ctx, "camera_bandit_posteriors reset",
                         "DELETE FROM camera_bandit_posteriors WHERE device_id = ?", {device_id});
}

Status CameraBanditPosteriorsRepo::DecayAll(const Context& ctx, double factor, SysTime now) const {
  // Written so that NaN is refused as well.
  if (!(factor > 0 && factor <= 1)) {
    return Fail(fmt::format("camera_bandit_posteriors decay: factor must be in (0,1], got {}", FormatFloat(factor)));
  }
  // MAX with two arguments is SQLite's scalar function, evaluated per row. With factor 0.9, alpha
  // 5 becomes 4.5, while beta 1 would become 0.9 and is held at 1. A factor of 1 keeps values of 1
  // or more but still renews updated_at on every row.
  return storage::ExecAs(db_, ctx, "camera_bandit_posteriors decay",
                         "UPDATE camera_bandit_posteriors SET alpha = MAX(1.0, alpha * ?), beta = MAX(1.0, beta * ?), "
                         "updated_at = ?",
                         {factor, factor, UnixSeconds(OrNow(now, *clock_))});
}

// ---------------------------------------------------------------- rewards

namespace {
constexpr const char* kInsertReward =
    "INSERT INTO camera_bandit_rewards (device_id, epoch_start, epoch_end, knob_values_json, reward, "
    "sub_signals_json, success) VALUES (?, ?, ?, ?, ?, ?, ?)";
}  // namespace


// Builds the values in the column order of kInsertReward; the two must change together. A missing
// device id comes back as the error in place of the list, which the inserts hand on to
// InsertChecked.
Result<storage::Args> CameraBanditRewardsRepo::InsertArgs(const BanditRewardRow& b) const {
  if (b.DeviceID.empty()) return Fail("camera_bandit_rewards insert: device_id required");
  // The start is settled first because the end may fall back to it. When both are zero, both get
  // the same instant from a single value, and the epoch has zero length.
  const SysTime start = OrNow(b.EpochStart, *clock_);
  const SysTime end = b.EpochEnd == SysTime{} ? start : b.EpochEnd;
  return storage::Args{b.DeviceID,
                       UnixSeconds(start),
                       UnixSeconds(end),
                       JsonOrEmpty(b.KnobValuesJSON),
                       b.Reward,
                       JsonOrEmpty(b.SubSignalsJSON),
                       b.Success};
}

Result<int64_t> CameraBanditRewardsRepo::Insert(const Context& ctx, const BanditRewardRow& row) const {
  return InsertChecked(db_, ctx, "camera_bandit_rewards insert", kInsertReward, InsertArgs(row));
}

Status CameraBanditRewardsRepo::InsertTx(storage::Tx& tx, const BanditRewardRow& row) const {
  // There is no context parameter here, so the statement runs under the background context. The
  // new row id is dropped, and only success or the error reaches the caller.
  auto id = InsertChecked(tx, Context::Background(), "camera_bandit_rewards insert tx", kInsertReward, InsertArgs(row));
  if (!id) return Fail(id.error());
  return Ok();
}

Result<std::vector<BanditRewardRow>> CameraBanditRewardsRepo::RecentByDevice(const Context& ctx,
                                                                             std::string_view device_id,
                                                                             int limit) const {
  // Must come before the query: SQLite reads a negative LIMIT as no limit and 0 as no rows.
  if (limit <= 0) limit = kDefaultRecentLimit;
  return storage::QueryAll<BanditRewardRow>(
      db_, ctx, "camera_bandit_rewards recent",
      "SELECT id, device_id, epoch_start, epoch_end, knob_values_json, reward, sub_signals_json, "
      "success FROM camera_bandit_rewards WHERE device_id = ? "
      "ORDER BY epoch_start DESC, id DESC LIMIT ?",
      {device_id, limit}, [](const Row& r, BanditRewardRow& b) {
        // Targets follow the order of the SELECT list, so a column added there needs its target at
        // the same position.
        return r.Scan(&b.ID, &b.DeviceID, UnixTime{&b.EpochStart}, UnixTime{&b.EpochEnd}, &b.KnobValuesJSON,
                      &b.Reward, &b.SubSignalsJSON, &b.Success);
      });
}

// Age counts from the epoch's start, so a long epoch can go although it ended after the cutoff.
// With now at 10000 and an age of one hour the cutoff is 6400: a start of 6399 is deleted, 6400
// stays.
Result<int64_t> CameraBanditRewardsRepo::DeleteOlderThan(const Context& ctx, Duration age) const {
  return storage::ExecChanges(db_, ctx, "camera_bandit_rewards delete_older",
                              "DELETE FROM camera_bandit_rewards WHERE epoch_start < ?",
                              {UnixSeconds(clock_->Now() - age)});
}

}  // namespace fp::repositories
