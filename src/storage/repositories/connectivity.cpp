#include "storage/repositories/connectivity.h"

#include "storage/repositories/common.h"

namespace fp::repositories {

CameraConnectivityRepo::CameraConnectivityRepo(storage::DB db, std::shared_ptr<Clock> clock)
    : db_(std::move(db)), clock_(OrSystem(std::move(clock))) {}

Status CameraConnectivityRepo::SetConnectivity(const Context& ctx, std::string_view deviceID, std::string_view status,
                                               int64_t consecFailures, SysTime probeAt) const {
  auto r = db_.Exec(ctx,
                    "UPDATE devices SET connectivity_status = ?, connectivity_last_probe_at = ?, "
                    "connectivity_consec_failures = ? WHERE cindral_device_id = ?",
                    {status, static_cast<long long>(UnixSeconds(OrNow(probeAt, *clock_))),
                     static_cast<long long>(consecFailures), deviceID});
  if (!r) return FailWrap("camera health set connectivity", r.error());
  return Ok();
}

}  // namespace fp::repositories
