#include "motionheatmap/observers.h"

namespace fp::motionheatmap {

std::function<void(std::string_view, std::vector<motiongate::Rect>)> MotionObserver(std::shared_ptr<Accumulator> acc) {
  return [acc = std::move(acc)](std::string_view deviceID, std::vector<motiongate::Rect> regions) {
    std::vector<Rect> rects;
    rects.reserve(regions.size());
    for (const auto& r : regions) rects.push_back(Rect{r.X, r.Y, r.W, r.H});
    acc->RecordMotion(deviceID, "", rects);
  };
}

std::function<void(std::string_view, const motiongate::Rect&)> DetectionObserver(std::shared_ptr<Accumulator> acc) {
  return [acc = std::move(acc)](std::string_view deviceID, const motiongate::Rect& box) {
    if (box.W <= 0 || box.H <= 0) return;
    acc->RecordDetection(deviceID, "", Rect{box.X, box.Y, box.W, box.H});
  };
}

}  // namespace fp::motionheatmap
