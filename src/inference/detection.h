#pragma once
// Plain records shared by the detectors, the detection cache, the
// de-duplication filter, the stackers and the event emitter.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.h"
#include "domain/geometry.h"
#include "entitymanager/geometry.h"
#include "inference/emit_types.h"

namespace fp::inference {

using domain::IoU;
using domain::Rect;

// A picture handed on to the emitter or the entity manager: packed BGR,
// exactly 3 * Width bytes a row. Always an owning copy, never a view into
// the frame pool.
struct RawFrame {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> BGR;

  bool Empty() const { return Width <= 0 || Height <= 0 || BGR.empty(); }
};

// The owning copy as the emitter takes it: the pixels move, not copied.
inline Picture ToPicture(RawFrame f) {
  if (f.Empty()) return Picture{};
  return entitymanager::MakeCrop(f.Width, f.Height, std::move(f.BGR));
}

}  // namespace fp::inference
