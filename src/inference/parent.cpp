#include "inference/parent.h"

namespace fp::inference {

std::optional<entitymanager::Rect> FindParent(std::span<const entitymanager::Rect> candidates,
                                              const entitymanager::Rect& child) {
  std::optional<entitymanager::Rect> best;
  for (const auto& c : candidates) {
    if (!entitymanager::ContainsCentre(c, child)) continue;
    if (!best || c.W * c.H < best->W * best->H) best = c;
  }
  return best;
}

}  // namespace fp::inference
