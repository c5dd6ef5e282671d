#pragma once
// The motion gate: for frames of the gated task it forwards only the
// regions that moved (plus stationary regions due for a re-check), within
// a regions-per-second budget; frames with nothing to look at are released.
// Frames of other tasks pass unchanged.
//
// Its two audits ("motiongate.fallback_fullframe" while the detector fails,
// "motiongate.budget_throttled" while the budget cuts) would fire on every
// gated frame: each goes out at most once a minute per camera, carrying the
// count of the ones folded into it, and Audit must not block (the audit bus).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auditbus/limiter.h"
#include "core/audit.h"
#include "core/clock.h"
#include "core/strings.h"
#include "motiongate/budget.h"
#include "motiongate/detector.h"
#include "motiongate/planner.h"
#include "motiongate/tracker.h"
#include "inference/intake.h"
#include "streamcapture/frame_sink.h"

namespace fp::motiongate {

struct Opts {
  std::shared_ptr<motiongate::Detector> Detector;
  motiongate::Planner Planner;
  std::shared_ptr<inference::RegionSink> Downstream;
  std::string GatedTask;
  AuditFunc Audit;  // called on capture threads: must not block
  std::shared_ptr<motiongate::Tracker> Tracker;  // optional
  std::shared_ptr<motiongate::Budget> Budget;    // optional
  std::shared_ptr<Clock> Now;                    // optional: system clock
  // Called after each gated frame; skipped is true when it was released.
  std::function<void(std::string_view deviceID, bool skipped)> OnGatedFrame;
  // Receives the motion regions of each forwarded gated frame.
  std::function<void(std::string_view deviceID, std::vector<Rect> regions)> HeatmapObserver;
};

class Gate final : public streamcapture::FrameSink {
 public:
  explicit Gate(Opts o);

  // Owns the frame: hands it downstream or lets it go.
  void OnFrame(std::string_view deviceID, std::string_view task, streamcapture::FrameRef frame) override;

  uint64_t FramesSkipped() const { return framesSkipped_.load(std::memory_order_relaxed); }
  uint64_t RegionsForwarded() const { return regionsForwarded_.load(std::memory_order_relaxed); }
  uint64_t StationaryForwarded() const { return stationaryForward_.load(std::memory_order_relaxed); }

  static constexpr std::chrono::minutes kAuditEvery{1};

 private:
  // Audits kind for the device unless one went out within kAuditEvery.
  void AuditFolded(std::string_view kind, const std::string& deviceID, JsonObject payload);

  const Opts o_;
  const std::shared_ptr<Clock> clock_;
  auditbus::Limiter audits_;  // after clock_, whose time it reads
  std::atomic<uint64_t> framesSkipped_{0};
  std::atomic<uint64_t> regionsForwarded_{0};
  std::atomic<uint64_t> stationaryForward_{0};
};

std::shared_ptr<Gate> NewGate(Opts o);

}  // namespace fp::motiongate
