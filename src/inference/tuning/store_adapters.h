#pragma once
// Bridges between the tuning package's store interfaces and the local
// store's repositories. The package's records are the repositories' rows,
// so each adapter holds one repository and fits it to an interface; the
// statistics and reward adapters can send their inserts through a batch
// writer instead. Adapters keep no state of their own, add no failure and
// log nothing; they are as safe for concurrent use as the repositories.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "inference/tuning/autotuner.h"
#include "inference/tuning/bandit.h"
#include "inference/tuning/provider.h"
#include "inference/tuning/server.h"
#include "inference/tuning/uploader.h"
#include "inference/tuning/stats.h"
#include "inference/tuning/tuning.h"
#include "storage/repositories/bandit.h"
#include "storage/repositories/camera_stats.h"
#include "storage/repositories/tuning.h"

namespace fp::tuning {

class CameraTuningAdapter final : public TuningStore, public TuningRecordReader {
 public:
  explicit CameraTuningAdapter(repositories::CameraTuningRepo repo) : Repo(std::move(repo)) {}

  // Any error, the repository's not-found error included, comes back as it
  // is.
  Result<StoredTuning> Get(const Context& ctx, std::string_view device_id) const override;
  // Every row, by device id.
  Result<std::vector<StoredTuning>> List(const Context& ctx) const override;
  // Writes the whole row with the given reason, stamped with the time of the
  // write (the row's own time and reason are not used). An empty policy or scene
  // profile keeps the stored one (each read separately; a failed read leaves
  // it empty, and the repository then stores "rules" or "unknown").
  Status Upsert(const Context& ctx, const StoredTuning& t, std::string_view reason) const override;
  Status SetSceneProfile(const Context& ctx, std::string_view device_id, std::string_view profile) const override;
  Result<bool> Create(const Context& ctx, const StoredTuning& t, std::string_view reason) const override;
  Result<bool> SetKnobsIfUnlocked(const Context& ctx, const StoredTuning& t, std::string_view reason) const override;
  // Nothing, without error, for a camera without a row.
  Result<std::optional<StoredTuning>> GetRecord(const Context& ctx, std::string_view device_id) const override;
  // The stored policy; empty on any error.
  std::string PolicyFor(const Context& ctx, std::string_view device_id) const;

  repositories::CameraTuningRepo Repo;
};

class CameraTuningServerAdapter final : public ServerCache {
 public:
  explicit CameraTuningServerAdapter(repositories::CameraTuningServerRepo repo) : Repo(std::move(repo)) {}

  Result<std::optional<ServerCacheRow>> Get(const Context& ctx, std::string_view device_id) const override;
  // Keeps the dismissal of an existing row.
  Status Upsert(const Context& ctx, const ServerCacheRow& row) const override;
  Status Dismiss(const Context& ctx, std::string_view device_id, SysTime until) const override;

  repositories::CameraTuningServerRepo Repo;
};

// The inserts of an adapter whose rows can go through a batch writer
// instead of straight to the repository.
template <typename RepoType, typename Row>
class SubmittingInserts {
 public:
  // Hands one row to a batch writer without blocking; its result (false: the
  // queue was full and the row dropped) is the batch writer's business.
  using SubmitFunc = std::function<bool(Row)>;

  explicit SubmittingInserts(RepoType repo, SubmitFunc submit = nullptr)
      : Repo(std::move(repo)), Submit(std::move(submit)) {}

  // Through Submit when set (row id 0, never an error), else the
  // repository's insert and its new row id.
  Result<int64_t> InsertRow(const Context& ctx, const Row& row) const {
    if (Submit) {
      Submit(row);
      return int64_t{0};
    }
    return Repo.Insert(ctx, row);
  }

  RepoType Repo;
  SubmitFunc Submit;
};

class CameraStatsAdapter final : public StatsWriter,
                                 public StatsReader,
                                 public SubmittingInserts<repositories::CameraStatsRepo, StatsBucket> {
 public:
  using SubmittingInserts::SubmittingInserts;

  Result<int64_t> Insert(const Context& ctx, const StatsBucket& bucket) const override {
    return InsertRow(ctx, bucket);
  }
  Result<std::vector<StatsBucket>> Recent(const Context& ctx, std::string_view device_id,
                                          std::string_view detector, Duration window, int limit) const override;
  Result<int64_t> TrimOlderThan(const Context& ctx, Duration age) const;
};

class CameraTuningHistoryAdapter final : public HistoryWriter {
 public:
  explicit CameraTuningHistoryAdapter(repositories::CameraTuningHistoryRepo repo) : Repo(std::move(repo)) {}

  // The new row's id is dropped.
  Status Insert(const Context& ctx, const HistoryRow& row) const override;
  Result<int64_t> PruneToLast(const Context& ctx, int keep) const override;
  // Newest first.
  Result<std::vector<HistoryRow>> Recent(const Context& ctx, std::string_view device_id, int limit) const;

  repositories::CameraTuningHistoryRepo Repo;
};

class CameraBanditPosteriorsAdapter final : public BanditPosteriorStore {
 public:
  explicit CameraBanditPosteriorsAdapter(repositories::CameraBanditPosteriorsRepo repo) : Repo(std::move(repo)) {}

  Result<std::vector<BanditPosteriorRecord>> GetAll(const Context& ctx, std::string_view device_id) const override;
  Status Upsert(const Context& ctx, const BanditPosteriorRecord& rec) const override;
  Status Reset(const Context& ctx, std::string_view device_id) const override;
  Status DecayAll(const Context& ctx, double factor, SysTime now) const override;
  Result<std::optional<BanditAppliedMark>> Applied(const Context& ctx, std::string_view device_id) const override;
  Status ApplyReward(const Context& ctx, std::string_view device_id, const std::vector<BanditPosteriorRecord>& rows,
                     const BanditAppliedMark& mark) const override;

  repositories::CameraBanditPosteriorsRepo Repo;
};

class CameraBanditRewardsAdapter final
    : public BanditRewardStore,
      public SubmittingInserts<repositories::CameraBanditRewardsRepo, BanditRewardRecord> {
 public:
  using SubmittingInserts::SubmittingInserts;

  Result<int64_t> Insert(const Context& ctx, const BanditRewardRecord& rec) const override {
    return InsertRow(ctx, rec);
  }
  Result<std::vector<BanditRewardRecord>> RecentByDevice(const Context& ctx, std::string_view device_id,
                                                         int limit) const override;
  Result<int64_t> DeleteOlderThan(const Context& ctx, Duration age) const override;
};

}  // namespace fp::tuning
