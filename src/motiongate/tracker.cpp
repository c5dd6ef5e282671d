#include "motiongate/tracker.h"

#include <algorithm>

#include "motiongate/planner.h"

namespace fp::motiongate {

namespace {
class trackerObserver final : public StationaryObserver {
 public:
  explicit trackerObserver(std::shared_ptr<Tracker> t) : t_(std::move(t)) {}
  void ObserveDetection(std::string_view deviceID, const Rect& rect, SysTime at) override {
    t_->Observe(Detection{std::string(deviceID), rect, at});
  }

 private:
  std::shared_ptr<Tracker> t_;
};
}  // namespace

Tracker::Tracker(TrackerConfig cfg, std::shared_ptr<KnobProvider> kp) : cfg_(cfg), kp_(std::move(kp)) {}

std::shared_ptr<Tracker> NewTrackerWithKnobs(TrackerConfig cfg, std::shared_ptr<KnobProvider> kp) {
  if (cfg.MaxMissedProbes < 1) cfg.MaxMissedProbes = 1;
  if (cfg.MaxRegionsPerDevice < 1) cfg.MaxRegionsPerDevice = 1;
  return std::make_shared<Tracker>(cfg, std::move(kp));
}

std::shared_ptr<StationaryObserver> Tracker::AsObserver() {
  return std::make_shared<trackerObserver>(shared_from_this());
}

void Tracker::Observe(const Detection& d) {
  std::lock_guard lk(mu_);
  auto& regions = by_[d.DeviceID];
  // What DueRegions would drop by age goes here too. A region seen after
  // d.At (the wall clock was stepped back) is young, not stale.
  std::erase_if(regions, [&](const trackedRegion& r) { return d.At - r.lastSeen >= cfg_.TTL; });
  for (auto& r : regions) {
    if (IoU(r.rect, d.Rect) >= cfg_.MatchIoU) {
      r.rect = d.Rect;
      r.lastSeen = d.At;
      r.missed = 0;
      return;
    }
  }
  if (regions.size() >= cfg_.MaxRegionsPerDevice) {
    auto oldest = std::min_element(regions.begin(), regions.end(),
                                   [](const trackedRegion& a, const trackedRegion& b) { return a.lastSeen < b.lastSeen; });
    regions.erase(oldest);
  }
  regions.push_back(trackedRegion{d.Rect, d.At, d.At, 0});
}

std::vector<Rect> Tracker::DueRegions(std::string_view deviceID, SysTime now) {
  auto interval = cfg_.StationaryInterval;
  if (kp_) {
    const auto k = kp_->KnobsFor(deviceID);
    if (k.StationaryInterval.count() > 0) interval = k.StationaryInterval;
  }
  std::vector<Rect> due;
  std::lock_guard lk(mu_);
  auto it = by_.find(std::string(deviceID));
  if (it == by_.end()) return due;
  auto& regions = it->second;
  std::vector<trackedRegion> keep;
  keep.reserve(regions.size());
  for (auto& r : regions) {
    // The times are wall times (detections carry their frame's). After the
    // wall clock is stepped back they lie ahead of now: count from now, so
    // the re-checks go on at their interval instead of waiting out the step.
    if (r.lastSeen > now) r.lastSeen = now;
    if (r.lastProbed > now) r.lastProbed = now;
    if (now - r.lastSeen >= cfg_.TTL) continue;
    if (now - r.lastProbed >= interval) {
      r.lastProbed = now;
      r.missed++;
      if (r.missed > cfg_.MaxMissedProbes) continue;
      due.push_back(r.rect);
    }
    keep.push_back(r);
  }
  if (keep.empty()) {
    by_.erase(it);
  } else {
    regions = std::move(keep);
  }
  return due;
}

std::size_t Tracker::Tracked() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& [_, rs] : by_) n += rs.size();
  return n;
}

}  // namespace fp::motiongate
