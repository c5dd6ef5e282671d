#include "storage/repositories/camera_health.h"

#include "storage/repositories/common.h"

namespace fp::repositories {

using storage::NullIfEmpty;
using storage::Row;

CameraHealthRepo::CameraHealthRepo(storage::DB db, std::shared_ptr<Clock> clock)
    : db_(std::move(db)), clock_(OrSystem(std::move(clock))) {}

Status CameraHealthRepo::SetConnectivity(const Context& ctx, std::string_view device_id, std::string_view status,
                                         int64_t consec_failures, SysTime probe_at) const {
  auto r = db_.Exec(ctx,
                    "UPDATE devices SET connectivity_status = ?, connectivity_last_probe_at = ?, "
                    "connectivity_consec_failures = ? WHERE cindral_device_id = ?",
                    {status, UnixSeconds(probe_at), consec_failures, device_id});
  if (!r) return FailWrap("camera health set connectivity", r.error());
  return Ok();
}

Result<std::vector<CameraHealth>> CameraHealthRepo::ListConnectivity(const Context& ctx) const {
  std::vector<CameraHealth> out;
  auto st = db_.Query(ctx,
                      "SELECT cindral_device_id, name, COALESCE(connectivity_status, 'unknown'), "
                      "COALESCE(connectivity_last_probe_at, 0), COALESCE(connectivity_consec_failures, 0) "
                      "FROM devices ORDER BY name",
                      {}, [&](const Row& r) {
                        CameraHealth h;
                        h.DeviceID = r.Text(0);
                        h.Name = r.Text(1);
                        h.Status = r.Text(2);
                        int64_t at = r.Int(3);
                        h.LastProbeAt = at > 0 ? FromUnixSeconds(at) : SysTime{};
                        h.ConsecFailures = r.Int(4);
                        out.push_back(std::move(h));
                        return Ok();
                      });
  if (!st) return FailWrap("camera health list", st.error());
  return out;
}

Status CameraHealthRepo::InsertQualityEvent(const Context& ctx, const CameraQualityEvent& e) const {
  auto r = db_.Exec(ctx,
                    "INSERT INTO camera_quality_events (device_id, metric, state, at, detail_json) "
                    "VALUES (?, ?, ?, ?, ?)",
                    {e.DeviceID, e.Metric, e.State, UnixSeconds(OrNow(e.At, *clock_)), NullIfEmpty(e.DetailJSON)});
  if (!r) return FailWrap("camera quality insert", r.error());
  return Ok();
}

Result<std::vector<CameraQualityEvent>> CameraHealthRepo::RecentQualityEvents(const Context& ctx,
                                                                              std::string_view device_id,
                                                                              int limit) const {
  if (limit <= 0) limit = kDefaultQualityLimit;
  std::vector<CameraQualityEvent> out;
  auto st = db_.Query(ctx,
                      "SELECT id, device_id, metric, state, at, COALESCE(detail_json, '') FROM camera_quality_events "
                      "WHERE device_id = ? ORDER BY at DESC, id DESC LIMIT ?",
                      {device_id, limit}, [&](const Row& r) {
                        CameraQualityEvent e;
                        e.ID = r.Int(0);
                        e.DeviceID = r.Text(1);
                        e.Metric = r.Text(2);
                        e.State = r.Text(3);
                        e.At = FromUnixSeconds(r.Int(4));
                        e.DetailJSON = r.Text(5);
                        out.push_back(std::move(e));
                        return Ok();
                      });
  if (!st) return FailWrap("camera quality recent", st.error());
  return out;
}

}  // namespace fp::repositories
