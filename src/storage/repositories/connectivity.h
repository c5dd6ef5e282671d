#pragma once
// The camera-probe columns of table devices: `connectivity_status`,
// `connectivity_last_probe_at` (Unix seconds) and
// `connectivity_consec_failures`. Written by camera reachability probing;
// read by the liveness heartbeat and the console.
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "storage/db.h"
#include "storage/repositories/camera_health.h"

namespace fp::repositories {

class CameraConnectivityRepo {
 public:
  explicit CameraConnectivityRepo(storage::DB db, std::shared_ptr<Clock> clock = nullptr);
  // One update of the device's row; a device without a row is no error and
  // nothing is written. A zero probe time means now.
  Status SetConnectivity(const Context& ctx, std::string_view deviceID, std::string_view status,
                         int64_t consecFailures, SysTime probeAt) const;

 private:
  std::shared_ptr<Clock> clock_;
  CameraHealthRepo health_;
};

}  // namespace fp::repositories
