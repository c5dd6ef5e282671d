/*
 * Keeps three tables through the storage helpers: the tuning row of each camera, its evaluation
 * history and its cached recommendation. Each method runs one SQL statement, so conditions such as
 * "only if unlocked" sit in the SQL and not in a read made beforehand. Several methods turn the
 * number of changed rows into their answer: a bool, a not-found error or a count. Values are bound
 * and scanned by position, so column lists, placeholders, arguments and scan targets must change
 * together. Unset times become the clock's now in the first two tables, but a reserved number in
 * the third.
 */
#include "storage/repositories/tuning.h"

#include <fmt/format.h>

#include "storage/repositories/common.h"

namespace fp::repositories {

using storage::NullIfEmpty;
using storage::Row;

// Shared by Get and Update, so a missing row looks the same from a read and from a setter.
FP_DEFINE_SENTINEL(ErrCameraTuningNotFound, "camera tuning: not found")

namespace {

// Returns a view of one of its arguments, not a copy, so the chosen text must outlive the use of
// the result.
std::string_view Or(std::string_view s, std::string_view dflt) { return s.empty() ? dflt : s; }

// Used by both SELECTs and both INSERTs. A new column also needs a place in ScanTuning and
// RowArgs, a placeholder in both INSERTs and an assignment in the Upsert conflict clause.
constexpr const char* kTuningColumns =
    "device_id, locked, coco_threshold, plate_threshold, scrfd_threshold, stacker_iou, stacker_window_ms, "
    "plate_window_ms, motion_threshold, motion_min_area_frac, motion_stationary_window_ms, updated_at, updated_reason, "
    "policy, scene_profile";

// The targets follow kTuningColumns, not the struct: the motion knobs are read before the update
// time, although the struct declares them last.
Status ScanTuning(const Row& r, CameraTuningRow& t) {
  return r.Scan(&t.DeviceID, &t.Locked, &t.CocoThreshold, &t.PlateThreshold, &t.SCRFDThreshold, &t.StackerIoU,
                &t.StackerWindowMs, &t.PlateWindowMs, &t.MotionThreshold, &t.MotionMinAreaFrac,
                &t.MotionStationaryWindowMs, UnixTime{&t.UpdatedAt}, &t.UpdatedReason, &t.Policy,
                &t.SceneProfile);
}

// The recommendation cache stores its times without a zero check. An unset
// time is the start of year 1, whose Unix seconds are written; reading them
// back gives the unset time again.
constexpr int64_t kUnsetTimeUnix = -62135596800;
// SysTime{} is the 1970 epoch, so without this case an unset time would be stored as an ordinary
// date. In turn, a time of exactly the epoch counts as unset.
int64_t UnsetAwareUnix(SysTime t) { return t == SysTime{} ? kUnsetTimeUnix : UnixSeconds(t); }
// A scan target that undoes UnsetAwareUnix. It only borrows the pointer, so the row struct must
// outlive the scan.
struct UnsetAwareTime {
  SysTime* t;
  Status Read(const Row& r, int col) const {
    const int64_t s = r.Int(col);
    *t = s == kUnsetTimeUnix ? SysTime{} : FromUnixSeconds(s);
    return Ok();
  }
};

}  // namespace

// ---------------------------------------------------------------- tuning


Result<CameraTuningRow> CameraTuningRepo::Get(const Context& ctx, std::string_view device_id) const {
  // The result has two layers: the outer one fails when the query fails, the inner one is empty
  // when no row matched. The outer must be checked first, because looking at the inner one
  // dereferences it.
  auto t = storage::QueryOne<CameraTuningRow>(
      db_, ctx, "camera_tuning get", fmt::format("SELECT {} FROM camera_tuning WHERE device_id = ?", kTuningColumns),
      {device_id}, ScanTuning);
  if (!t) return Fail(t.error());
  if (!*t) return Fail(ErrCameraTuningNotFound());
  return std::move(**t);
}

// The row's columns in kTuningColumns order, with the defaults of an
// unset time, reason, policy and scene profile.
storage::Args CameraTuningRepo::RowArgs(const CameraTuningRow& t) const {
  // Fifteen values, one for each placeholder. Only the time and the last three texts get defaults;
  // knobs are stored as given, so a knob left at 0 is written as 0.
  return {t.DeviceID, t.Locked, t.CocoThreshold, t.PlateThreshold, t.SCRFDThreshold, t.StackerIoU,
          static_cast<long long>(t.StackerWindowMs), static_cast<long long>(t.PlateWindowMs), t.MotionThreshold,
          t.MotionMinAreaFrac, static_cast<long long>(t.MotionStationaryWindowMs),
          static_cast<long long>(UnixSeconds(OrNow(t.UpdatedAt, *clock_))),
          Or(t.UpdatedReason, "manual"), Or(t.Policy, "rules"), Or(t.SceneProfile, "unknown")};
}

Status CameraTuningRepo::Upsert(const Context& ctx, const CameraTuningRow& t) const {
  // Refused before any SQL runs, so an empty id never becomes a row of its own.
  if (t.DeviceID.empty()) return Fail("camera_tuning upsert: device_id required");
  // In the conflict clause, excluded means the values this INSERT tried to store. The lock is
  // neither checked nor kept: a row with Locked false unlocks a locked camera, so automatic
  // changes belong in SetKnobsIfUnlocked.
  return storage::ExecAs(db_, ctx, "camera_tuning upsert",
                         fmt::format("INSERT INTO camera_tuning ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                                     "ON CONFLICT(device_id) DO UPDATE SET locked = excluded.locked, "
                                     "coco_threshold = excluded.coco_threshold, "
                                     "plate_threshold = excluded.plate_threshold, "
                                     "scrfd_threshold = excluded.scrfd_threshold, stacker_iou = excluded.stacker_iou, "
                                     "stacker_window_ms = excluded.stacker_window_ms, "
                                     "plate_window_ms = excluded.plate_window_ms, motion_threshold = excluded.motion_threshold, "
                                     "motion_min_area_frac = excluded.motion_min_area_frac, "
                                     "motion_stationary_window_ms = excluded.motion_stationary_window_ms, "
                                     "updated_at = excluded.updated_at, "
                                     "updated_reason = excluded.updated_reason, policy = excluded.policy, "
                                     "scene_profile = excluded.scene_profile",
                                     kTuningColumns),
                         RowArgs(t));
}

Result<bool> CameraTuningRepo::InsertIfAbsent(const Context& ctx, const CameraTuningRow& t) const {
  if (t.DeviceID.empty()) return Fail("camera_tuning insert: device_id required");
  // DO NOTHING changes no row when the camera already has one, so the count is 1 for a new row and
  // 0 otherwise. With no separate lookup, two callers racing for the same camera cannot both get
  // true.
  auto n = storage::ExecChanges(db_, ctx, "camera_tuning insert",
                                fmt::format("INSERT INTO camera_tuning ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                                            "ON CONFLICT(device_id) DO NOTHING",
                                            kTuningColumns),
                                RowArgs(t));
  if (!n) return Fail(n.error());
  return *n > 0;
}

Result<bool> CameraTuningRepo::SetKnobsIfUnlocked(const Context& ctx, const CameraTuningRow& t,
                                                  std::string_view reason) const {
  // Of the row passed in, only the id and the nine knobs are used; its own time, reason, lock,
  // policy and scene profile are ignored. The lock test is part of the WHERE clause, so no lock
  // can slip in between check and write.
  auto n = storage::ExecChanges(db_, ctx, "camera_tuning set knobs",
                                "UPDATE camera_tuning SET coco_threshold = ?, plate_threshold = ?, scrfd_threshold = ?, "
                                "stacker_iou = ?, stacker_window_ms = ?, plate_window_ms = ?, motion_threshold = ?, "
                                "motion_min_area_frac = ?, motion_stationary_window_ms = ?, updated_at = ?, "
                                "updated_reason = ? WHERE device_id = ? AND locked = 0",
                                {t.CocoThreshold, t.PlateThreshold, t.SCRFDThreshold, t.StackerIoU,
                                 static_cast<long long>(t.StackerWindowMs), static_cast<long long>(t.PlateWindowMs),
                                 t.MotionThreshold, t.MotionMinAreaFrac,
                                 static_cast<long long>(t.MotionStationaryWindowMs),
                                 static_cast<long long>(UnixSeconds(clock_->Now())), Or(reason, "manual"), t.DeviceID});
  if (!n) return Fail(n.error());
  return *n > 0;
}

// The common path of the three setters. SQLite counts a matched row as changed even when the new
// values equal the old ones, so zero means the camera has no row. That holds only while the
// statement selects by device id alone; a further condition would be reported as not found too.
Status CameraTuningRepo::Update(const Context& ctx, const char* prefix, std::string_view sql,
                                const storage::Args& args) const {
  auto n = storage::ExecChanges(db_, ctx, prefix, sql, args);
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(ErrCameraTuningNotFound());
  return Ok();
}

Status CameraTuningRepo::SetLocked(const Context& ctx, std::string_view device_id, bool locked,
                                   std::string_view reason) const {
  // The default reason follows the new state, so unlocking without a reason records "unlocked".
  return Update(ctx, "camera_tuning set locked",
                "UPDATE camera_tuning SET locked = ?, updated_at = ?, updated_reason = ? WHERE device_id = ?",
                {locked, static_cast<long long>(UnixSeconds(clock_->Now())),
                 Or(reason, locked ? "locked" : "unlocked"), device_id});
}

Status CameraTuningRepo::SetPolicy(const Context& ctx, std::string_view device_id, std::string_view policy,
                                   std::string_view reason) const {
  // The policy default is settled first because the reason is built from it: with both empty, the
  // row gets "rules" and "policy:rules". For "bandit" without a reason it gets "policy:bandit".
  std::string_view p = Or(policy, "rules");
  std::string why = reason.empty() ? fmt::format("policy:{}", p) : std::string(reason);
  return Update(ctx, "camera_tuning set policy",
                "UPDATE camera_tuning SET policy = ?, updated_at = ?, updated_reason = ? WHERE device_id = ?",
                {p, static_cast<long long>(UnixSeconds(clock_->Now())), std::move(why), device_id});
}

Status CameraTuningRepo::SetSceneProfile(const Context& ctx, std::string_view device_id,
                                         std::string_view profile) const {
  // The caller cannot pass a reason here. A profile of "parking" replaces whatever reason stood in
  // the row with "scene:parking", and an empty profile gives "scene:unknown".
  std::string_view p = Or(profile, "unknown");
  return Update(ctx, "camera_tuning set scene_profile",
                "UPDATE camera_tuning SET scene_profile = ?, updated_at = ?, updated_reason = ? WHERE device_id = ?",
                {p, static_cast<long long>(UnixSeconds(clock_->Now())), fmt::format("scene:{}", p), device_id});
}

Status CameraTuningRepo::Delete(const Context& ctx, std::string_view device_id) const {
  // Does not go through Update, so deleting a camera that has no row is not reported as not found.
  return storage::ExecAs(db_, ctx, "camera_tuning delete", "DELETE FROM camera_tuning WHERE device_id = ?",
                         {device_id});
}

Result<std::vector<CameraTuningRow>> CameraTuningRepo::List(const Context& ctx) const {
  // Uses the same columns and scan function as Get, so a row reads the same either way. An empty
  // table gives an empty list.
  return storage::QueryAll<CameraTuningRow>(
      db_, ctx, "camera_tuning list", fmt::format("SELECT {} FROM camera_tuning ORDER BY device_id ASC", kTuningColumns),
      {}, ScanTuning);
}

// ---------------------------------------------------------------- history


Result<int64_t> CameraTuningHistoryRepo::Insert(const Context& ctx, const CameraTuningHistoryRow& h) const {
  if (h.DeviceID.empty()) return Fail("camera_tuning_history insert: device_id required");
  // The three JSON texts get a default when empty, but RulesFired is stored as it comes. A given
  // EvaluatedAt is kept, so a row added late with an old time sorts among the old ones.
  return storage::ExecInsert(
      db_, ctx, "camera_tuning_history insert",
      "INSERT INTO camera_tuning_history (device_id, evaluated_at, inputs_json, before_json, "
      "after_json, rules_fired) VALUES (?, ?, ?, ?, ?, ?)",
      {h.DeviceID, static_cast<long long>(UnixSeconds(OrNow(h.EvaluatedAt, *clock_))), JsonOrEmpty(h.InputsJSON),
       JsonOrEmpty(h.BeforeJSON), JsonOrEmpty(h.AfterJSON), h.RulesFired});
}

Result<std::vector<CameraTuningHistoryRow>> CameraTuningHistoryRepo::Recent(const Context& ctx,
                                                                            std::string_view device_id,
                                                                            int limit) const {
  // SQLite reads a negative LIMIT as no limit, which would return the camera's whole history, and
  // 0 would return nothing.
  if (limit <= 0) limit = kDefaultRecentLimit;
  // Times are whole seconds, so two evaluations can share one; the higher id then comes first and
  // the order stays fixed.
  return storage::QueryAll<CameraTuningHistoryRow>(
      db_, ctx, "camera_tuning_history recent",
      "SELECT id, device_id, evaluated_at, inputs_json, before_json, after_json, rules_fired "
      "FROM camera_tuning_history WHERE device_id = ? "
      "ORDER BY evaluated_at DESC, id DESC LIMIT ?",
      {device_id, limit}, [](const Row& r, CameraTuningHistoryRow& h) {
        return r.Scan(&h.ID, &h.DeviceID, UnixTime{&h.EvaluatedAt}, &h.InputsJSON, &h.BeforeJSON, &h.AfterJSON,
                      &h.RulesFired);
      });
}

Result<int64_t> CameraTuningHistoryRepo::PruneToLast(const Context& ctx, int keep) const {
  // With 0 the statement below would delete the whole history of every camera.
  if (keep <= 0) keep = 1;
  // Numbers each camera's rows from newest to oldest, in the same order as Recent, and deletes
  // those past keep. With keep 2 and rows 7, 8 and 9 evaluated at 100, 200 and 200, row 9 gets
  // number 1, row 8 number 2 and row 7 number 3, so only row 7 goes.
  return storage::ExecChanges(db_, ctx, "camera_tuning_history prune",
                              "DELETE FROM camera_tuning_history WHERE id IN ("
                              "SELECT id FROM (SELECT id, ROW_NUMBER() OVER (PARTITION BY device_id "
                              "ORDER BY evaluated_at DESC, id DESC) AS rn FROM camera_tuning_history) WHERE rn > ?)",
                              {keep});
}

// ---------------------------------------------------------------- server recommendations

Result<std::optional<CameraTuningServerRow>> CameraTuningServerRepo::Get(const Context& ctx,
                                                                         std::string_view device_id) const {
  // COALESCE turns NULL into empty text or 0. It mirrors Upsert, which stores an empty cluster id
  // or rationale as NULL, so both read back as empty.
  return storage::QueryOne<CameraTuningServerRow>(
      db_, ctx, "camera_tuning_server get",
      "SELECT device_id, COALESCE(cluster_id, ''), COALESCE(cluster_confidence, 0), "
      "recommended_json, COALESCE(rationale, ''), received_at, expires_at, dismissed_until "
      "FROM camera_tuning_server WHERE device_id = ?",
      {device_id}, [](const Row& r, CameraTuningServerRow& s) {
        return r.Scan(&s.DeviceID, &s.ClusterID, &s.ClusterConfidence, &s.RecommendedJSON, &s.Rationale,
                      UnsetAwareTime{&s.ReceivedAt}, UnsetAwareTime{&s.ExpiresAt}, UnixTimeOrZero{&s.DismissedUntil});
      });
}

Status CameraTuningServerRepo::Upsert(const Context& ctx, const CameraTuningServerRow& s) const {
  // dismissed_until is in the INSERT but left out of the conflict clause. The DismissedUntil
  // passed in therefore counts only when the camera has no row yet; for an existing row it is
  // ignored.
  return storage::ExecAs(
      db_, ctx, "camera_tuning_server upsert",
      "INSERT INTO camera_tuning_server (device_id, cluster_id, cluster_confidence, recommended_json, "
      "rationale, received_at, expires_at, dismissed_until) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(device_id) DO UPDATE SET cluster_id = excluded.cluster_id, "
      "cluster_confidence = excluded.cluster_confidence, recommended_json = excluded.recommended_json, "
      "rationale = excluded.rationale, received_at = excluded.received_at, "
      "expires_at = excluded.expires_at",
      {s.DeviceID, NullIfEmpty(s.ClusterID), static_cast<double>(s.ClusterConfidence), s.RecommendedJSON,
       NullIfEmpty(s.Rationale), static_cast<long long>(UnsetAwareUnix(s.ReceivedAt)),
       static_cast<long long>(UnsetAwareUnix(s.ExpiresAt)), static_cast<long long>(UnsetAwareUnix(s.DismissedUntil))});
}

Status CameraTuningServerRepo::Dismiss(const Context& ctx, std::string_view device_id, SysTime until) const {
  // Updates an existing row only. Without a cached recommendation nothing is stored and no error
  // tells the caller, so a dismissal cannot be set ahead of the recommendation.
  return storage::ExecAs(db_, ctx, "camera_tuning_server dismiss",
                         "UPDATE camera_tuning_server SET dismissed_until = ? WHERE device_id = ?",
                         {static_cast<long long>(UnsetAwareUnix(until)), device_id});
}

Result<int64_t> CameraTuningServerRepo::DeleteExpired(const Context& ctx, SysTime now) const {
  // The comparison is strict: with now at 1000, a row expiring at 999 goes and one expiring at
  // 1000 stays. An unset expiry is stored as a large negative number, so such a row goes at any
  // present-day now. The dismissal is lost with its row, and the next Upsert for that camera
  // starts from the value it is given.
  return storage::ExecChanges(db_, ctx, "camera_tuning_server delete expired",
                              "DELETE FROM camera_tuning_server WHERE expires_at < ?",
                              {static_cast<long long>(UnsetAwareUnix(now))});
}

}  // namespace fp::repositories
