#pragma once
// Plain geometry and picture records of the entity manager, shared with the
// inference service's emitter so that crops travel by reference.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "domain/geometry.h"

namespace fp::entitymanager {

using domain::IoU;
using domain::Rect;

// The box scaled by f about its centre, clipped to the frame: a part that
// would lie left of or above the frame is cut off, and the right and bottom
// edges stop at 1.
Rect Inflate(const Rect& r, float f);

// Whether the centre of child lies inside parent, edges included.
bool ContainsCentre(const Rect& parent, const Rect& child);

// A packed BGR picture (3 bytes a pixel, 3 * Width a row). The pixels are
// shared, never copied, between the detector, the entity and the emitter.
struct Crop {
  int Width = 0;
  int Height = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> BGR;

  std::size_t Bytes() const { return BGR ? BGR->size() : 0; }
  // Width and height above 0 and pixel bytes present.
  bool Valid() const { return Width > 0 && Height > 0 && Bytes() > 0; }
};

// A crop of w x h pixels over the given packed bytes.
inline Crop MakeCrop(int w, int h, std::vector<std::uint8_t> bgr) {
  return Crop{w, h, std::make_shared<const std::vector<std::uint8_t>>(std::move(bgr))};
}

}  // namespace fp::entitymanager
