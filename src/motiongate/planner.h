#pragma once
// Motion regions and the planner that merges and ranks them.
#include <vector>

#include "domain/geometry.h"

namespace fp::motiongate {

using domain::IoU;
using domain::Rect;

struct Region {
  motiongate::Rect Rect;
  // Area of the region's box in pixels of the detector's working image.
  float Energy = 0;
};

class Planner {
 public:
  int MaxRegions = 1;
  float MergeIoU = 0;

  // Merges overlapping regions (IoU >= MergeIoU), ranks them by energy and
  // keeps the strongest MaxRegions.
  std::vector<Rect> Plan(const std::vector<Region>& regions) const;
};

// maxRegions below 1 becomes 1.
Planner NewPlanner(int maxRegions, float mergeIoU);

}  // namespace fp::motiongate
