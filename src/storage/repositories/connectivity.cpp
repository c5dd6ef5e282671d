/*
 * Records a camera's probe result through the camera health repository, after replacing a zero
 * probe time with the clock's present time.
 */
#include "storage/repositories/connectivity.h"

#include "storage/repositories/common.h"

namespace fp::repositories {

// clock_ must stay declared before health_, which is built from it.
CameraConnectivityRepo::CameraConnectivityRepo(storage::DB db, std::shared_ptr<Clock> clock)
    : clock_(OrSystem(std::move(clock))), health_(std::move(db), clock_) {}

Status CameraConnectivityRepo::SetConnectivity(const Context& ctx, std::string_view deviceID, std::string_view status,
                                               int64_t consecFailures, SysTime probeAt) const {
  return health_.SetConnectivity(ctx, deviceID, status, consecFailures, OrNow(probeAt, *clock_));
}

}  // namespace fp::repositories
