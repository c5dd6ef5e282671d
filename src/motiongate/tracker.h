#pragma once
// Stationary regions: boxes the object detector found that may no longer
// move (a parked vehicle). They are handed back for a re-check every
// interval until they stop being detected.
//
// Detections of every task feed the tracker, but only gated frames prune it
// (DueRegions). A camera whose gated task does not run would keep every
// passer-by for ever, so Observe also drops regions unseen for a TTL and
// holds at most MaxRegionsPerDevice per camera, evicting the one seen
// longest ago: memory and the scan under the lock stay bounded.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "motiongate/knobs.h"
#include "motiongate/planner.h"

namespace fp::motiongate {

struct TrackerConfig {
  std::chrono::nanoseconds StationaryInterval{0};
  int MaxMissedProbes = 0;
  std::chrono::nanoseconds TTL{0};
  float MatchIoU = 0;
  // Above the motion detector's 64 boxes a frame: room for a busy scene.
  std::size_t MaxRegionsPerDevice = 64;
};

struct Detection {
  std::string DeviceID;
  motiongate::Rect Rect;
  SysTime At{};
};

// What the inference service calls for every detection it keeps.
class StationaryObserver {
 public:
  virtual ~StationaryObserver() = default;
  virtual void ObserveDetection(std::string_view deviceID, const Rect& rect, SysTime at) = 0;
};

// Build it with NewTrackerWithKnobs: the observer shares ownership of it.
class Tracker : public std::enable_shared_from_this<Tracker> {
 public:
  Tracker(TrackerConfig cfg, std::shared_ptr<KnobProvider> kp);

  void Observe(const Detection& d);
  // The device's regions due for a re-check at now; prunes expired ones.
  std::vector<Rect> DueRegions(std::string_view deviceID, SysTime now);
  // Tracked regions over all devices.
  std::size_t Tracked() const;
  std::shared_ptr<StationaryObserver> AsObserver();

 private:
  struct trackedRegion {
    motiongate::Rect rect;
    SysTime lastSeen{};
    SysTime lastProbed{};
    int missed = 0;
  };

  const TrackerConfig cfg_;
  const std::shared_ptr<KnobProvider> kp_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::vector<trackedRegion>> by_;
};

// MaxMissedProbes below 1 becomes 1, MaxRegionsPerDevice 0 becomes 1.
std::shared_ptr<Tracker> NewTrackerWithKnobs(TrackerConfig cfg, std::shared_ptr<KnobProvider> kp);

}  // namespace fp::motiongate
