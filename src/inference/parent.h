#pragma once
// The parent rule shared by the plate, OCR and face runners and the probe
// inferer: a child box belongs to the smallest candidate that contains its
// centre.
#include <optional>
#include <span>

#include "entitymanager/geometry.h"

namespace fp::inference {

// The candidate containing the child's centre (edges included) with the
// smallest area; the first on equal area; none when no candidate holds it.
std::optional<domain::Rect> FindParent(std::span<const domain::Rect> candidates, const domain::Rect& child);

// The box scaled by f about its centre and clipped to the frame.
inline domain::Rect InflateBBox(const domain::Rect& r, float f) { return entitymanager::Inflate(r, f); }

}  // namespace fp::inference
