/*
 * Turns a shared accumulator into two callbacks, each of which keeps it alive for as long as the
 * callback exists and records boxes on the caller's own thread.
 */
#include "motionheatmap/observers.h"

namespace fp::motionheatmap {

std::function<void(std::string_view, std::vector<Rect>)> MotionObserver(std::shared_ptr<Accumulator> acc) {
  return [acc = std::move(acc)](std::string_view deviceID, std::vector<Rect> regions) {
    acc->RecordMotion(deviceID, "", regions);
  };
}

std::function<void(std::string_view, const Rect&)> DetectionObserver(std::shared_ptr<Accumulator> acc) {
  return [acc = std::move(acc)](std::string_view deviceID, const Rect& box) {
    if (box.W <= 0 || box.H <= 0) return;
    acc->RecordDetection(deviceID, "", box);
  };
}

}  // namespace fp::motionheatmap
