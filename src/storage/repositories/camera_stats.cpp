#include "storage/repositories/camera_stats.h"

#include "storage/repositories/common.h"

namespace fp::repositories {

using storage::Row;

namespace {
constexpr const char* kInsert =
    "INSERT INTO camera_observation_stats (device_id, observed_at, detector, sample_count, score_p10, score_p50, "
    "score_p95, invalid_rate, dedup_rate, motion_p50_iou, fps_observed, motion_speed_p50, motion_speed_p95) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
}  // namespace

CameraStatsRepo::CameraStatsRepo(storage::DB db, std::shared_ptr<Clock> clock)
    : db_(std::move(db)), clock_(OrSystem(std::move(clock))) {}

Result<storage::Args> CameraStatsRepo::InsertArgs(const CameraStatsRow& s) const {
  if (s.DeviceID.empty() || s.Detector.empty()) return Fail("camera_stats insert: device_id + detector required");
  return storage::Args{s.DeviceID,       UnixSeconds(OrNow(s.ObservedAt, *clock_)),
                       s.Detector,       s.SampleCount,
                       s.ScoreP10,       s.ScoreP50,
                       s.ScoreP95,       s.InvalidRate,
                       s.DedupRate,      s.MotionP50IoU,
                       s.FPSObserved,    s.MotionSpeedP50,
                       s.MotionSpeedP95};
}

Result<int64_t> CameraStatsRepo::Insert(const Context& ctx, const CameraStatsRow& row) const {
  auto args = InsertArgs(row);
  if (!args) return Fail(args.error());
  auto r = db_.Exec(ctx, kInsert, *args);
  if (!r) return FailWrap("camera_stats insert", r.error());
  return r->LastInsertID;
}

Status CameraStatsRepo::InsertTx(storage::Tx& tx, const CameraStatsRow& row) const {
  auto args = InsertArgs(row);
  if (!args) return Fail(args.error());
  auto r = tx.Exec(Context::Background(), kInsert, *args);
  if (!r) return FailWrap("camera_stats insert tx", r.error());
  return Ok();
}

Result<std::vector<CameraStatsRow>> CameraStatsRepo::Recent(const Context& ctx, std::string_view device_id,
                                                            std::string_view detector, Duration window,
                                                            int limit) const {
  if (window <= Duration::zero()) window = std::chrono::hours(1);
  const int64_t cutoff = UnixSeconds(clock_->Now() - window);
  std::vector<CameraStatsRow> out;
  auto st = db_.Query(ctx,
                      "SELECT id, device_id, observed_at, detector, sample_count, score_p10, score_p50, score_p95, "
                      "invalid_rate, dedup_rate, motion_p50_iou, fps_observed, motion_speed_p50, motion_speed_p95 "
                      "FROM camera_observation_stats WHERE device_id = ? AND detector = ? AND observed_at >= ? "
                      "ORDER BY observed_at DESC, id DESC LIMIT ?",
                      {device_id, detector, cutoff, limit > 0 ? limit : -1}, [&](const Row& r) {
                        CameraStatsRow s;
                        s.ID = r.Int(0);
                        s.DeviceID = r.Text(1);
                        s.ObservedAt = FromUnixSeconds(r.Int(2));
                        s.Detector = r.Text(3);
                        s.SampleCount = r.Int(4);
                        s.ScoreP10 = r.Double(5);
                        s.ScoreP50 = r.Double(6);
                        s.ScoreP95 = r.Double(7);
                        s.InvalidRate = r.Double(8);
                        s.DedupRate = r.Double(9);
                        s.MotionP50IoU = r.Double(10);
                        s.FPSObserved = r.Double(11);
                        s.MotionSpeedP50 = r.Double(12);
                        s.MotionSpeedP95 = r.Double(13);
                        out.push_back(std::move(s));
                        return Ok();
                      });
  if (!st) return FailWrap("camera_stats recent", st.error());
  return out;
}

Result<int64_t> CameraStatsRepo::TrimOlderThan(const Context& ctx, Duration age) const {
  auto r = db_.Exec(ctx, "DELETE FROM camera_observation_stats WHERE observed_at < ?",
                    {UnixSeconds(clock_->Now() - age)});
  if (!r) return FailWrap("camera_stats trim", r.error());
  return r->RowsAffected;
}

}  // namespace fp::repositories
