#include "motiongate/gate.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/strings.h"
#include "inference/detection_cache.h"

namespace fp::motiongate {

namespace {

// The tracker keeps whole-picture boxes, since the detections it learns
// from come from every task's view; a frame gets those showing in its own.
void AppendDueInView(std::vector<Rect>& list, const std::vector<Rect>& due, const Rect& view) {
  for (const auto& r : due) {
    if (auto v = inference::PictureToView(view, r)) list.push_back(*v);
  }
}

}  // namespace

Gate::Gate(Opts o) : o_(std::move(o)), clock_(OrSystem(o_.Now)), audits_(kAuditEvery, clock_) {}

void Gate::AuditFolded(std::string_view kind, const std::string& deviceID, JsonObject payload) {
  if (!o_.Audit) return;
  std::string key(kind);
  key.push_back('\0');
  key += deviceID;
  const auto folded = audits_.Admit(key);
  if (!folded) return;
  if (*folded > 0) payload.Int("folded", *folded);
  Audit(o_.Audit, kind, payload.Text());
}

std::shared_ptr<Gate> NewGate(Opts o) { return std::make_shared<Gate>(std::move(o)); }

void Gate::OnFrame(std::string_view deviceIDIn, std::string_view task, streamcapture::FrameRef frame) {
  if (!frame) return;
  // Our own copy: the caller's text may live in the frame we hand on.
  const std::string deviceID(deviceIDIn);
  if (!o_.Downstream) return;
  if (task != o_.GatedTask) {
    o_.Downstream->OnFrame(deviceID, task, std::move(frame));
    return;
  }

  Result<std::vector<Region>> detected = o_.Detector ? o_.Detector->Detect(deviceID, frame->Stream, frame.Get())
                                                     : Result<std::vector<Region>>(std::unexpected(ErrDetectFailed()));
  const SysTime now = clock_->Now();

  if (!detected) {
    // Inference must not go blind because of the detector: look at the
    // whole frame, and still re-check the stationary regions.
    AuditFolded("motiongate.fallback_fullframe", deviceID, JsonObject().Str("device", deviceID));
    std::vector<Rect> list{Rect{0, 0, 1, 1}};
    if (o_.Tracker) AppendDueInView(list, o_.Tracker->DueRegions(deviceID, now), inference::ViewOf(*frame));
    regionsForwarded_.fetch_add(list.size(), std::memory_order_relaxed);
    o_.Downstream->OnFrameRegions(deviceID, task, std::move(frame), std::move(list));
    if (o_.OnGatedFrame) o_.OnGatedFrame(deviceID, false);
    return;
  }

  std::vector<Rect> list = o_.Planner.Plan(*detected);
  const std::size_t m = list.size();
  if (o_.Tracker) AppendDueInView(list, o_.Tracker->DueRegions(deviceID, now), inference::ViewOf(*frame));

  if (o_.Budget && !list.empty()) {
    const int want = static_cast<int>(list.size());
    const int granted = o_.Budget->Allow(now, want);
    if (granted < want) {
      // Stationary regions sit at the end, then the weakest motion ones.
      list.resize(static_cast<std::size_t>(std::max(granted, 0)));
      AuditFolded("motiongate.budget_throttled", deviceID, JsonObject().Str("device", deviceID).Int("granted", granted));
    }
  }

  if (list.empty()) {
    framesSkipped_.fetch_add(1, std::memory_order_relaxed);
    frame.Reset();
    if (o_.OnGatedFrame) o_.OnGatedFrame(deviceID, true);
    return;
  }

  if (list.size() > m) stationaryForward_.fetch_add(list.size() - m, std::memory_order_relaxed);
  regionsForwarded_.fetch_add(list.size(), std::memory_order_relaxed);
  if (o_.HeatmapObserver && m > 0) {
    // The heat map sets motion against detections of every task's view:
    // both in the whole picture.
    const std::size_t k = std::min(m, list.size());
    const Rect view = inference::ViewOf(*frame);
    std::vector<Rect> moved;
    moved.reserve(k);
    for (std::size_t i = 0; i < k; ++i) moved.push_back(inference::ViewToPicture(view, list[i]));
    o_.HeatmapObserver(deviceID, std::move(moved));
  }
  o_.Downstream->OnFrameRegions(deviceID, task, std::move(frame), std::move(list));
  if (o_.OnGatedFrame) o_.OnGatedFrame(deviceID, false);
}

}  // namespace fp::motiongate
