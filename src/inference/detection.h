#pragma once
// Plain records shared by the detectors, the detection cache, the
// de-duplication filter, the stackers and the event emitter.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.h"
#include "entitymanager/geometry.h"
#include "inference/emit_types.h"

namespace fp::inference {

// A rectangle in normalised frame coordinates: top-left corner and size as
// fractions of the frame's width and height (origin top left). Written into
// payload JSON with the keys "X", "Y", "W", "H". One type with the entity
// manager's, so boxes pass between them unchanged.
using Rect = entitymanager::Rect;
using entitymanager::IoU;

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

// Unix nanoseconds of a time point (the detection cache's frame key).
inline int64_t UnixNanos(SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace fp::inference
