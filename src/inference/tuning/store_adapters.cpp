#include "inference/tuning/store_adapters.h"

namespace fp::tuning {

StoredTuning StoredFromRow(const repositories::CameraTuningRow& row) {
  StoredTuning s;
  s.DeviceID = row.DeviceID;
  s.Locked = row.Locked;
  s.CocoThreshold = row.CocoThreshold;
  s.PlateThreshold = row.PlateThreshold;
  s.SCRFDThreshold = row.SCRFDThreshold;
  s.StackerIoU = row.StackerIoU;
  s.StackerWindowMs = row.StackerWindowMs;
  s.PlateWindowMs = row.PlateWindowMs;
  s.Policy = row.Policy;
  s.SceneProfile = row.SceneProfile;
  return s;
}

TuningRecord RecordFromRow(const repositories::CameraTuningRow& row) {
  TuningRecord r;
  r.DeviceID = row.DeviceID;
  r.Locked = row.Locked;
  r.CocoThreshold = row.CocoThreshold;
  r.PlateThreshold = row.PlateThreshold;
  r.SCRFDThreshold = row.SCRFDThreshold;
  r.StackerIoU = row.StackerIoU;
  r.StackerWindowMs = row.StackerWindowMs;
  r.PlateWindowMs = row.PlateWindowMs;
  r.UpdatedReason = row.UpdatedReason;
  return r;
}

StatsBucket BucketFromRow(const repositories::CameraStatsRow& row) {
  StatsBucket b;
  b.DeviceID = row.DeviceID;
  b.ObservedAt = row.ObservedAt;
  b.Detector = row.Detector;
  b.SampleCount = row.SampleCount;
  b.ScoreP10 = row.ScoreP10;
  b.ScoreP50 = row.ScoreP50;
  b.ScoreP95 = row.ScoreP95;
  b.InvalidRate = row.InvalidRate;
  b.DedupRate = row.DedupRate;
  b.MotionP50IoU = row.MotionP50IoU;
  b.FPSObserved = row.FPSObserved;
  b.MotionSpeedP50 = row.MotionSpeedP50;
  b.MotionSpeedP95 = row.MotionSpeedP95;
  return b;
}

repositories::CameraStatsRow RowFromBucket(const StatsBucket& b) {
  repositories::CameraStatsRow row;
  row.DeviceID = b.DeviceID;
  row.ObservedAt = b.ObservedAt;
  row.Detector = b.Detector;
  row.SampleCount = b.SampleCount;
  row.ScoreP10 = b.ScoreP10;
  row.ScoreP50 = b.ScoreP50;
  row.ScoreP95 = b.ScoreP95;
  row.InvalidRate = b.InvalidRate;
  row.DedupRate = b.DedupRate;
  row.MotionP50IoU = b.MotionP50IoU;
  row.FPSObserved = b.FPSObserved;
  row.MotionSpeedP50 = b.MotionSpeedP50;
  row.MotionSpeedP95 = b.MotionSpeedP95;
  return row;
}

Result<StoredTuning> CameraTuningAdapter::Get(const Context& ctx, std::string_view device_id) const {
  auto row = Repo.Get(ctx, device_id);
  if (!row) return std::unexpected(row.error());
  return StoredFromRow(*row);
}

Result<std::vector<StoredTuning>> CameraTuningAdapter::List(const Context& ctx) const {
  auto rows = Repo.List(ctx);
  if (!rows) return std::unexpected(rows.error());
  std::vector<StoredTuning> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(StoredFromRow(r));
  return out;
}

namespace {

repositories::CameraTuningRow RowFromStored(const StoredTuning& t, std::string_view reason) {
  repositories::CameraTuningRow row;
  row.DeviceID = t.DeviceID;
  row.Locked = t.Locked;
  row.CocoThreshold = t.CocoThreshold;
  row.PlateThreshold = t.PlateThreshold;
  row.SCRFDThreshold = t.SCRFDThreshold;
  row.StackerIoU = t.StackerIoU;
  row.StackerWindowMs = t.StackerWindowMs;
  row.PlateWindowMs = t.PlateWindowMs;
  row.UpdatedReason = std::string(reason);
  row.Policy = t.Policy;
  row.SceneProfile = t.SceneProfile;
  return row;
}

}  // namespace

Result<bool> CameraTuningAdapter::Create(const Context& ctx, const StoredTuning& t, std::string_view reason) const {
  return Repo.InsertIfAbsent(ctx, RowFromStored(t, reason));
}

Result<bool> CameraTuningAdapter::SetKnobsIfUnlocked(const Context& ctx, const StoredTuning& t,
                                                     std::string_view reason) const {
  return Repo.SetKnobsIfUnlocked(ctx, RowFromStored(t, reason), reason);
}

Status CameraTuningAdapter::Upsert(const Context& ctx, const StoredTuning& t, std::string_view reason) const {
  repositories::CameraTuningRow row = RowFromStored(t, reason);
  if (row.Policy.empty()) {
    if (auto cur = Repo.Get(ctx, t.DeviceID)) row.Policy = cur->Policy;
  }
  if (row.SceneProfile.empty()) {
    if (auto cur = Repo.Get(ctx, t.DeviceID)) row.SceneProfile = cur->SceneProfile;
  }
  return Repo.Upsert(ctx, row);
}

Status CameraTuningAdapter::SetSceneProfile(const Context& ctx, std::string_view device_id,
                                            std::string_view profile) const {
  return Repo.SetSceneProfile(ctx, device_id, profile);
}

Result<std::optional<TuningRecord>> CameraTuningAdapter::GetRecord(const Context& ctx,
                                                                   std::string_view device_id) const {
  auto row = Repo.Get(ctx, device_id);
  if (!row) {
    if (Is(row.error(), repositories::ErrCameraTuningNotFound())) return std::optional<TuningRecord>{};
    return std::unexpected(row.error());
  }
  return std::optional<TuningRecord>(RecordFromRow(*row));
}

std::string CameraTuningAdapter::PolicyFor(const Context& ctx, std::string_view device_id) const {
  auto row = Repo.Get(ctx, device_id);
  return row ? row->Policy : std::string();
}

Result<int64_t> CameraStatsAdapter::Insert(const Context& ctx, const StatsBucket& bucket) const {
  if (Submit) {
    Submit(RowFromBucket(bucket));
    return int64_t{0};
  }
  return Repo.Insert(ctx, RowFromBucket(bucket));
}

Result<std::vector<StatsBucket>> CameraStatsAdapter::Recent(const Context& ctx, std::string_view device_id,
                                                            std::string_view detector, Duration window,
                                                            int limit) const {
  auto rows = Repo.Recent(ctx, device_id, detector, window, limit);
  if (!rows) return std::unexpected(rows.error());
  std::vector<StatsBucket> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(BucketFromRow(r));
  return out;
}

Result<int64_t> CameraStatsAdapter::TrimOlderThan(const Context& ctx, Duration age) const {
  return Repo.TrimOlderThan(ctx, age);
}

ServerCacheRow ServerRowFromRow(const repositories::CameraTuningServerRow& r) {
  return ServerCacheRow{r.DeviceID,  r.ClusterID,  r.ClusterConfidence, r.RecommendedJSON,
                        r.Rationale, r.ReceivedAt, r.ExpiresAt,         r.DismissedUntil};
}

repositories::CameraTuningServerRow RowFromServerRow(const ServerCacheRow& r) {
  return repositories::CameraTuningServerRow{r.DeviceID,  r.ClusterID,  r.ClusterConfidence, r.RecommendedJSON,
                                             r.Rationale, r.ReceivedAt, r.ExpiresAt,         r.DismissedUntil};
}

Result<std::optional<ServerCacheRow>> CameraTuningServerAdapter::Get(const Context& ctx,
                                                                     std::string_view device_id) const {
  auto row = Repo.Get(ctx, device_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<ServerCacheRow>{};
  return std::optional<ServerCacheRow>(ServerRowFromRow(**row));
}

Status CameraTuningServerAdapter::Upsert(const Context& ctx, const ServerCacheRow& row) const {
  return Repo.Upsert(ctx, RowFromServerRow(row));
}

Status CameraTuningServerAdapter::Dismiss(const Context& ctx, std::string_view device_id, SysTime until) const {
  return Repo.Dismiss(ctx, device_id, until);
}

HistoryRow HistoryFromRow(const repositories::CameraTuningHistoryRow& row) {
  return HistoryRow{row.DeviceID, row.EvaluatedAt, row.InputsJSON, row.BeforeJSON, row.AfterJSON, row.RulesFired};
}

BanditPosteriorRecord PosteriorFromRow(const repositories::BanditPosteriorRow& row) {
  return BanditPosteriorRecord{row.DeviceID, row.Knob, row.ArmValue, row.Alpha, row.Beta, row.UpdatedAt};
}

BanditRewardRecord RewardFromRow(const repositories::BanditRewardRow& row) {
  return BanditRewardRecord{row.ID,     row.DeviceID,       row.EpochStart, row.EpochEnd, row.KnobValuesJSON,
                            row.Reward, row.SubSignalsJSON, row.Success};
}

repositories::BanditRewardRow RowFromReward(const BanditRewardRecord& rec) {
  return repositories::BanditRewardRow{rec.ID,     rec.DeviceID,       rec.EpochStart, rec.EpochEnd,
                                       rec.KnobValuesJSON, rec.Reward, rec.SubSignalsJSON, rec.Success};
}

Status CameraTuningHistoryAdapter::Insert(const Context& ctx, const HistoryRow& row) const {
  repositories::CameraTuningHistoryRow r;
  r.DeviceID = row.DeviceID;
  r.EvaluatedAt = row.EvaluatedAt;
  r.InputsJSON = row.InputsJSON;
  r.BeforeJSON = row.BeforeJSON;
  r.AfterJSON = row.AfterJSON;
  r.RulesFired = row.RulesFired;
  auto id = Repo.Insert(ctx, r);
  if (!id) return std::unexpected(id.error());
  return Ok();
}

Result<int64_t> CameraTuningHistoryAdapter::PruneToLast(const Context& ctx, int keep) const {
  return Repo.PruneToLast(ctx, keep);
}

Result<std::vector<HistoryRow>> CameraTuningHistoryAdapter::Recent(const Context& ctx, std::string_view device_id,
                                                                   int limit) const {
  auto rows = Repo.Recent(ctx, device_id, limit);
  if (!rows) return std::unexpected(rows.error());
  std::vector<HistoryRow> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(HistoryFromRow(r));
  return out;
}

Result<std::vector<BanditPosteriorRecord>> CameraBanditPosteriorsAdapter::GetAll(const Context& ctx,
                                                                                 std::string_view device_id) const {
  auto rows = Repo.GetAll(ctx, device_id);
  if (!rows) return std::unexpected(rows.error());
  std::vector<BanditPosteriorRecord> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(PosteriorFromRow(r));
  return out;
}

Status CameraBanditPosteriorsAdapter::Upsert(const Context& ctx, const BanditPosteriorRecord& rec) const {
  return Repo.Upsert(ctx, repositories::BanditPosteriorRow{rec.DeviceID, rec.Knob, rec.ArmValue, rec.Alpha, rec.Beta,
                                                           rec.UpdatedAt});
}

Status CameraBanditPosteriorsAdapter::Reset(const Context& ctx, std::string_view device_id) const {
  return Repo.Reset(ctx, device_id);
}

Status CameraBanditPosteriorsAdapter::DecayAll(const Context& ctx, double factor, SysTime now) const {
  return Repo.DecayAll(ctx, factor, now);
}

Result<int64_t> CameraBanditRewardsAdapter::Insert(const Context& ctx, const BanditRewardRecord& rec) const {
  if (Submit) {
    Submit(RowFromReward(rec));
    return int64_t{0};
  }
  return Repo.Insert(ctx, RowFromReward(rec));
}

Result<std::vector<BanditRewardRecord>> CameraBanditRewardsAdapter::RecentByDevice(const Context& ctx,
                                                                                   std::string_view device_id,
                                                                                   int limit) const {
  auto rows = Repo.RecentByDevice(ctx, device_id, limit);
  if (!rows) return std::unexpected(rows.error());
  std::vector<BanditRewardRecord> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(RewardFromRow(r));
  return out;
}

Result<int64_t> CameraBanditRewardsAdapter::DeleteOlderThan(const Context& ctx, Duration age) const {
  return Repo.DeleteOlderThan(ctx, age);
}

}  // namespace fp::tuning
