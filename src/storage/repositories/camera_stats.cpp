/*
 * Records periodic observation statistics per device and detector, and serves them back for a
 * recent time window. Insert and InsertTx take their values from one builder, which validates the
 * row and fills a missing time. Reading and trimming both derive a cutoff in Unix seconds from the
 * repo's clock.
 */
#include "storage/repositories/camera_stats.h"

#include "storage/repositories/common.h"

namespace fp::repositories {

using storage::Row;

namespace {
constexpr const char* kInsertStats =
    "INSERT INTO camera_observation_stats (device_id, observed_at, detector, sample_count, score_p10, score_p50, "
    "score_p95, invalid_rate, dedup_rate, motion_p50_iou, fps_observed, motion_speed_p50, motion_speed_p95) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
}  // namespace


// Yields thirteen values in the column order of kInsertStats. Most are plain numbers, so two
// swapped entries could be stored under each other's column unnoticed. Only the device id and
// detector are checked; the statistics go in as given.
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
  return InsertChecked(db_, ctx, "camera_stats insert", kInsertStats, InsertArgs(row));
}

Status CameraStatsRepo::InsertTx(storage::Tx& tx, const CameraStatsRow& row) const {
  // Runs under the background context, as the signature carries none; the new row id is discarded.
  if (auto id = InsertChecked(tx, Context::Background(), "camera_stats insert tx", kInsertStats, InsertArgs(row)); !id) {
    return Fail(id.error());
  }
  return Ok();
}

Result<std::vector<CameraStatsRow>> CameraStatsRepo::Recent(const Context& ctx, std::string_view device_id,
                                                            std::string_view detector, Duration window,
                                                            int limit) const {
  // A zero or negative window means the last hour.
  if (window <= Duration::zero()) window = std::chrono::hours(1);
  // The cutoff itself is included: with now at 10000 and a one-hour window it is 6400, and a row
  // observed at 6400 is returned.
  const int64_t cutoff = UnixSeconds(clock_->Now() - window);
  // A limit of 0 or less is passed as -1, which SQLite takes as no limit, so the window alone
  // bounds the result. Rows observed in the same second come newest id first.
  return storage::QueryAll<CameraStatsRow>(
      db_, ctx, "camera_stats recent",
      "SELECT id, device_id, observed_at, detector, sample_count, score_p10, score_p50, score_p95, "
      "invalid_rate, dedup_rate, motion_p50_iou, fps_observed, motion_speed_p50, motion_speed_p95 "
      "FROM camera_observation_stats WHERE device_id = ? AND detector = ? AND observed_at >= ? "
      "ORDER BY observed_at DESC, id DESC LIMIT ?",
      {device_id, detector, cutoff, limit > 0 ? limit : -1}, [](const Row& r, CameraStatsRow& s) {
        return r.Scan(&s.ID, &s.DeviceID, UnixTime{&s.ObservedAt}, &s.Detector, &s.SampleCount, &s.ScoreP10,
                      &s.ScoreP50, &s.ScoreP95, &s.InvalidRate, &s.DedupRate, &s.MotionP50IoU, &s.FPSObserved,
                      &s.MotionSpeedP50, &s.MotionSpeedP95);
      });
}

// Trims all devices and detectors alike. A row exactly at the cutoff stays, matching the inclusive
// bound in Recent.
Result<int64_t> CameraStatsRepo::TrimOlderThan(const Context& ctx, Duration age) const {
  return storage::ExecChanges(db_, ctx, "camera_stats trim", "DELETE FROM camera_observation_stats WHERE observed_at < ?",
                              {UnixSeconds(clock_->Now() - age)});
}

}  // namespace fp::repositories
