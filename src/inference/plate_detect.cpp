/*
 * Runs the plate detector once on the whole picture or once on each of the largest vehicle crops,
 * then maps crop results back to frame fractions and merges them with NMS. The choice is made
 * before any crop is searched: crops that turn out empty or hold no plate do not bring the
 * whole-frame run back.
 */
#include "inference/plate_detect.h"

#include <algorithm>

namespace fp::inference {

Result<std::vector<Detection>> DetectPlatesPerVehicle(const Image& img, TensorRunner* session,
                                                      float threshold, const DetectorEntry& entry,
                                                      const std::vector<Rect>* vehicles,
                                                      bool perVehicleDisabled) {
  if (perVehicleDisabled || vehicles == nullptr || vehicles->empty()) {
    return RunYOLO(session, img, threshold, entry);
  }
  std::vector<Rect> cands;
  for (const Rect& v : *vehicles) {
    if (v.W * v.H >= kPlatePerVehicleMinArea) cands.push_back(v);
  }
  if (cands.empty()) return RunYOLO(session, img, threshold, entry);
  std::stable_sort(cands.begin(), cands.end(),
                   [](const Rect& a, const Rect& b) { return a.W * a.H > b.W * b.H; });
  if (cands.size() > static_cast<std::size_t>(platePerVehicleMaxK)) {
    cands.resize(platePerVehicleMaxK);
  }
  std::vector<Detection> all;
  for (const Rect& v : cands) {
    const Rect R = InflateBBox(v, kPlatePerVehicleInflate);
    RawFrame crop = CropBGR(img, R);
    if (crop.Empty()) continue;
    auto found = RunYOLO(session, Image::Of(crop), threshold, entry);
    // One failing crop ends the search and drops the plates already found in earlier crops.
    if (!found) return std::unexpected(found.error());
    for (auto& d : *found) {
      d.BBox = MapFromRegion(d.BBox, R);
      all.push_back(d);
    }
  }
  // Inflated crops of close vehicles can overlap and report the same plate twice.
  if (all.size() >= 2) all = NMS(std::move(all), kNmsIoU);
  return all;
}

}  // namespace fp::inference
