#include "entitymanager/geometry.h"

#include <algorithm>

namespace fp::entitymanager {

float IoU(const Rect& a, const Rect& b) {
  const float x1 = std::max(a.X, b.X);
  const float y1 = std::max(a.Y, b.Y);
  const float x2 = std::min(a.X + a.W, b.X + b.W);
  const float y2 = std::min(a.Y + a.H, b.Y + b.H);
  if (x2 <= x1 || y2 <= y1) return 0;
  const float inter = (x2 - x1) * (y2 - y1);
  const float uni = a.W * a.H + b.W * b.H - inter;
  if (uni <= 0) return 0;
  return inter / uni;
}

Rect Inflate(const Rect& r, float f) {
  Rect o;
  o.W = r.W * f;
  o.X = r.X + r.W / 2 - o.W / 2;
  if (o.X < 0) {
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
