/*
 * Computes box overlap and recovers the decimal value behind a single-precision fraction, both
 * without allocating.
 */
#include "domain/geometry.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace fp::domain {

float IoU(const Rect& a, const Rect& b) {
  const float left = std::max(a.X, b.X);
  const float top = std::max(a.Y, b.Y);
  const float right = std::min(a.X + a.W, b.X + b.W);
  const float bottom = std::min(a.Y + a.H, b.Y + b.H);
  // Boxes that merely touch count as disjoint. For two 0.5 by 0.5 boxes shifted by 0.25 in X, the
  // overlap is 0.125, the union 0.375 and the result a third.
  if (right <= left || bottom <= top) return 0;
  const float inter = (right - left) * (bottom - top);
  const float uni = a.W * a.H + b.W * b.H - inter;
  if (uni <= 0) return 0;
  return inter / uni;
}

double Fraction(float v) {
  // No allocation: this runs for every cropped frame.
  char buf[32];
  // The float overload yields the shortest digits; widening v first would print the float's error
  // as well.
  auto w = std::to_chars(buf, buf + sizeof buf, v);
  if (w.ec != std::errc()) return static_cast<double>(v);
  double out = 0;
  auto r = std::from_chars(buf, w.ptr, out);
  if (r.ec != std::errc()) return static_cast<double>(v);
  return out;
}

}  // namespace fp::domain
