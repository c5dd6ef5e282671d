/*
 * Scales boxes within the unit frame and tests whether one box's centre lies in another.
 */
#include "entitymanager/geometry.h"

#include <algorithm>

namespace fp::entitymanager {

Rect Inflate(const Rect& r, float f) {
  Rect o;
  o.W = r.W * f;
  o.X = r.X + r.W / 2 - o.W / 2;
  if (o.X < 0) {
    // Adding the negative X keeps the right edge: X 0, W 0.1 and f 2 give W 0.15.
    o.W += o.X;
    o.X = 0;
  }
  o.H = r.H * f;
  o.Y = r.Y + r.H / 2 - o.H / 2;
  if (o.Y < 0) {
    o.H += o.Y;
    o.Y = 0;
  }
  if (o.X + o.W > 1) o.W = 1 - o.X;
  if (o.Y + o.H > 1) o.H = 1 - o.Y;
  return o;
}

bool ContainsCentre(const Rect& parent, const Rect& child) {
  const float cx = child.X + child.W / 2;
  const float cy = child.Y + child.H / 2;
  return cx >= parent.X && cx <= parent.X + parent.W && cy >= parent.Y && cy <= parent.Y + parent.H;
}

}  // namespace fp::entitymanager
