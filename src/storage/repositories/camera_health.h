#pragma once
// Camera reachability as camera probing finds it (the connectivity columns
// of the devices table), and the image-quality events of the frame-quality
// sampler. Probe and event times are Unix seconds.
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "storage/db.h"
#include "storage/repositories/clocked.h"

namespace fp::repositories {

struct CameraHealth {
  std::string DeviceID;
  std::string Name;
  std::string Status;   // "unknown", "online", "degraded" or "offline"
  SysTime LastProbeAt{};  // zero: never probed
  int64_t ConsecFailures = 0;
};

struct CameraQualityEvent {
  int64_t ID = 0;
  std::string DeviceID;
  std::string Metric;  // "dark", "blown", "blurry" or "frozen"
  std::string State;   // "started" or "recovered"
  SysTime At{};
  std::string DetailJSON;
};

class CameraHealthRepo : private ClockedRepo {
 public:
  static constexpr int kDefaultQualityLimit = 100;

  using ClockedRepo::ClockedRepo;
  // Updates the device's row; a device without a row is no error and
  // nothing is written.
  Status SetConnectivity(const Context& ctx, std::string_view device_id, std::string_view status,
                         int64_t consec_failures, SysTime probe_at) const;
  // One entry per device, by name.
  Result<std::vector<CameraHealth>> ListConnectivity(const Context& ctx) const;
  // A zero At means now; an empty detail is stored as NULL. ID is not used.
  Status InsertQualityEvent(const Context& ctx, const CameraQualityEvent& e) const;
  // Newest first; a limit of 0 or less gives 100.
  Result<std::vector<CameraQualityEvent>> RecentQualityEvents(const Context& ctx, std::string_view device_id,
                                                              int limit) const;
};

inline CameraHealthRepo NewCameraHealth(storage::DB db, std::shared_ptr<Clock> clock = nullptr) {
  return CameraHealthRepo(std::move(db), std::move(clock));
}

}  // namespace fp::repositories
