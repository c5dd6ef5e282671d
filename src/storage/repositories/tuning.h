#pragma once
// Per-camera tuning state: the knobs in force for each camera, the history
// of tuning evaluations and the cached recommendation of the management
// platform. Every time column of these tables holds whole Unix seconds;
// times read back are built from those seconds.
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

// "camera tuning: not found": the camera has no tuning row. Returned
// unwrapped so that callers recognise it with fp::Is.
const Error& ErrCameraTuningNotFound();

struct CameraTuningRow {
  std::string DeviceID;
  bool Locked = false;
  double CocoThreshold = 0;
  double PlateThreshold = 0;
  double SCRFDThreshold = 0;
  double StackerIoU = 0;
  int64_t StackerWindowMs = 0;
  int64_t PlateWindowMs = 0;
  SysTime UpdatedAt{};
  std::string UpdatedReason;
  std::string Policy;        // "rules" or "bandit"; empty when not given
  std::string SceneProfile;  // "unknown", "parking", ...; empty when not given
  // The motion gate's knobs; rows stored before these columns existed read
  // back the defaults 25, 0.0015 and 2000.
  double MotionThreshold = 0;
  double MotionMinAreaFrac = 0;
  int64_t MotionStationaryWindowMs = 0;

  bool operator==(const CameraTuningRow&) const = default;
};

class CameraTuningRepo : private ClockedRepo {
 public:
  using ClockedRepo::ClockedRepo;
  // A camera without a row fails with ErrCameraTuningNotFound; callers then
  // hold the zero row.
  Result<CameraTuningRow> Get(const Context& ctx, std::string_view device_id) const;
  // Requires a device id. A zero UpdatedAt means now; an empty reason,
  // policy and scene profile mean "manual", "rules" and "unknown". Replaces
  // every column of an existing row.
  Status Upsert(const Context& ctx, const CameraTuningRow& row) const;
  // Creates the row only when the camera has none (defaults as in Upsert);
  // false, without error, when a row already exists and is left untouched.
  Result<bool> InsertIfAbsent(const Context& ctx, const CameraTuningRow& row) const;
  // The automatic change: only the nine knob columns, the time and the
  // reason, and only while the row is unlocked, in one statement, so a lock
  // set meanwhile is never undone. False, without error, when the camera
  // has no row or is locked.
  Result<bool> SetKnobsIfUnlocked(const Context& ctx, const CameraTuningRow& knobs, std::string_view reason) const;
  // The three setters change an existing row only; a camera without one
  // gives ErrCameraTuningNotFound and nothing is created.
  // An empty reason is "locked" or "unlocked".
  Status SetLocked(const Context& ctx, std::string_view device_id, bool locked, std::string_view reason) const;
  // An empty policy is "rules"; an empty reason is "policy:" + the policy.
  Status SetPolicy(const Context& ctx, std::string_view device_id, std::string_view policy,
                   std::string_view reason) const;
  // An empty profile is "unknown"; the reason is "scene:" + the profile.
  Status SetSceneProfile(const Context& ctx, std::string_view device_id, std::string_view profile) const;
  Status Delete(const Context& ctx, std::string_view device_id) const;
  // Every row, by device id.
  Result<std::vector<CameraTuningRow>> List(const Context& ctx) const;

 private:
  Status Update(const Context& ctx, const char* prefix, std::string_view sql, const storage::Args& args) const;
  storage::Args RowArgs(const CameraTuningRow& t) const;
};

struct CameraTuningHistoryRow {
  int64_t ID = 0;
  std::string DeviceID;
  SysTime EvaluatedAt{};
  std::string InputsJSON;
  std::string BeforeJSON;
  std::string AfterJSON;
  std::string RulesFired;

  bool operator==(const CameraTuningHistoryRow&) const = default;
};

class CameraTuningHistoryRepo : private ClockedRepo {
 public:
  static constexpr int kDefaultRecentLimit = 30;

  using ClockedRepo::ClockedRepo;
  // Requires a device id; a zero EvaluatedAt means now; empty JSON texts
  // are stored as "{}". Returns the new row's id.
  Result<int64_t> Insert(const Context& ctx, const CameraTuningHistoryRow& row) const;
  // Newest first; a limit of 0 or less gives 30.
  Result<std::vector<CameraTuningHistoryRow>> Recent(const Context& ctx, std::string_view device_id,
                                                     int limit) const;
  // Keeps each camera's newest `keep` rows (at least 1) and deletes the rest
  // in one statement. Returns the rows deleted.
  Result<int64_t> PruneToLast(const Context& ctx, int keep) const;
};

struct CameraTuningServerRow {
  std::string DeviceID;
  std::string ClusterID;
  float ClusterConfidence = 0;
  std::string RecommendedJSON;  // the six recommended knobs as JSON
  std::string Rationale;
  SysTime ReceivedAt{};
  SysTime ExpiresAt{};
  SysTime DismissedUntil{};  // zero: not dismissed

  bool operator==(const CameraTuningServerRow&) const = default;
};

class CameraTuningServerRepo {
 public:
  explicit CameraTuningServerRepo(storage::DB db) : db_(std::move(db)) {}
  // None when the camera has no cached recommendation. A time point carries
  // no zone, so the stored seconds read in the host's zone are the same
  // instants.
  Result<std::optional<CameraTuningServerRow>> Get(const Context& ctx, std::string_view device_id) const;
  // Stores the recommendation; times are written without a zero check (an
  // unset time is stored as the seconds of year 1). A fresh recommendation
  // keeps the camera's dismissal: only Dismiss changes it.
  Status Upsert(const Context& ctx, const CameraTuningServerRow& row) const;
  Status Dismiss(const Context& ctx, std::string_view device_id, SysTime until) const;
  // Deletes the rows that expired before now; returns how many.
  Result<int64_t> DeleteExpired(const Context& ctx, SysTime now) const;

 private:
  mutable storage::DB db_;
};

inline CameraTuningRepo NewCameraTuning(storage::DB db, std::shared_ptr<Clock> clock = nullptr) {
  return CameraTuningRepo(std::move(db), std::move(clock));
}
inline CameraTuningHistoryRepo NewCameraTuningHistory(storage::DB db, std::shared_ptr<Clock> clock = nullptr) {
  return CameraTuningHistoryRepo(std::move(db), std::move(clock));
}
inline CameraTuningServerRepo NewCameraTuningServer(storage::DB db) { return CameraTuningServerRepo(std::move(db)); }

}  // namespace fp::repositories
