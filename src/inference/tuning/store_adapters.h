#pragma once
// Bridges between the tuning package's record types and the local store's
// repositories. Each adapter holds one repository and converts field by
// field; the statistics adapter can send its inserts through a batch writer
// instead. Adapters keep no state of their own, add no failure and log
// nothing; they are as safe for concurrent use as the repositories.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "inference/tuning/provider.h"
#include "inference/tuning/stats.h"
#include "inference/tuning/tuning.h"
#include "storage/repositories/camera_stats.h"
#include "storage/repositories/tuning.h"

namespace fp::tuning {

StoredTuning StoredFromRow(const repositories::CameraTuningRow& row);
TuningRecord RecordFromRow(const repositories::CameraTuningRow& row);
StatsBucket BucketFromRow(const repositories::CameraStatsRow& row);
// The row id is left at 0.
repositories::CameraStatsRow RowFromBucket(const StatsBucket& bucket);

class CameraTuningAdapter final : public Store {
 public:
  explicit CameraTuningAdapter(repositories::CameraTuningRepo repo) : Repo(std::move(repo)) {}

  // Any error, the repository's not-found error included, comes back as it
  // is.
  Result<StoredTuning> Get(const Context& ctx, std::string_view device_id) const override;
  // Every row, by device id.
  Result<std::vector<StoredTuning>> List(const Context& ctx) const override;
  // Writes the whole row with the given reason. An empty policy or scene
  // profile keeps the stored one (each read separately; a failed read leaves
  // it empty, and the repository then stores "rules" or "unknown").
  Status Upsert(const Context& ctx, const StoredTuning& t, std::string_view reason) const;
  Status SetSceneProfile(const Context& ctx, std::string_view device_id, std::string_view profile) const;
  // Nothing, without error, for a camera without a row.
  Result<std::optional<TuningRecord>> GetRecord(const Context& ctx, std::string_view device_id) const;
  // The stored policy; empty on any error.
  std::string PolicyFor(const Context& ctx, std::string_view device_id) const;

  repositories::CameraTuningRepo Repo;
};

class CameraStatsAdapter final : public StatsWriter, public StatsReader {
 public:
  // Hands one row to a batch writer without blocking; its result (false: the
  // queue was full and the row dropped) is the batch writer's business.
  using SubmitFunc = std::function<bool(repositories::CameraStatsRow)>;

  explicit CameraStatsAdapter(repositories::CameraStatsRepo repo, SubmitFunc submit = nullptr)
      : Repo(std::move(repo)), Submit(std::move(submit)) {}

  // Through Submit when set (row id 0, never an error), else the
  // repository's insert and its new row id.
  Result<int64_t> Insert(const Context& ctx, const StatsBucket& bucket) const override;
  Result<std::vector<StatsBucket>> Recent(const Context& ctx, std::string_view device_id,
                                          std::string_view detector, Duration window, int limit) const override;
  Result<int64_t> TrimOlderThan(const Context& ctx, Duration age) const;

  repositories::CameraStatsRepo Repo;
  SubmitFunc Submit;
};

}  // namespace fp::tuning
