#include "storage/repositories/bandit.h"

#include "storage/repositories/common.h"

namespace fp::repositories {

using storage::Row;

// ---------------------------------------------------------------- posteriors

CameraBanditPosteriorsRepo::CameraBanditPosteriorsRepo(storage::DB db, std::shared_ptr<Clock> clock)
    : db_(std::move(db)), clock_(OrSystem(std::move(clock))) {}

Result<std::vector<BanditPosteriorRow>> CameraBanditPosteriorsRepo::GetAll(const Context& ctx,
                                                                           std::string_view device_id) const {
  std::vector<BanditPosteriorRow> out;
  auto st = db_.Query(ctx,
                      "SELECT device_id, knob, arm_value, alpha, beta, updated_at FROM camera_bandit_posteriors "
                      "WHERE device_id = ? ORDER BY knob ASC, arm_value ASC",
                      {device_id}, [&](const Row& r) {
                        BanditPosteriorRow p;
                        p.DeviceID = r.Text(0);
                        p.Knob = r.Text(1);
                        p.ArmValue = r.Double(2);
                        p.Alpha = r.Double(3);
                        p.Beta = r.Double(4);
                        p.UpdatedAt = FromUnixSeconds(r.Int(5));
                        out.push_back(std::move(p));
                        return Ok();
                      });
  if (!st) return FailWrap("camera_bandit_posteriors get_all", st.error());
  return out;
}

Status CameraBanditPosteriorsRepo::Upsert(const Context& ctx, const BanditPosteriorRow& p) const {
  if (p.DeviceID.empty() || p.Knob.empty()) return Fail("camera_bandit_posteriors upsert: device_id + knob required");
  auto r = db_.Exec(ctx,
                    "INSERT INTO camera_bandit_posteriors (device_id, knob, arm_value, alpha, beta, updated_at) "
                    "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(device_id, knob, arm_value) DO UPDATE SET "
                    "alpha = excluded.alpha, beta = excluded.beta, updated_at = excluded.updated_at",
                    {p.DeviceID, p.Knob, p.ArmValue, p.Alpha, p.Beta, UnixSeconds(OrNow(p.UpdatedAt, *clock_))});
  if (!r) return FailWrap("camera_bandit_posteriors upsert", r.error());
  return Ok();
}

Status CameraBanditPosteriorsRepo::Reset(const Context& ctx, std::string_view device_id) const {
  auto r = db_.Exec(ctx, "DELETE FROM camera_bandit_posteriors WHERE device_id = ?", {device_id});
  if (!r) return FailWrap("camera_bandit_posteriors reset", r.error());
  return Ok();
}

Status CameraBanditPosteriorsRepo::DecayAll(const Context& ctx, double factor, SysTime now) const {
  // Written so that NaN is refused as well.
  if (!(factor > 0 && factor <= 1)) {
    return Fail(fmt::format("camera_bandit_posteriors decay: factor must be in (0,1], got {}", FormatFloat(factor)));
  }
  auto r = db_.Exec(ctx,
                    "UPDATE camera_bandit_posteriors SET alpha = MAX(1.0, alpha * ?), beta = MAX(1.0, beta * ?), "
                    "updated_at = ?",
                    {factor, factor, UnixSeconds(OrNow(now, *clock_))});
  if (!r) return FailWrap("camera_bandit_posteriors decay", r.error());
  return Ok();
}

// ---------------------------------------------------------------- rewards

namespace {
constexpr const char* kInsertReward =
    "INSERT INTO camera_bandit_rewards (device_id, epoch_start, epoch_end, knob_values_json, reward, "
    "sub_signals_json, success) VALUES (?, ?, ?, ?, ?, ?, ?)";
}  // namespace

CameraBanditRewardsRepo::CameraBanditRewardsRepo(storage::DB db, std::shared_ptr<Clock> clock)
    : db_(std::move(db)), clock_(OrSystem(std::move(clock))) {}

Result<storage::Args> CameraBanditRewardsRepo::InsertArgs(const BanditRewardRow& b) const {
  if (b.DeviceID.empty()) return Fail("camera_bandit_rewards insert: device_id required");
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
  auto args = InsertArgs(row);
  if (!args) return Fail(args.error());
  auto r = db_.Exec(ctx, kInsertReward, *args);
  if (!r) return FailWrap("camera_bandit_rewards insert", r.error());
  return r->LastInsertID;
}

Status CameraBanditRewardsRepo::InsertTx(storage::Tx& tx, const BanditRewardRow& row) const {
  auto args = InsertArgs(row);
  if (!args) return Fail(args.error());
  auto r = tx.Exec(Context::Background(), kInsertReward, *args);
  if (!r) return FailWrap("camera_bandit_rewards insert tx", r.error());
  return Ok();
}

Result<std::vector<BanditRewardRow>> CameraBanditRewardsRepo::RecentByDevice(const Context& ctx,
                                                                             std::string_view device_id,
                                                                             int limit) const {
  if (limit <= 0) limit = kDefaultRecentLimit;
  std::vector<BanditRewardRow> out;
  auto st = db_.Query(ctx,
                      "SELECT id, device_id, epoch_start, epoch_end, knob_values_json, reward, sub_signals_json, "
                      "success FROM camera_bandit_rewards WHERE device_id = ? "
                      "ORDER BY epoch_start DESC, id DESC LIMIT ?",
                      {device_id, limit}, [&](const Row& r) {
                        BanditRewardRow b;
                        b.ID = r.Int(0);
                        b.DeviceID = r.Text(1);
                        b.EpochStart = FromUnixSeconds(r.Int(2));
                        b.EpochEnd = FromUnixSeconds(r.Int(3));
                        b.KnobValuesJSON = r.Text(4);
                        b.Reward = r.Double(5);
                        b.SubSignalsJSON = r.Text(6);
                        b.Success = r.Bool(7);
                        out.push_back(std::move(b));
                        return Ok();
                      });
  if (!st) return FailWrap("camera_bandit_rewards recent", st.error());
  return out;
}

Result<int64_t> CameraBanditRewardsRepo::DeleteOlderThan(const Context& ctx, Duration age) const {
  auto r = db_.Exec(ctx, "DELETE FROM camera_bandit_rewards WHERE epoch_start < ?",
                    {UnixSeconds(clock_->Now() - age)});
  if (!r) return FailWrap("camera_bandit_rewards delete_older", r.error());
  return r->RowsAffected;
}

}  // namespace fp::repositories
