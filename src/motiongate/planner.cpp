/*
 * Merges overlapping motion regions and returns the strongest as rectangles. Plan works on a copy,
 * joins regions until no pair reaches MergeIoU, then ranks by summed energy and cuts the list to
 * MaxRegions.
 */
#include "motiongate/planner.h"

#include <algorithm>

namespace fp::motiongate {

Planner NewPlanner(int maxRegions, float mergeIoU) {
  Planner p;
  p.MaxRegions = maxRegions < 1 ? 1 : maxRegions;
  p.MergeIoU = mergeIoU;
  return p;
}

std::vector<Rect> Planner::Plan(const std::vector<Region>& regions) const {
  if (regions.empty()) return {};
  std::vector<Region> rs = regions;
  bool merged = true;
  // A grown union can reach a region it missed earlier, so passes repeat until one merges nothing.
  // Each merge removes a region, which ends the loop.
  while (merged) {
    merged = false;
    for (std::size_t i = 0; i < rs.size(); ++i) {
      for (std::size_t j = i + 1; j < rs.size();) {
        if (IoU(rs[i].Rect, rs[j].Rect) >= MergeIoU) {
          const Rect& a = rs[i].Rect;
          const Rect& b = rs[j].Rect;
          const float left = std::min(a.X, b.X);
          const float top = std::min(a.Y, b.Y);
          const float right = std::max(a.X + a.W, b.X + b.W);
          const float bottom = std::max(a.Y + a.H, b.Y + b.H);
          // a refers to this very rectangle, so all four edges must be computed before it is
          // overwritten.
          rs[i].Rect = Rect{left, top, right - left, bottom - top};
          rs[i].Energy += rs[j].Energy;
          rs.erase(rs.begin() + static_cast<std::ptrdiff_t>(j));
          merged = true;
          // j now holds the region that moved into its place.
        } else {
          ++j;
        }
      }
    }
  }
  // Stable, so equal energies keep their input order.
  std::stable_sort(rs.begin(), rs.end(), [](const Region& a, const Region& b) { return a.Energy > b.Energy; });
  const std::size_t keep = std::min(rs.size(), static_cast<std::size_t>(std::max(MaxRegions, 1)));
  std::vector<Rect> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.push_back(rs[i].Rect);
  return out;
}

}  // namespace fp::motiongate
