/*
 * Scans the candidates once, keeping the smallest holder of the child's centre so far; the strict
 * comparison lets the earlier one win a tie.
 */
#include "inference/parent.h"

namespace fp::inference {

std::optional<domain::Rect> FindParent(std::span<const domain::Rect> candidates, const domain::Rect& child) {
  std::optional<domain::Rect> best;
  for (const auto& c : candidates) {
    if (!entitymanager::ContainsCentre(c, child)) continue;
    if (!best || c.W * c.H < best->W * best->H) best = c;
  }
  return best;
}

}  // namespace fp::inference
