/*
 * Keeps two kinds of camera state: the latest connectivity, overwritten in place on the devices
 * row, and quality events, appended as a history. Columns that may be NULL are replaced by
 * defaults in the SELECT, so the row readers always get a value.
 */
#include "storage/repositories/camera_health.h"

#include "storage/repositories/common.h"

namespace fp::repositories {

using storage::NullIfEmpty;
using storage::Row;


// consec_failures is stored as the new count, not added to the old one, so the caller keeps the
// tally. probe_at is also written as given, with no fallback to the current time.
Status CameraHealthRepo::SetConnectivity(const Context& ctx, std::string_view device_id, std::string_view status,
                                         int64_t consec_failures, SysTime probe_at) const {
  return storage::ExecAs(db_, ctx, "camera health set connectivity",
                         "UPDATE devices SET connectivity_status = ?, connectivity_last_probe_at = ?, "
                         "connectivity_consec_failures = ? WHERE cindral_device_id = ?",
                         {status, UnixSeconds(probe_at), consec_failures, device_id});
}

// A device whose connectivity columns are still NULL is listed too, as 'unknown' with 0 failures
// and a probe time of 0.
Result<std::vector<CameraHealth>> CameraHealthRepo::ListConnectivity(const Context& ctx) const {
  return storage::QueryAll<CameraHealth>(
      db_, ctx, "camera health list",
      "SELECT cindral_device_id, name, COALESCE(connectivity_status, 'unknown'), "
      "COALESCE(connectivity_last_probe_at, 0), COALESCE(connectivity_consec_failures, 0) "
      "FROM devices ORDER BY name",
      {}, [](const Row& r, CameraHealth& h) {
        return r.Scan(&h.DeviceID, &h.Name, &h.Status, UnixTimeOrZero{&h.LastProbeAt}, &h.ConsecFailures);
      });
}

Status CameraHealthRepo::InsertQualityEvent(const Context& ctx, const CameraQualityEvent& e) const {
  // The NULL stored for an empty detail is read back as an empty string by RecentQualityEvents, so
  // callers never see the difference.
  return storage::ExecAs(
      db_, ctx, "camera quality insert",
      "INSERT INTO camera_quality_events (device_id, metric, state, at, detail_json) VALUES (?, ?, ?, ?, ?)",
      {e.DeviceID, e.Metric, e.State, UnixSeconds(OrNow(e.At, *clock_)), NullIfEmpty(e.DetailJSON)});
}

Result<std::vector<CameraQualityEvent>> CameraHealthRepo::RecentQualityEvents(const Context& ctx,
                                                                              std::string_view device_id,
                                                                              int limit) const {
  // Without this, SQLite would take a negative limit as unlimited and 0 as no rows.
  if (limit <= 0) limit = kDefaultQualityLimit;
  return storage::QueryAll<CameraQualityEvent>(
      db_, ctx, "camera quality recent",
      "SELECT id, device_id, metric, state, at, COALESCE(detail_json, '') FROM camera_quality_events "
      "WHERE device_id = ? ORDER BY at DESC, id DESC LIMIT ?",
      {device_id, limit}, [](const Row& r, CameraQualityEvent& e) {
        return r.Scan(&e.ID, &e.DeviceID, &e.Metric, &e.State, UnixTime{&e.At}, &e.DetailJSON);
      });
}

}  // namespace fp::repositories
