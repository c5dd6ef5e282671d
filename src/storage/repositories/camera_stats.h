#pragma once
// Aggregated detection statistics per camera, detector and window, for
// auto-tuning. The statistics batch writer stores rows through InsertTx and
// falls back to Insert row by row. observed_at holds Unix seconds.
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "storage/db.h"
#include "storage/repositories/clocked.h"

namespace fp::repositories {

struct CameraStatsRow {
  int64_t ID = 0;
  std::string DeviceID;
  SysTime ObservedAt{};
  std::string Detector;
  int64_t SampleCount = 0;
  double ScoreP10 = 0;
  double ScoreP50 = 0;
  double ScoreP95 = 0;
  double InvalidRate = 0;
  double DedupRate = 0;
  double MotionP50IoU = 0;
  double FPSObserved = 0;
  double MotionSpeedP50 = 0;
  double MotionSpeedP95 = 0;

  bool operator==(const CameraStatsRow&) const = default;
};

class CameraStatsRepo : private ClockedRepo {
 public:
  using ClockedRepo::ClockedRepo;
  // Requires a device id and a detector; a zero ObservedAt means now.
  // Returns the new row's id.
  Result<int64_t> Insert(const Context& ctx, const CameraStatsRow& row) const;
  // The same inside the caller's transaction, which it neither commits nor
  // rolls back.
  Status InsertTx(storage::Tx& tx, const CameraStatsRow& row) const;
  // The camera's rows of one detector observed within the window (1 hour
  // when 0 or less), newest first; at most limit rows when limit > 0.
  Result<std::vector<CameraStatsRow>> Recent(const Context& ctx, std::string_view device_id,
                                             std::string_view detector, Duration window, int limit) const;
  // Deletes the rows observed before now minus age; returns how many.
  Result<int64_t> TrimOlderThan(const Context& ctx, Duration age) const;

 private:
  Result<storage::Args> InsertArgs(const CameraStatsRow& row) const;
};

inline CameraStatsRepo NewCameraStats(storage::DB db, std::shared_ptr<Clock> clock = nullptr) {
  return CameraStatsRepo(std::move(db), std::move(clock));
}

}  // namespace fp::repositories
