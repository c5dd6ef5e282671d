/*
 * Forwards tuning, statistics, history and bandit calls to the repository each adapter holds in
 * Repo. The camera tuning writes do more than forward: Create, SetKnobsIfUnlocked and Upsert first
 * build their row with RowToWrite, and Upsert also fills blanks from the stored row. One camera's
 * row can be read in three ways that differ in how a missing row shows: Get returns an error,
 * GetRecord an empty optional, PolicyFor an empty string. Errors go back to the caller unchanged
 * except where those last two absorb them.
 */
#include "inference/tuning/store_adapters.h"

namespace fp::tuning {

namespace {

// The row as the tuning store writes it: with the given reason, and stamped
// by the repository at the time of the write rather than with a time the
// row was read with.
repositories::CameraTuningRow RowToWrite(const StoredTuning& t, std::string_view reason) {
  // Works on a copy because the caller's row is const and may be one it read earlier and still
  // uses.
  repositories::CameraTuningRow row = t;
  // The zero time is what makes the repository put in its own clock's time; leaving the old value
  // here would carry the time of an earlier write into the new one.
  row.UpdatedAt = SysTime{};
  row.UpdatedReason = std::string(reason);
  return row;
}

}  // namespace

Result<StoredTuning> CameraTuningAdapter::Get(const Context& ctx, std::string_view device_id) const {
  return Repo.Get(ctx, device_id);
}

Result<std::vector<StoredTuning>> CameraTuningAdapter::List(const Context& ctx) const { return Repo.List(ctx); }

// The bool is the repository's own answer, kept apart from an error: a caller has to check the
// Result first and then the value inside it.
Result<bool> CameraTuningAdapter::Create(const Context& ctx, const StoredTuning& t, std::string_view reason) const {
  return Repo.InsertIfAbsent(ctx, RowToWrite(t, reason));
}

Result<bool> CameraTuningAdapter::SetKnobsIfUnlocked(const Context& ctx, const StoredTuning& t,
                                                     std::string_view reason) const {
  // The reason travels twice, inside the row and as an argument of its own. Both come from the
  // same parameter, so they cannot disagree, and whatever t.UpdatedReason held is ignored.
  return Repo.SetKnobsIfUnlocked(ctx, RowToWrite(t, reason), reason);
}

Status CameraTuningAdapter::Upsert(const Context& ctx, const StoredTuning& t, std::string_view reason) const {
  repositories::CameraTuningRow row = RowToWrite(t, reason);
  // Blanks are filled before the write because the repository gets a whole row and would otherwise
  // take its defaults. With "bandit" and "highway" stored, a write with both fields empty goes out
  // as "bandit" and "highway"; a write with only the profile empty keeps its own policy and reads
  // back just "highway".
  if (row.Policy.empty()) {
    // For a camera without a row this read fails with not-found, which is no reason to stop: the
    // field stays empty and the write below creates the row.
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

Result<std::optional<StoredTuning>> CameraTuningAdapter::GetRecord(const Context& ctx,
                                                                   std::string_view device_id) const {
  auto row = Repo.Get(ctx, device_id);
  if (!row) {
    // Only not-found becomes an empty optional. Any other error must stay an error, or a failing
    // database would look like a camera that was never tuned.
    if (Is(row.error(), repositories::ErrCameraTuningNotFound())) return std::optional<StoredTuning>{};
    return std::unexpected(row.error());
  }
  // The row is a local that is not used again, so its strings are moved out instead of copied.
  return std::optional<StoredTuning>(std::move(*row));
}

// An empty result does not tell a missing row from a failed read; a caller that needs the
// difference should use GetRecord.
std::string CameraTuningAdapter::PolicyFor(const Context& ctx, std::string_view device_id) const {
  auto row = Repo.Get(ctx, device_id);
  return row ? row->Policy : std::string();
}

Result<std::vector<StatsBucket>> CameraStatsAdapter::Recent(const Context& ctx, std::string_view device_id,
                                                            std::string_view detector, Duration window,
                                                            int limit) const {
  return Repo.Recent(ctx, device_id, detector, window, limit);
}

Result<int64_t> CameraStatsAdapter::TrimOlderThan(const Context& ctx, Duration age) const {
  return Repo.TrimOlderThan(ctx, age);
}

Result<std::optional<ServerCacheRow>> CameraTuningServerAdapter::Get(const Context& ctx,
                                                                     std::string_view device_id) const {
  return Repo.Get(ctx, device_id);
}

Status CameraTuningServerAdapter::Upsert(const Context& ctx, const ServerCacheRow& row) const {
  return Repo.Upsert(ctx, row);
}

Status CameraTuningServerAdapter::Dismiss(const Context& ctx, std::string_view device_id, SysTime until) const {
  return Repo.Dismiss(ctx, device_id, until);
}

Status CameraTuningHistoryAdapter::Insert(const Context& ctx, const HistoryRow& row) const {
  auto id = Repo.Insert(ctx, row);
  // The repository's result holds an id and this one holds nothing, so the error has to be wrapped
  // again by hand.
  if (!id) return std::unexpected(id.error());
  return Ok();
}

Result<int64_t> CameraTuningHistoryAdapter::PruneToLast(const Context& ctx, int keep) const {
  return Repo.PruneToLast(ctx, keep);
}

Result<std::vector<HistoryRow>> CameraTuningHistoryAdapter::Recent(const Context& ctx, std::string_view device_id,
                                                                   int limit) const {
  return Repo.Recent(ctx, device_id, limit);
}

Result<std::vector<BanditPosteriorRecord>> CameraBanditPosteriorsAdapter::GetAll(const Context& ctx,
                                                                                 std::string_view device_id) const {
  return Repo.GetAll(ctx, device_id);
}

Status CameraBanditPosteriorsAdapter::Upsert(const Context& ctx, const BanditPosteriorRecord& rec) const {
  return Repo.Upsert(ctx, rec);
}

Status CameraBanditPosteriorsAdapter::Reset(const Context& ctx, std::string_view device_id) const {
  return Repo.Reset(ctx, device_id);
}

Status CameraBanditPosteriorsAdapter::DecayAll(const Context& ctx, double factor, SysTime now) const {
  return Repo.DecayAll(ctx, factor, now);
}

Result<std::optional<BanditAppliedMark>> CameraBanditPosteriorsAdapter::Applied(const Context& ctx,
                                                                                std::string_view device_id) const {
  return Repo.Applied(ctx, device_id);
}

Status CameraBanditPosteriorsAdapter::ApplyReward(const Context& ctx, std::string_view device_id,
                                                  const std::vector<BanditPosteriorRecord>& rows,
                                                  const BanditAppliedMark& mark) const {
  // The rows and the mark go down in a single repository call. Splitting them into separate writes
  // here would let one be stored without the other.
  return Repo.ApplyReward(ctx, device_id, rows, mark);
}

Result<std::vector<BanditRewardRecord>> CameraBanditRewardsAdapter::RecentByDevice(const Context& ctx,
                                                                                   std::string_view device_id,
                                                                                   int limit) const {
  return Repo.RecentByDevice(ctx, device_id, limit);
}

Result<int64_t> CameraBanditRewardsAdapter::DeleteOlderThan(const Context& ctx, Duration age) const {
  return Repo.DeleteOlderThan(ctx, age);
}

}  // namespace fp::tuning
