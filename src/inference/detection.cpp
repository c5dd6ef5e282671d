/*
 * Measures how far two boxes overlap, as shared area over combined area; boxes that only touch, or
 * have no area, give 0.
 */
#include "inference/detection.h"

#include <algorithm>

namespace fp::inference {

float IoU(const Rect& a, const Rect& b) {
  float x0 = std::max(a.X, b.X);
  float y0 = std::max(a.Y, b.Y);
  float x1 = std::min(a.X + a.W, b.X + b.W);
  float y1 = std::min(a.Y + a.H, b.Y + b.H);
  float iw = x1 - x0;
  float ih = y1 - y0;
  if (iw <= 0 || ih <= 0) return 0;
  float inter = iw * ih;
  float uni = a.W * a.H + b.W * b.H - inter;
  if (uni <= 0) return 0;
  return inter / uni;
}

}  // namespace fp::inference
